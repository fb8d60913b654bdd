// Tune table files: the line parser on the raw bytes, and the loader on the
// same bytes written as a file (with the line reader's cuts).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "amp/link.h"
#include "core/setup_state.h"
#include "core/works.h"
#include "fuzz_rig.h"
#include "tuner/tune_memory.h"

using namespace hfamp;
using hfamp::fuzz::FuzzRig;
using hfamp::fuzz::Rig;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzRig& rig = Rig();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const TuneLine t = ParseTuneLine(bytes);
    if (t.result == TuneLineResult::Entry && (t.index < 0 || t.index >= kTuneEntries)) __builtin_trap();

    rig.write("atu_ant2_b5.txt", bytes);
    LoadTabAtu(rig.works.get(), 5, 1);
    {
        // The writer's text of what was read (without the fsync of a save).
        auto table = std::make_unique<TuneTableArray>();
        {
            std::lock_guard<std::mutex> lock(rig.works->tuneTableLock);
            *table = rig.works->tuneTable[1];
        }
        (void)FormatTuneFile(*table);
    }
    // A recall over whatever was read.
    rig.works->txFrequency.store(size * 9973u);
    LoadTuneFromMEM(rig.works.get(), 1);
    return 0;
}
