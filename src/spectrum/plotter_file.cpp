/*
 * Turns the text lines of plotter.txt into the table of per-band spectrum scales, and the table
 * back into text. Loading filters and parses the lines into a local table, then publishes it in
 * one step under plotLock; saving copies the table under that lock, then formats and writes the
 * copy. The plotUnread flag links the two: a load that could not read the file sets it, and saving
 * then refuses. SavePlotterFile takes plotFileLock first and plotLock inside it, so code that
 * needs both must keep that order.
 */
#include "spectrum/plotter_file.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/log.h"
#include "core/settings_files.h"
#include "core/works.h"
#include "tuner/banks.h"

namespace hfamp {
namespace {

constexpr std::size_t kLineChars = 255;

// The six characters isspace knows in the C locale, but also defined for negative char values.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Moves past the token at p (a value that did not parse), so the fields
// after it are still read.
const char* SkipToken(const char* p) {
    while (*p && IsSpace(*p)) ++p;
    while (*p && !IsSpace(*p)) ++p;
    return p;
}

// One integer field: false (and p past the bad token) when it is missing,
// not a number or outside [lo, hi].
bool ReadInt(const char*& p, int lo, int hi, std::int32_t& out) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good number.
    errno = 0;
    const long v = std::strtol(p, &end, 10);
    if (end == p) {
        p = SkipToken(p);
        return false;
    }
    // p moves on before the range test, so an out-of-range number is used up and the next field
    // still starts in its own place.
    p = end;
    // The range is tested on the long, before the narrowing to 32 bits. out is written on success
    // only.
    if (errno == ERANGE || v < lo || v > hi) return false;
    out = static_cast<std::int32_t>(v);
    return true;
}

bool ReadOffset(const char*& p, double& out) {
    char* end = nullptr;
    const float v = std::strtof(p, &end);
    if (end == p) {
        p = SkipToken(p);
        return false;
    }
    p = end;
    // strtof also accepts "nan" and "inf". NaN compares false with both limits and would pass the
    // range test alone, hence isfinite.
    if (!std::isfinite(v) || v < kBandOffsetMin || v > kBandOffsetMax) return false;
    out = static_cast<double>(v);
    return true;
}

// Joins the texts of the set bits with commas: 0x0A gives the reference position and the band
// offset. kPlotTrailing has no text here; LoadPlotterFile reports it by itself.
std::string Problems(unsigned problems) {
    std::string out;
    auto add = [&](unsigned bit, const char* what) {
        if (!(problems & bit)) return;
        if (!out.empty()) out += ", ";
        out += what;
    };
    add(kPlotBadRefLevel, "reference level (-200..200)");
    add(kPlotBadRefPos, "reference position (0..10)");
    add(kPlotBadPointDiv, "dB per division (1..20)");
    add(kPlotBadOffset, "band offset (-200..200)");
    return out;
}

}  // namespace

// A ';' marks a comment only as the very first character; after a leading space the line counts as
// an entry and takes a row.
bool IsPlotterEntryLine(std::string_view line) {
    if (!line.empty() && line.front() == ';') return false;
    // A blank line holds no entry: counting it would shift every band after it.
    for (char c : line)
        if (!IsSpace(c)) return true;
    return false;
}

// The four fields stand or fall one by one. "-20 99 10 0.5" keeps -20, 10 and 0.5, takes the
// default for 99 (above 10) and returns problems = 0x02. Fields missing at the end fail in the
// same way, because SkipToken stays at the terminator.
PlotterLine ParsePlotterLine(std::string_view line, const PlotEntry& defaults) {
    const std::string text(line);  // strtol and strtof need the terminator
    const char* p = text.c_str();
    PlotterLine out;
    out.entry = defaults;
    if (!ReadInt(p, kRefLevelMin, kRefLevelMax, out.entry.refLevel)) {
        out.entry.refLevel = defaults.refLevel;
        out.problems |= kPlotBadRefLevel;
    }
    if (!ReadInt(p, kRefPosMin, kRefPosMax, out.entry.refPos)) {
        out.entry.refPos = defaults.refPos;
        out.problems |= kPlotBadRefPos;
    }
    if (!ReadInt(p, kPointDivMin, kPointDivMax, out.entry.pointDiv)) {
        out.entry.pointDiv = defaults.pointDiv;
        out.problems |= kPlotBadPointDiv;
    }
    if (!ReadOffset(p, out.entry.bandOffset)) {
        out.entry.bandOffset = defaults.bandOffset;
        out.problems |= kPlotBadOffset;
    }
    while (*p && IsSpace(*p)) ++p;
    if (*p) out.problems |= kPlotTrailing;
    return out;
}

// One decimal is kept, so an offset of 1.26 is written as 1.3. Comment lines of a file read
// earlier are not part of the output.
std::string FormatPlotterFile(const std::array<PlotEntry, kPlotEntries>& table) {
    std::string out;
    // The longest line within the accepted ranges, "-200 10 20 -200.0" and its newline, has 18
    // characters, so 24 per entry avoids regrowth.
    out.reserve(kPlotEntries * 24);
    for (const PlotEntry& e : table)
        out += Format("%i %i %i %2.1f\n", e.refLevel, e.refPos, e.pointDiv, e.bandOffset);
    return out;
}

int SearchBandaIdx(Works* works) { return SearchBandRow(works, works->txFrequency.load()); }

