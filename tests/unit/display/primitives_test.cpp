// Drawing primitives: pixel formats, Bresenham lines, rows, rectangles,
// block copies and the frame order of the three buffers.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "core/works.h"
#include "ui/framebuffer.h"

namespace hfamp {
namespace {

struct FbDeleter {
    void operator()(FrameBuffer* fb) const { fbClose(fb); }
};
using FbPtr = std::unique_ptr<FrameBuffer, FbDeleter>;

FbPtr MemoryFb(int w = 800, int h = 480, unsigned bpp = 4) { return FbPtr(fbCreateMemory(w, h, bpp)); }

// Every pixel of the draw buffer that is not all zero.
std::set<std::pair<int, int>> Lit(const FrameBuffer* fb) {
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

const std::uint8_t* Px(const FrameBuffer* fb, int x, int y) {
    return fb->drawBuffer + y * fb->lineBytes + x * fb->bytesPerPixel;
}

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
        auto fb = MemoryFb(64, 48);
        DrawLine(c.x0, c.y0, c.x1, c.y1, 255, 255, 255, fb.get());
        EXPECT_EQ(Lit(fb.get()), c.expected) << c.x0 << "," << c.y0 << " -> " << c.x1 << "," << c.y1;
    }
}

TEST(DrawLine, EqualEndPointsDrawNothing) {
    auto fb = MemoryFb(64, 48);
    DrawLine(7, 7, 7, 7, 255, 255, 255, fb.get());
    EXPECT_TRUE(Lit(fb.get()).empty());
}

TEST(DrawLine, PointsOutsideTheBufferAreSkippedAndPastTheRightEdgeWrap) {
    auto fb = MemoryFb(10, 10);
    DrawLine(-3, 0, 3, 0, 255, 255, 255, fb.get());  // negative offsets skipped
    EXPECT_EQ(Lit(fb.get()), (std::set<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 0}, {3, 0}}));
    fbSetBack(fb.get());
    DrawLine(9, 5, 10, 5, 255, 255, 255, fb.get());  // (10, 5) is (0, 6)
    EXPECT_EQ(Lit(fb.get()), (std::set<std::pair<int, int>>{{9, 5}, {0, 6}}));
    fbSetBack(fb.get());
    DrawLine(5, 8, 5, 40, 255, 255, 255, fb.get());  // rows below the buffer dropped
    EXPECT_EQ(Lit(fb.get()), (std::set<std::pair<int, int>>{{5, 8}, {5, 9}}));
    fbSetBack(fb.get());
    DrawLine(8, 9, 9, 9, 255, 255, 255, fb.get());  // the very last pixel is drawable
    EXPECT_EQ(Lit(fb.get()), (std::set<std::pair<int, int>>{{8, 9}, {9, 9}}));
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
        DrawLine(0, 3, 1, 3, c.r, c.g, c.b, fb.get());
        for (auto [x, y] : {std::pair{2, 1}, {3, 1}, {0, 3}, {1, 3}}) {
            const std::uint8_t* p = fb->drawBuffer + y * fb->lineBytes + x * 2;
            EXPECT_EQ(p[0], c.byte0) << int(c.r) << "," << int(c.g) << "," << int(c.b);
            EXPECT_EQ(p[1], c.byte1);
        }
        EXPECT_EQ(fb->drawBuffer[1 * fb->lineBytes + 4 * 2], 0);  // x1 excluded
    }
}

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
    EXPECT_EQ(lit.size(), 3u + 8u);
}

TEST(DrawRect, DrawsTheOutlineFromTheSharedRecord) {
    auto works = std::make_unique<Works>();
    auto fb = MemoryFb(32, 32);
    works->fb = fb.get();
    DrawRect(works.get(), 2, 3, 6, 7, 200, 200, 200);
    std::set<std::pair<int, int>> expected;
    for (int y = 3; y <= 7; ++y) expected.insert({2, y}), expected.insert({6, y});
    for (int x = 2; x < 6; ++x) expected.insert({x, 3}), expected.insert({x, 7});
    EXPECT_EQ(Lit(fb.get()), expected);
    works->fb = nullptr;
    DrawRect(works.get(), 2, 3, 6, 7, 200, 200, 200);  // no display: nothing
}

TEST(DrawVect, TopDownFillsRowsInOrderAndBottomUpStartsAtTheLastRow) {
    // 3 x 2 block, source pixel k = (k, 10 + k, 20 + k) in blue, green, red order.
    std::vector<std::uint8_t> src;
    for (int k = 0; k < 6; ++k) src.insert(src.end(), {std::uint8_t(k), std::uint8_t(10 + k), std::uint8_t(20 + k)});
    for (int topDown : {1, 0}) {
        auto fb = MemoryFb(16, 16);
        std::fill(fb->drawBuffer, fb->drawBuffer + fb->memSize, 0xAA);
        DrawVect(4, 7, 1, 5, fb.get(), src.data(), topDown);  // corners swapped on purpose
        for (int k = 0; k < 6; ++k) {
            const int col = 1 + k % 3;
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
    EXPECT_EQ(Lit(fb.get()).size(), 3u * 8u);
    auto fb16 = MemoryFb(8, 8, 2);
    DrawVect(0, 0, 4, 4, fb16.get(), src.data(), 1);
    EXPECT_TRUE(Lit(fb16.get()).empty());
}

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
    EXPECT_EQ(fb->screen[fb->memSize - 1], 7);
    EXPECT_EQ(fb->backBuffer[0], 7);
}

TEST(NoDisplay, EveryCallWithANullRecordDoesNothing) {
    std::uint8_t src[12] = {};
    fbSetBack(nullptr);
    fbRealize(nullptr);
    DrawHorizontalLine(0, 0, 10, 1, 1, 1, nullptr);
    DrawLine(0, 0, 10, 10, 1, 1, 1, nullptr);
    DrawRectOn(nullptr, 0, 0, 10, 10, 1, 1, 1);
    DrawVect(0, 0, 2, 2, nullptr, src, 1);
    auto works = std::make_unique<Works>();
    EXPECT_EQ(getPng(works.get()), -1);
    fbClose(nullptr);
}

TEST(OtherDepths, LinePrimitivesWriteNothingOnOneOrThreeBytePixels) {
    // fbCreateMemory makes only the two drawable depths; shape a record by hand.
    FrameBuffer fb;
    std::vector<std::uint8_t> draw(30 * 10 * 3, 0);
    fb.width = 30;
    fb.height = 10;
    fb.bytesPerPixel = 3;
    fb.lineBytes = 90;
    fb.memSize = static_cast<unsigned>(draw.size());
    fb.drawBuffer = draw.data();
    DrawHorizontalLine(0, 1, 30, 255, 255, 255, &fb);
    DrawLine(0, 0, 20, 5, 255, 255, 255, &fb);
    for (auto b : draw) ASSERT_EQ(b, 0);
}

}  // namespace
}  // namespace hfamp
