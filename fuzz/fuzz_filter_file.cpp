// The band filter file: the line parser on the raw bytes, and the loader on
// the same bytes written as a file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "amp/link.h"
#include "core/setup_state.h"
#include "core/works.h"
#include "platform/sim/sim_platform.h"
#include "tuner/band_filters.h"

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
    Works* works = rig.works.get();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)ParseFilterLine(bytes);
    (void)IsFilterRowLine(bytes);

    rig.write("filter.txt", bytes);
    LoadTabFiltri(works);
    works->txFrequency.store(static_cast<std::uint32_t>(size) * 104729u);
    SetFilterFromfreq(works);
    while (TakeCmdLinear(works) != -1) {
    }
    std::array<FilterRow, kFilterRows> rows;
    for (int i = 0; i < kFilterRows; ++i) rows[static_cast<std::size_t>(i)] = GetFilterRow(works, i);
    (void)FormatFilterFile(rows);
    return 0;
}
