// PNG backgrounds: what getPng accepts, what it rejects with which message,
// and that a rejected file leaves the previous background.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "core/works.h"
#include "display_fixtures.h"
#include "test_support.h"
#include "ui/framebuffer.h"

namespace hfamp {
namespace {

using test::LevelLog;
using test::WriteTestPng;

// Fixture in which a simulated platform, an 800x480 four-byte memory display and one Works record
// are wired together. A test writes a PNG under Path(), calls Load() with the bare name and then
// inspects backBuffer. SetUp fills that buffer with 0x11, so one changed byte is enough to show
// that a load wrote to it.
class Background : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogPlatform(fx.platform.get());
        fb = fbCreateMemory(800, 480, 4);
        works = std::make_unique<Works>();
        works->platform = fx.platform.get();
        works->fb = fb;
        // A known old background: every byte 0x11.
        std::memset(fb->backBuffer, 0x11, fb->memSize);
    }
    // Runs before the members are destroyed, so the log's raw pointer is cleared while fx still
    // owns the platform. fb is a plain pointer and is closed by hand; a test that swaps the
    // display must leave its replacement in fb.
    void TearDown() override {
        fbClose(fb);
        SetLogPlatform(nullptr);
    }
    // Takes the name without ".png". Gives getPng's result: 0 for a loaded picture, -1 for a
    // rejected one. snprintf cuts an overlong name to the size of backgroundName and still
    // terminates it.
    int Load(const char* name) {
        std::snprintf(works->backgroundName, sizeof works->backgroundName, "%s", name);
        return getPng(works.get(), 1);
    }
    // Scans all memSize bytes rather than a sample, so a loader that had copied just a few rows
    // before failing would be noticed. It relies on the 0x11 fill still being in place.
    bool BackgroundUntouched() const {
        for (unsigned i = 0; i < fb->memSize; ++i)
            if (fb->backBuffer[i] != 0x11) return false;
        return true;
    }
    std::string Path(const char* name) const { return fx.dir.file(std::string(name) + ".png"); }

    test::SimFixture fx;
    FrameBuffer* fb = nullptr;
    std::unique_ptr<Works> works;
};

// Each channel has its own formula, so a swapped channel cannot pass unnoticed: red is the low
// byte of x, green that of y, blue is 77 and alpha is 5.
TEST_F(Background, FullPictureIsCopiedAsBlueGreenRedZeroIgnoringAlpha) {
    ASSERT_TRUE(WriteTestPng(Path("status"), 800, 480, 8, PNG_COLOR_TYPE_RGBA,
                             [](int x, int y, int c) { return c == 0 ? x & 0xFF : c == 1 ? y & 0xFF : c == 2 ? 77 : 5; }));
    LevelLog log;
    ASSERT_EQ(Load("status"), 0);
    EXPECT_TRUE(log.errors().empty());
    // The last pixel (799, 479) must hold 77, 223, 31, 0, since 479 & 0xFF is 223 and 799 & 0xFF
    // is 31. The file's alpha of 5 must not reach the fourth byte.
    for (auto [x, y] : {std::pair{0, 0}, {799, 479}, {123, 456}}) {
        const std::uint8_t* p = fb->backBuffer + y * fb->lineBytes + x * 4;
        EXPECT_EQ(p[0], 77);
        EXPECT_EQ(p[1], y & 0xFF);
        EXPECT_EQ(p[2], x & 0xFF);
        EXPECT_EQ(p[3], 0);
    }
    // Only fbSetBack brings it into the draw buffer.
    EXPECT_EQ(fb->drawBuffer[0], 0);
    fbSetBack(fb);
    EXPECT_EQ(fb->drawBuffer[0], 77);
}

TEST_F(Background, SmallerPictureReplacesOnlyItsTopLeftArea) {
    ASSERT_TRUE(WriteTestPng(Path("m5a"), 800, 280, 8, PNG_COLOR_TYPE_RGBA, [](int, int, int) { return 200; }));
    ASSERT_EQ(Load("m5a"), 0);
    // The picture has 280 rows, so row 279 is the last one replaced and row 280 still holds the
    // 0x11 fill.
    EXPECT_EQ(fb->backBuffer[279 * fb->lineBytes + 799 * 4], 200);
    EXPECT_EQ(fb->backBuffer[280 * fb->lineBytes], 0x11);
    EXPECT_EQ(fb->backBuffer[fb->memSize - 4], 0x11);

    // This load goes on top of the first without a reset, so pixels outside 100 x 50 must keep the
    // 200 of the earlier picture rather than 0x11.
    ASSERT_TRUE(WriteTestPng(Path("img1"), 100, 50, 8, PNG_COLOR_TYPE_RGBA, [](int, int, int) { return 9; }));
    ASSERT_EQ(Load("img1"), 0);
    EXPECT_EQ(fb->backBuffer[49 * fb->lineBytes + 99 * 4], 9);
    EXPECT_EQ(fb->backBuffer[49 * fb->lineBytes + 100 * 4], 200);  // right of the picture: as before
}

