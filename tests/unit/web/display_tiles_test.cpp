// The display for the web panel as changed tiles: what a page is sent
// brings its picture to the display's, whatever frame it starts from; and
// the display's band generations that the capture relies on.
#include <gtest/gtest.h>

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/works.h"
#include "ui/framebuffer.h"
#include "web/display_tiles.h"

namespace hfamp {
namespace {

// Lets FbPtr close a display through fbClose when it goes out of scope. Works::fb and the tiles
// under test only borrow the raw pointer, so whoever holds the FbPtr must outlive their use of it.
struct FbDeleter {
    void operator()(FrameBuffer* fb) const { fbClose(fb); }
};
using FbPtr = std::unique_ptr<FrameBuffer, FbDeleter>;

// The common form in which decoded PNG pixels and display pixels are compared; the defaulted
// equality covers the three channels exactly, with no tolerance.
struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// A display pixel as 8-bit RGB (565 widened by repeating its top bits).
Rgb ScreenPixel(const FrameBuffer* fb, int x, int y) {
    // Reads the screen memory, the copy that a realize has brought up to date, and not the drawing
    // buffer. Rows are lineBytes apart, which need not equal width times pixel size.
    const std::uint8_t* p =
        fb->screen + static_cast<std::size_t>(y) * fb->lineBytes + static_cast<std::size_t>(x) * fb->bytesPerPixel;
    // Four-byte pixels lie in memory as blue, green, red and a fourth byte that plays no part in
    // the comparison.
    if (fb->bytesPerPixel == 4) return {p[2], p[1], p[0]};
    const unsigned v = p[0] | (p[1] << 8);
    const unsigned r = v >> 11, g = (v >> 5) & 0x3F, b = v & 0x1F;
    // The repeated top bits make full scale come out as 255: red 31 gives 248 | 7 = 255, and red
    // 16 gives 128 | 4 = 132. The encoder has to widen in the same way, as the comparison is
    // exact.
    return {static_cast<std::uint8_t>((r << 3) | (r >> 2)), static_cast<std::uint8_t>((g << 2) | (g >> 4)),
            static_cast<std::uint8_t>((b << 3) | (b >> 2))};
}

// Pixels are stored row by row without gaps; at() does no range check, so callers keep x and y
// inside width and height.
struct Picture {
    int width = 0, height = 0;
    std::vector<Rgb> pixels;
    Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// The read position in a PNG held in memory. It borrows the string, which must live until decoding
// ends; pos afterwards tells how much of it libpng consumed.
struct PngSource {
    const std::string* bytes;
    std::size_t pos = 0;
};

void ReadFromString(png_structp png, png_bytep out, png_size_t n) {
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    // Checked before the copy so that a truncated PNG is not read past its end. png_error does not
    // return: it jumps to the setjmp in DecodeRgbPng, which then reports false.
    if (src->pos + n > src->bytes->size()) png_error(png, "short PNG");
    std::memcpy(out, src->bytes->data() + src->pos, n);
    src->pos += n;
}

// An 8-bit RGB PNG decoded; false for anything else.
bool DecodeRgbPng(const std::string& bytes, Picture& out) {
    PngSource src{&bytes};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Declared ahead of setjmp, because a longjmp that leaves the scope of a C++ object with a
    // destructor is undefined behaviour.
    std::vector<std::uint8_t> data;
    std::vector<png_bytep> rows;
    // No error handlers were given, so a libpng error lands here with a non-zero result; the
    // structs are released and the caller sees a failed decode.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &src, ReadFromString);
    png_read_info(png, info);
    // The buffer below is sized at three bytes a pixel and no conversions are requested, so
    // another colour type or depth has to be turned away before any row is read.
    if (png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB || png_get_bit_depth(png, info) != 8) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    out.width = static_cast<int>(png_get_image_width(png, info));
    out.height = static_cast<int>(png_get_image_height(png, info));
    data.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    rows.resize(static_cast<std::size_t>(out.height));
    // Row pointers are taken only after data has its final size, since a later resize could move
    // the bytes they point to.
    for (int y = 0; y < out.height; ++y) rows[static_cast<std::size_t>(y)] = data.data() + static_cast<std::size_t>(y) * out.width * 3;
    png_read_image(png, rows.data());
    // Reading on to the end chunk moves src.pos past the last byte of the PNG, which the check at
    // the return depends on.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height);
    for (std::size_t i = 0; i < out.pixels.size(); ++i) out.pixels[i] = {data[i * 3], data[i * 3 + 1], data[i * 3 + 2]};
    // Bytes left over also count as a failure, so a tile header whose length is too large is
    // caught even when the PNG itself decodes.
    return src.pos == bytes.size();
}

// One decoded tile: its place and size on the display as the header gives them, and the pixels
// from its PNG.
struct Tile {
    int x = 0, y = 0, width = 0, height = 0;
    Picture picture;
};

// Big-endian, so the bytes 0x01 0x40 give 320. The casts to unsigned bytes keep a char of 0x80 or
// more from being sign-extended into the result.
unsigned U16(const std::string& s, std::size_t at) {
    return (static_cast<unsigned>(static_cast<std::uint8_t>(s[at])) << 8) | static_cast<std::uint8_t>(s[at + 1]);
}

// The body split into tiles: each header's size must be its PNG's, and the
// tiles must fill the body exactly.
::testing::AssertionResult ParseTiles(const std::string& body, std::vector<Tile>& tiles) {
    tiles.clear();
    std::size_t at = 0;
    while (at < body.size()) {
        // A header is 12 bytes: x, y, width and height of two bytes each, then a four-byte PNG
        // length. An empty body passes with no tiles, so callers check the count themselves.
        if (body.size() - at < 12) return ::testing::AssertionFailure() << "a short tile header at " << at;
        Tile t;
        t.x = static_cast<int>(U16(body, at));
        t.y = static_cast<int>(U16(body, at + 2));
        t.width = static_cast<int>(U16(body, at + 4));
        t.height = static_cast<int>(U16(body, at + 6));
        // The length comes as two 16-bit halves, high half first: 1 and 2 make 65538.
        const std::size_t length = (static_cast<std::size_t>(U16(body, at + 8)) << 16) | U16(body, at + 10);
        at += 12;
        // Compared with what remains instead of adding to at, so the sum cannot wrap around.
        if (length > body.size() - at) return ::testing::AssertionFailure() << "a tile runs past the body";
        if (!DecodeRgbPng(body.substr(at, length), t.picture))
            return ::testing::AssertionFailure() << "tile " << tiles.size() << " is no RGB PNG of its length";
        // The page places a tile by its header, so a header that disagrees with the image would
        // put pixels in the wrong place or leave some out.
        if (t.picture.width != t.width || t.picture.height != t.height)
            return ::testing::AssertionFailure() << "tile " << tiles.size() << " header says " << t.width << "x"
                                                 << t.height << ", its PNG is " << t.picture.width << "x"
                                                 << t.picture.height;
        at += length;
        tiles.push_back(std::move(t));
    }
    return ::testing::AssertionSuccess();
}

// What a browser page does with the bodies: applies their tiles in order.
struct PageModel {
    // The frame the canvas shows; 0 stands for a page that has nothing yet and must be sent the
    // whole picture.
    std::uint64_t frame = 0;
    Picture canvas;

