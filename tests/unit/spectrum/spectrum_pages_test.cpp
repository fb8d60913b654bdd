// The spectrum settings pages: from the setup menu to the list and the
// edit screen, the limits of each column, what SAVE and SET Default write,
// and the page drawing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../screen/screen_fixture.h"
#include "../setup/setup_rig.h"
#include "core/works.h"
#include "spectrum/plotter_file.h"
#include "tuner/banks.h"
#include "ui/key_dispatch.h"
#include "ui/main_screen.h"
#include "ui/menu_init.h"
#include "ui/setup_menu.h"

namespace hfamp::test {
namespace {

// The same key number has two meanings depending on the screen: 4 is DOWN on the list and MINUS on
// the edit screen, 5 is TYPE on the list and PLUS on the edit screen.
constexpr int kKey1 = 1, kKey2 = 2, kUp = 3, kDown = 4, kMinus = 4, kPlus = 5, kType = 5, kEnter = 6;
constexpr int kSpectrumItem = 18;

// Gives each test its own rig with a known menu state and a plotter file of twelve rows that all
// differ, so a value taken from the wrong row shows up.
struct PagesRig : Rig {
    PagesRig() {
        InitMenuNova(w);
        w->alarmsMuted.store(0);
        w->ViewType.store(1);
        w->RefLevelPlot.store(0);
        w->RefPosPlot.store(10);
        w->PointDivPlot.store(10);
        w->OffsetPlot.store(0.0);
        std::string file;
        // Row i holds level, position, divisions and offset. Row 3 reads "-30 3 4 3.0" and row 11
        // reads "-110 0 12 11.0"; the i % 11 keeps the position within 0 to 10.
        for (int i = 0; i < kPlotEntries; ++i) file += Format("%d %d %d %d.0\n", -10 * i, i % 11, 1 + i, i);
        put("plotter.txt", file);
        // The file has to be in place before this load. EXPECT is used because the ASSERT macros
        // return from the function, which a constructor does not allow.
        EXPECT_EQ(LoadPlotterFile(w), 0);
    }
    std::string Value() {
        char text[kMenuTextSize];
        LoadParameterMenu(w, text, kSpectrumItem, 0);
        return text;
    }
    // Each press is a separate DecodeTasto call, so a repeat count runs through the wrap-round and
    // the limits step by step.
    void Key(int key, int times = 1) {
        for (int i = 0; i < times; ++i) DecodeTasto(w, key, 0);
    }
    std::vector<std::string> FileLines() const { return SplitLines(get("plotter.txt")); }
};

TEST(SpectrumPages, FromTheMenuToTheListAndBack) {
    PagesRig r;
    r.w->menuIdx.store(kSpectrumItem);
    r.w->screenId.store(SCR_MENU_LIST);
    EXPECT_EQ(r.Value(), " ");
    r.Key(kEnter);
    ASSERT_EQ(r.w->screenId.load(), SCR_MENU_EDIT);
    EXPECT_EQ(r.Value(), "Exit");
    // ENTER on "Exit" closes nothing and goes back to the list.
    r.Key(kEnter);
    EXPECT_EQ(r.w->screenId.load(), SCR_MENU_LIST);
    EXPECT_EQ(r.w->overlayFlags.load() & kOverlaySpectrum, 0);

    r.Key(kEnter);
    r.Key(kPlus);
    EXPECT_EQ(r.Value(), "Modify");
    // A leftover row and column are planted here, so the zeros checked below prove that opening
    // the list resets both.
    r.w->plotRow.store(7);
    r.w->plotColumn.store(2);
    r.Key(kEnter);
    EXPECT_EQ(r.w->screenId.load(), SCR_SPECTRUM_LIST);
    EXPECT_EQ(r.w->overlayFlags.load() & kOverlaySpectrum, kOverlaySpectrum);
    EXPECT_EQ(r.w->plotRow.load(), 0);
    EXPECT_EQ(r.w->plotColumn.load(), 0);
    // Because this bit survives, opening the item again shows "Modify" at once, without another
    // press of PLUS.
    EXPECT_EQ(r.w->plotConfigFlags.load() & 0x01, 0x01);  // stays armed

    // ESC: the view image comes back, and the menu list.
    r.Key(kKey1);
    EXPECT_EQ(r.w->screenId.load(), SCR_MENU_LIST);
    EXPECT_EQ(r.w->overlayFlags.load() & kOverlaySpectrum, 0);
    EXPECT_STREQ(r.w->backgroundName, "img1");
    // Opened again with the choice still armed.
    r.Key(kEnter);
    EXPECT_EQ(r.Value(), "Modify");
    r.Key(kEnter);
    EXPECT_EQ(r.w->screenId.load(), SCR_SPECTRUM_LIST);
    EXPECT_STREQ(r.w->backgroundName, "statusB");
}

TEST(SpectrumPages, EnterCopiesTheRowAndTheKeysKeepTheLimits) {
    PagesRig r;
    r.w->screenId.store(SCR_SPECTRUM_LIST);
    r.w->overlayFlags.store(kOverlaySpectrum);
    r.Key(kUp);  // from row 0 to row 11
    EXPECT_EQ(r.w->plotRow.load(), 11);
    // Four steps down from row 11 wrap past the end: 11, 0, 1, 2, 3.
    r.Key(kDown, 4);
    ASSERT_EQ(r.w->plotRow.load(), 3);
    r.Key(kEnter);
    ASSERT_EQ(r.w->screenId.load(), SCR_SPECTRUM_EDIT);
    // These are the values of row 3 in the file: -10 * 3, 3 % 11, 1 + 3 and 3.0.
    EXPECT_EQ(r.w->editRefLevel.load(), -30);
    EXPECT_EQ(r.w->editRefPos.load(), 3);
    EXPECT_EQ(r.w->editPointDiv.load(), 4);
    EXPECT_DOUBLE_EQ(r.w->editOffset.load(), 3.0);

    // Each case puts one edit field near a limit, presses a key more often than the limit allows
    // and reads the field back. For example, level -198 with five MINUS presses must stop at -200,
    // and offset 1.5 with three presses must end at 0.0, not below it. The lambdas capture
    // nothing, which lets them convert to plain function pointers.
    struct Case {
        int column;
        void (*start)(Works*);
        int key, presses;
        double expected;
        double (*read)(Works*);
    } cases[] = {
        {0, [](Works* w) { w->editOffset.store(1.5); }, kMinus, 3, 0.0, [](Works* w) { return w->editOffset.load(); }},
        {0, [](Works* w) { w->editOffset.store(0.0); }, kPlus, 250, kBandOffsetMax, [](Works* w) { return w->editOffset.load(); }},
        {1, [](Works* w) { w->editRefLevel.store(-198); }, kMinus, 5, -200, [](Works* w) { return 1.0 * w->editRefLevel.load(); }},
        {1, [](Works* w) { w->editRefLevel.store(198); }, kPlus, 5, 200, [](Works* w) { return 1.0 * w->editRefLevel.load(); }},
        {2, [](Works* w) { w->editRefPos.store(1); }, kMinus, 3, 0, [](Works* w) { return 1.0 * w->editRefPos.load(); }},
        {2, [](Works* w) { w->editRefPos.store(9); }, kPlus, 3, 10, [](Works* w) { return 1.0 * w->editRefPos.load(); }},
        {3, [](Works* w) { w->editPointDiv.store(2); }, kMinus, 3, 1, [](Works* w) { return 1.0 * w->editPointDiv.load(); }},
        {3, [](Works* w) { w->editPointDiv.store(19); }, kPlus, 3, 20, [](Works* w) { return 1.0 * w->editPointDiv.load(); }},
        // A value from outside the range steps into it.
        {2, [](Works* w) { w->editRefPos.store(15); }, kPlus, 1, 10, [](Works* w) { return 1.0 * w->editRefPos.load(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "column " << c.column << " key " << c.key);
        // Screen, column and start value are set again for each case because all cases share one
        // rig.
        r.w->screenId.store(SCR_SPECTRUM_EDIT);
        r.w->plotColumn.store(c.column);
        c.start(r.w);
        r.Key(c.key, c.presses);
        EXPECT_DOUBLE_EQ(c.read(r.w), c.expected);
    }
    // NEXT walks the four columns round.
    r.w->plotColumn.store(3);
    r.Key(kKey2);
    EXPECT_EQ(r.w->plotColumn.load(), 0);
    // BACK drops the edit.
    r.Key(kKey1);
    EXPECT_EQ(r.w->screenId.load(), SCR_SPECTRUM_LIST);
    // The cases above left 200 in editRefLevel, so reading -30 here shows that the edit fields
    // stay apart from the table until SAVE.
    EXPECT_EQ(GetPlotEntry(r.w, 3).refLevel, -30);
}

// Each block builds a new rig, so no block sees the file or the flags left by the one before.
TEST(SpectrumPages, SaveOneBandOrAllBands) {
    {
        SCOPED_TRACE("Single");
        PagesRig r;
        r.w->screenId.store(SCR_SPECTRUM_LIST);
        r.w->overlayFlags.store(kOverlaySpectrum);
        r.Key(kType);
        // With this bit set, SAVE writes only the selected row. The "All" block below leaves out
        // this key and SAVE then writes every row.
        EXPECT_EQ(r.w->plotConfigFlags.load() & 0x80, 0x80);
        r.Key(kDown, 2);
        r.Key(kEnter);
        // The screen's column order is not the file's: column 0 is the offset, which stands last
        // in a file line, and column 1 is the level, which stands first.
        r.w->plotColumn.store(1);
        r.Key(kPlus, 5);   // level -20 + 5
        r.w->plotColumn.store(0);
        r.Key(kPlus, 2);   // offset 2 + 2
        r.Key(kEnter);     // SAVE
        const std::vector<std::string> lines = r.FileLines();
        ASSERT_EQ(lines.size(), 12u);
        EXPECT_EQ(lines[2], "-15 2 3 4.0");
        // Rows 1 and 11 still hold what the rig wrote, so the save did not touch them.
        EXPECT_EQ(lines[1], "-10 1 2 1.0");
        EXPECT_EQ(lines[11], "-110 0 12 11.0");
        // The table in memory must change together with the file.
        EXPECT_EQ(GetPlotEntry(r.w, 2).refLevel, -15);
    }
    {
        SCOPED_TRACE("All");
        PagesRig r;
        r.w->screenId.store(SCR_SPECTRUM_LIST);
        r.w->overlayFlags.store(kOverlaySpectrum);
        r.Key(kDown, 5);
        r.Key(kEnter);
        r.w->plotColumn.store(3);
        r.Key(kMinus);     // divisions 6 - 1
        r.Key(kEnter);
        const std::vector<std::string> lines = r.FileLines();
        ASSERT_EQ(lines.size(), 12u);
        // All twelve rows take the whole edited row, not just the changed column: row 5 was "-50 5
        // 6 5.0", and one MINUS on the divisions gives "-50 5 5 5.0".
        for (const std::string& l : lines) EXPECT_EQ(l, "-50 5 5 5.0");
    }
    {
        SCOPED_TRACE("SET Default");
        PagesRig r;
        r.w->RefLevelPlot.store(-40);  // the key's defaults are its own
        r.w->screenId.store(SCR_SPECTRUM_LIST);
        r.w->overlayFlags.store(kOverlaySpectrum);
        r.Key(kKey2);
        const std::vector<std::string> lines = r.FileLines();
        ASSERT_EQ(lines.size(), 12u);
        for (const std::string& l : lines) EXPECT_EQ(l, "0 10 10 0.0");
        EXPECT_EQ(r.w->screenId.load(), SCR_SPECTRUM_LIST);
    }
}

class SpectrumPage : public ScreenFixture {
protected:
    // Both corners are included and the colour must match exactly, so a pixel blended with the
    // background is not counted.
    int Count(int x0, int y0, int x1, int y1, Rgb c) const {
        int n = 0;
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) n += Pixel(x, y) == c;
        return n;
    }
};

TEST_F(SpectrumPage, RowsWithTheEditedCellInRed) {
    InitTabAntenna(works.get(), 0);
    InitPlotterTab(works.get(), -20, 10, 10, 0.0);
    works->overlayFlags.store(kOverlaySpectrum);
    works->screenId.store(SCR_SPECTRUM_EDIT);
    works->plotRow.store(4);
    works->plotColumn.store(2);
    // The table was filled with position 10, so 7 exists only in the edit field while the page is
    // drawn.
    works->editRefPos.store(7);
    DrawParameters(works.get());
    // Rows are 22 pixels apart, and the checked strip runs from 18 above to 4 below the row's y.
    // Row 4 has y 238, which gives 220 to 242.
    const int top = 150 + 22 * 4 - 18, bottom = 150 + 22 * 4 + 4;
    EXPECT_GT(Count(430, top, 540, bottom, Rgb{255, 0, 0}), 0);  // Pos of row 4
    // The neighbouring column and everything above the row must stay free of red, so the mark
    // covers one cell and not the whole row.
    EXPECT_EQ(Count(300, top, 420, bottom, Rgb{255, 0, 0}), 0);
    EXPECT_EQ(Count(0, 0, 799, top - 1, Rgb{255, 0, 0}), 0);
    EXPECT_GT(Count(50, top, 180, bottom, Rgb{250, 150, 0}), 0);      // the selected row's band name
    EXPECT_GT(Count(250, 30, 560, 55, Rgb{250, 150, 0}), 0);          // the title
    EXPECT_GT(Count(50, 115, 700, 134, Rgb{250, 150, 0}), 0);         // the header
    EXPECT_GT(Count(50, 150 + 22 * 11 - 18, 180, 150 + 22 * 11 + 4, Rgb{250, 250, 250}), 0);  // "Other"

    // On the list the selected row shows the table, without red.
    Clear(20, 20, 20);
    works->screenId.store(SCR_SPECTRUM_LIST);
    DrawParameters(works.get());
    // The picture was cleared before this second drawing, so red left from the edit screen cannot
    // be counted.
    EXPECT_EQ(Count(0, 0, 799, 479, Rgb{255, 0, 0}), 0);
}

}  // namespace
}  // namespace hfamp::test
