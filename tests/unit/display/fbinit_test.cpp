// Opening the display through the platform: each step's failure texts and
// the record a successful open gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display_fixtures.h"
#include "test_support.h"
#include "ui/framebuffer.h"

namespace hfamp {
namespace {

using test::LevelLog;

// Follows one successful open through to its close. The numbers depend on each other: 800 pixels
// of 4 bytes make a 3200-byte line, and 480 such lines make 1536000 bytes.
TEST(FbInit, OpensTheSimulatedDisplayAndLogsItsGeometry) {
    test::SimFixture fx;
    LevelLog log;
    FrameBuffer* fb = fbInit(*fx.platform);
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fb->width, 800);
    EXPECT_EQ(fb->height, 480);
    EXPECT_EQ(fb->bytesPerPixel, 4u);
    EXPECT_EQ(fb->lineBytes, 3200u);
    EXPECT_EQ(fb->memSize, 1536000u);
    EXPECT_EQ(log.errors().size(), 0u);
    // Compares the whole list, so order and line ends count too: the first text has no newline and
    // the second ends with one.
    EXPECT_EQ(log.infos(), (std::vector<std::string>{
                               "Pixel size =4",
                               "Screen Size x: 800, y: 480, Pixel Size 4 Line size: 3200, Mem size: 1536000\n"}));
    const auto commands = fx.platform->commandsRun();
    ASSERT_FALSE(commands.empty());
    // The first command has to be the console escape that hides the text cursor.
    EXPECT_EQ(commands.front(), "/bin/echo -e -n '\\033[?25l' >/dev/tty0");
    EXPECT_TRUE(fx.platform->simFramebuffer().isOpen());

    // fbRealize reaches the platform's display memory.
    DrawHorizontalLine(0, 0, 1, 10, 20, 30, fb);
    fbRealize(fb);
    {
        // The display memory is read under its lock, and the block ends so that the lock is
        // released before fbClose.
        std::lock_guard<std::mutex> lock(fx.platform->simFramebuffer().memoryLock());
        // Blue is stored first, so the colour 10, 20, 30 puts 30 in byte 0 and 10 in byte 2.
        EXPECT_EQ(fx.platform->simFramebuffer().memory()[0], 30);
        EXPECT_EQ(fx.platform->simFramebuffer().memory()[2], 10);
    }
    fbClose(fb);
    EXPECT_FALSE(fx.platform->simFramebuffer().isOpen());
}

// Each case makes one step fail on a fresh platform, so no state carries over. Whichever step
// fails, fbInit must return null and the device must not be left open.
TEST(FbInit, EachFailingStepLogsItsTextsClosesTheDeviceAndGivesNone) {
    struct Case {
        const char* step;
        // A plain function pointer is enough because the lambdas capture nothing; each sets one
        // failure flag.
        void (*arm)(SimFramebuffer&);
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"open", [](SimFramebuffer& f) { f.failOpen = true; }, {"Unable to read framebuffer device: /dev/fb0\n"}},
        {"read info", [](SimFramebuffer& f) { f.failReadInfo = true; },
         {"Unable to read screen info.\n", "Do you have read+write privilages to /dev/fb0?\n"}},
        {"write info", [](SimFramebuffer& f) { f.failWriteInfo = true; },
         {"Unable to change screen data\n", "Do you have write privilages to /dev/fb0?\n",
          "Does your video card support double buffering?\n"}},
        {"map", [](SimFramebuffer& f) { f.failMap = true; },
         {"Unable to map shared memory\n", "Make sure, that you have compiled shared memory support into your kernel.\n"}},
    };
    for (const auto& c : cases) {
        test::SimFixture fx;
        c.arm(fx.platform->simFramebuffer());
        LevelLog log;
        EXPECT_EQ(fbInit(*fx.platform), nullptr) << c.step;
        EXPECT_EQ(log.errors(), c.errors) << c.step;
        EXPECT_FALSE(fx.platform->simFramebuffer().isOpen()) << c.step;
    }
}

TEST(FbInit, PixelDepthsGiveTheirBytesPerPixelAndUnknownDepthsNone) {
    struct Case {
        int bits;
        unsigned bytes;  // 0: refused
    };
    // Depths below a full byte still take one byte, and 5 and 15 bits take two. 12 and 0 stand for
    // depths that are refused.
    const Case cases[] = {{4, 1}, {8, 1}, {5, 2}, {15, 2}, {16, 2}, {24, 3}, {32, 4}, {12, 0}, {0, 0}};
    for (const auto& c : cases) {
        test::DisplayTestPlatform platform(320, 240, c.bits);
        LevelLog log;
        FrameBuffer* fb = fbInit(platform);
        if (c.bytes == 0) {
            EXPECT_EQ(fb, nullptr) << c.bits;
            EXPECT_EQ(log.errors(), std::vector<std::string>{"Unknown pixel format"}) << c.bits;
            // A refused depth gives no record, so there is nothing to measure or close.
            continue;
        }
        ASSERT_NE(fb, nullptr) << c.bits;
        EXPECT_EQ(fb->bytesPerPixel, c.bytes);
        EXPECT_EQ(fb->lineBytes, 320u * c.bytes);
        // Computed from the bit depth, not from bytesPerPixel, and the two can differ: 4 bits give
        // 320 * 240 * 4 / 8 = 38400, while the lines are 320 bytes each.
        EXPECT_EQ(fb->memSize, 320u * 240u * static_cast<unsigned>(c.bits) / 8);
        fbClose(fb);
    }
}

TEST(FbInit, PanningOffsetsAreResetToZero) {
    test::DisplayTestPlatform platform(64, 32, 32);
    ScreenInfo shifted;
    // The current values are read first, so that writing the record back changes only the two
    // offsets.
    platform.sim().readScreenInfo(shifted);
    shifted.xoffset = 5;
    shifted.yoffset = 7;
    platform.sim().writeScreenInfo(shifted);
    FrameBuffer* fb = fbInit(platform);
    ASSERT_NE(fb, nullptr);
    // Read from the simulated device, not from the returned record, so this proves that fbInit
    // wrote the zeros back.
    EXPECT_EQ(platform.sim().info().xoffset, 0);
    EXPECT_EQ(platform.sim().info().yoffset, 0);
    fbClose(fb);
}

}  // namespace
}  // namespace hfamp
