// Drawing primitives: pixel formats, Bresenham lines, rows, rectangles,
// block copies and the frame order of the three buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "core/works.h"
#include "ui/framebuffer.h"

namespace hfamp {
namespace {

// Closes the buffer on every way out of a test, including the early return of a failed ASSERT.
struct FbDeleter {
    void operator()(FrameBuffer* fb) const { fbClose(fb); }
};
using FbPtr = std::unique_ptr<FrameBuffer, FbDeleter>;

FbPtr MemoryFb(int w = 800, int h = 480, unsigned bpp = 4) { return FbPtr(fbCreateMemory(w, h, bpp)); }

// Every pixel of the draw buffer that is not all zero.
std::set<std::pair<int, int>> Lit(const FrameBuffer* fb) {
    // Being a set, the result says nothing about drawing order or about pixels drawn twice. A
    // pixel drawn in black would not appear, so the tests that use this draw with nonzero colours.
    std::set<std::pair<int, int>> out;
    for (int y = 0; y < fb->height; ++y)
        for (int x = 0; x < fb->width; ++x) {
            const std::uint8_t* p = fb->drawBuffer + y * fb->lineBytes + x * fb->bytesPerPixel;
            for (unsigned b = 0; b < fb->bytesPerPixel; ++b)
                if (p[b]) {
                    out.insert({x, y});
                    break;
                }
        }
    return out;
}

// Does no range check, so (x, y) must lie on the buffer.
const std::uint8_t* Px(const FrameBuffer* fb, int x, int y) {
    return fb->drawBuffer + y * fb->lineBytes + x * fb->bytesPerPixel;
}

// The points are fixed by hand, including how ties are settled. From (20, 20) to (21, 24) the
// ideal x at row 22 is 20.5, and the line has to be at 21 there, so a tie moves on in the drawing
// direction.
TEST(DrawLine, PlotsTheBresenhamPointsOfEachOctant) {
    using Pts = std::set<std::pair<int, int>>;
    struct Case {
        int x0, y0, x1, y1;
        Pts expected;
    };
    const Case cases[] = {
        {10, 10, 13, 11, {{10, 10}, {11, 10}, {12, 11}, {13, 11}}},
        {13, 11, 10, 10, {{13, 11}, {12, 11}, {11, 10}, {10, 10}}},
        {5, 5, 5, 8, {{5, 5}, {5, 6}, {5, 7}, {5, 8}}},    // vertical, steep
        {5, 8, 5, 5, {{5, 8}, {5, 7}, {5, 6}, {5, 5}}},
        {2, 2, 6, 2, {{2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 2}}},  // horizontal: both ends
        {20, 20, 21, 24, {{20, 20}, {20, 21}, {21, 22}, {21, 23}, {21, 24}}},  // steep
        {30, 30, 33, 27, {{30, 30}, {31, 29}, {32, 28}, {33, 27}}},  // diagonal up
    };
    for (const auto& c : cases) {
        // A fresh buffer per case, since Lit would otherwise report the pixels of earlier lines
        // too.
        auto fb = MemoryFb(64, 48);
        DrawLine(c.x0, c.y0, c.x1, c.y1, 255, 255, 255, fb.get());
        EXPECT_EQ(Lit(fb.get()), c.expected) << c.x0 << "," << c.y0 << " -> " << c.x1 << "," << c.y1;
    }
}

// A special case: a line between two different points includes both ends, yet one whose ends
// coincide does not even plot that single point.
TEST(DrawLine, EqualEndPointsDrawNothing) {
    auto fb = MemoryFb(64, 48);
    DrawLine(7, 7, 7, 7, 255, 255, 255, fb.get());
    EXPECT_TRUE(Lit(fb.get()).empty());
}

// Clipping has to go by coordinates, not by memory offset. In a 10-pixel row, (-1, 4) has the
// pixel offset 4 * 10 - 1 = 39, which is also that of (9, 3), so an offset check alone would light
// the wrong pixel.
TEST(DrawLine, IsClippedToTheBufferAndNothingWrapsOntoAnotherRow) {
    using Pts = std::set<std::pair<int, int>>;
    struct Case {
        int x0, y0, x1, y1;
        Pts expected;
    };
    const Case cases[] = {
        {-3, 0, 3, 0, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},  // starts left of the buffer
        {9, 5, 10, 5, {{9, 5}}},                            // (10, 5) is off the right edge
        {8, 3, 14, 3, {{8, 3}, {9, 3}}},
        {-2, 4, 0, 4, {{0, 4}}},                            // (-1, 4) is not (9, 3)
        {5, 8, 5, 40, {{5, 8}, {5, 9}}},                    // rows below the buffer dropped
        {12, -1, 15, -1, {}},                               // above the buffer, right of it
        {8, 9, 9, 9, {{8, 9}, {9, 9}}},                     // the very last pixel is drawable
        {-5, -5, 15, 15, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}}},
    };
    for (const auto& c : cases) {
        auto fb = MemoryFb(10, 10);
        DrawLine(c.x0, c.y0, c.x1, c.y1, 255, 255, 255, fb.get());
        EXPECT_EQ(Lit(fb.get()), c.expected) << c.x0 << "," << c.y0 << " -> " << c.x1 << "," << c.y1;
    }
}

