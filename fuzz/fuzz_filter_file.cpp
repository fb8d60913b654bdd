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
#include "fuzz_rig.h"
#include "tuner/band_filters.h"

using namespace hfamp;
using hfamp::fuzz::FuzzRig;
using hfamp::fuzz::Rig;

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
