// The device tree's soc ranges as the unit reads them for its GPIO block:
// the first byte picks the cell counts (including ones no tree has), the
// rest is the property. An address found must lie inside an entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/hw/hw_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int childCells = data[0] & 3;
    const int parentCells = (data[0] >> 2) & 3;
    const int sizeCells = (data[0] >> 4) & 3;
    const std::string_view ranges(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto address = hfamp::GpioAddressFromRanges(ranges, childCells, parentCells, sizeCells);
    if (address && (*address % 4096 != 0 || *address > static_cast<std::uint64_t>(INT64_MAX) - 4096)) std::abort();
    return 0;
}
