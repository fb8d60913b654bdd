// The per-band scale table and plotter.txt: what a start makes of each kind
// of file, what a save writes, and which entry a frequency uses.
#include "spectrum/plotter_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../setup/setup_rig.h"
#include "core/startup.h"
#include "core/works.h"
#include "spectrum/spectrum.h"
#include "test_support.h"
#include "tuner/banks.h"
#include "ui/key_dispatch.h"

namespace hfamp::test {
namespace {

// Runs the plotter table's parse, load, save and lookup functions against a Rig and its simulated
// directory, with the table and the setup defaults held in the rig's Works. Most tests put a
// plotter.txt in place, load it and compare the entries, and those that check messages create the
// LogCapture before the call that logs. A load is expected to return 1 when it makes the file, 0
// when it reads one and -1 when it can't. The defaults stored here differ from the 0 10 10 0.0 of
// a plain start, so a value that fell back is easy to tell.
struct PlotRig : Rig {
    PlotRig() {
        w->RefLevelPlot.store(-30);
        w->RefPosPlot.store(8);
        w->PointDivPlot.store(5);
        w->OffsetPlot.store(2.0);
    }
    static std::string Repeat(const std::string& line, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += line;
        return out;
    }
};

// The arguments follow the column order of the file, with the offset last. PlotEntry's own
// initializer takes the offset first, so the two lists must not be copied into each other.
void ExpectEntry(const PlotEntry& e, int level, int pos, int div, double offset) {
    EXPECT_EQ(e.refLevel, level);
    EXPECT_EQ(e.refPos, pos);
    EXPECT_EQ(e.pointDiv, div);
    EXPECT_DOUBLE_EQ(e.bandOffset, offset);
}

TEST(PlotterFile, MissingFileIsMadeFromTheSetupDefaults) {
    PlotRig r;
    EXPECT_EQ(LoadPlotterFile(r.w), 1);
    EXPECT_EQ(r.get("plotter.txt"), PlotRig::Repeat("-30 8 5 2.0\n", 12));
    for (int i = 0; i < kPlotEntries; ++i) ExpectEntry(GetPlotEntry(r.w, i), -30, 8, 5, 2.0);
}

TEST(PlotterFile, StartUpMakesTheDefaultFile) {
    // A plain Rig, so the file shows the defaults in force without the values PlotRig stores.
    Rig r;
    LoadStartupFiles(r.w);
    EXPECT_EQ(r.get("plotter.txt"), PlotRig::Repeat("0 10 10 0.0\n", 12));
    // The grid is laid for view 4 without the waterfall.
    EXPECT_EQ(r.w->bound_right, 758);
    EXPECT_EQ(r.w->b_bottom, 230);
}

TEST(PlotterFile, EntriesAreReadInOrderPastCommentsAndBlankLines) {
    PlotRig r;
    std::string file = ";level pos div offset\n\n";
    // Each line differs by index, so a shifted entry shows: entry 3 is "-13 3 4 3.5". The
    // remainder by 11 keeps the position within 0..10, and every second line ends in CR LF, which
    // must not count as trailing text.
    for (int i = 0; i < 12; ++i) file += Format("%d %d %d %d.5%s", -10 - i, i % 11, i + 1, i, i % 2 ? "\r\n" : "\n");
    // "-15" first occurs at the start of entry 5, so the note and the line of blanks land between
    // entries 4 and 5. Neither may use up an index.
    file.insert(file.find("-15"), "; a note between the entries\n   \t\n");
    r.put("plotter.txt", file);
    LogCapture log;
    EXPECT_EQ(LoadPlotterFile(r.w), 0);
    for (int i = 0; i < kPlotEntries; ++i) {
        SCOPED_TRACE(i);
        ExpectEntry(GetPlotEntry(r.w, i), -10 - i, i % 11, i + 1, i + 0.5);
    }
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(r.get("plotter.txt"), file);  // a file that was read is left as it is
}

TEST(PlotterFile, ShortAndLongFiles) {
    {
        SCOPED_TRACE("three entries: the other bands get the defaults");
        PlotRig r;
        r.put("plotter.txt", "-20 10 10 0.0\n-21 9 9 1.0\n-22 8 8 2.0\n");
        LogCapture log;
        EXPECT_EQ(LoadPlotterFile(r.w), 0);
        ExpectEntry(GetPlotEntry(r.w, 2), -22, 8, 8, 2.0);
        for (int i = 3; i < kPlotEntries; ++i) ExpectEntry(GetPlotEntry(r.w, i), -30, 8, 5, 2.0);
        EXPECT_TRUE(log.contains("holds 3 entries of 12"));
    }
    {
        SCOPED_TRACE("fourteen entries: the last two are not read");
        PlotRig r;
        std::string file;
        // The level is the negated index, so entry 11 holds -11; had the reader run on or wrapped
        // round, -12 or -13 would turn up somewhere.
        for (int i = 0; i < 14; ++i) file += Format("%d 5 5 0.0\n", -i);
        r.put("plotter.txt", file);
        LogCapture log;
        EXPECT_EQ(LoadPlotterFile(r.w), 0);
        ExpectEntry(GetPlotEntry(r.w, 11), -11, 5, 5, 0.0);
        EXPECT_TRUE(log.contains("2 entries past the 12th are ignored"));
        EXPECT_EQ(r.get("plotter.txt"), file);
    }
}

TEST(PlotterFile, BadValuesGetTheirFieldsDefault) {
    const PlotEntry defaults{2.0, -30, 8, 5};
    // A bad field falls back alone, and its neighbours keep what the line says. The numbers -201
    // and 201, -1 and 11, 0 and 21 lie one step outside their ranges. In the line with commas the
    // level still reads as -20, but the three fields after it are lost, so three problem bits are
    // set together.
    struct Case {
        const char* line;
        int level, pos, div;
        double offset;
        unsigned problems;
    } cases[] = {
        {"-20 10 10 1.5", -20, 10, 10, 1.5, 0},
        {"  -20\t10  10  1.5  ", -20, 10, 10, 1.5, 0},
        {"abc 10 10 1.5", -30, 10, 10, 1.5, kPlotBadRefLevel},
        {"-20 x 10 1.5", -20, 8, 10, 1.5, kPlotBadRefPos},
        {"-201 10 10 1.5", -30, 10, 10, 1.5, kPlotBadRefLevel},
        {"201 10 10 1.5", -30, 10, 10, 1.5, kPlotBadRefLevel},
        {"-20 11 10 1.5", -20, 8, 10, 1.5, kPlotBadRefPos},
        {"-20 -1 10 1.5", -20, 8, 10, 1.5, kPlotBadRefPos},
        {"-20 10 0 1.5", -20, 10, 5, 1.5, kPlotBadPointDiv},  // a flat scale
        {"-20 10 21 1.5", -20, 10, 5, 1.5, kPlotBadPointDiv},
        {"-20 10 10 nan", -20, 10, 10, 2.0, kPlotBadOffset},
        {"-20 10 10 inf", -20, 10, 10, 2.0, kPlotBadOffset},
        {"-20 10 10 1e30", -20, 10, 10, 2.0, kPlotBadOffset},
        {"-20 10 10", -20, 10, 10, 2.0, kPlotBadOffset},
        {"-20", -20, 8, 5, 2.0, kPlotBadRefPos | kPlotBadPointDiv | kPlotBadOffset},
        {"99999999999999999999 10 10 1.5", -30, 10, 10, 1.5, kPlotBadRefLevel},
        {"-20 10 10 1.5 extra", -20, 10, 10, 1.5, kPlotTrailing},
        {"-20,10,10,1.5", -20, 8, 5, 2.0, kPlotBadRefPos | kPlotBadPointDiv | kPlotBadOffset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const PlotterLine p = ParsePlotterLine(c.line, defaults);
        ExpectEntry(p.entry, c.level, c.pos, c.div, c.offset);
        EXPECT_EQ(p.problems, c.problems);
    }
    EXPECT_FALSE(IsPlotterEntryLine(";-20 10 10 1.5"));
    EXPECT_FALSE(IsPlotterEntryLine(" \t "));
    EXPECT_FALSE(IsPlotterEntryLine(""));
    // Only a semicolon in the first column makes a comment; after a blank the line counts as an
    // entry and takes an index.
    EXPECT_TRUE(IsPlotterEntryLine(" ;"));

    PlotRig r;
    r.put("plotter.txt", "-20 10 0 1.5\n-20 10 10 1.5 tail\n");
    LogCapture log;
    EXPECT_EQ(LoadPlotterFile(r.w), 0);
    ExpectEntry(GetPlotEntry(r.w, 0), -20, 10, 5, 1.5);
    EXPECT_TRUE(log.contains("plotter.txt line 1: bad dB per division (1..20); the default is used"));
    EXPECT_TRUE(log.contains("plotter.txt line 2: text after the four values is ignored"));
}

TEST(PlotterFile, UnreadableFileIsNeverReplaced) {
    struct Case {
        const char* name;
        // The functions return void because ASSERT_EQ needs that. A failed assertion leaves only
        // the lambda, not the test.
        void (*make)(const std::string& path);
    } cases[] = {
        {"a folder in its place", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
        {"a link to itself", [](const std::string& p) { ASSERT_EQ(::symlink("plotter.txt", p.c_str()), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlotRig r;
        const std::string path = r.sim.dir.file("plotter.txt");
        c.make(path);
        LogCapture log;
        EXPECT_EQ(LoadPlotterFile(r.w), -1);
        ExpectEntry(GetPlotEntry(r.w, 5), -30, 8, 5, 2.0);
        EXPECT_TRUE(log.contains("the file is not rewritten"));
        // Edits later in the run are not saved over it either.
        InitPlotterTab(r.w, 1, 2, 3, 4.0);
        EXPECT_EQ(SavePlotterFile(r.w), -1);
        EXPECT_TRUE(log.contains("not saving"));
        struct stat st {};
        // lstat looks at the link itself; stat would follow the link to itself and fail.
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode));
        EXPECT_FALSE(r.has(".plotter.txt.tmp"));
    }
}

TEST(PlotterFile, SaveRoundTrip) {
    PlotRig r;
    // Offsets in steps of 1.5 need one decimal at most, so they survive the file's format exactly.
    // Entry 3 gets level -100 + 51 = -49, position 3, divisions of 4 and offset 4.5.
    for (int i = 0; i < kPlotEntries; ++i) SetPlotEntry(r.w, i, PlotEntry{i * 1.5, -100 + 17 * i, i % 11, 1 + i});
    EXPECT_EQ(SavePlotterFile(r.w), 0);
    const std::string file = r.get("plotter.txt");
    EXPECT_EQ(SplitLines(file).size(), 12u);
    EXPECT_EQ(SplitLines(file)[3], "-49 3 4 4.5");
    // Wipes the table, so the values compared below can only come from the file.
    InitPlotterTab(r.w, 0, 0, 0, 0.0);
    EXPECT_EQ(LoadPlotterFile(r.w), 0);
    for (int i = 0; i < kPlotEntries; ++i) {
        SCOPED_TRACE(i);
        ExpectEntry(GetPlotEntry(r.w, i), -100 + 17 * i, i % 11, 1 + i, i * 1.5);
    }
}

// What the spectrum settings pages save, the next start reads back: the
// offset keys never leave the range the file takes.
TEST(PlotterFile, AnOffsetSetFromTheMenuIsReadBackAtTheNextStart) {
    struct Case {
        const char* name;
        bool single;  // "Single": the row only; "All": every entry
        double start;
        int key, presses;
    } cases[] = {
        {"All, + from 0 past the top", false, 0.0, 5, 250},
        {"Single, + from 195.5 past the top", true, 195.5, 5, 10},
        {"Single, - from a stored negative offset", true, -5.0, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlotRig r;
        InitPlotterTab(r.w, -20, 10, 10, c.start);
        ASSERT_EQ(SavePlotterFile(r.w), 0);
        ASSERT_EQ(LoadPlotterFile(r.w), 0);
        if (c.single) r.w->plotConfigFlags.store(0x80);
        // Row 3 is edited; row 4 serves below as the neighbour that shows whether one entry or all
        // were changed.
        r.w->plotRow.store(3);
        r.w->screenId.store(SCR_SPECTRUM_LIST);
        DecodeTasto(r.w, 6, 0);  // ENTER: the row into the editor
        ASSERT_EQ(r.w->screenId.load(), SCR_SPECTRUM_EDIT);
        ASSERT_EQ(r.w->plotColumn.load(), 0);
        for (int i = 0; i < c.presses; ++i) DecodeTasto(r.w, c.key, 0);
        // Read before SAVE, as the value the file must give back.
        const double set = r.w->editOffset.load();
        EXPECT_GE(set, 0.0);
        DecodeTasto(r.w, 6, 0);  // SAVE

        // The next start, with the setup's own default offset.
        auto next = std::make_unique<Works>();
        // The new Works shares the platform, and so the files, but none of the table in memory.
        next->platform = r.w->platform;
        // Unlike the values under test, so an offset the parser rejected would come back as 2.0
        // and be noticed.
        next->OffsetPlot.store(2.0);
        LogCapture log;
        EXPECT_EQ(LoadPlotterFile(next.get()), 0);
        EXPECT_FALSE(log.contains("bad")) << r.get("plotter.txt");
        EXPECT_DOUBLE_EQ(GetPlotEntry(next.get(), 3).bandOffset, set);
        // In the negative case entry 4 must still read -5.0: the file takes negative offsets,
        // though the editor doesn't leave one.
        EXPECT_DOUBLE_EQ(GetPlotEntry(next.get(), 4).bandOffset, c.single ? c.start : set);
    }
}

TEST(PlotterFile, RemountFailureWritesNothing) {
    PlotRig r;
    r.put("plotter.txt", "-20 10 10 0.0\n");
    LoadPlotterFile(r.w);
    // Set after the load, so that only the save meets the failure.
    r.sim.platform->remountRwResult = 1;
    // Differs from the file, so a write that slipped through would change the text compared below.
    InitPlotterTab(r.w, -50, 5, 5, 0.0);
    LogCapture log;
    EXPECT_EQ(SavePlotterFile(r.w), -1);
    EXPECT_EQ(r.get("plotter.txt"), "-20 10 10 0.0\n");
    EXPECT_TRUE(log.contains("can't mount rw /opt/set/ error"));
}

TEST(PlotterFile, TheBandOfTheFrequencyChoosesTheEntry) {
    PlotRig r;
    InitTabAntenna(r.w, 0);  // the factory band plan
    std::array<BandRow, kBandRows> bands;
    // Band index 4 is used below, hence at least five rows.
    ASSERT_GE(CopyBandTable(r.w, &bands), 5);
    for (int i = 0; i < kPlotEntries; ++i) SetPlotEntry(r.w, i, PlotEntry{10.0 + i, -10 * i, 10, 1 + i});
    InitGrid(r.w);
    for (int band : {0, 4}) {
        SCOPED_TRACE(band);
        const BandRow& row = bands[static_cast<std::size_t>(band)];
        r.w->txFrequency.store(row.start + (row.stop - row.start) / 2);
        EXPECT_EQ(SearchBandaIdx(r.w), band);
        EXPECT_DOUBLE_EQ(LoadOffsetBanda(r.w), 10.0 + band);
        const PlotScale s = CurrentPlotScale(r.w);
        // With position 10 the reference level is the top line, ten divisions above the bottom.
        // Band 4 has level -40 and 5 dB per division, so the scale runs from -90 to -40.
        EXPECT_DOUBLE_EQ(s.bottomVal, -10.0 * band - 10.0 * (1 + band));
        EXPECT_DOUBLE_EQ(s.topVal, 10.0 * (1 + band) + s.bottomVal);
    }
    // Outside all bands: no offset, and the scale of entry 11.
    r.w->txFrequency.store(100000);
    EXPECT_EQ(SearchBandaIdx(r.w), -1);
    // Entry 11 holds an offset of 21.0, so 0.0 shows that only the scale is borrowed from it.
    EXPECT_DOUBLE_EQ(LoadOffsetBanda(r.w), 0.0);
    EXPECT_DOUBLE_EQ(CurrentPlotScale(r.w).bottomVal, -110.0 - 10.0 * 12);
}

}  // namespace
}  // namespace hfamp::test
