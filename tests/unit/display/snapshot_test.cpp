// Display snapshots: 32- and 16-bit memory written as PNG and read back,
// and a failed write that leaves nothing behind.
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "display_fixtures.h"
#include "test_support.h"
#include "ui/framebuffer.h"
#include "ui/png_snapshot.h"

namespace hfamp {
namespace {

// The tests fill pixel memory with a known pattern, write it as PNG into a temporary directory and
// decode the file again to compare channels. Memory holds blue first while the picture holds red
// first, so the two sides index the channels in opposite order. The directory listing leaves out
// names that start with a dot and is empty when the directory cannot be opened. Its order is that
// of readdir, so it is compared with a single name or with nothing.
std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.emplace_back(e->d_name);
        closedir(d);
    }
    return out;
}

TEST(Snapshot, ThirtyTwoBitMemoryBecomesAnRgbPicture) {
    test::TempDir dir;
    ScreenInfo info;
    info.xres = 40;
    info.yres = 30;
    info.bitsPerPixel = 32;
    std::vector<std::uint8_t> mem(40 * 30 * 4);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            // Rows follow each other without padding: pixel (17, 5) starts at byte (5 * 40 + 17) *
            // 4 = 868.
            std::uint8_t* p = mem.data() + (y * 40 + x) * 4;
            p[0] = static_cast<std::uint8_t>(x);       // blue
            p[1] = static_cast<std::uint8_t>(y);       // green
            p[2] = static_cast<std::uint8_t>(x + y);   // red
            p[3] = 0;
        }
    const std::string path = dir.file("shot.png");
    std::string error;
    ASSERT_EQ(WriteDisplayPng(mem.data(), mem.size(), info, path, &error), 0) << error;
    auto png = test::ReadTestPng(path);
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 40);
    EXPECT_EQ(png.height, 30);
    EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_RGB);
    // The two corners show a shifted or cut picture. Pixel (17, 5) must read 22, 5, 17: three
    // different values, so swapped channels or axes fail.
    for (auto [x, y] : {std::pair{0, 0}, {39, 29}, {17, 5}}) {
        EXPECT_EQ(png.at(x, y)[0], x + y);
        EXPECT_EQ(png.at(x, y)[1], y);
        EXPECT_EQ(png.at(x, y)[2], x);
    }
    EXPECT_EQ(Files(dir.path()), std::vector<std::string>{"shot.png"});  // no temporary left
}

TEST(Snapshot, SixteenBitMemoryIsExpandedFromRgb565) {
    test::TempDir dir;
    ScreenInfo info;
    info.xres = 4;
    info.yres = 1;
    info.bitsPerPixel = 16;
    // red, green, blue, white as the line primitives write them
    const std::vector<std::uint8_t> mem = {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0xFF, 0xFF};
    ASSERT_EQ(WriteDisplayPng(mem.data(), mem.size(), info, dir.file("s.png")), 0);
    auto png = test::ReadTestPng(dir.file("s.png"));
    ASSERT_TRUE(png.ok);
    const std::uint8_t expected[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    for (int x = 0; x < 4; ++x)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(png.at(x, 0)[c], expected[x][c]) << x << " " << c;
}

TEST(Snapshot, ABackgroundWrittenWithAlphaLoadsBackUnchanged) {
    test::TempDir dir;
    FrameBuffer* fb = fbCreateMemory(800, 480, 4);
    for (unsigned i = 0; i < fb->memSize; ++i) fb->backBuffer[i] = (i % 4 == 3) ? 0 : static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(WriteFrameBufferPng(fb, FbBuffer::Back, true, dir.file("img1.png")), 0);
    auto png = test::ReadTestPng(dir.file("img1.png"));
    EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_RGBA);
    // The fourth byte is 0 in memory, yet the picture must be opaque.
    EXPECT_EQ(png.at(5, 5)[3], 255);
    const std::vector<std::uint8_t> original(fb->backBuffer, fb->backBuffer + fb->memSize);
    // Without clearing, a load that did nothing would pass the comparison below.
    std::fill(fb->backBuffer, fb->backBuffer + fb->memSize, 0);
    ASSERT_EQ(getPngFile(fb, dir.file("img1.png").c_str(), "img1.png"), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(fb->backBuffer, fb->backBuffer + fb->memSize), original);
    fbClose(fb);
}

TEST(Snapshot, FailuresReportAnErrorAndLeaveNoFile) {
    test::TempDir dir;
    ScreenInfo info;
    info.xres = 8;
    info.yres = 8;
    info.bitsPerPixel = 32;
    std::vector<std::uint8_t> mem(8 * 8 * 4);
    std::string error;
    EXPECT_EQ(WriteDisplayPng(mem.data(), mem.size(), info, dir.file("no/such/dir/x.png"), &error), -1);
    EXPECT_FALSE(error.empty());
    // One byte less than the 256 that 8 x 8 pixels of 4 bytes need.
    EXPECT_EQ(WriteDisplayPng(mem.data(), mem.size() - 1, info, dir.file("short.png"), &error), -1);
    // The memory is larger than 24-bit pixels would need, so the depth alone causes the refusal.
    info.bitsPerPixel = 24;
    EXPECT_EQ(WriteDisplayPng(mem.data(), mem.size(), info, dir.file("depth.png"), &error), -1);
    EXPECT_TRUE(Files(dir.path()).empty());
    // An existing snapshot is replaced whole.
    info.bitsPerPixel = 32;
    // The old content is no PNG, so decoding it afterwards proves the replacement.
    dir.write("keep.png", "old");
    ASSERT_EQ(WriteDisplayPng(mem.data(), mem.size(), info, dir.file("keep.png")), 0);
    EXPECT_TRUE(test::ReadTestPng(dir.file("keep.png")).ok);
}

}  // namespace
}  // namespace hfamp