    ::testing::AssertionResult apply(const std::string& body) {
        std::vector<Tile> tiles;
        if (auto parsed = ParseTiles(body, tiles); !parsed) return parsed;
        // A body is applied only after a poll that reported something new, so one without tiles is
        // an error and not a quiet poll.
        if (tiles.empty()) return ::testing::AssertionFailure() << "an answer without tiles";
        for (const Tile& t : tiles) {
            // Only the right and bottom edges need a check, because x and y come from unsigned
            // 16-bit fields. The loop below would otherwise write outside the canvas.
            if (t.x + t.width > canvas.width || t.y + t.height > canvas.height)
                return ::testing::AssertionFailure() << "tile at " << t.x << "," << t.y << " runs off the display";
            // Tiles may overlap, and a later one overwrites an earlier one, so the order in the
            // body decides the final pixel.
            for (int y = 0; y < t.height; ++y)
                for (int x = 0; x < t.width; ++x)
                    canvas.pixels[static_cast<std::size_t>(t.y + y) * canvas.width + t.x + x] = t.picture.at(x, y);
        }
        return ::testing::AssertionSuccess();
    }
};

::testing::AssertionResult ShowsDisplay(const Picture& p, int x0, int y0, const FrameBuffer* fb) {
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            // p is laid with its top left corner at (x0, y0) of the display, so one check serves
            // both a single tile and a full canvas at (0, 0).
            const Rgb want = ScreenPixel(fb, x0 + x, y0 + y);
            const Rgb got = p.at(x, y);
            if (!(got == want))
                return ::testing::AssertionFailure()
                       << "pixel " << x0 + x << "," << y0 + y << " is " << int(got.r) << "," << int(got.g) << ","
                       << int(got.b) << ", the display shows " << int(want.r) << "," << int(want.g) << ","
                       << int(want.b);
        }
    return ::testing::AssertionSuccess();
}

// One frame's drawing on top of the background.
using Draw = std::function<void(FrameBuffer*)>;

// Values are captured by copy, so the drawing can be stored and run later. x1 is exclusive and y1
// inclusive: (40, 50, 60, 59) paints 20 columns and 10 rows.
Draw Fill(int x0, int y0, int x1, int y1, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return [=](FrameBuffer* fb) { FillRows(fb, x0, y0, x1, y1, r, g, b); };
}
Draw Line(int x0, int y0, int x1, int y1, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return [=](FrameBuffer* fb) { DrawLine(x0, y0, x1, y1, r, g, b, fb); };
}
Draw Outline(int x0, int y0, int x1, int y1, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return [=](FrameBuffer* fb) { DrawRectOn(fb, x0, y0, x1, y1, r, g, b); };
}
// Runs the parts in the given order within one frame, so later ones paint over earlier ones and
// only one realize follows.
Draw Many(std::vector<Draw> parts) {
    return [parts = std::move(parts)](FrameBuffer* fb) {
        for (const Draw& d : parts) d(fb);
    };
}
// A frame of bare background, used as a starting point and to undo what the frame before drew.
const Draw kNothing = [](FrameBuffer*) {};

// A display of a height that is no multiple of the band (its last band is
// short), on a patterned background; parameters: bytes per pixel and
// whether damage tracking is on.
class DisplayTilesTest : public ::testing::TestWithParam<std::tuple<unsigned, bool>> {
protected:
    // With bands of 32 rows, 200 rows make six full bands and a last one of 8 rows, 192 to 199.
    static constexpr int kWidth = 320, kHeight = 200;