// The line walk as it was before clipping: every point of the Bresenham
// line in turn, kept when it lies on the buffer.
std::set<std::pair<int, int>> WalkedLine(int x0, int y0, int x1, int y1, int width, int height) {
    std::set<std::pair<int, int>> out;
    // Mirrors DrawLine, which draws nothing when the end points are equal.
    if (x0 == x1 && y0 == y1) return out;
    auto plot = [&](int x, int y) {
        if (x >= 0 && x < width && y >= 0 && y < height) out.insert({x, y});
    };
    int dx = x1 - x0, dy = y1 - y0;
    // A difference of 0 gives a step of -1, but that step is never taken: the error term then
    // starts negative and has 0 added each time.
    const int sx = dx >= 1 ? 1 : -1, sy = dy >= 1 ? 1 : -1;
    dx = std::abs(dx);
    dy = std::abs(dy);
    int x = x0, y = y0;
    if (dx < dy) {
        // Twice the error, kept in integers, with dy as the long axis. From (20, 20) to (21, 24)
        // it starts at 2 - 4 = -2 and reaches 0 after one step, so x moves to 21 at row 22.
        int e = 2 * dx - dy;
        // Up to and including dy, so both end points are visited.
        for (int i = 0; i <= dy; ++i) {
            plot(x, y);
            while (e >= 0) x += sx, e -= 2 * dy;
            y += sy, e += 2 * dx;
        }
    } else {
        // The same walk with x as the long axis. Exact diagonals come here as well, and the error
        // is then nonnegative at each point, so y moves with every x.
        int e = 2 * dy - dx;
        for (int i = 0; i <= dx; ++i) {
            plot(x, y);
            while (e >= 0) y += sy, e -= 2 * dx;
            x += sx, e += 2 * dy;
        }
    }
    return out;
}

// Compares DrawLine with the slow reference walk over random lines. The fixed seed repeats the
// same lines with a given standard library, and the failure text names the end points.
TEST(DrawLine, ClippedLinesDrawTheSamePixelsAsTheWholeWalk) {
    // Lines inside the buffer, and lines that leave it on any side: the
    // points on the buffer are those of the walk along the whole line.
    std::mt19937 rng(4711);
    constexpr int kW = 80, kH = 48;
    struct Range {
        int lo, hi, lines;
    };
    // The first range stays on the 80 x 48 buffer, the second runs off its sides. The third gets
    // only 100 lines because the reference may walk up to 200000 steps for each.
    for (Range r : {Range{0, 79, 2000}, Range{-90, 170, 2000}, Range{-100000, 100000, 100}}) {
        // The y limits are scaled by 48 / 80, so -90 to 170 in x becomes -54 to 102 in y, and 79
        // becomes 47, the last row.
        std::uniform_int_distribution<int> xs(r.lo, r.hi), ys(r.lo * kH / kW, r.hi * kH / kW);
        auto fb = MemoryFb(kW, kH);
        for (int n = 0; n < r.lines; ++n) {
            const int x0 = xs(rng), y0 = ys(rng), x1 = xs(rng), y1 = ys(rng);
            // One buffer serves all lines of a range, so it has to be cleared before each.
            std::fill(fb->drawBuffer, fb->drawBuffer + fb->memSize, 0);
            DrawLine(x0, y0, x1, y1, 255, 255, 255, fb.get());
            ASSERT_EQ(Lit(fb.get()), WalkedLine(x0, y0, x1, y1, kW, kH))
                << x0 << "," << y0 << " -> " << x1 << "," << y1;
        }
    }
}

