// The calibration files: the bytes as config.txt, their second half as
// config_offset.txt, then the factor search and the power conversion over
// the rows read, at frequencies taken from the input.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "amp/telemetry.h"
#include "core/calibration_files.h"
#include "core/works.h"
#include "fuzz_rig.h"

using namespace hfamp;
using hfamp::fuzz::FuzzRig;
using hfamp::fuzz::Rig;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzRig& rig = Rig();
    hfamp::fuzz::FreshWorks works;
    works->platform = rig.platform.get();
    works->setup = &rig.setup;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    rig.write("config_offset.txt", bytes.substr(size / 2));
    LoadConfigOffsetFile(works.get());
    rig.write("config.txt", bytes);
    ReadConfigFile(works.get());
    if (works->calRowCount < 0 || works->calRowCount > static_cast<int>(works->calTable.size())) std::abort();

    for (std::size_t i = 0; i < 4; ++i) {
        std::uint32_t hz = 0;
        if (size >= (i + 1) * 4) std::memcpy(&hz, data + i * 4, 4);
        works->txFrequency.store(hz);
        for (int channel = 0; channel < 4; ++channel) {
            const float k = SearchK(works.get(), channel);
            (void)CalcolaWatt(static_cast<float>(works->KostFORW.load()), static_cast<float>(hz % 4096), k);
        }
    }
    return 0;
}