    void SetUp() override {
        fb.reset(fbCreateMemory(kWidth, kHeight, std::get<0>(GetParam())));
        ASSERT_NE(fb, nullptr);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                // Neighbouring pixels get different bytes, so a tile shifted by one column or row
                // shows up. At x 40, y 50 the first byte is 280 + 650 = 930, cut to 162.
                std::uint8_t* p = fb->backBuffer + static_cast<std::size_t>(y) * fb->lineBytes +
                                  static_cast<std::size_t>(x) * fb->bytesPerPixel;
                for (unsigned i = 0; i < fb->bytesPerPixel; ++i)
                    p[i] = static_cast<std::uint8_t>((x * 7 + y * 13 + i * 50) & 0xFF);
            }
        // The pattern was written straight into memory, past the drawing calls that tracking
        // follows, so the whole frame is marked damaged by hand.
        fbSetTracking(fb.get(), std::get<1>(GetParam()));
        fbDamageAll(fb.get());
        works->fb = fb.get();
    }

    // A full drawing cycle: start from the background, draw, then realize. Anything not drawn
    // again disappears, and the screen that the checks read changes only at the realize.
    void Frame(const Draw& draw) {
        fbSetBack(fb.get());
        draw(fb.get());
        fbRealize(fb.get());
    }

    // The page's poll, far enough after the last to capture.
    bool Poll(std::uint64_t after, std::string& body, std::uint64_t& frame) {
        // The clock is a plain number moved by hand, so the capture interval is met without
        // sleeping and the tests do not depend on real time.
        nowMs += DisplayTiles::kMinCaptureMs;
        return tiles.after(after, nowMs, body, frame);
    }

    // Polls for a page and applies what it gets.
    ::testing::AssertionResult Update(PageModel& page) {
        std::string body;
        std::uint64_t frame = 0;
        // Having nothing new is a success here; a page that wrongly missed a change is caught by
        // the ShowsDisplay check that follows in the tests.
        if (!Poll(page.frame, body, frame)) return ::testing::AssertionSuccess() << "nothing new";
        // An answer with tiles must carry a higher frame number than the page had, or the page
        // would ask for the same changes again.
        if (frame <= page.frame && page.frame != 0) return ::testing::AssertionFailure() << "frame went back";
        page.frame = frame;
        return page.apply(body);
    }