// These lines can span over four billion steps, too many for the reference walk, so the test
// checks properties of the drawn pixels instead of an exact set.
TEST(DrawLine, FarEndPointsAreClippedWithoutOverflow) {
    // Every pixel lies on the ideal line to within half a pixel, one per
    // column (or row, for a steep line), across the part on the buffer.
    constexpr int kMin = std::numeric_limits<int>::min();
    constexpr int kMax = std::numeric_limits<int>::max();
    struct Case {
        int x0, y0, x1, y1;
        std::size_t pixels;  // how many are on the buffer
    };
    const Case cases[] = {
        {kMin, 0, kMax, 479, 800},
        {kMax, 479, kMin, 0, 800},
        {-1000000000, -1000000000, 1000000000, 1000000000, 480},
        {kMin, kMin, kMax, kMax, 480},
        {kMax, kMin, kMin, kMax, 0},  // x + y = -1: passes just above and left of (0, 0)
        {1000000799, -1000000000, -999999201, 1000000000, 480},  // x + y = 799
        {kMin, 240, kMax, 240, 800},
        {400, kMin, 400, kMax, 480},
        {kMin, kMin, kMin, kMax, 0},
        {kMin, kMax, kMax, kMax, 0},
        {-1000000000, 0, 799, 479, 800},  // rounds onto the last row all the way
        {-1000000000, -1000000000, 0, 0, 1},  // touches the buffer only at its end
        {kMin, 17, 3, 17, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x0 << "," << c.y0 << " -> " << c.x1 << "," << c.y1);
        auto fb = MemoryFb();
        DrawLine(c.x0, c.y0, c.x1, c.y1, 255, 255, 255, fb.get());
        const auto lit = Lit(fb.get());
        EXPECT_EQ(lit.size(), c.pixels);
        // Converted before subtracting: kMax - kMin is 4294967295, which does not fit an int.
        const long double dx = static_cast<long double>(c.x1) - c.x0;
        const long double dy = static_cast<long double>(c.y1) - c.y0;
        // Strictly less, as in the walk above, so an exact diagonal counts as not steep and is
        // measured per column.
        const bool steep = std::fabs(dx) < std::fabs(dy);
        std::set<int> majors;
        for (auto [x, y] : lit) {
            // The distance from the ideal line along the short axis: in x for a steep line, in y
            // otherwise.
            const long double off = steep ? x - (c.x0 + (y - static_cast<long double>(c.y0)) * dx / dy)
                                          : y - (c.y0 + (x - static_cast<long double>(c.x0)) * dy / dx);
            EXPECT_LE(std::fabs(off), 0.5L + 1e-6L) << x << "," << y;
            // insert reports false for a value already present, which would mean two pixels in the
            // same column, or the same row of a steep line.
            EXPECT_TRUE(majors.insert(steep ? y : x).second) << "two pixels at " << x << "," << y;
        }
        if (!majors.empty()) {
            // With no duplicates, a span equal to the count means there are no gaps: columns 0 to
            // 799 span 800 and need 800 pixels. An empty set is skipped because it has no first or
            // last element.
            EXPECT_EQ(static_cast<std::size_t>(*majors.rbegin() - *majors.begin() + 1), lit.size());
        }
    }
}

TEST(PixelFormat, ThirtyTwoBitIsBlueGreenRedZero) {
    auto fb = MemoryFb(16, 4);
    DrawHorizontalLine(0, 1, 1, 0x12, 0x34, 0x56, fb.get());
    const std::uint8_t* p = Px(fb.get(), 0, 1);
    EXPECT_EQ(p[0], 0x56);
    EXPECT_EQ(p[1], 0x34);
    EXPECT_EQ(p[2], 0x12);
    EXPECT_EQ(p[3], 0);
}

