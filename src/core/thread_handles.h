// Handles of the program's threads (process-wide), and whether each was
// started, so that shutdown joins exactly the threads that run.
#pragma once

#include <atomic>
#include <pthread.h>

namespace hfamp {

extern pthread_t thrGPIO, thrTime, thrLin, thrSer, thrCat, thrWsock, thrScrivi, thrLeggi, thrKey,
    thrFFT, thrCatSer, thInit, thrCW;

}  // namespace hfamp
