/*
 * Draws the received spectrum as a grid with a trace and, if switched on, a scrolling waterfall.
 * PutSpectrumTrace stores levels in spectrumTrace under serMut; DrawSpectrumCycle copies them once
 * to drawTrace, then draws the waterfall row and the grid from that copy. InitGrid computes the
 * geometry that the drawing and mapping functions read, so it must run before them; bit 0x80 of
 * waterfallFlags asks for a new run. The geometry and drawTrace have no lock of their own here, so
 * InitGrid and the drawing belong on one thread.
 */
#include "spectrum/spectrum.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "core/clock.h"
#include "core/log.h"
#include "core/works.h"
#include "spectrum/plotter_file.h"
#include "ui/framebuffer.h"
#include "ui/text.h"

namespace hfamp {
namespace {

constexpr std::uint8_t kGridGrey = 120;
constexpr std::uint8_t kLabelGrey = 180;
constexpr int kLabelFont = 6;
constexpr int kFreqFont = 4;

std::atomic<WaterfallAllocator> g_allocator{nullptr};

// Gives null on failure instead of throwing, and InitGrid then carries on without an image.
std::uint8_t* AllocateImage(std::size_t bytes) {
    if (WaterfallAllocator a = g_allocator.load()) return a(bytes);
    return new (std::nothrow) std::uint8_t[bytes];
}

// serMut, tried 10 times 1 ms apart. `ok` false: it could not be had; `ok`
// true without the lock held: there is no serMut to take.
struct SerLock {
    std::unique_lock<std::mutex> lock;
    bool ok = true;
};

SerLock TakeSerMut(Works* works) {
    SerLock out;
    std::mutex* m = works->serMut;
    if (!m) return out;
    // Ten tries with nine pauses between them: a busy mutex holds the caller up for about 9 ms,
    // then the call gives up rather than stall the drawing.
    for (int i = 0; i < 10; ++i) {
        if (m->try_lock()) {
            // try_lock already holds the mutex; adopt_lock hands it to the guard, which releases
            // it when the returned SerLock is destroyed.
            out.lock = std::unique_lock<std::mutex>(*m, std::adopt_lock);
            return out;
        }
        if (i < 9) SleepMs(1);
    }
    LogError("serMut mutex cannot be locked");
    out.ok = false;
    return out;
}

void Label(FrameBuffer* fb, int x, int y, const char* text) {
    putString(kLabelFont, x, y, text, kLabelGrey, kLabelGrey, kLabelGrey, fb);
}

// The drawn bins of the geometry: [first, end) with end - first >= 1.
struct BinRange {
    int first;
    int end;
};

BinRange DrawnBins(const Works* works) { return {works->gridRangeStart, works->gridRangeEnd}; }

// Spreads the range evenly over the plot: the first bin lies on bound_left, and the range's end,
// one past the last bin, on bound_right. With bounds 70 and 760 and the range 0..100, bin 50 gives
// 70 + 0.5 * 690 = 415. InitGrid keeps the span at 1 or more, so the division is defined.
double XOf(const Works* works, int bin) {
    const double span = static_cast<double>(works->gridRangeEnd - works->gridRangeStart);
    return works->bound_left +
           static_cast<double>(bin - works->gridRangeStart) / span * (works->bound_right - works->borderLeft);
}

}  // namespace

// Takes effect at the next InitGrid; null brings back the built-in allocation.
void SetWaterfallAllocator(WaterfallAllocator allocator) { g_allocator.store(allocator); }

// The caller must already hold serMut if there is one. Levels past kTraceBins are dropped; a
// shorter input replaces only the first bins and leaves the older values behind them. Returns the
// number of bins copied.
int PutSpectrumTraceLocked(Works* works, const float* levels, std::size_t count) {
    if (!works || !levels) return 0;
    const std::size_t n = std::min<std::size_t>(count, kTraceBins);
    std::memcpy(works->spectrumTrace.data(), levels, n * sizeof(float));
    return static_cast<int>(n);
}

// Returns -1 when serMut stayed busy: this spectrum is lost and the stored one remains. 0 means
// null or empty input.
int PutSpectrumTrace(Works* works, const float* levels, std::size_t count) {
    if (!works || !levels) return 0;
    SerLock lock = TakeSerMut(works);
    if (!lock.ok) return -1;
    return PutSpectrumTraceLocked(works, levels, count);
}

// On failure out is left as it was. The drawing relies on this to show the previous spectrum
// again.
bool GetSpectrumTrace(Works* works, std::array<float, kTraceBins>& out) {
    if (!works) return false;
    SerLock lock = TakeSerMut(works);
    if (!lock.ok) return false;
    out = works->spectrumTrace;
    return true;
}

// Lays out the 800 x 280 area and allocates the waterfall image. Flag 0x01 turns the waterfall on,
// 0x02 puts it above the trace. The settings are copied into plain grid fields, so a later change
// to them shows only after the next run.
void InitGrid(Works* works) {
    const std::uint8_t flags = works->waterfallFlags.load();
    const bool waterfall = (flags & 0x01) != 0;
    const bool onTop = (flags & 0x02) != 0;

    works->SchermoWidth = 800;
    works->SchermoHeight = 280;
    works->borderLeft = 70;
    works->borderRight = 40;
    works->borderTop = 60;
    works->LabelBorder = 4;
    // 800 - 70 - 40 = 690 pixels. Limiting divX to this width keeps r_x at 1 or more.
    const int plotWidth = works->SchermoWidth - works->borderLeft - works->borderRight;
    // Divisions and bins as the view switch left them, kept to what fits.
    const int divX = std::clamp(works->divX.load(), 1, plotWidth);
    // 85 is the height of the trace when the waterfall shares the area, (280 - 60 - 30) / 2 - 10,
    // so r_y never falls to 0 in either layout.
    const int divY = std::clamp(works->divY.load(), 1, 85);
    // The end is fixed first, so that the start can be held below it: at least one bin stays in
    // the range.
    const int rangeEnd = std::clamp(works->xRangeEnd.load(), 1, kTraceBins);
    const int rangeStart = std::clamp(works->xRangeStart.load(), 0, rangeEnd - 1);
    works->gridDivX = divX;
    works->gridDivY = divY;
    works->gridRangeStart = rangeStart;
    works->gridRangeEnd = rangeEnd;

    // Whole pixels per division. The right edge is then pulled in to the last grid line: 7
    // divisions give 690 / 7 = 98 and bound_right = 98 * 7 + 70 = 756, not 760.
    works->r_x = plotWidth / divX;
    works->bound_left = works->borderLeft;
    works->bound_right = works->r_x * divX + works->bound_left;
    works->gridWaterfall = waterfall;
    if (!waterfall) {
        works->borderBottom = 50;
        works->graphH = works->SchermoHeight - works->borderTop - works->borderBottom;
        works->graph_Start = works->borderTop;
        works->waterfall_Start = 0;
        works->w_waterfall = 0;
        works->h_waterfall = 0;
        works->r_y = works->graphH / divY;
    } else {
        works->borderBottom = 30;
        works->graphH = (works->SchermoHeight - works->borderTop - works->borderBottom) / 2 - 10;
        works->w_waterfall = works->bound_right - works->borderLeft;
        works->r_y = works->graphH / divY;
        // With graphH 85 the trace starts at 60 and the waterfall at 60 + 85 + 15 = 160. The other
        // way round, the waterfall starts at 60 and the trace at 147; the image is then cut to
        // whole divisions, 80 rows for divY 10.
        if (!onTop) {
            works->graph_Start = works->borderTop;
            works->waterfall_Start = works->graph_Start + works->graphH + 15;
            works->h_waterfall = works->graphH;
        } else {
            works->waterfall_Start = works->borderTop;
            works->graph_Start = works->waterfall_Start + works->graphH + 2;
            works->h_waterfall = works->r_y * divY;
        }
    }
    works->b_top = works->graph_Start;
    // Rounded down to whole divisions, so the lowest grid line and the bottom of the scale
    // coincide: 10 divisions in 85 pixels give 8 each and end 80 below b_top.
    works->b_bottom = works->r_y * divY + works->b_top;

    // The old image goes before the new one is allocated, so the two never take memory together.
    // Size 0 stands for no image, also after a failed allocation.
    works->vectWaterfall.reset();
    works->size_waterfall = 0;
    // Three bytes per pixel, up to 690 * 85 * 3 = 175950. It is 0 without a waterfall, and nothing
    // is allocated.
    const std::size_t bytes = static_cast<std::size_t>(works->w_waterfall) * works->h_waterfall * 3;
    if (bytes > 0) {
        std::uint8_t* image = AllocateImage(bytes);
        if (!image) {
            ErrPrint(" _____________Waterfall Memora Esaurita!!!!\n");
        } else {
            std::memset(image, 0, bytes);
            works->vectWaterfall.reset(image);
            works->size_waterfall = bytes;
        }
    }
    // Thresholds in percent of the waterfall's level range: 0, 6.25, 12.5 and so on.
    for (int j = 0; j < kColorThresholds; ++j) works->ThrValColor[static_cast<std::size_t>(j)] = j * 6.25;
}

// Turns a level into a percentage of WTminVal..WTmaxVal and blends the two colours whose
// thresholds enclose it. With -120..-20, a level of -116.875 is 3.125 %, halfway between the first
// two colours.
void CalcColorThrMode(Works* works, int* r, int* g, int* b, double level) {
    const double lo = works->WTminVal.load();
    const double hi = works->WTmaxVal.load();
    // When both limits are equal, a level above them gives infinity and so the last colour; a
    // level equal to them gives NaN and the first.
    const double p = (level - lo) * 100.0 / (hi - lo);
    int idx = -1;
    // NaN (an empty range, a level that is no number) shows as black.
    if (!(p > 0.0)) {
        idx = 0;
    } else if (p >= 100.0) {
        idx = kColorThresholds - 1;
    }
    if (idx >= 0) {
        *r = ColorVect_R[static_cast<std::size_t>(idx)];
        *g = ColorVect_G[static_cast<std::size_t>(idx)];
        *b = ColorVect_B[static_cast<std::size_t>(idx)];
        return;
    }
    const auto& T = works->ThrValColor;
    // The search stops at the last pair of thresholds, so T[i + 1] exists even for a p above them
    // all.
    std::size_t i = 0;
    while (i + 2 < kColorThresholds && p >= T[i + 1]) ++i;
    const double t0 = T[i], t1 = T[i + 1];
    auto channel = [&](const std::array<int, kColorThresholds>& C) {
        const double v = (C[i + 1] - C[i]) / (t1 - t0) * (p - t0) + C[i];
        return static_cast<int>(v);
    };
    *r = channel(ColorVect_R);
    *g = channel(ColorVect_G);
    *b = channel(ColorVect_B);
}

// Higher levels give a smaller y. With b_top 60, b_bottom 230 and a scale of -100..0, a level of
// -50 gives 230 - 0.5 * 170 = 145.
PlotPoint CalculatePoint(Works* works, double bottomVal, double topVal, int bin, double level) {
    PlotPoint p;
    p.x = XOf(works, bin);
    const double top = works->b_top, bottom = works->b_bottom;
    // A flat scale or a level that is no number lies on the bottom line.
    if (topVal == bottomVal) {
        p.y = bottom;
        return p;
    }
    const double y = bottom - (level - bottomVal) / (topVal - bottomVal) * (bottom - top);
    // Levels off the scale run along the edge of the plot. NaN is caught first because clamp would
    // hand it through.
    p.y = std::isnan(y) ? bottom : std::clamp(y, top, bottom);
    return p;
}

// The reference level sits refPos divisions above the bottom line. refLevel -20, refPos 8 and 10
// dB per division give a bottom of -20 - 80 = -100, and with 10 divisions a top of 0.
PlotScale CurrentPlotScale(Works* works) {
    const int band = SearchBandaIdx(works);
    const PlotEntry e = GetPlotEntry(works, band >= 0 && band < kPlotEntries - 1 ? band : kPlotEntries - 1);
    PlotScale s;
    s.pointDiv = e.pointDiv;
    s.bottomVal = static_cast<double>(e.refLevel) - static_cast<double>(e.refPos) * e.pointDiv;
    s.topVal = static_cast<double>(works->gridDivY) * e.pointDiv + s.bottomVal;
    return s;
}

int TraceBinOf(Works* works, int bin) {
    const BinRange r = DrawnBins(works);
    // The drawn bins are the centre of the trace: all of it in view 4,
    // bins 213 .. 639 in view 5.
    const int shift = (kTraceBins - (r.end - r.first)) / 2;
    // Only the width of the range selects trace bins: its first bin reads trace bin shift,
    // wherever the range starts.
    return std::clamp(bin - r.first + shift, 0, kTraceBins - 1);
}

// Three decimals above 1 kHz, none below: 999 gives "999Hz", 7074 gives "7.074kHz", 14250000 gives
// "14.250MHz".
void FormatFreqCaption(std::uint32_t hz, char* out, std::size_t size) {
    if (hz < 1000)
        std::snprintf(out, size, "%.00fHz", static_cast<double>(hz));
    else if (hz < 1000000)
        std::snprintf(out, size, "%.03fkHz", hz / 1000.0);
    else
        std::snprintf(out, size, "%.03fMHz", hz / 1000000.0);
}

// Takes no display lock itself; DrawGridOf calls it with fb->lock held. The caption hangs on
// borderTop, so it stays at the top of the area even when the trace lies under the waterfall.
void DrawFreq(Works* works) {
    const std::uint32_t f = works->txFrequency.load();
    if (f == 0 || !works->fb) return;
    char text[32];
    FormatFreqCaption(f, text, sizeof text);
    const bool spectrum = works->ViewType.load() > 3;
    const int x = (works->bound_right - works->bound_left) / 2 + works->bound_left - 75;
    const int y = works->borderTop - works->r_y / 2;
    putString(kFreqFont, x, y, text, spectrum ? 250 : 0, spectrum ? 150 : 0, 0, works->fb);
}

// takeTrace false: draw the copy the caller took this cycle.
static void DrawGridOf(Works* works, double offset, bool takeTrace) {
    FrameBuffer* fb = works->fb;
    if (!fb) return;
    DisplayLock lock(fb->lock);
    const PlotScale scale = CurrentPlotScale(works);
    char text[16];

    Label(fb, works->bound_left - 35, works->borderTop - 15, "dBm");
    const int divY = works->gridDivY;
    // One line more than there are divisions, so both edges are drawn. The labels fall by pointDiv
    // from topVal at the top line to bottomVal at the lowest.
    for (int g = 0; g <= divY; ++g) {
        const int y = works->r_y * g + works->b_top;
        DrawLine(works->bound_left, y, works->bound_right, y, kGridGrey, kGridGrey, kGridGrey, fb);
        // With a waterfall the divisions are about half as high, so only even lines are labelled.
        if (works->gridWaterfall && g % 2 != 0) continue;
        std::snprintf(text, sizeof text, "%d", static_cast<int>(scale.topVal) - g * scale.pointDiv);
        Label(fb, works->bound_left - 35, y + 6, text);
    }
    const int divX = works->gridDivX;
    // Half the span in kHz. The labels count 10 kHz per division from the centre: a span of 100000
    // Hz gives 50, so with 10 divisions they run from -40 through 0 to +40, the outer lines
    // staying bare.
    const int halfSpanKHz = works->spanHz.load() / 2000;
    for (int g = 0; g <= divX; ++g) {
        const int x = works->r_x * g + works->bound_left;
        DrawLine(x, works->b_top, x, works->b_bottom, kGridGrey, kGridGrey, kGridGrey, fb);
        if (g == 0 || g == divX) continue;
        const int t = 10 * g - halfSpanKHz;
        if (t == 0) {
            Label(fb, x, works->b_bottom + 13, "0");
        } else {
            std::snprintf(text, sizeof text, t < 0 ? "%d" : "+%d", t);
            Label(fb, x - 10, works->b_bottom + 13, text);
        }
    }

    // One whole spectrum per cycle; when it cannot be had, the last one.
    if (takeTrace) GetSpectrumTrace(works, works->drawTrace);
    const BinRange r = DrawnBins(works);
    // A segment needs two bins. Each pass draws from bin i to i + 1 and keeps the new point as the
    // next start, hence the last i is end - 2.
    if (r.end - r.first >= 2) {
        PlotPoint prev = CalculatePoint(works, scale.bottomVal, scale.topVal, r.first,
                                        works->drawTrace[static_cast<std::size_t>(TraceBinOf(works, r.first))] + offset);
        for (int i = r.first; i <= r.end - 2; ++i) {
            const double level = works->drawTrace[static_cast<std::size_t>(TraceBinOf(works, i + 1))] + offset;
            const PlotPoint next = CalculatePoint(works, scale.bottomVal, scale.topVal, i + 1, level);
            DrawLine(static_cast<int>(prev.x), static_cast<int>(prev.y), static_cast<int>(next.x),
                     static_cast<int>(next.y), 255, 255, 255, fb);
            prev = next;
        }
    }
    DrawFreq(works);
}

// Moves the image down one row, builds row 0 from the trace and draws the whole image. Without a
// framebuffer the image still advances, and only the screen output is left out.
static void DrawWaterfallOf(Works* works, double offset, bool takeTrace) {
    FrameBuffer* fb = works->fb;
    const int w = works->w_waterfall;
    const int h = works->h_waterfall;
    std::uint8_t* const image = works->vectWaterfall.get();
    // The size must match the geometry exactly, since the moves and row writes below rely on it.
    if (!image || w <= 0 || h <= 0 || works->size_waterfall != static_cast<std::size_t>(w) * h * 3) return;
    std::unique_lock<std::recursive_mutex> lock;
    if (fb) lock = std::unique_lock<std::recursive_mutex>(fb->lock);

    char text[16];
    if (fb) {
        std::snprintf(text, sizeof text, "%d", static_cast<int>(works->WTmaxVal.load()));
        Label(fb, works->bound_left - 35, works->waterfall_Start + 15, text);
        std::snprintf(text, sizeof text, "%d", static_cast<int>(works->WTminVal.load()));
        Label(fb, works->bound_left - 35, works->waterfall_Start + works->graphH - 10, text);
    }

    // The oldest row drops off the end; row 0 is built anew.
    const std::size_t rowBytes = static_cast<std::size_t>(w) * 3;
    // Source and target overlap, so this must be memmove.
    std::memmove(image + rowBytes, image, works->size_waterfall - rowBytes);

    if (takeTrace) GetSpectrumTrace(works, works->drawTrace);
    std::uint8_t* const row = image;
    // Pixels are stored blue, green, red, which is why the blending below reads red from left[2].
    auto put = [row](int col, int r, int g, int b) {
        std::uint8_t* p = row + static_cast<std::size_t>(col) * 3;
        p[0] = static_cast<std::uint8_t>(b);
        p[1] = static_cast<std::uint8_t>(g);
        p[2] = static_cast<std::uint8_t>(r);
    };
    // The previous column starts before the row, so that column 0 takes the
    // first bin like every other column.
    int prevCol = -1;
    double prevLevel = 0.0;
    int lastR = 0, lastG = 0, lastB = 0;
    const BinRange bins = DrawnBins(works);
    for (int i = bins.first; i < bins.end; ++i) {
        const double x = XOf(works, i);
        const int c = std::clamp(static_cast<int>(x - works->borderLeft), 0, w - 1);
        const double level = works->drawTrace[static_cast<std::size_t>(TraceBinOf(works, i))] + offset;
        // Several bins can share a column. A further bin repaints it only when its level is above
        // that of the bin just before it.
        const bool sameColumn = c == prevCol;
        const bool higher = level > prevLevel;
        prevLevel = level;
        if (sameColumn && !higher) continue;
        if (c < prevCol) continue;
        int r, g, b;
        CalcColorThrMode(works, &r, &g, &b, level);
        // Columns skipped between two bins take the mean of their left neighbour and the new
        // colour, so they approach it step by step: from 0 to 200 across three columns gives 100,
        // 150, 175.
        for (int k = prevCol + 1; k < c; ++k) {
            if (k == 0) {
                put(k, r, g, b);
                continue;
            }
            const std::uint8_t* left = row + static_cast<std::size_t>(k - 1) * 3;
            put(k, (left[2] + r) / 2, (left[1] + g) / 2, (left[0] + b) / 2);
        }
        put(c, r, g, b);
        prevCol = c;
        lastR = r;
        lastG = g;
        lastB = b;
    }
    // The last bin lies one step before the right edge, so the columns after it repeat its colour.
    // With 100 bins over 690 columns it falls in column 683, and 684 to 689 are filled here.
    for (int k = prevCol + 1; k < w; ++k) put(k, lastR, lastG, lastB);

    if (fb)
        DrawVect(works->borderLeft, works->waterfall_Start, works->bound_right, works->waterfall_Start + h, fb, image,
                 works->WTscroll.load() != 0 ? 1 : 0);
}

void DrawGrid(Works* works, double offset) { DrawGridOf(works, offset, true); }

void DrawWaterfall(Works* works, double offset) { DrawWaterfallOf(works, offset, true); }

// One full redraw. fetch_and clears only bit 0x80 and leaves the layout bits as another thread may
// just have set them.
void DrawSpectrumCycle(Works* works) {
    // Cleared before the rebuild: a view switch meanwhile asks again.
    if (works->waterfallFlags.fetch_and(static_cast<std::uint8_t>(~0x80)) & 0x80) InitGrid(works);
    const double offset = LoadOffsetBanda(works);
    // One copy of the trace for the row and the trace alike: one lock, and
    // both show the same spectrum.
    GetSpectrumTrace(works, works->drawTrace);
    // If the waterfall was switched on after the rebuild above, there is no image yet and the call
    // returns at once; the next requested rebuild allocates it.
    if (works->waterfallFlags.load() & 0x01) DrawWaterfallOf(works, offset, false);
    DrawGridOf(works, offset, false);
}

}  // namespace hfamp
