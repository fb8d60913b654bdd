// Drawing of the menu page and of the filter and bank pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "../screen/screen_fixture.h"
#include "net/lan.h"
#include "ui/main_screen.h"
#include "ui/setup_menu.h"

namespace hfamp::test {
namespace {

// Draws menu, filter and bank pages into the fixture's frame buffer and checks them by colour,
// without reading any text. A test stores the screen, the item and the values in works, calls
// DrawParameters, then counts pixels of a pen's colour inside the rectangle where the text
// belongs. Rectangles that must stay empty are counted too, which pins down alignment and row
// limits. Where two drawings are compared, the first is copied out and the buffer cleared before
// the second.
class MenuPage : public ScreenFixture {
protected:
    static constexpr Rgb kBackground{20, 20, 20};
    // Pixels in [x0, x1] x [y0, y1] of exactly this colour.
    int Count(int x0, int y0, int x1, int y1, Rgb c) const {
        // Both corners belong to the rectangle, and a reversed range counts zero. The address test
        // relies on this when the edited octet touches the edge of its search area.
        int n = 0;
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) n += Pixel(x, y) == c;
        return n;
    }
    // Returns a copy, so the picture survives later drawing into the same buffer.
    std::vector<std::uint8_t> Frame() const { return {fb->drawBuffer, fb->drawBuffer + fb->memSize}; }
};

TEST_F(MenuPage, BandAndThreeLinesWithTheValueRightAligned) {
    works->screenId.store(SCR_MENU_LIST);
    works->menuIdx.store(0);
    works->MAXbank.store(3);
    DrawParameters(works.get());
    // The band fills x 1 to 798 in grey 40. The points just outside it keep the background, and a
    // lighter line at y 311 parts the previous item from the current one.
    EXPECT_EQ(Pixel(1, 286), (Rgb{40, 40, 40}));
    EXPECT_EQ(Pixel(798, 364), (Rgb{40, 40, 40}));
    EXPECT_EQ(Pixel(1, 284), kBackground);
    EXPECT_EQ(Pixel(799, 300), kBackground);
    EXPECT_EQ(Pixel(400, 311), (Rgb{80, 80, 80}));
    // The current item in white: "1 -" at the left, its value "3" ending at 790.
    EXPECT_GT(Count(20, 312, 60, 339, Rgb{255, 255, 255}), 0);
    EXPECT_GT(Count(760, 312, 790, 339, Rgb{255, 255, 255}), 0);
    EXPECT_EQ(Count(792, 312, 798, 339, Rgb{255, 255, 255}), 0);
    // Previous and next lines in orange.
    EXPECT_GT(Count(20, 286, 300, 310, Rgb{250, 150, 0}), 0);
    EXPECT_GT(Count(20, 340, 300, 364, Rgb{250, 150, 0}), 0);
}

TEST_F(MenuPage, PreviousLineOfTheFirstItemFollowsTheAdvancedItem) {
    works->screenId.store(SCR_MENU_LIST);
    works->menuIdx.store(0);
    DrawParameters(works.get());
    const std::vector<std::uint8_t> plain = Frame();
    Clear(20, 20, 20);
    works->advancedMenu.store(1);
    DrawParameters(works.get());
    EXPECT_FALSE(SameRegion(plain.data(), 0, 286, 799, 310));  // item 36 became item 37
    EXPECT_TRUE(SameRegion(plain.data(), 0, 311, 799, 364));
}

TEST_F(MenuPage, EditScreenDrawsTheValueInTheEditPen) {
    works->screenId.store(SCR_MENU_EDIT);
    works->menuIdx.store(0);
    DrawParameters(works.get());
    // The edit pen is 250, not the 255 of the list's current item, so this count cannot be met by
    // the list's white.
    EXPECT_GT(Count(700, 312, 790, 339, Rgb{250, 250, 250}), 0);
}

// The address under edit: the octet under the cursor in the edit pen,
// the rest in orange on either side of it, all ending at x 790.
TEST_F(MenuPage, AddressItemShowsTheOctetUnderTheCursorApart) {
    constexpr Rgb kEdit{250, 250, 250}, kOrange{250, 150, 0};
    {
        // The address is shared under lanParamLock. The block ends before DrawParameters, so the
        // lock is not held while drawing.
        std::lock_guard<std::mutex> lock(lanParamLock);
        const std::uint8_t ip[4] = {192, 168, 1, 20};
        std::memcpy(IP_v, ip, 4);
    }
    works->screenId.store(SCR_MENU_EDIT);
    works->menuIdx.store(kMenuFirstAddress);
    struct Case {
        int cursor;
        bool orangeLeft, orangeRight;
    };
    for (const Case c : {Case{0, false, true}, Case{1, true, true}, Case{3, true, false}}) {
        SCOPED_TRACE(c.cursor);
        Clear(20, 20, 20);
        SetLanCursors(c.cursor);
        DrawParameters(works.get());
        // The limits start crossed, so if no pixel has the edit colour first stays above last and
        // the assertion stops the test.
        int first = 800, last = -1;
        for (int y = 312; y <= 339; ++y)
            for (int x = 450; x <= 799; ++x)
                if (Pixel(x, y) == kEdit) first = std::min(first, x), last = std::max(last, x);
        ASSERT_LE(first, last);
        EXPECT_EQ(Count(450, 312, first - 1, 339, kOrange) > 0, c.orangeLeft);
        EXPECT_EQ(Count(last + 1, 312, 799, 339, kOrange) > 0, c.orangeRight);
        EXPECT_EQ(Count(792, 312, 799, 339, kOrange) + Count(792, 312, 799, 339, kEdit), 0);
    }
    // The cursor is set without naming a unit, so it outlives this test; it goes back to the last
    // octet for whatever runs next.
    SetLanCursors(3);
}

TEST_F(MenuPage, FilterPageMarksTheEditedCell) {
    works->overlayFlags.store(kOverlayFilter);
    works->screenId.store(SCR_FILTER_EDIT);
    works->filterRow.store(2);
    works->filterColumn.store(1);
    works->editStart.store(7000000);
    works->editStop.store(7300000);
    works->filterEditResult.store(2);
    DrawParameters(works.get());
    // Rows are 22 pixels apart. Row 2 has its baseline at 130 + 44 = 174 and is searched from y
    // 156 to 178. Column 1 must hold red and column 0 none.
    const int rowTop = 130 + 22 * 2 - 18, rowBottom = 130 + 22 * 2 + 4;
    EXPECT_GT(Count(290, rowTop, 480, rowBottom, Rgb{255, 0, 0}), 0);
    EXPECT_EQ(Count(90, rowTop, 280, rowBottom, Rgb{255, 0, 0}), 0);
    EXPECT_GT(Count(250, 365, 600, 385, Rgb{250, 150, 0}), 0);  // the result line
    EXPECT_GT(Count(250, 30, 600, 55, Rgb{250, 150, 0}), 0);    // the title
}

TEST_F(MenuPage, BankPageDrawsOneLinePerBandRow) {
    works->overlayFlags.store(kOverlayBank);
    works->screenId.store(SCR_BANK_VIEW);
    {
        std::lock_guard<std::mutex> lock(works->bandLock);
        // Gives the names 80m, 60m and 40m for r = 0, 1 and 2.
        for (int r = 0; r < 3; ++r) std::snprintf(works->bandRows[r].name, 8, "%dm", 80 - 20 * r);
    }
    works->bandCount.store(3);
    works->bankTableRow.store(1);
    DrawParameters(works.get());
    // Lines are 18 pixels apart, the third at y 170 and the second at 152. bankTableRow counts
    // from zero, so 1 puts the second line in orange.
    EXPECT_GT(Count(50, 170 - 18, 700, 174, Rgb{250, 250, 250}), 0);   // row 3
    EXPECT_GT(Count(50, 152 - 18, 700, 156, Rgb{250, 150, 0}), 0);     // selected row 2
    EXPECT_EQ(Count(0, 180, 799, 400, Rgb{250, 250, 250}), 0);         // nothing past the rows
}

}  // namespace
}  // namespace hfamp::test
