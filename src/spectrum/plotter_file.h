// The per-band scale table plotTable and its file plotter.txt: one line per
// entry, "%i %i %i %2.1f" = refLevel refPos pointDiv bandOffset, ';' lines
// are comments, at most 12 entries.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "spectrum/spectrum_state.h"

namespace hfamp {

struct Works;

inline constexpr const char* kPlotterFile = "plotter.txt";

// Accepted values of an entry; the setup menu's edit keys keep to the same
// ranges, and a file value outside them is replaced by the default.
inline constexpr int kRefLevelMin = -200, kRefLevelMax = 200;
inline constexpr int kRefPosMin = 0, kRefPosMax = 10;
inline constexpr int kPointDivMin = 1, kPointDivMax = 20;
inline constexpr double kBandOffsetMin = -200.0, kBandOffsetMax = 200.0;
// The menu sets no negative offset; the file still takes one (a negative
// OffsetPlot fills it so).
inline constexpr double kMenuBandOffsetMin = 0.0;

// Band row of the selected bank holding txFrequency, or -1.
int SearchBandaIdx(Works* works);
// bandOffset of that band's entry; 0 outside all bands.
double LoadOffsetBanda(Works* works);
// Every entry := the same values.
void InitPlotterTab(Works* works, int refLevel, int refPos, int pointDiv, double bandOffset);
// Entry `idx` (0..11), under plotLock; the default entry when out of range.
PlotEntry GetPlotEntry(Works* works, int idx);
void SetPlotEntry(Works* works, int idx, const PlotEntry& entry);
std::array<PlotEntry, kPlotEntries> CopyPlotTable(Works* works);

// The entry of the setup defaults (RefLevelPlot, RefPosPlot, PointDivPlot,
// OffsetPlot).
PlotEntry PlotDefaults(Works* works);

// Reads plotter.txt. Missing: every entry from the setup defaults and the
// file written (returns 1). There but unreadable: the defaults, logged,
// and the file is never rewritten this run (returns -1). Read: 0; entries
// the file does not hold keep the defaults, bad values are logged and get
// the default of their field.
int LoadPlotterFile(Works* works);
// Rewrites plotter.txt from plotTable through the settings writer. 0 when
// written, -1 when not (logged).
int SavePlotterFile(Works* works);

// Parsing of one line that is neither a comment nor blank.
enum : unsigned {
    kPlotBadRefLevel = 0x01,
    kPlotBadRefPos = 0x02,
    kPlotBadPointDiv = 0x04,
    kPlotBadOffset = 0x08,
    kPlotTrailing = 0x10,  // text after the four numbers (ignored)
};
struct PlotterLine {
    PlotEntry entry;
    unsigned problems = 0;
};
bool IsPlotterEntryLine(std::string_view line);
PlotterLine ParsePlotterLine(std::string_view line, const PlotEntry& defaults);
std::string FormatPlotterFile(const std::array<PlotEntry, kPlotEntries>& table);

}  // namespace hfamp