double LoadOffsetBanda(Works* works) {
    const int band = SearchBandaIdx(works);
    // The last entry belongs to no band: CurrentPlotScale takes its scale when no band matches,
    // while the offset is then 0.
    if (band < 0 || band >= kPlotEntries - 1) return 0.0;
    return GetPlotEntry(works, band).bandOffset;
}

void InitPlotterTab(Works* works, int refLevel, int refPos, int pointDiv, double bandOffset) {
    PlotEntry e;
    e.refLevel = refLevel;
    e.refPos = refPos;
    e.pointDiv = pointDiv;
    e.bandOffset = bandOffset;
    std::lock_guard<std::mutex> lock(works->plotLock);
    works->plotTable.fill(e);
}

PlotEntry GetPlotEntry(Works* works, int idx) {
    if (idx < 0 || idx >= kPlotEntries) return {};
    std::lock_guard<std::mutex> lock(works->plotLock);
    return works->plotTable[static_cast<std::size_t>(idx)];
}

// Values are stored unchecked. One outside the accepted ranges would be saved as it is and
// replaced by the default at the next load, so callers must keep to the ranges.
void SetPlotEntry(Works* works, int idx, const PlotEntry& entry) {
    if (idx < 0 || idx >= kPlotEntries) return;
    std::lock_guard<std::mutex> lock(works->plotLock);
    works->plotTable[static_cast<std::size_t>(idx)] = entry;
}

std::array<PlotEntry, kPlotEntries> CopyPlotTable(Works* works) {
    std::lock_guard<std::mutex> lock(works->plotLock);
    return works->plotTable;
}

PlotEntry PlotDefaults(Works* works) {
    PlotEntry e;
    e.refLevel = works->RefLevelPlot.load();
    e.refPos = works->RefPosPlot.load();
    e.pointDiv = works->PointDivPlot.load();
    e.bandOffset = works->OffsetPlot.load();
    return e;
}

int LoadPlotterFile(Works* works) {
    const PlotEntry defaults = PlotDefaults(works);
    // Filled apart from plotTable, so that other threads never see a half-loaded table.
    std::array<PlotEntry, kPlotEntries> table;
    table.fill(defaults);
    int count = 0;
    int extra = 0;
    int lineNo = 0;
    const ReadResult read = ReadSettingsFile(*works->platform, kPlotterFile, kLineChars, [&](std::string_view line) {
        ++lineNo;
        if (!IsPlotterEntryLine(line)) return true;
        // Keeps the index within the table; further entries are only counted for the log.
        if (count >= kPlotEntries) {
            ++extra;
            return true;
        }
        const PlotterLine parsed = ParsePlotterLine(line, defaults);
        if (parsed.problems & ~kPlotTrailing)
            LogError("plotter.txt line %d: bad %s; the default is used", lineNo,
                     Problems(parsed.problems).c_str());
        if (parsed.problems & kPlotTrailing)
            LogError("plotter.txt line %d: text after the four values is ignored", lineNo);
        // The row is the entry's position in the file. A line with bad values still takes its row,
        // so the bands after it stay in place.
        table[static_cast<std::size_t>(count)] = parsed.entry;
        ++count;
        return true;
    });
    const std::string path = works->platform->settingsPath(kPlotterFile);
    if (read == ReadResult::Unreadable) {
        // Part of a file is not the file: the defaults stand in, and the
        // operator's file is kept for the next start.
        table.fill(defaults);
        {
            std::lock_guard<std::mutex> lock(works->plotLock);
            works->plotTable = table;
            works->plotUnread = true;
        }
        LogError("can't read %s: the spectrum scales are the defaults and the file is not rewritten", path.c_str());
        return -1;
    }
    {
        // This scope must end before SavePlotterFile, which locks plotLock again; plotUnread must
        // be false by then too, or the save would refuse.
        std::lock_guard<std::mutex> lock(works->plotLock);
        works->plotTable = table;
        works->plotUnread = false;
    }
    if (read == ReadResult::Missing) {
        ErrPrint("%s not found: made from the defaults\n", path.c_str());
        SavePlotterFile(works);
        return 1;
    }
    if (count < kPlotEntries)
        LogError("%s holds %d entries of %d: the others are the defaults", path.c_str(), count, kPlotEntries);
    if (extra > 0) LogError("%s: %d entries past the %dth are ignored", path.c_str(), extra, kPlotEntries);
    return 0;
}

int SavePlotterFile(Works* works) {
    // One save at a time from the copy to the rename, so an older table
    // never lands after a newer one.
    std::lock_guard<std::mutex> order(works->plotFileLock);
    std::array<PlotEntry, kPlotEntries> table;
    bool unread;
    {
        // Held for the copy only, so drawing never waits for the file to be written.
        std::lock_guard<std::mutex> lock(works->plotLock);
        table = works->plotTable;
        unread = works->plotUnread;
    }
    if (unread) {
        LogError("not saving %s: it could not be read", works->platform->settingsPath(kPlotterFile).c_str());
        return -1;
    }
    const WriteResult r = WriteSettingsFile(*works->platform, kPlotterFile, FormatPlotterFile(table));
    // RemountRoFailed counts as written, so the caller sees 0.
    return r == WriteResult::Ok || r == WriteResult::RemountRoFailed ? 0 : -1;
}

}  // namespace hfamp
