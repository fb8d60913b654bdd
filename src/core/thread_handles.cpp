/*
 * Defines the process-wide thread handles, zero until a start stores one.
 */
#include "core/thread_handles.h"

namespace hfamp {

pthread_t thrGPIO{}, thrTime{}, thrLin{}, thrSer{}, thrCat{}, thrWsock{}, thrScrivi{}, thrLeggi{}, thrKey{},
    thrFFT{}, thrCatSer{}, thInit{}, thrCW{};

}  // namespace hfamp
