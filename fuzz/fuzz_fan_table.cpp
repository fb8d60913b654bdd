// The fan table files: the bytes as ventola.txt and ventolaSSB.txt, then a
// fan decision over the loaded rows at temperatures taken from the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "amp/alarms.h"
#include "amp/link.h"
#include "amp/thermal.h"
#include "core/setup_state.h"
#include "core/works.h"
#include "fuzz_rig.h"

using namespace hfamp;
using hfamp::fuzz::FuzzRig;
using hfamp::fuzz::Rig;

namespace {

// Reads four bytes at an offset, or gives 0 when the input ends before them. memcpy avoids an
// unaligned access and lets any bit pattern through, NaN and infinity included.
float TakeFloat(const std::uint8_t* data, std::size_t size, std::size_t at) {
    float v = 0.0f;
    if (size >= at + sizeof v) std::memcpy(&v, data + at, sizeof v);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzRig& rig = Rig();
    hfamp::fuzz::FreshWorks works;
    works->platform = rig.platform.get();
    works->setup = &rig.setup;
    works->alarmsMuted.store(0);
    works->loadDone.store(1);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    rig.write("ventola.txt", bytes);
    // Starting at the middle gives the two tables different rows, and usually a first line cut
    // partway.
    rig.write("ventolaSSB.txt", bytes.substr(size / 2));
    for (int t = 0; t < kFanTables; ++t) ReadVentolaFile(works.get(), t);

    works->Isteresi2.store(static_cast<std::int32_t>(size % 7));
    works->CPUTempVentola.store(static_cast<std::int32_t>(size % 90));
    // Goes below zero for short inputs: 10 bytes give -40.
    works->CPUPercVentola.store(static_cast<std::int32_t>(size) - 50);
    // Each pass moves every reading on by four bytes: pass 1 takes temp1 at 4, temp2 at 20 and
    // cpuTemp at 36. The value at 48 is the same in all four.
    for (std::size_t i = 0; i < 4; ++i) {
        works->FANmode.store(static_cast<std::uint8_t>(i));
        works->temp1.store(TakeFloat(data, size, i * 4));
        works->temp2.store(TakeFloat(data, size, i * 4 + 16));
        works->cpuTemp.store(TakeFloat(data, size, i * 4 + 32));
        searchPercentVentola(works.get());
        works->fanSendPending.store(0);
        GestTemperatureFunction(works.get(), ERR_TEMP1_HIGH, ERR_TEMP1_PROT, ERR_TEMP1_WARN, works->temp1.load(),
                                TakeFloat(data, size, 48));
        // Empties the command queue until -1, so commands from one pass do not pile up in the
        // next.
        while (TakeCmdLinear(works.get()) != -1) {
        }
    }
    return 0;
}