// For 0x12, 0x34, 0x56 the kept bits are 2, 13 and 10, which pack to 2 << 11 | 13 << 5 | 10 =
// 0x11AA, stored low byte first as AA, 11.
TEST(PixelFormat, SixteenBitIsLittleEndianRgb565ForBothLinePrimitives) {
    struct Case {
        std::uint8_t r, g, b, byte0, byte1;
    };
    const Case cases[] = {
        {255, 0, 0, 0x00, 0xF8}, {0, 255, 0, 0xE0, 0x07}, {0, 0, 255, 0x1F, 0x00},
        {255, 255, 255, 0xFF, 0xFF}, {0x12, 0x34, 0x56, 0xAA, 0x11},
    };
    for (const auto& c : cases) {
        auto fb = MemoryFb(16, 4, 2);
        DrawHorizontalLine(2, 1, 4, c.r, c.g, c.b, fb.get());
        // DrawLine includes its end point and DrawHorizontalLine does not, so ends of 1 here and 4
        // above give two pixels each.
        DrawLine(0, 3, 1, 3, c.r, c.g, c.b, fb.get());
        for (auto [x, y] : {std::pair{2, 1}, {3, 1}, {0, 3}, {1, 3}}) {
            const std::uint8_t* p = fb->drawBuffer + y * fb->lineBytes + x * 2;
            // Cast to int because a uint8_t would be printed as a character.
            EXPECT_EQ(p[0], c.byte0) << int(c.r) << "," << int(c.g) << "," << int(c.b);
            EXPECT_EQ(p[1], c.byte1);
        }
        EXPECT_EQ(fb->drawBuffer[1 * fb->lineBytes + 4 * 2], 0);  // x1 excluded
    }
}

// The end is exclusive, so 5 to 5 is empty. Reversed ends are empty too; they are not swapped.
TEST(DrawHorizontalLine, EmptyAndFullRows) {
    auto fb = MemoryFb();
    DrawHorizontalLine(5, 7, 5, 255, 255, 255, fb.get());
    DrawHorizontalLine(9, 7, 3, 255, 255, 255, fb.get());
    EXPECT_TRUE(Lit(fb.get()).empty());
    DrawHorizontalLine(0, 7, 800, 1, 2, 3, fb.get());
    auto lit = Lit(fb.get());
    EXPECT_EQ(lit.size(), 800u);
    for (auto [x, y] : lit) EXPECT_EQ(y, 7);
}

TEST(DrawHorizontalLine, NeverWritesOutsideTheBuffer) {
    auto fb = MemoryFb(8, 4);
    DrawHorizontalLine(-20, 0, 3, 255, 255, 255, fb.get());
    DrawHorizontalLine(0, 3, 100, 255, 255, 255, fb.get());  // rest of the buffer only
    DrawHorizontalLine(0, 50, 8, 255, 255, 255, fb.get());
    DrawHorizontalLine(0, -50, 8, 255, 255, 255, fb.get());
    auto lit = Lit(fb.get());
    // The first call leaves columns 0 to 2 of row 0 and the second all 8 of row 3. Rows 50 and -50
    // add nothing.
    EXPECT_EQ(lit.size(), 3u + 8u);
}

// Unlike a horizontal line, the outline includes both corners, so 2..6 by 3..7 is a 5 x 5 frame.
TEST(DrawRect, DrawsTheOutlineFromTheSharedRecord) {
    auto works = std::make_unique<Works>();
    auto fb = MemoryFb(32, 32);
    works->fb = fb.get();
    DrawRect(works.get(), 2, 3, 6, 7, 200, 200, 200);
    std::set<std::pair<int, int>> expected;
    for (int y = 3; y <= 7; ++y) expected.insert({2, y}), expected.insert({6, y});
    // Stops before 6 because the loop above has already added both ends of that column.
    for (int x = 2; x < 6; ++x) expected.insert({x, 3}), expected.insert({x, 7});
    EXPECT_EQ(Lit(fb.get()), expected);
    works->fb = nullptr;
    DrawRect(works.get(), 2, 3, 6, 7, 200, 200, 200);  // no display: nothing
}

TEST(DrawVect, TopDownFillsRowsInOrderAndBottomUpStartsAtTheLastRow) {
    // 3 x 2 block, source pixel k = (k, 10 + k, 20 + k) in blue, green, red order.
    std::vector<std::uint8_t> src;
    // Three bytes per source pixel with no padding between rows, while the display uses four.
    for (int k = 0; k < 6; ++k) src.insert(src.end(), {std::uint8_t(k), std::uint8_t(10 + k), std::uint8_t(20 + k)});
    for (int topDown : {1, 0}) {
        auto fb = MemoryFb(16, 16);
        // A nonzero fill makes two things visible: that the fourth byte is really written as 0,
        // and that the neighbouring pixels stay as they were.
        std::fill(fb->drawBuffer, fb->drawBuffer + fb->memSize, 0xAA);
        DrawVect(4, 7, 1, 5, fb.get(), src.data(), topDown);  // corners swapped on purpose
        for (int k = 0; k < 6; ++k) {
            const int col = 1 + k % 3;
            // Source pixel 4 is the middle of the second source row, so it lands in row 6 when
            // going down from 5 and in row 5 when going up from 6.
            const int row = topDown ? 5 + k / 3 : 6 - k / 3;
            const std::uint8_t* p = Px(fb.get(), col, row);
            EXPECT_EQ(p[0], k) << "topDown " << topDown << " k " << k;
            EXPECT_EQ(p[1], 10 + k);
            EXPECT_EQ(p[2], 20 + k);
            EXPECT_EQ(p[3], 0);
        }
        EXPECT_EQ(Px(fb.get(), 4, 5)[0], 0xAA);  // x1 excluded
        EXPECT_EQ(Px(fb.get(), 1, 7)[0], 0xAA);  // y1 excluded
        EXPECT_EQ(Px(fb.get(), 0, 5)[0], 0xAA);
    }
}

