// The spectrum views: geometry, colour map, trace points, grid labels,
// frequency caption, waterfall rows and the trace hand-over under serMut.
#include "spectrum/spectrum.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "../screen/screen_fixture.h"
#include "core/supervisor.h"
#include "remote/trx_params.h"
#include "spectrum/plotter_file.h"
#include "ui/work_image.h"

namespace hfamp::test {
namespace {

constexpr Rgb kBg{20, 20, 20};
constexpr Rgb kWhite{255, 255, 255};

class Spectrum : public ScreenFixture {
protected:
    void SetUp() override {
        ScreenFixture::SetUp();
        works->serMut = &serMut;
        works->WTminVal.store(-140.0);
        works->WTmaxVal.store(-40.0);
        works->txFrequency.store(0);
        InitPlotterTab(works.get(), -20, 10, 10, 0.0);
        SetView(4, 0x00);
    }
    void TearDown() override {
        SetWaterfallAllocator(nullptr);
        ScreenFixture::TearDown();
    }
    // The view switch as the VIEW key makes it, then the rebuild of the
    // next spectrum cycle.
    void SetView(int view, std::uint8_t waterfallFlags) {
        works->ViewType.store(view);
        works->waterfallFlags.store(waterfallFlags);
        SetWorkImg(works.get());
        ASSERT_EQ(works->waterfallFlags.load() & 0x80, 0x80);
        works->waterfallFlags.fetch_and(0x7F);
        InitGrid(works.get());
        Clear(20, 20, 20);
    }
    void Trace(float level) {
        std::vector<float> t(kTraceBins, level);
        ASSERT_EQ(PutSpectrumTrace(works.get(), t.data(), t.size()), kTraceBins);
    }
    void Trace(const std::vector<float>& t) { ASSERT_EQ(PutSpectrumTrace(works.get(), t.data(), t.size()), kTraceBins); }
    // Pixel of the waterfall image (column, row), as drawn: (r, g, b).
    Rgb ImagePixel(int col, int row) const {
        const std::uint8_t* p = works->vectWaterfall.get() + (static_cast<std::size_t>(row) * works->w_waterfall + col) * 3;
        return {p[2], p[1], p[0]};
    }
    int CountIn(int x0, int y0, int x1, int y1, Rgb c) const {
        int n = 0;
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) n += Pixel(x, y) == c;
        return n;
    }
    std::vector<std::uint8_t> Frame() const { return {fb->drawBuffer, fb->drawBuffer + fb->memSize}; }

