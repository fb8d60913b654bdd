// The unit's GPIO block, found from a board's device tree: fake trees under
// a temporary root, with sparse files standing in for /dev/mem and
// /dev/gpiomem, so that a mapping lands where a board would put it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

#include "platform/hw/hw_platform.h"
#include "test_support.h"
#include "ui/front_panel.h"

namespace hfamp::test {
namespace {

using namespace std::string_literals;

// Packs each value as four bytes, most significant first, the way a device tree stores its cells:
// Be({2}) is 00 00 00 02, and Be({0x7E000000}) is 7E 00 00 00.
std::string Be(std::initializer_list<std::uint32_t> cells) {
    std::string out;
    for (std::uint32_t c : cells)
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((c >> shift) & 0xFF);
    return out;
}

// A compatible property is a list of names, each ended by a NUL. The s suffix keeps the whole
// literal: a plain const char* would end at the first NUL and lose the brcm name behind it.
const std::string kPi3Compatible = "raspberrypi,3-model-b\0brcm,bcm2837\0"s;
const std::string kPi4Compatible = "raspberrypi,4-model-b\0brcm,bcm2711\0"s;
const std::string kPi5Compatible = "raspberrypi,5-model-b\0brcm,bcm2712\0"s;
// Child bus address, parent address, size: one cell each on a Pi 3 ...
const std::string kPi3Ranges = Be({0x7E000000, 0x3F000000, 0x01000000, 0x40000000, 0x40000000, 0x00001000});
// ... and a two-cell parent address on a Pi 4.
const std::string kPi4Ranges = Be({0x7E000000, 0, 0xFE000000, 0x01800000, 0x7C000000, 0, 0xFC000000, 0x02000000,
                                   0x40000000, 0, 0xFF800000, 0x00800000});

// What LayBoard writes for one board. A member without a value leaves its file out altogether,
// while an empty string gives an empty file, so the two cases can be tested apart. The cell counts
// default to one, which suits a Pi 3.
struct Board {
    std::optional<std::string> compatible;
    std::optional<std::string> ranges;
    std::optional<std::string> rootAddressCells = Be({1});
    std::optional<std::string> socAddressCells = Be({1});
    std::optional<std::string> socSizeCells = Be({1});
    bool gpiomem = false;
};

Board Pi3() { return {kPi3Compatible, kPi3Ranges}; }
// With two cells for the parent address, a ranges entry is 1 + 2 + 1 = 4 cells (16 bytes) here,
// against 3 cells (12 bytes) on a Pi 3. The root's cell count has to agree with kPi4Ranges.
Board Pi4() {
    Board b{kPi4Compatible, kPi4Ranges};
    b.rootAddressCells = Be({2});
    return b;
}

// Replaces whatever the file held and makes its folders first. The bytes go out by length, so NULs
// inside them are kept. A failed ASSERT leaves only this function, not the test that called it.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// A sparse file of `bytes`, as a device that can be mapped up to there.
void MakeDevice(const std::string& path, std::uint64_t bytes) {
    WriteFile(path, "");
    // Growing the file this way leaves a hole that reads as zeros and takes hardly any disk space,
    // even at nearly 4 GiB for a Pi 4's /dev/mem. The checks for untouched registers count on
    // those zeros.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes)), 0) << path;
}

// Lays the fake tree under the test's own root. The soc folder is made even when nothing goes into
// it. There is no /dev/mem here: a test that opens the port makes one itself, large enough for its
// address.
void LayBoard(const TempDir& root, const Board& b) {
    const std::string dt = root.path() + "/proc/device-tree";
    std::filesystem::create_directories(dt + "/soc");
    if (b.compatible) WriteFile(dt + "/compatible", *b.compatible);
    if (b.ranges) WriteFile(dt + "/soc/ranges", *b.ranges);
    if (b.rootAddressCells) WriteFile(dt + "/#address-cells", *b.rootAddressCells);
    if (b.socAddressCells) WriteFile(dt + "/soc/#address-cells", *b.socAddressCells);
    if (b.socSizeCells) WriteFile(dt + "/soc/#size-cells", *b.socSizeCells);
    if (b.gpiomem) MakeDevice(root.path() + "/dev/gpiomem", 4096);
}

// The offset is in bytes, whereas the register names are word indexes, so callers multiply those
// by 4. The word is taken in the host's byte order, as a mapped register is. EXPECT is used
// because ASSERT cannot stand in a function that returns a value.
std::uint32_t ReadWord(const std::string& path, std::uint64_t offset) {
    std::uint32_t v = 0;
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::pread(fd, &v, sizeof v, static_cast<off_t>(offset)), static_cast<ssize_t>(sizeof v));
    ::close(fd);
    return v;
}

void WriteWord(const std::string& path, std::uint64_t offset, std::uint32_t v) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::pwrite(fd, &v, sizeof v, static_cast<off_t>(offset)), static_cast<ssize_t>(sizeof v));
    ::close(fd);
}