TEST_F(Background, InterlacedPictureIsReadWhole) {
    // libpng writes Adam7 when asked; the loader must de-interlace.
    FILE* f = std::fopen(Path("start").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, 16, 16, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> data(16 * 16 * 4);
    // Red carries the pixel's own index, 0 to 255, so all 256 pixels differ and one put in the
    // wrong place by an interlace pass is found.
    for (int i = 0; i < 16 * 16; ++i) data[i * 4] = static_cast<png_byte>(i), data[i * 4 + 3] = 255;
    std::vector<png_bytep> rows(16);
    for (int y = 0; y < 16; ++y) rows[y] = data.data() + y * 64;
    // png_write_image runs the Adam7 passes itself, which is why it gets pointers to all the rows
    // at once.
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    ASSERT_EQ(Load("start"), 0);
    // Byte 2 of a display pixel is red. Index 17, for example, is expected at row 1, column 1.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(fb->backBuffer[(i / 16) * fb->lineBytes + (i % 16) * 4 + 2], i);
}


// All cases share one file name, so each make() replaces or removes what the case before it left.
// The background is not refilled between cases either, so it has to survive the whole series.
TEST_F(Background, EachRejectionLogsItsMessageAndKeepsTheOldBackground) {
    const std::string name = "img3";
    const std::string path = Path(name.c_str());
    auto rgba = [](int, int, int) { return 128; };

    struct Case {
        const char* what;
        // Called in the loop just before the load, not while the table is built; otherwise later
        // cases would overwrite the files of earlier ones.
        std::function<void()> make;
        std::string expected;
    };
    const Case cases[] = {
        {"missing", [&] { std::remove(path.c_str()); }, "img3.png image could not be opened"},
        {"not a PNG", [&] { fx.dir.write("img3.png", "GIF89a this is not a png file at all"); },
         "img3.png image is not a PNG file"},
        {"shorter than a signature", [&] { fx.dir.write("img3.png", "\x89PN"); }, "img3.png image is not a PNG file"},
        {"too wide", [&] { WriteTestPng(path, 801, 10, 8, PNG_COLOR_TYPE_RGBA, rgba); },
         "img3.png image has 801 cols not 800"},
        {"too tall", [&] { WriteTestPng(path, 10, 481, 8, PNG_COLOR_TYPE_RGBA, rgba); },
         "img3.png image has 481 rows not 480"},
        {"palette", [&] { WriteTestPng(path, 20, 20, 8, PNG_COLOR_TYPE_PALETTE, [](int x, int, int) { return x & 3; }); },
         "img3.png image has 8 pixels not 4 or color_type is 3 not 6"},
        {"16-bit", [&] { WriteTestPng(path, 20, 20, 16, PNG_COLOR_TYPE_RGBA, rgba); },
         "img3.png image has 16 pixels not 4 or color_type is 6 not 6"},
        {"RGB without alpha", [&] { WriteTestPng(path, 20, 20, 8, PNG_COLOR_TYPE_RGB, rgba); },
         "img3.png image has 8 pixels not 4 or color_type is 2 not 6"},
        {"truncated in the image data",
         [&] {
             WriteTestPng(path, 800, 480, 8, PNG_COLOR_TYPE_RGBA, [](int x, int y, int) { return (x * 7 + y * 13) & 0xFF; });
             std::string bytes = fx.dir.read("img3.png");
             // Half of the file still contains the complete header, so the size and format checks
             // pass and the failure comes while rows are being read.
             fx.dir.write("img3.png", bytes.substr(0, bytes.size() / 2));
         },
         "img3.png error during reading image"},
        {"truncated in the header",
         [&] {
             WriteTestPng(path, 20, 20, 8, PNG_COLOR_TYPE_RGBA, rgba);
             // 20 bytes are the 8-byte signature, the 8 bytes of IHDR length and type, and the
             // 4-byte width, so the file ends inside the header.
             fx.dir.write("img3.png", fx.dir.read("img3.png").substr(0, 20));
         },
         "img3.png error during init_io"},
        {"corrupt header CRC",
         [&] {
             WriteTestPng(path, 20, 20, 8, PNG_COLOR_TYPE_RGBA, rgba);
             std::string bytes = fx.dir.read("img3.png");
             // The IHDR CRC starts at byte 8 + 8 + 13 = 29. XOR with a nonzero value is certain to
             // change it.
             bytes[29] ^= 0x5A;  // inside the IHDR CRC
             fx.dir.write("img3.png", bytes);
         },
         "img3.png error during init_io"},
    };
    for (const auto& c : cases) {
        c.make();
        // Created after make(), so only lines from the load are counted, and afresh per case, so
        // exactly one error is expected each time.
        LevelLog log;
        EXPECT_EQ(Load(name.c_str()), -1) << c.what;
        auto errors = log.errors();
        ASSERT_EQ(errors.size(), 1u) << c.what;
        EXPECT_EQ(errors[0], c.expected) << c.what;
        EXPECT_TRUE(BackgroundUntouched()) << c.what;
    }
}

// The fixture's display is exchanged for a two-byte one. Both fb and works->fb must be repointed,
// because the first is closed in TearDown and the second is what getPng draws on.
TEST_F(Background, A16BitDisplayTakesNoBackground) {
    fbClose(fb);
    fb = fbCreateMemory(800, 480, 2);
    works->fb = fb;
    // The new buffer needs the 0x11 fill again, or BackgroundUntouched would have nothing to
    // compare with.
    std::memset(fb->backBuffer, 0x11, fb->memSize);
    ASSERT_TRUE(WriteTestPng(Path("status"), 40, 40, 8, PNG_COLOR_TYPE_RGBA, [](int, int, int) { return 1; }));
    LevelLog log;
    EXPECT_EQ(Load("status"), -1);
    ASSERT_EQ(log.errors().size(), 1u);
    // The colour type matches here, 6 against 6; the two-byte display alone causes the refusal.
    EXPECT_EQ(log.errors()[0], "status.png image has 8 pixels not 2 or color_type is 6 not 6");
    EXPECT_TRUE(BackgroundUntouched());
}

}  // namespace
}  // namespace hfamp