TEST(DrawVect, ClipsAtTheBufferEndsAndNeedsFourBytePixels) {
    std::vector<std::uint8_t> src(10 * 10 * 3, 0x55);
    auto fb = MemoryFb(8, 8);
    DrawVect(0, 5, 8, 15, fb.get(), src.data(), 1);  // rows 8..14 lie past the end
    // Only rows 5, 6 and 7 fit, each 8 pixels wide.
    EXPECT_EQ(Lit(fb.get()).size(), 3u * 8u);
    auto fb16 = MemoryFb(8, 8, 2);
    DrawVect(0, 0, 4, 4, fb16.get(), src.data(), 1);
    EXPECT_TRUE(Lit(fb16.get()).empty());
}

// Follows one frame through the buffers: fbSetBack copies backBuffer over drawBuffer, drawing
// changes drawBuffer alone, and fbRealize copies that to screen. Anything drawn before fbSetBack
// is lost, as the white line here shows.
TEST(FrameOrder, SetBackCopiesTheBackgroundAndRealizeShowsTheDrawBuffer) {
    auto fb = MemoryFb(16, 8);
    std::fill(fb->backBuffer, fb->backBuffer + fb->memSize, 7);
    DrawHorizontalLine(0, 0, 16, 255, 255, 255, fb.get());
    EXPECT_EQ(fb->screen[0], 0);  // nothing reaches the display before fbRealize
    fbSetBack(fb.get());
    EXPECT_EQ(fb->drawBuffer[0], 7);
    DrawHorizontalLine(0, 0, 1, 1, 2, 3, fb.get());
    fbRealize(fb.get());
    EXPECT_EQ(fb->screen[0], 3);
    // The rest of the background must arrive with the one drawn pixel, down to the last byte.
    EXPECT_EQ(fb->screen[fb->memSize - 1], 7);
    EXPECT_EQ(fb->backBuffer[0], 7);
}

TEST(NoDisplay, EveryCallWithANullRecordDoesNothing) {
    // Enough for the 2 x 2 block at three bytes a pixel, so the null display is the only thing
    // missing in the DrawVect call.
    std::uint8_t src[12] = {};
    fbSetBack(nullptr);
    fbRealize(nullptr);
    DrawHorizontalLine(0, 0, 10, 1, 1, 1, nullptr);
    DrawLine(0, 0, 10, 10, 1, 1, 1, nullptr);
    DrawRectOn(nullptr, 0, 0, 10, 10, 1, 1, 1);
    DrawVect(0, 0, 2, 2, nullptr, src, 1);
    auto works = std::make_unique<Works>();
    // No display has been put in this record, and getPng has to answer with -1 as it does for a
    // bad file.
    EXPECT_EQ(getPng(works.get()), -1);
    fbClose(nullptr);
}

TEST(OtherDepths, LinePrimitivesWriteNothingOnOneOrThreeBytePixels) {
    // fbCreateMemory makes only the two drawable depths; shape a record by hand.
    FrameBuffer fb;
    // The vector owns the pixels, so this record must not be passed to fbClose.
    std::vector<std::uint8_t> draw(30 * 10 * 3, 0);
    fb.width = 30;
    fb.height = 10;
    fb.bytesPerPixel = 3;
    // 30 pixels of 3 bytes. The sizes are set consistently, so the pixel depth is the only reason
    // left to draw nothing.
    fb.lineBytes = 90;
    fb.memSize = static_cast<unsigned>(draw.size());
    fb.drawBuffer = draw.data();
    DrawHorizontalLine(0, 1, 30, 255, 255, 255, &fb);
    DrawLine(0, 0, 20, 5, 255, 255, 255, &fb);
    for (auto b : draw) ASSERT_EQ(b, 0);
}

}  // namespace
}  // namespace hfamp
