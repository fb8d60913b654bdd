// The spectrum views (4 full span, 5 half span): the transceiver's trace
// over a dB grid, the scrolling waterfall and the frequency caption.
//
// Everything here but the trace hand-over runs on the drawing thread (the
// supervisor loop; main before it starts).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "spectrum/spectrum_state.h"

namespace hfamp {

struct Works;

// Colour of each threshold of ThrValColor (0 %, 6.25 %, ... 100 %).
inline constexpr std::array<int, kColorThresholds> ColorVect_R{0,   0,   0,   0,   2,   7,   59,  139, 219,
                                                                238, 253, 252, 250, 243, 250, 255, 255};
inline constexpr std::array<int, kColorThresholds> ColorVect_G{0,   18,  57,  84,  111, 136, 167, 196, 213,
                                                                208, 175, 116, 36,  28,  99,  184, 255};
inline constexpr std::array<int, kColorThresholds> ColorVect_B{0,  96, 146, 193, 222, 183, 73,  16, 3,
                                                                8, 19, 31,  57,  80,  114, 161, 255};

// The trace hand-over. PutSpectrumTrace copies `count` levels (at most
// kTraceBins; the rest keep their values) into spectrumTrace under serMut,
// tried 10 times 1 ms apart; when it cannot be had, "serMut mutex cannot be
// locked" is logged and nothing is copied (returns -1, else the levels
// copied). PutSpectrumTraceLocked is the same for a caller that already
// holds serMut. GetSpectrumTrace copies the whole trace out the same way
// (false, `out` untouched, when the lock cannot be had). Without a serMut
// (a record no thread shares) the copies are made directly.
int PutSpectrumTrace(Works* works, const float* levels, std::size_t count);
int PutSpectrumTraceLocked(Works* works, const float* levels, std::size_t count);
bool GetSpectrumTrace(Works* works, std::array<float, kTraceBins>& out);

// Lays the geometry for divX, divY, xRangeStart, xRangeEnd and bits 0 and 1
// of waterfallFlags, (re)allocates the waterfall image cleared to black
// (none without the waterfall, or after logging when it cannot be had) and
// sets the colour thresholds.
void InitGrid(Works* works);

// Grid, labels, trace (levels + offset) and frequency caption.
void DrawGrid(Works* works, double offset);
// Scrolls the waterfall one row, builds row 0 from the trace (+ offset) and
// draws the image with its two labels. Nothing without an image.
void DrawWaterfall(Works* works, double offset);
// The colour of a level on the WTminVal .. WTmaxVal map.
void CalcColorThrMode(Works* works, int* r, int* g, int* b, double level);
// The frequency caption of txFrequency (nothing for 0).
void DrawFreq(Works* works);
// Its text: "%.00fHz", "%.03fkHz" or "%.03fMHz".
void FormatFreqCaption(std::uint32_t hz, char* out, std::size_t size);

// Pixel position of drawn bin `bin` at `level` on the scale bottomVal ..
// topVal (y kept on the grid).
struct PlotPoint {
    double x;
    double y;
};
PlotPoint CalculatePoint(Works* works, double bottomVal, double topVal, int bin, double level);

// The scale of this cycle: the entry of txFrequency's band (entry 11 outside
// all bands) gives bottomVal = refLevel - refPos * pointDiv and topVal =
// divY * pointDiv + bottomVal.
struct PlotScale {
    double bottomVal;
    double topVal;
    int pointDiv;
};
PlotScale CurrentPlotScale(Works* works);

// Trace bin of drawn bin `bin`: view 5 draws the central half.
int TraceBinOf(Works* works, int bin);

// One supervisor cycle of the spectrum views: InitGrid when bit 7 of
// waterfallFlags is set (clearing it), LoadOffsetBanda, DrawWaterfall when
// bit 0 is set, DrawGrid, both from one copy of the trace taken under
// serMut. The caller checks the view and the overlay.
void DrawSpectrumCycle(Works* works);

// Tests: the allocator of the waterfall image, which must hand out new[]
// storage or nullptr (nullptr as the allocator: the normal one).
using WaterfallAllocator = std::uint8_t* (*)(std::size_t bytes);
void SetWaterfallAllocator(WaterfallAllocator allocator);

}  // namespace hfamp