TEST(GpioBlock, FoundFromTheDeviceTreeOrRefused) {
    // The block sits at bus address 0x7E200000, and its physical address is the parent address
    // plus its distance into the range. On a Pi 3 that is 0x7E200000 - 0x7E000000 = 0x200000, then
    // 0x3F000000 + 0x200000 = 0x3F200000. On a Pi 4, 0xFE000000 gives 0xFE200000.
    const struct {
        const char* name;
        Board board;
        // Part of the expected message. Some refusals hang on arithmetic: a range of 0x200800
        // bytes covers only the first 0x800 of the block's page, 0xFFFFFFFFFFF00000 + 0x200000
        // runs past 64 bits, and 0x3F000010 + 0x200000 is not a multiple of 4096. A ranges value
        // cut to 16 bytes is refused whole, although its first 12 bytes are a usable entry.
        const char* refused;  // nullptr: a block is found
        bool gpiomem;
        // Without a value, the block is reachable through gpiomem alone and the /dev/mem path must
        // come back empty.
        std::optional<std::uint64_t> address;  // the /dev/mem address, when known
        bool bcm2711Pulls;
    } cases[] = {
        {"Pi 3", Pi3(), nullptr, false, 0x3F200000, false},
        {"Pi 4", Pi4(), nullptr, false, 0xFE200000, true},
        {"Pi 4 without the root's cell count",
         [] { auto b = Pi4(); b.rootAddressCells.reset(); return b; }(), nullptr, false, 0xFE200000, true},
        {"Pi 3 without the root's cell count",
         [] { auto b = Pi3(); b.rootAddressCells.reset(); return b; }(), nullptr, false, 0x3F200000, false},
        {"Pi 2", {"raspberrypi,2-model-b\0brcm,bcm2836\0"s, kPi3Ranges}, nullptr, false, 0x3F200000, false},
        {"Pi 1", {"raspberrypi,model-b\0brcm,bcm2835\0"s, Be({0x7E000000, 0x20000000, 0x01000000})},
         nullptr, false, 0x20200000, false},
        {"GPIO range after another",
         [] {
             auto b = Pi4();
             // The first range ends at 0x7C000000 + 0x02000000 = 0x7E000000, exclusive, just where
             // the second begins, so the search has to go on to the second entry.
             b.ranges = Be({0x7C000000, 0, 0xFC000000, 0x02000000, 0x7E000000, 0, 0xFE000000, 0x01800000});
             return b;
         }(),
         nullptr, false, 0xFE200000, true},
        {"range starting at the block", {kPi3Compatible, Be({0x7E200000, 0x3F200000, 0x1000})},
         nullptr, false, 0x3F200000, false},
        {"Pi 4 with gpiomem", [] { auto b = Pi4(); b.gpiomem = true; return b; }(), nullptr, true, 0xFE200000, true},
        {"no ranges, gpiomem", [] { auto b = Pi3(); b.ranges.reset(); b.gpiomem = true; return b; }(),
         nullptr, true, std::nullopt, false},
        {"garbage ranges, gpiomem", [] { auto b = Pi4(); b.ranges = "\x7E\x00\x00"s; b.gpiomem = true; return b; }(),
         nullptr, true, std::nullopt, true},

        {"Pi 5, gpiomem and all", [] { auto b = Pi4(); b.compatible = kPi5Compatible; b.gpiomem = true; return b; }(),
         "brcm,bcm2712) has its GPIO in the RP1 chip", false, std::nullopt, false},
        {"unknown board", [] { auto b = Pi3(); b.compatible = "acme,toaster\0"s; b.gpiomem = true; return b; }(),
         "unknown board \"acme,toaster\"", false, std::nullopt, false},
        {"unknown board, unprintable name", [] { auto b = Pi3(); b.compatible = "x\x01\xff"s; return b; }(),
         "unknown board \"x??\"", false, std::nullopt, false},
        {"no device tree", [] { auto b = Pi3(); b.compatible.reset(); b.gpiomem = true; return b; }(),
         "no device tree", false, std::nullopt, false},
        {"empty compatible", [] { auto b = Pi3(); b.compatible = ""; return b; }(),
         "no device tree", false, std::nullopt, false},
        {"no ranges", [] { auto b = Pi3(); b.ranges.reset(); return b; }(),
         "no GPIO block address", false, std::nullopt, false},
        {"empty ranges", [] { auto b = Pi3(); b.ranges = ""; return b; }(),
         "no GPIO block address", false, std::nullopt, false},
        {"ranges cut in an entry", [] { auto b = Pi3(); b.ranges = kPi3Ranges.substr(0, 16); return b; }(),
         "no GPIO block address", false, std::nullopt, false},
        {"three address cells", [] { auto b = Pi3(); b.rootAddressCells = Be({3}); return b; }(),
         "no GPIO block address", false, std::nullopt, false},
        {"cell count of two bytes", [] { auto b = Pi3(); b.socSizeCells = "\0\1"s; return b; }(),
         "no GPIO block address", false, std::nullopt, false},
        {"no range of the peripherals", [] { auto b = Pi3(); b.ranges = Be({0x40000000, 0x40000000, 0x1000}); return b; }(),
         "no GPIO block address", false, std::nullopt, false},
        {"range ending inside the block", [] { auto b = Pi3(); b.ranges = Be({0x7E000000, 0x3F000000, 0x200800}); return b; }(),
         "no GPIO block address", false, std::nullopt, false},
        {"address past 64 bits",
         [] { auto b = Pi4(); b.ranges = Be({0x7E000000, 0xFFFFFFFF, 0xFFF00000, 0x01000000}); return b; }(),
         "no GPIO block address", false, std::nullopt, false},
        {"address not on a page", [] { auto b = Pi3(); b.ranges = Be({0x7E000000, 0x3F000010, 0x01000000}); return b; }(),
         "no GPIO block address", false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        LayBoard(root, c.board);
        const GpioBlock block = FindGpioBlock(root.path());
        // A refused case is judged by its message alone; the other expected values in its row are
        // not looked at.
        if (c.refused) {
            EXPECT_NE(block.refused.find(c.refused), std::string::npos) << block.refused;
            continue;
        }
        EXPECT_EQ(block.refused, "");
        EXPECT_EQ(block.gpiomem, c.gpiomem ? root.file("dev/gpiomem") : "");
        if (c.address) {
            EXPECT_EQ(block.mem, root.file("dev/mem"));
            EXPECT_EQ(block.address, *c.address);
        } else {
            EXPECT_EQ(block.mem, "");
        }
        // The pull type follows the compatible names and not the address: the Pi 4 with garbage
        // ranges still expects true.
        EXPECT_EQ(block.bcm2711Pulls, c.bcm2711Pulls);
    }
}

// Registers written through the port land at the block's address in
// /dev/mem (above 2 GiB on a Pi 4), and registers read come from there.
TEST(GpioPort, MapsTheBlockAtItsAddressInPhysicalMemory) {
    const struct {
        const char* name;
        Board board;
        // The Pi 4 address is above 0x7FFFFFFF, so an offset held in a signed 32-bit type would
        // turn negative on the way to the mapping.
        std::uint64_t address;
    } cases[] = {{"Pi 3", Pi3(), 0x3F200000}, {"Pi 4", Pi4(), 0xFE200000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        LayBoard(root, c.board);
        const std::string mem = root.file("dev/mem");
        // The file ends with the block's own page, so touching a mapping placed any higher would
        // raise SIGBUS.
        MakeDevice(mem, c.address + 4096);
        // Stored before the port opens, so the value read through the bus further down can only
        // have come from the file.
        WriteWord(mem, c.address + 4 * GPLEV0, 0x0FC00010);

        auto port = MakeGpioPort(root.path());
        ASSERT_TRUE(port->open());
        GpioBus* bus = port->map();
        ASSERT_NE(bus, nullptr);
        bus->write(GPSET0, 0x00012050);
        EXPECT_EQ(ReadWord(mem, c.address + 4 * GPSET0), 0x00012050u);
        EXPECT_EQ(bus->read(GPLEV0), 0x0FC00010u);
        EXPECT_EQ(ReadWord(mem, c.address - 4096 + 4 * GPSET0), 0u);  // nothing below the block
    }
}

TEST(GpioPort, UsesGpiomemWhereThereIsOne) {
    TempDir root;
    Board b = Pi4();
    b.gpiomem = true;
    LayBoard(root, b);
    // The /dev/mem file is usable too, so the zero found in it at the end shows that gpiomem was
    // preferred, not that the other could not be opened.
    MakeDevice(root.file("dev/mem"), 0xFE200000 + 4096);

    auto port = MakeGpioPort(root.path());
    ASSERT_TRUE(port->open());
    GpioBus* bus = port->map();
    ASSERT_NE(bus, nullptr);
    bus->write(GPSET0, 0x40);
    // In gpiomem the block starts at offset 0, so the board's physical address is not added here.
    EXPECT_EQ(ReadWord(root.file("dev/gpiomem"), 4 * GPSET0), 0x40u);
    EXPECT_EQ(ReadWord(root.file("dev/mem"), 0xFE200000 + 4 * GPSET0), 0u);
}

TEST(GpioPort, FallsBackToPhysicalMemoryWhenGpiomemCannotBeOpened) {
    TempDir root;
    // Pi3() leaves gpiomem false, so LayBoard puts no file at the path where the folder goes next.
    LayBoard(root, Pi3());
    std::filesystem::create_directories(root.file("dev/gpiomem"));  // a directory: opening it for writing fails
    MakeDevice(root.file("dev/mem"), 0x3F200000 + 4096);
    LogCapture log;

    auto port = MakeGpioPort(root.path());
    ASSERT_TRUE(port->open());
    GpioBus* bus = port->map();
    ASSERT_NE(bus, nullptr);
    bus->write(GPSET0, 0x10);
    EXPECT_EQ(ReadWord(root.file("dev/mem"), 0x3F200000 + 4 * GPSET0), 0x10u);
    EXPECT_TRUE(log.contains("GPIO: can't open " + root.file("dev/gpiomem")));
}

// A board without the block is told in the log and nothing is opened, so
// the GPIO thread stops before it writes a register.
TEST(GpioPort, RefusesABoardWithoutTheBlock) {
    const struct {
        const char* name;
        Board board;
        const char* line;
    } cases[] = {
        {"Pi 5", [] { auto b = Pi4(); b.compatible = kPi5Compatible; b.gpiomem = true; return b; }(),
         "GPIO: this board (brcm,bcm2712) has its GPIO in the RP1 chip, not the BCM GPIO block: the keys cannot be read"},
        {"garbage ranges, no gpiomem", [] { auto b = Pi3(); b.ranges = "garbage"; return b; }(),
         "GPIO: no GPIO block address in "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        LayBoard(root, c.board);
        // Large enough for the block of either chip family, so a failed open comes from the
        // refusal and not from a missing or short device.
        MakeDevice(root.file("dev/mem"), 0xFE200000 + 4096);
        LogCapture log;
        EXPECT_FALSE(MakeGpioPort(root.path())->open());
        // On failure this prints the last log line; back() on an empty list would be undefined,
        // hence the test for empty.
        EXPECT_TRUE(log.contains(c.line)) << (log.lines().empty() ? "" : log.lines().back());
    }
}

// The BCM2711 has no GPPUD/GPPUDCLK0: the keys' pull-ups go to its own
// pull registers (two bits a pin, 01 = up), other pins' settings kept.
TEST(GpioPort, KeysPullUpsOnEachChip) {
    // Byte offset 0xE8 is word 58. Pin n has its two bits at 2 * (n - 16), so GPIO16 is bits 0 and
    // 1, and GPIO22 to 27 are bits 12 to 23: six times 01 there makes 0x555000.
    constexpr std::size_t kPupPdn1 = 0xE8 / 4;  // GPIO16 ... GPIO31
    const struct {
        const char* name;
        bool bcm2711;
        std::uint32_t pupPdn1;
    } cases[] = {
        // GPIO16 pulled down before: 0b10; GPIO22 ... 27 up: 0b01 each.
        {"BCM2711", true, 0x2u | 0x555000u},
        {"BCM2837", false, 0x2u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Plain memory of 1024 words, the 4096 bytes of one block, stands in for the registers. It
        // is declared before the bus that points into it, so it outlives that bus.
        std::uint32_t regs[1024] = {};
        regs[kPupPdn1] = 0x2;
        // A marker that is not zero, so that a register written with 0 can be told from one never
        // written.
        regs[GPPUDCLK0] = 0xDEAD;
        auto bus = MakeMappedGpio(regs, c.bcm2711);
        PanelLink link;
        PanelSetupGpio(*bus, link);
        EXPECT_EQ(regs[kPupPdn1], c.pupPdn1);
        if (c.bcm2711) {
            EXPECT_EQ(regs[GPPUD], 0u);
            EXPECT_EQ(regs[GPPUDCLK0], 0xDEADu);  // not a register on this chip: left alone
        } else {
            EXPECT_EQ(regs[GPPUDCLK0], 0u);  // the sequence's last write, on the register itself
        }
        // GPFSEL2 holds three bits a pin from GPIO20 on, so GPIO22 starts at bit 6 and GPIO27 ends
        // at bit 23, which gives the mask 0x00FFFFC0. 000 selects input.
        EXPECT_EQ(regs[GPFSEL2] & 0x00FFFFC0u, 0u);  // GPIO22 ... 27 inputs on both
    }
}

}  // namespace
}  // namespace hfamp::test
