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
#include "platform/sim/sim_platform.h"
#include "tuner/tune_memory.h"

using namespace ampctl;

namespace {

// One settings folder for the whole run, on the simulated platform.
struct FuzzRig {
    FuzzRig() {
        char tmpl[] = "/tmp/ampctl_fuzz_XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        dir = made ? made : "/tmp";
        ampctl::SimPlatformOptions options;
        options.settingsDir = dir;
        options.logToStderr = false;
        platform = std::make_unique<ampctl::SimPlatform>(options);
        works = std::make_unique<ampctl::Works>();
        works->platform = platform.get();
        works->setup = &setup;
    }
    void write(const char* file, std::string_view bytes) const {
        const std::string full = dir + "/" + file;
        if (std::FILE* f = std::fopen(full.c_str(), "wb")) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
    }
    std::string dir;
    std::unique_ptr<ampctl::SimPlatform> platform;
    ampctl::SetupRecord setup;
    std::unique_ptr<ampctl::Works> works;
};

FuzzRig& Rig() {
    static FuzzRig rig;
    return rig;
}

}  // namespace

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