    std::mutex serMut;
};

TEST_F(Spectrum, GeometryOfBothViewsWithAndWithoutTheWaterfall) {
    struct Case {
        int view;
        std::uint8_t flags;
        int r_x, r_y, b_top, b_bottom, waterfallStart, w, h;
    } cases[] = {
        {4, 0x00, 43, 17, 60, 230, 0, 0, 0},
        {5, 0x00, 86, 17, 60, 230, 0, 0, 0},
        {4, 0x11, 43, 8, 60, 140, 160, 688, 85},
        {5, 0x11, 86, 8, 60, 140, 160, 688, 85},
        {4, 0x33, 43, 8, 147, 227, 60, 688, 80},
        {5, 0x33, 86, 8, 147, 227, 60, 688, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "view " << c.view << " flags " << int(c.flags));
        SetView(c.view, c.flags);
        EXPECT_EQ(works->r_x, c.r_x);
        EXPECT_EQ(works->bound_left, 70);
        EXPECT_EQ(works->bound_right, 758);
        EXPECT_EQ(works->r_y, c.r_y);
        EXPECT_EQ(works->b_top, c.b_top);
        EXPECT_EQ(works->b_bottom, c.b_bottom);
        EXPECT_EQ(works->borderBottom, c.w ? 30 : 50);
        EXPECT_EQ(works->graphH, c.w ? 85 : 170);
        EXPECT_EQ(works->spanHz.load(), c.view == 4 ? 160000 : 80000);
        EXPECT_EQ(works->gridRangeEnd, c.view == 4 ? 854 : 427);
        if (c.w) {
            EXPECT_EQ(works->waterfall_Start, c.waterfallStart);
        }
        EXPECT_EQ(works->w_waterfall, c.w);
        EXPECT_EQ(works->h_waterfall, c.h);
        EXPECT_EQ(works->size_waterfall, static_cast<std::size_t>(c.w * c.h * 3));
        EXPECT_EQ(works->vectWaterfall != nullptr, c.w > 0);
    }
    EXPECT_EQ(works->ThrValColor[16], 100.0);
    EXPECT_EQ(works->ThrValColor[8], 50.0);
}

TEST_F(Spectrum, ColourMap) {
    struct Case {
        double level;
        Rgb colour;
    } cases[] = {
        {-140.0, {0, 0, 0}},       {-200.0, {0, 0, 0}},         {-40.0, {255, 255, 255}},
        {0.0, {255, 255, 255}},    {-90.0, {219, 213, 3}},      {-136.875, {0, 9, 48}},
        {-86.875, {228, 210, 5}},  {-46.25, {255, 184, 161}},   {-40.000001, {255, 254, 254}},
        {std::numeric_limits<double>::quiet_NaN(), {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        int r = -1, g = -1, b = -1;
        CalcColorThrMode(works.get(), &r, &g, &b, c.level);
        EXPECT_EQ((Rgb{r, g, b}), c.colour);
    }
    // An empty range: below and at it black, above it white, no fault.
    works->WTminVal.store(-100.0);
    works->WTmaxVal.store(-100.0);
    int r, g, b;
    CalcColorThrMode(works.get(), &r, &g, &b, -100.0);
    EXPECT_EQ((Rgb{r, g, b}), (Rgb{0, 0, 0}));
    CalcColorThrMode(works.get(), &r, &g, &b, -99.0);
    EXPECT_EQ((Rgb{r, g, b}), (Rgb{255, 255, 255}));
}

TEST_F(Spectrum, TracePointsStayOnTheGrid) {
    // Scale -120 .. -20 dBm over rows 230 .. 60.
    const PlotScale s = CurrentPlotScale(works.get());
    ASSERT_EQ(s.bottomVal, -120.0);
    ASSERT_EQ(s.topVal, -20.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int bin;
        double level, x, y;
    } cases[] = {
        {0, -20.0, 70.0, 60.0},   {0, -120.0, 70.0, 230.0},       {427, -70.0, 414.0, 145.0},
        {0, 10.0, 70.0, 60.0},    {0, -300.0, 70.0, 230.0},       {853, nan, 70.0 + 853.0 / 854 * 688, 230.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bin);
        const PlotPoint p = CalculatePoint(works.get(), s.bottomVal, s.topVal, c.bin, c.level);
        EXPECT_DOUBLE_EQ(p.x, c.x);
        EXPECT_DOUBLE_EQ(p.y, c.y);
    }
    // A flat scale draws on the bottom line.
    EXPECT_EQ(CalculatePoint(works.get(), -50.0, -50.0, 10, -50.0).y, 230.0);
}

TEST_F(Spectrum, GridLabelsAndLines) {
    struct Case {
        int view;
        std::uint8_t flags;
    } cases[] = {{4, 0x00}, {5, 0x00}, {4, 0x11}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "view " << c.view << " flags " << int(c.flags));
        SetView(c.view, c.flags);
        Trace(-300.0f);  // the trace lies on the bottom line
        DrawGrid(works.get(), 0.0);
        const std::vector<std::uint8_t> drawn = Frame();

        // What the labels must be: -20 at the top down to -120 (every other
        // line beside the waterfall), and kHz from the centre under the grid.
        Clear(20, 20, 20);
        const int ry = works->r_y, top = works->b_top, bottom = works->b_bottom;
        putString(6, 35, 45, "dBm", 180, 180, 180, fb);
        for (int g = 0; g <= 10; ++g) {
            if (c.flags && g % 2) continue;
            putString(6, 35, ry * g + top + 6, std::to_string(-20 - 10 * g).c_str(), 180, 180, 180, fb);
        }
        const int divX = c.view == 4 ? 16 : 8;
        for (int g = 1; g < divX; ++g) {
            const int x = works->r_x * g + 70;
            const int t = 10 * g - (c.view == 4 ? 80 : 40);
            const std::string text = t == 0 ? "0" : t > 0 ? "+" + std::to_string(t) : std::to_string(t);
            putString(6, t == 0 ? x : x - 10, bottom + 13, text.c_str(), 180, 180, 180, fb);
        }
        EXPECT_TRUE(SameRegion(drawn.data(), 0, 0, 69, 279));
        EXPECT_TRUE(SameRegion(drawn.data(), 0, bottom + 1, 799, c.flags ? 159 : 279));

        // Grid lines in (120, 120, 120) at every division.
        std::memcpy(fb->drawBuffer, drawn.data(), drawn.size());
        for (int g = 0; g < 10; ++g) EXPECT_EQ(Pixel(501, ry * g + top), (Rgb{120, 120, 120})) << g;
        for (int g = 0; g <= divX; ++g) EXPECT_EQ(Pixel(works->r_x * g + 70, top + 3), (Rgb{120, 120, 120})) << g;
        EXPECT_EQ(Pixel(400, bottom), kWhite);  // the trace, drawn over the bottom line
    }
}

TEST_F(Spectrum, TheDrawnBinsOfEachView) {
    // One bin at the top of the scale, every other one at the bottom: the
    // trace rises to row 60 only where that bin is drawn.
    struct Case {
        int view, bin;
        bool drawn;
        int x;  // column of its peak
    } cases[] = {
        {4, 0, true, 70},    {4, 853, true, 757}, {4, 427, true, 414},
        {5, 213, true, 70},  {5, 639, true, 756}, {5, 212, false, 0}, {5, 640, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "view " << c.view << " bin " << c.bin);
        SetView(c.view, 0x00);
        std::vector<float> t(kTraceBins, -300.0f);
        t[static_cast<std::size_t>(c.bin)] = 0.0f;
        Trace(t);
        DrawGrid(works.get(), 0.0);
        const int high = CountIn(70, 60, 758, 228, kWhite);
        if (!c.drawn) {
            EXPECT_EQ(high, 0);
            continue;
        }
        EXPECT_GT(high, 0);
        EXPECT_EQ(Pixel(c.x, 60), kWhite);
    }
    // The offset lifts every level: -130 + 110 reaches the top.
    SetView(4, 0x00);
    Trace(-130.0f);
    DrawGrid(works.get(), 110.0);
    EXPECT_EQ(Pixel(400, 60), kWhite);
}

TEST_F(Spectrum, FrequencyCaption) {
    struct Case {
        std::uint32_t hz;
        const char* text;
    } cases[] = {
        {14070000, "14.070MHz"}, {999999, "999.999kHz"}, {1000000, "1.000MHz"},
        {1000, "1.000kHz"},      {999, "999Hz"},          {1, "1Hz"},
    };
    for (const Case& c : cases) {
        char text[32];
        FormatFreqCaption(c.hz, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
    // Orange in the spectrum views, black on the meters, at the centre of
    // the grid above it.
    for (int view : {4, 1}) {
        SCOPED_TRACE(view);
        works->ViewType.store(view);
        works->txFrequency.store(14070000);
        Clear(20, 20, 20);
        DrawFreq(works.get());
        const std::vector<std::uint8_t> drawn = Frame();
        Clear(20, 20, 20);
        const int v = view == 4 ? 250 : 0;
        putString(4, 339, 52, "14.070MHz", static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(view == 4 ? 150 : 0),
                  0, fb);
        EXPECT_TRUE(SameRegion(drawn.data(), 0, 0, 799, 479));
        EXPECT_GT(CountIn(339, 20, 560, 60, view == 4 ? Rgb{250, 150, 0} : Rgb{0, 0, 0}), 0);
    }
    // 0 Hz: no caption.
    works->txFrequency.store(0);
    Clear(20, 20, 20);
    DrawFreq(works.get());
    EXPECT_EQ(CountIn(0, 0, 799, 279, kBg), 800 * 280);
}

TEST_F(Spectrum, WaterfallRowsScrollAndAreDrawnEitherWay) {
    SetView(4, 0x11);
    Trace(-90.0f);  // threshold 8's colour
    DrawWaterfall(works.get(), 0.0);
    const Rgb yellow{219, 213, 3};
    for (int col : {0, 1, 300, 687}) EXPECT_EQ(ImagePixel(col, 0), yellow) << col;
    EXPECT_EQ(ImagePixel(0, 1), (Rgb{0, 0, 0}));
    // WTscroll 0: the newest row at the bottom of the waterfall.
    EXPECT_EQ(Pixel(70, 244), yellow);
    EXPECT_EQ(Pixel(757, 244), yellow);
    EXPECT_EQ(Pixel(70, 243), (Rgb{0, 0, 0}));
    EXPECT_EQ(Pixel(758, 244), kBg);

    Trace(-140.0f);
    Clear(20, 20, 20);
    works->WTscroll.store(1);
    DrawWaterfall(works.get(), 0.0);
    EXPECT_EQ(ImagePixel(10, 0), (Rgb{0, 0, 0}));
    EXPECT_EQ(ImagePixel(10, 1), yellow);
    // WTscroll 1: the newest row on top, the older one below it.
    EXPECT_EQ(Pixel(80, 160), (Rgb{0, 0, 0}));
    EXPECT_EQ(Pixel(80, 161), yellow);
    // The two labels of the colour range, left of the image.
    EXPECT_GT(CountIn(30, 160, 69, 180, Rgb{180, 180, 180}), 0);
    EXPECT_GT(CountIn(30, 220, 69, 240, Rgb{180, 180, 180}), 0);

    // 84 more rows push the yellow one out of the image.
    for (int i = 0; i < 84; ++i) DrawWaterfall(works.get(), 0.0);
    for (int row = 0; row < works->h_waterfall; ++row) EXPECT_EQ(ImagePixel(5, row), (Rgb{0, 0, 0})) << row;
}

TEST_F(Spectrum, WaterfallColumnsFromTheBins) {
    const Rgb black{0, 0, 0}, white{255, 255, 255};
    {
        SCOPED_TRACE("view 5: a skipped column takes the average of its neighbours");
        SetView(5, 0x11);
        std::vector<float> t(kTraceBins, -140.0f);
        t[213 + 2] = -40.0f;  // drawn bin 2 lands in column 3; column 2 is skipped
        Trace(t);
        DrawWaterfall(works.get(), 0.0);
        EXPECT_EQ(ImagePixel(1, 0), black);
        EXPECT_EQ(ImagePixel(2, 0), (Rgb{127, 127, 127}));
        EXPECT_EQ(ImagePixel(3, 0), white);
        // Drawn bin 3 (column 4) is black again, and so on.
        EXPECT_EQ(ImagePixel(4, 0), black);
    }
    {
        SCOPED_TRACE("view 5: the columns after the last bin take its colour");
        SetView(5, 0x11);
        std::vector<float> t(kTraceBins, -140.0f);
        t[639] = -40.0f;
        Trace(t);
        DrawWaterfall(works.get(), 0.0);
        EXPECT_EQ(ImagePixel(686, 0), white);
        EXPECT_EQ(ImagePixel(687, 0), white);
        EXPECT_EQ(ImagePixel(684, 0), black);
    }
    {
        SCOPED_TRACE("view 4: two bins in one column; a lower second one leaves it alone");
        SetView(4, 0x11);
        std::vector<float> t(kTraceBins, -140.0f);
        t[0] = -40.0f;  // bins 0 and 1 share column 0
        Trace(t);
        DrawWaterfall(works.get(), 0.0);
        EXPECT_EQ(ImagePixel(0, 0), white);
        EXPECT_EQ(ImagePixel(1, 0), black);
        t[0] = -140.0f;
        t[1] = -40.0f;  // a higher second bin takes the column
        Trace(t);
        DrawWaterfall(works.get(), 0.0);
        EXPECT_EQ(ImagePixel(0, 0), white);
    }
    {
        SCOPED_TRACE("the offset shifts the colours");
        SetView(4, 0x11);
        Trace(-150.0f);
        DrawWaterfall(works.get(), 60.0);
        EXPECT_EQ(ImagePixel(200, 0), (Rgb{219, 213, 3}));
    }
}

std::uint8_t* NoMemory(std::size_t) { return nullptr; }

TEST_F(Spectrum, WaterfallWithoutMemory) {
    SetWaterfallAllocator(NoMemory);
    LogCapture log;
    SetView(4, 0x11);
    EXPECT_TRUE(log.contains(" _____________Waterfall Memora Esaurita!!!!"));
    EXPECT_EQ(works->vectWaterfall, nullptr);
    EXPECT_EQ(works->size_waterfall, 0u);
    Trace(-90.0f);
    DrawWaterfall(works.get(), 0.0);
    EXPECT_EQ(CountIn(0, 150, 799, 279, kBg), 800 * 130);  // nothing drawn
    DrawGrid(works.get(), 0.0);                             // the grid still is
    EXPECT_EQ(Pixel(500, 60), (Rgb{120, 120, 120}));
    // The next rebuild with memory brings the waterfall back.
    SetWaterfallAllocator(nullptr);
    SetView(4, 0x11);
    ASSERT_NE(works->vectWaterfall, nullptr);
    DrawWaterfall(works.get(), 0.0);
    EXPECT_EQ(Pixel(300, 244), (Rgb{219, 213, 3}));
}

TEST_F(Spectrum, CycleRebuildsOnlyWhenAsked) {
    SetView(4, 0x00);
    works->waterfallFlags.store(0x11);  // waterfall on, no rebuild asked yet
    Trace(-90.0f);
    DrawSpectrumCycle(works.get());
    EXPECT_EQ(works->vectWaterfall, nullptr);  // the old geometry has none: nothing drawn
    works->waterfallFlags.fetch_or(0x80);
    DrawSpectrumCycle(works.get());
    EXPECT_EQ(works->waterfallFlags.load(), 0x11);
    ASSERT_NE(works->vectWaterfall, nullptr);
    EXPECT_EQ(works->b_bottom, 140);
    EXPECT_EQ(ImagePixel(10, 0), (Rgb{219, 213, 3}));
}

TEST_F(Spectrum, TheSupervisorDrawsItInViews4And5Only) {
    works->viewReload.store(0);
    works->ModeWorkIdx.store(0);
    works->measuredFrequency.store(14070000);
    TrxParams trx{};
    const Rgb yellow{219, 213, 3};

    works->ViewType.store(4);
    works->waterfallFlags.store(0x91);
    Trace(-90.0f);
    SupervisorCycle(works.get(), trx);
    EXPECT_EQ(works->waterfallFlags.load(), 0x11);
    ASSERT_NE(works->vectWaterfall, nullptr);
    EXPECT_EQ(Pixel(300, 244), yellow);
    EXPECT_GT(CountIn(339, 30, 560, 56, Rgb{250, 150, 0}), 0);  // the caption, orange

    // Under a settings page no row is added.
    works->overlayFlags.store(kOverlaySpectrum);
    Trace(-140.0f);
    SupervisorCycle(works.get(), trx);
    EXPECT_EQ(ImagePixel(10, 0), yellow);
    EXPECT_EQ(ImagePixel(10, 1), (Rgb{0, 0, 0}));

    // On the meters the caption is black, and the spectrum waits.
    works->overlayFlags.store(0);
    works->ViewType.store(1);
    works->waterfallFlags.store(0x91);
    SupervisorCycle(works.get(), trx);
    EXPECT_EQ(works->waterfallFlags.load(), 0x91);
    EXPECT_EQ(ImagePixel(10, 0), yellow);
    EXPECT_GT(CountIn(339, 30, 560, 56, Rgb{0, 0, 0}), 0);
    EXPECT_EQ(CountIn(339, 30, 560, 56, Rgb{250, 150, 0}), 0);
}

TEST_F(Spectrum, TraceHandOverUnderSerMut) {
    std::vector<float> t(kTraceBins, -55.0f);
    EXPECT_EQ(PutSpectrumTrace(works.get(), t.data(), 10), 10);
    std::array<float, kTraceBins> out{};
    ASSERT_TRUE(GetSpectrumTrace(works.get(), out));
    EXPECT_EQ(out[9], -55.0f);
    EXPECT_EQ(out[10], 0.0f);  // the levels not given keep theirs
    EXPECT_EQ(PutSpectrumTrace(works.get(), t.data(), 5000), kTraceBins);

    // Held elsewhere: both sides give up after their tries, and say so.
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        std::lock_guard<std::mutex> lock(serMut);
        held.store(true);
        while (!release.load()) SleepMs(1);
    });
    ASSERT_TRUE(WaitFor([&] { return held.load(); }, 5000));
    LogCapture log;
    std::vector<float> other(kTraceBins, -10.0f);
    EXPECT_EQ(PutSpectrumTrace(works.get(), other.data(), other.size()), -1);
    out.fill(1.0f);
    EXPECT_FALSE(GetSpectrumTrace(works.get(), out));
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(log.count("serMut mutex cannot be locked"), 2u);
    release.store(true);
    holder.join();
    ASSERT_TRUE(GetSpectrumTrace(works.get(), out));
    EXPECT_EQ(out[0], -55.0f);
}

TEST_F(Spectrum, EachCycleDrawsOneWholeSpectrum) {
    // The link thread puts whole traces of alternating levels in while the
    // drawing takes its copies: a copy is never half of each.
    SetView(4, 0x11);
    std::atomic<bool> stop{false};
    std::atomic<int> puts{0};
    std::thread link([&] {
        std::vector<float> a(kTraceBins, -100.0f), b(kTraceBins, -60.0f);
        for (int i = 0; !stop.load(); ++i) {
            PutSpectrumTrace(works.get(), (i % 2 ? a : b).data(), kTraceBins);
            puts.fetch_add(1);
        }
    });
    ASSERT_TRUE(WaitFor([&] { return puts.load() > 0; }, 5000));
    for (int cycle = 0; cycle < 50; ++cycle) {
        DrawSpectrumCycle(works.get());
        const float first = works->drawTrace[0];
        for (int i = 1; i < kTraceBins; ++i)
            ASSERT_EQ(works->drawTrace[static_cast<std::size_t>(i)], first) << "cycle " << cycle << " bin " << i;
    }
    stop.store(true);
    link.join();
}

}  // namespace
}  // namespace hfamp::test