    // The canvas starts in a colour that no background pixel has, so an area that the first answer
    // fails to cover is seen as a difference.
    PageModel NewPage() const {
        PageModel page;
        page.canvas.width = kWidth;
        page.canvas.height = kHeight;
        page.canvas.pixels.assign(static_cast<std::size_t>(kWidth) * kHeight, Rgb{1, 2, 3});
        return page;
    }

    // Members are destroyed in reverse order, so tiles goes before the display and the Works
    // record it was given.
    std::unique_ptr<Works> works = std::make_unique<Works>();
    FbPtr fb;
    DisplayTiles tiles{works.get()};
    std::int64_t nowMs = 1000;
};

TEST_P(DisplayTilesTest, FirstAnswerIsTheWholePicture) {
    // The diagonal runs from the bottom left to the top right corner and so touches each band.
    Frame(Many({Fill(10, 10, 100, 40, 255, 0, 0), Line(0, 199, 319, 0, 0, 255, 0)}));
    std::string body;
    std::uint64_t frame = 0;
    ASSERT_TRUE(Poll(0, body, frame));
    EXPECT_GT(frame, 0u);
    std::vector<Tile> got;
    ASSERT_TRUE(ParseTiles(body, got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::tie(got[0].x, got[0].y, got[0].width, got[0].height), std::make_tuple(0, 0, kWidth, kHeight));
    EXPECT_TRUE(ShowsDisplay(got[0].picture, 0, 0, fb.get()));
}

TEST_P(DisplayTilesTest, SmallChangeIsOneSmallTileInItsPlace) {
    Frame(kNothing);
    std::string body;
    std::uint64_t first = 0, second = 0;
    ASSERT_TRUE(Poll(0, body, first));
    // The expected tile is cropped to the changed pixels, not widened to its band: 60 - 40 = 20
    // wide and 59 - 50 + 1 = 10 high.
    Frame(Fill(40, 50, 60, 59, 0, 0, 255));  // rows 50..59, inside one band
    ASSERT_TRUE(Poll(first, body, second));
    EXPECT_EQ(second, first + 1);
    std::vector<Tile> got;
    ASSERT_TRUE(ParseTiles(body, got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::tie(got[0].x, got[0].y, got[0].width, got[0].height), std::make_tuple(40, 50, 20, 10));
    EXPECT_TRUE(ShowsDisplay(got[0].picture, got[0].x, got[0].y, fb.get()));
    // Pure blue is the same in both formats, as a five-bit 31 widens to 255.
    EXPECT_EQ(got[0].picture.at(0, 0), (Rgb{0, 0, 255}));
}

TEST_P(DisplayTilesTest, NoVisibleChangeIsNoFrame) {
    Frame(Fill(40, 50, 60, 59, 0, 0, 255));
    std::string body;
    std::uint64_t frame = 0, again = 0;
    ASSERT_TRUE(Poll(0, body, frame));
    // The same pixels by other calls: the band is copied, nothing differs.
    Frame(Many({Fill(40, 50, 50, 59, 0, 0, 255), Fill(50, 50, 60, 59, 0, 0, 255)}));
    // Without tracking a realize copies the whole frame, yet no new frame may result: the decision
    // rests on the pixels, not on what was copied. The page gets its own number back and an empty
    // body.
    EXPECT_FALSE(Poll(frame, body, again));
    EXPECT_EQ(again, frame);
    EXPECT_TRUE(body.empty());
    // And a frame identical to the last one.
    Frame(Many({Fill(40, 50, 50, 59, 0, 0, 255), Fill(50, 50, 60, 59, 0, 0, 255)}));
    EXPECT_FALSE(Poll(frame, body, again));
    EXPECT_EQ(again, frame);
}

TEST_P(DisplayTilesTest, CapturesAtMostAtItsRate) {
    Frame(kNothing);
    std::string body;
    std::uint64_t frame = 0, next = 0;
    ASSERT_TRUE(Poll(0, body, frame));
    Frame(Fill(0, 0, 10, 10, 255, 255, 255));
    // One millisecond short of the interval, although the display has already changed.
    nowMs += DisplayTiles::kMinCaptureMs - 1;
    EXPECT_FALSE(tiles.after(frame, nowMs, body, next));  // too soon: the latest frame is the page's
    EXPECT_EQ(next, frame);
    // The limit itself is enough, and the refused poll did not restart the wait.
    nowMs += 1;
    EXPECT_TRUE(tiles.after(frame, nowMs, body, next));
    EXPECT_EQ(next, frame + 1);
}

// The key property: pages polling at different rates all end up showing
// the display, however the frames' changes overlap or undo each other.
TEST_P(DisplayTilesTest, PagesBehindCatchUpToTheDisplay) {
    struct Sequence {
        const char* name;
        std::vector<Draw> frames;
    };
    // Both needles run from row 190 up to row 20 or 30, through all the bands, so one thin line
    // changes pixels in each of them.
    const Draw needleA = Line(160, 190, 60, 20, 255, 0, 0);
    const Draw needleB = Line(160, 190, 250, 30, 255, 0, 0);
    const std::vector<Sequence> sequences = {
        {"one rectangle moving", {Fill(10, 10, 40, 20, 255, 255, 0), Fill(20, 15, 50, 25, 255, 255, 0),
                                  Fill(30, 20, 60, 30, 255, 255, 0), Fill(40, 25, 70, 35, 255, 255, 0)}},
        {"a change undone", {Fill(100, 100, 140, 120, 0, 255, 255), kNothing, Fill(100, 100, 140, 120, 0, 255, 255),
                             kNothing}},
        {"a needle across bands", {needleA, needleB, needleA, Many({needleA, needleB})}},
        {"far apart in one band", {Many({Fill(5, 70, 15, 80, 9, 9, 9), Fill(300, 66, 318, 90, 200, 9, 9)}),
                                   Fill(300, 66, 318, 90, 9, 200, 9), Fill(5, 70, 15, 80, 9, 9, 200)}},
        {"the short last band and the edges", {Fill(0, 190, 320, 199, 255, 255, 255), Outline(0, 0, 319, 199, 0, 0, 0),
                                               Fill(315, 195, 320, 199, 1, 2, 3)}},
        {"everything", {Fill(0, 0, 320, 199, 10, 20, 30), kNothing, Fill(0, 0, 320, 199, 30, 20, 10)}},
    };
    for (const Sequence& s : sequences) {
        SCOPED_TRACE(s.name);
        // Wipes what the last sequence left. The tiles object is kept, so frame numbers run on,
        // while the three new pages start from 0.
        Frame(kNothing);
        PageModel everyFrame = NewPage(), everyOther = NewPage(), atTheEnd = NewPage();
        ASSERT_TRUE(Update(everyFrame));
        ASSERT_TRUE(Update(everyOther));
        ASSERT_TRUE(Update(atTheEnd));
        for (std::size_t i = 0; i < s.frames.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i + 1));
            Frame(s.frames[i]);
            ASSERT_TRUE(Update(everyFrame));
            EXPECT_TRUE(ShowsDisplay(everyFrame.canvas, 0, 0, fb.get()));
            // This page polls after the second and fourth frames, so it has two frames of changes
            // to take in at once.
            if (i % 2 == 1) {
                ASSERT_TRUE(Update(everyOther));
                EXPECT_TRUE(ShowsDisplay(everyOther.canvas, 0, 0, fb.get()));
            }
        }
        // Needed for sequences of three frames, where the last one is still owed; after four
        // frames there is nothing new and the update passes.
        ASSERT_TRUE(Update(everyOther));
        EXPECT_TRUE(ShowsDisplay(everyOther.canvas, 0, 0, fb.get()));
        // This page has skipped the entire sequence. Whether it is served kept tiles or a whole
        // picture, the result must equal the display.
        ASSERT_TRUE(Update(atTheEnd));
        EXPECT_TRUE(ShowsDisplay(atTheEnd.canvas, 0, 0, fb.get()));
    }
}

TEST_P(DisplayTilesTest, TwoFramesBehindGetsBothFramesTiles) {
    Frame(kNothing);
    std::string body;
    std::uint64_t start = 0, frame = 0;
    ASSERT_TRUE(Poll(0, body, start));
    Frame(Fill(10, 10, 20, 19, 255, 0, 0));
    // This poll makes the red change a frame of its own; without it both fills would be captured
    // together as one. Its body is not used.
    ASSERT_TRUE(Poll(start, body, frame));
    // Red is drawn again because each frame starts from the background; only the green area
    // differs from the frame before.
    Frame(Many({Fill(10, 10, 20, 19, 255, 0, 0), Fill(200, 150, 230, 159, 0, 255, 0)}));
    ASSERT_TRUE(Poll(start, body, frame));
    EXPECT_EQ(frame, start + 2);
    std::vector<Tile> got;
    ASSERT_TRUE(ParseTiles(body, got));
    ASSERT_EQ(got.size(), 2u);
    // Tiles come oldest frame first, which a page needs when later changes cover earlier ones.
    EXPECT_EQ(std::tie(got[0].x, got[0].y), std::make_tuple(10, 10));
    EXPECT_EQ(std::tie(got[1].x, got[1].y), std::make_tuple(200, 150));
}

TEST_P(DisplayTilesTest, PageTooFarBehindGetsTheWholePicture) {
    Frame(kNothing);
    PageModel page = NewPage();
    ASSERT_TRUE(Update(page));
    const std::uint64_t start = page.frame;
    // The square moves 10 columns a turn, so each frame differs from the last, and one poll per
    // turn turns each into a numbered frame. The page at start ends up kFramesKept + 1 behind, one
    // more than can be served from tiles.
    for (std::size_t i = 0; i < DisplayTiles::kFramesKept + 1; ++i) {
        Frame(Fill(static_cast<int>(i) * 10, 5, static_cast<int>(i) * 10 + 8, 12, 255, 0, 255));
        std::string body;
        std::uint64_t frame = 0;
        ASSERT_TRUE(Poll(start + i, body, frame));  // another page, keeping up
    }
    std::string body;
    std::uint64_t frame = 0;
    ASSERT_TRUE(Poll(start, body, frame));
    EXPECT_EQ(frame, start + DisplayTiles::kFramesKept + 1);
    std::vector<Tile> got;
    ASSERT_TRUE(ParseTiles(body, got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::tie(got[0].x, got[0].y, got[0].width, got[0].height), std::make_tuple(0, 0, kWidth, kHeight));
    EXPECT_TRUE(ShowsDisplay(got[0].picture, 0, 0, fb.get()));
    // One frame less behind is still served from the kept frames.
    ASSERT_TRUE(Poll(start + 1, body, frame));
    ASSERT_TRUE(ParseTiles(body, got));
    // From start + 1 the page is exactly kFramesKept behind. Each of those frames changed one area
    // inside the top band, the old square and the new one together, so there is one tile per
    // frame.
    EXPECT_EQ(got.size(), DisplayTiles::kFramesKept);
}

TEST_P(DisplayTilesTest, NoDisplayYetIsNothingToSend) {
    // Only the record loses its display; Frame still draws on the fixture's own.
    works->fb = nullptr;
    Frame(Fill(0, 0, 30, 30, 255, 0, 0));
    std::string body;
    // A value that cannot be the right answer, so the check below proves that the call sets it to
    // 0.
    std::uint64_t frame = 99;
    EXPECT_FALSE(Poll(0, body, frame));
    EXPECT_EQ(frame, 0u);
    EXPECT_TRUE(body.empty());
    // The display comes later: the first page then gets all of it.
    works->fb = fb.get();
    PageModel page = NewPage();
    ASSERT_TRUE(Update(page));
    EXPECT_TRUE(ShowsDisplay(page.canvas, 0, 0, fb.get()));
}

TEST_P(DisplayTilesTest, AnotherDisplayStartsOver) {
    Frame(kNothing);
    PageModel page = NewPage();
    ASSERT_TRUE(Update(page));
    FbPtr other(fbCreateMemory(kWidth / 2, kHeight / 2, fb->bytesPerPixel));
    ASSERT_NE(other, nullptr);
    fbSetBack(other.get());
    // y1 is inclusive, hence the - 1: rows 0 to 99 of the 160 by 100 display.
    FillRows(other.get(), 0, 0, kWidth / 2, kHeight / 2 - 1, 0, 128, 0);
    fbRealize(other.get());
    works->fb = other.get();
    std::string body;
    std::uint64_t frame = 0;
    ASSERT_TRUE(Poll(page.frame, body, frame));
    // Numbering carries on across the change of display; starting again at a low number would make
    // a page's old frame look current.
    EXPECT_GT(frame, page.frame);
    std::vector<Tile> got;
    ASSERT_TRUE(ParseTiles(body, got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::tie(got[0].x, got[0].y, got[0].width, got[0].height), std::make_tuple(0, 0, kWidth / 2, kHeight / 2));
    EXPECT_TRUE(ShowsDisplay(got[0].picture, 0, 0, other.get()));
    // other is closed when this function ends, before the fixture is torn down, so the record must
    // not keep pointing to it.
    works->fb = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Formats, DisplayTilesTest,
                         ::testing::Combine(::testing::Values(2u, 4u), ::testing::Bool()),
                         [](const auto& info) {
                             // Gives each of the four combinations a readable name such as
                             // Rgb565Tracked; gtest wants test names that are unique and made of
                             // letters, digits or underscores.
                             return std::string(std::get<0>(info.param) == 2 ? "Rgb565" : "Xrgb8888") +
                                    (std::get<1>(info.param) ? "Tracked" : "Untracked");
                         });

TEST(DisplayTileEncoding, EveryCodingDecodesToThePixels) {
    FbPtr fb(fbCreateMemory(64, 40, 4));
    ASSERT_NE(fb, nullptr);
    // i * 31 alone repeats after 256 bytes, the pixel bytes of one 64-pixel row. The shifted term
    // makes rows differ: byte 0 is 0 and byte 256 is 2.
    for (unsigned i = 0; i < fb->memSize; ++i) fb->screen[i] = static_cast<std::uint8_t>(i * 31 + (i >> 7));
    const TileStrategy strategies[] = {TileStrategy::Default, TileStrategy::Filtered, TileStrategy::Rle,
                                       TileStrategy::HuffmanOnly};
    for (int level : {0, 1, 3, 9})
        for (TileFilter filter : {TileFilter::None, TileFilter::Sub, TileFilter::Up}) {
            // Each of the 12 level and filter pairs gets one strategy, picked by their sum,
            // instead of running all 48 combinations.
            const TileStrategy strategy = strategies[(level + int(filter)) % 4];
            SCOPED_TRACE("level " + std::to_string(level) + " filter " + std::to_string(int(filter)) + " strategy " +
                         std::to_string(int(strategy)));
            // Text already in the body must survive, since an answer is built by appending one
            // tile after another.
            std::string body = "kept";
            // The address of pixel (5, 3). A tile row takes 50 * 4 = 200 bytes, less than the
            // display's row, so the encoder must step by lineBytes between rows.
            const std::uint8_t* start = fb->screen + 3 * fb->lineBytes + 5 * 4;
            ASSERT_TRUE(DisplayTiles::appendTile(body, 5, 3, start, 50, 30, fb->lineBytes, 4, {level, filter, strategy}));
            ASSERT_EQ(body.substr(0, 4), "kept");
            std::vector<Tile> got;
            ASSERT_TRUE(ParseTiles(body.substr(4), got));
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(std::tie(got[0].x, got[0].y, got[0].width, got[0].height), std::make_tuple(5, 3, 50, 30));
            EXPECT_TRUE(ShowsDisplay(got[0].picture, 5, 3, fb.get()));
        }
}

TEST(DisplayTileEncoding, RefusesWhatItCannotEncode) {
    std::vector<std::uint8_t> pixels(64 * 4);
    // Each case breaks one condition: a row of 8 four-byte pixels needs 32 bytes, not 16, and
    // 70000 does not fit a 16-bit header field, which ends at 65535.
    struct Case {
        const char* name;
        int x, y, width, height;
        unsigned lineBytes, bytesPerPixel;
        const std::uint8_t* data;
    } cases[] = {
        {"3 bytes a pixel", 0, 0, 8, 8, 24, 3, pixels.data()},
        {"rows shorter than the width", 0, 0, 8, 8, 16, 4, pixels.data()},
        {"empty", 0, 0, 0, 8, 32, 4, pixels.data()},
        {"no pixels", 0, 0, 8, 8, 32, 4, nullptr},
        {"off the 16-bit place", 70000, 0, 8, 8, 32, 4, pixels.data()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = "kept";
        EXPECT_FALSE(DisplayTiles::appendTile(body, c.x, c.y, c.data, c.width, c.height, c.lineBytes, c.bytesPerPixel));
        // A refusal must leave the body as it was; a header without its PNG would spoil the tiles
        // around it.
        EXPECT_EQ(body, "kept");
    }
}

// The display's band generations: a reader copies a band only when a
// realize copied something into it.
class FbBandGenerations : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        fb.reset(fbCreateMemory(100, 70, 4));  // bands of rows 0-31, 32-63, 64-69
        ASSERT_NE(fb, nullptr);
        fbSetTracking(fb.get(), GetParam());
    }
    std::vector<std::uint64_t> Generations() {
        // Filled with 77 so that a band the call leaves unwritten is not mistaken for a count of
        // 0.
        std::vector<std::uint64_t> g(static_cast<std::size_t>(fbBandCount(fb.get())), 77);
        fbBandGenerations(fb.get(), g.data(), static_cast<int>(g.size()));
        return g;
    }
    void Frame(const Draw& draw) {
        fbSetBack(fb.get());
        draw(fb.get());
        fbRealize(fb.get());
    }
    FbPtr fb;
};

TEST_P(FbBandGenerations, CountRealizesThatCopiedIntoEachBand) {
    const bool tracking = GetParam();
    ASSERT_EQ(fbBandCount(fb.get()), 3);
    EXPECT_EQ(Generations(), (std::vector<std::uint64_t>{0, 0, 0}));
    Frame(Fill(10, 40, 20, 45, 255, 0, 0));
    EXPECT_EQ(Generations(), (std::vector<std::uint64_t>{1, 1, 1}));  // the first is the whole frame
    Frame(Fill(10, 40, 20, 45, 255, 0, 0));
    // With tracking, repeating the same drawing copies nothing and the counts stand still; without
    // it each realize copies the whole frame and all three go up.
    const std::vector<std::uint64_t> same = tracking ? std::vector<std::uint64_t>{1, 1, 1}
                                                     : std::vector<std::uint64_t>{2, 2, 2};
    EXPECT_EQ(Generations(), same);
    Frame(Fill(10, 30, 20, 65, 255, 0, 0));  // from band 0 into band 2
    EXPECT_EQ(Generations(), tracking ? (std::vector<std::uint64_t>{2, 2, 2}) : (std::vector<std::uint64_t>{3, 3, 3}));
    Frame(Fill(10, 30, 20, 65, 255, 0, 0));
    Frame(Many({Fill(10, 30, 20, 65, 255, 0, 0), Fill(50, 66, 60, 67, 0, 0, 255)}));
    // Of these two frames the first repeats the last one and the second adds rows 66 and 67, so
    // tracking counts only band 2 once. Untracked, both realizes count everywhere: 3 + 2 = 5.
    EXPECT_EQ(Generations(), tracking ? (std::vector<std::uint64_t>{2, 2, 3}) : (std::vector<std::uint64_t>{5, 5, 5}));
    // Copies the whole frame whatever tracking says, so each band goes up by one in both modes.
    fbRealizeAll(fb.get());
    EXPECT_EQ(Generations(), tracking ? (std::vector<std::uint64_t>{3, 3, 4}) : (std::vector<std::uint64_t>{6, 6, 6}));
}

TEST_P(FbBandGenerations, CopyRowsTakesTheDisplayAndRefusesOtherRows) {
    Frame(Fill(0, 33, 100, 33, 1, 2, 3));
    std::vector<std::uint8_t> rows(fb->lineBytes * 2, 0xEE);
    // Here the end row is exclusive, unlike in FillRows: 33 to 35 copies rows 33 and 34, which is
    // what the two-row buffer holds.
    ASSERT_TRUE(fbCopyRows(fb.get(), 33, 35, rows.data()));
    EXPECT_EQ(std::memcmp(rows.data(), fb->screen + 33 * fb->lineBytes, rows.size()), 0);
    EXPECT_EQ(rows[0], 3);  // blue, green, red
    // A start before the first row, an empty range, a reversed one, and one past the last row, 69.
    for (auto [y0, y1] : {std::pair{-1, 2}, std::pair{5, 5}, std::pair{6, 5}, std::pair{69, 71}}) {
        std::vector<std::uint8_t> out(fb->lineBytes * 4, 0xEE);
        EXPECT_FALSE(fbCopyRows(fb.get(), y0, y1, out.data())) << y0 << ".." << y1;
        // The first byte still holds its filler, so a refused copy has not begun writing at the
        // start of the buffer.
        EXPECT_EQ(out[0], 0xEE);
    }
    EXPECT_FALSE(fbCopyRows(nullptr, 0, 1, rows.data()));
    EXPECT_EQ(fbBandCount(nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Tracking, FbBandGenerations, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Tracked" : "Untracked"); });

}  // namespace
}  // namespace hfamp
