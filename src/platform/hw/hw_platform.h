// The unit's platform: the Raspberry Pi's real devices and commands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace hfamp {

std::unique_ptr<Platform> MakeHardwarePlatform();

// Where this board's BCM GPIO register block is, from the device tree and
// the device files under `root` ("" on the unit).
struct GpioBlock {
    std::string refused;         // non-empty: no block known here; why, for the log
    std::string gpiomem;         // the kernel's own mapping of the block (at 0), when there is one
    std::string mem;             // physical memory, when the block's address is known
    std::uint64_t address = 0;   // the block's physical address in `mem`
    bool bcm2711Pulls = false;   // pull resistors set through the BCM2711's own registers
};
GpioBlock FindGpioBlock(const std::string& root);

// The GPIO block's physical address from the soc node's "ranges" (child
// bus address, parent address, size in each entry, big-endian cells) with
// the cell counts: the soc node's #address-cells and #size-cells (1 or 2)
// and the root's #address-cells (1 or 2; 0 when the root has none).
// nullopt when the ranges do not parse or map no whole block.
std::optional<std::uint64_t> GpioAddressFromRanges(std::string_view ranges, int childCells, int parentCells,
                                                   int sizeCells);

// The GPIO port on the files under `root`: refuses a board whose block is
// not known (logging why), prefers /dev/gpiomem, else /dev/mem at the
// block's address.
std::unique_ptr<GpioPort> MakeGpioPort(std::string root);

// Register access on a mapped block. On a BCM2711 the GPPUD/GPPUDCLK0
// sequence is carried out on that chip's pull registers, which replace them.
std::unique_ptr<GpioBus> MakeMappedGpio(volatile std::uint32_t* regs, bool bcm2711Pulls);

}  // namespace hfamp
