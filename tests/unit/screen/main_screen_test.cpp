// The main screen: alarm tiles, status boxes, message line, key bar, TX box
// and information page, checked in the draw buffer of a simulated display.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "amp/alarms.h"
#include "remote/trx_params.h"
#include "screen_fixture.h"
#include "ui/captions.h"
#include "ui/main_screen.h"

namespace hfamp {
namespace {

using test::Rgb;

// The colour of the empty background. The tests read it at a chosen point as proof that nothing
// was drawn there.
constexpr Rgb kBackground{20, 20, 20};
constexpr Rgb kErrorTile{255, 30, 0};
constexpr Rgb kWarningTile{250, 150, 0};

// Draws single parts of the screen into the simulated display and reads back pixels. Tests that
// draw repeatedly call fbSetBack first, so that each drawing starts from the plain background.
class MainScreen : public test::ScreenFixture {
protected:
    // Codes whose descriptors are errors, and warnings.
    std::vector<std::int32_t> Codes(bool errors) {
        std::vector<std::int32_t> out;
        for (std::int32_t code = 0; code < kAlarmCodes; ++code) {
            AlarmTile d;
            // Codes without a descriptor are skipped. The flag is turned into a bool before the
            // comparison, so one loop serves both errors and warnings.
            if (GetAlarmDescriptor(works.get(), code, &d) && ((d.flags & kAlarmError) != 0) == errors)
                out.push_back(code);
        }
        return out;
    }
    // Colour inside tile k (1..6), clear of its frame and text.
    Rgb TileFill(int k) { return Pixel(kTileSlots[k - 1].x1 - 3, 372); }
    void DrawTiles() {
        // Clears the tiles of an earlier drawing; without it a tile that should be gone would
        // still be seen.
        fbSetBack(fb);
        DrawError(works.get());
    }
    // Fills one band row under the lock that guards the table. The row counts only once bandCount
    // covers it, and that is set separately by the test.
    void SetBand(int row, const char* name, std::uint32_t start, std::uint32_t stop) {
        std::lock_guard<std::mutex> lock(works->bandLock);
        BandRow& r = works->bandRows[static_cast<std::size_t>(row)];
        std::snprintf(r.name, sizeof r.name, "%s", name);
        r.start = start;
        r.stop = stop;
    }
    std::string BandBox() {
        char text[32];
        FormatBandBox(works.get(), text, sizeof text);
        return text;
    }
};

TEST_F(MainScreen, OneAlarmTakesTheRightmostTileInItsColour) {
    for (bool error : {false, true}) {
        SCOPED_TRACE(error ? "error" : "warning");
        // Empties the alarm list between the two rounds, otherwise the warning would still be
        // waiting when the error is added and two tiles would appear.
        ResetWorks();
        const std::vector<std::int32_t> codes = Codes(error);
        ASSERT_FALSE(codes.empty());
        AddErrore(works.get(), codes.front());
        DrawTiles();
        // Tile 6 is the rightmost slot. Tiles count from 1 and kTileSlots from 0, hence index 5
        // for its frame below.
        EXPECT_EQ(TileFill(6), error ? kErrorTile : kWarningTile);
        EXPECT_EQ(Pixel(kTileSlots[5].x0, 390), (Rgb{255, 255, 255}));  // frame
        for (int k = 1; k <= 5; ++k) EXPECT_EQ(TileFill(k), kBackground) << "tile " << k;
    }
}

TEST_F(MainScreen, SevenAlarmsShowTheSixNewestWithTheNewestOnTheLeft) {
    // Alternate errors and warnings so that a shifted tile shows in its colour.
    const std::vector<std::int32_t> errors = Codes(true);
    const std::vector<std::int32_t> warnings = Codes(false);
    ASSERT_GE(errors.size(), 4u);
    ASSERT_GE(warnings.size(), 3u);
    std::vector<std::int32_t> list;
    // Even positions take errors and odd ones warnings, which needs four errors and three
    // warnings: e0 w0 e1 w1 e2 w2 e3.
    for (int i = 0; i < 7; ++i) list.push_back(i % 2 == 0 ? errors[static_cast<std::size_t>(i / 2)]
                                                          : warnings[static_cast<std::size_t>(i / 2)]);
    for (std::int32_t code : list) AddErrore(works.get(), code);
    // All seven must be in the list although only six tiles exist; otherwise the positions
    // expected below would shift.
    ASSERT_EQ(works->alarmCount.load(), 7);
    DrawTiles();

    // Each tile must match a tile drawn alone for list position 7 - k.
    FrameBuffer* reference = fbCreateMemory(800, 480, 4);
    ASSERT_NE(reference, nullptr);
    for (int k = 1; k <= 6; ++k) {
        // Tile 1 shows position 6, the newest, and tile 6 shows position 1. Position 0, the
        // oldest, has no tile.
        const int position = 7 - k;
        // The reference starts from the same background as the display, because the comparison
        // covers the whole area of the tile.
        std::memcpy(reference->drawBuffer, fb->backBuffer, fb->memSize);
        // DrawTastoErrore draws into whatever works->fb points to, so the pointer is lent to the
        // reference for one call and given back before anything else uses the display.
        works->fb = reference;
        DrawTastoErrore(works.get(), kTileSlots[k - 1].x0, kTileSlots[k - 1].x1, position);
        works->fb = fb;
        EXPECT_TRUE(SameRegion(reference->drawBuffer, kTileSlots[k - 1].x0, 370, kTileSlots[k - 1].x1, 415))
            << "tile " << k << " should show list position " << position;
        EXPECT_EQ(TileFill(k), position % 2 == 0 ? kErrorTile : kWarningTile) << "tile " << k;
    }
    fbClose(reference);
}

TEST_F(MainScreen, NoTilesUnderAnOverlayPage) {
    AddErrore(works.get(), Codes(true).front());
    works->overlayFlags = kOverlayInfo;
    DrawTiles();
    // The same kind of alarm fills tile 6 when no overlay is set, so plain background here is due
    // to the overlay flag.
    EXPECT_EQ(TileFill(6), kBackground);
}

TEST_F(MainScreen, BandBoxNamesTheLastMatchingRowAndNopaWins) {
    SetBand(0, "10m", 28000000, 29700000);
    SetBand(1, "11m", 26000000, 28500000);
    SetBand(2, "20m", 14000000, 14350000);
    SetBand(3, "20mB", 14000000, 14100000);
    works->bandCount = 4;
    struct Case {
        std::uint32_t hz;
        const char* text;
    };
    // 27000000 lies in the 11m row and still gives "NOPA", as do both ends, 26000000 and 28000000.
    // One hertz higher the rows count again: 28000001 lies in 10m and 11m, and the later row wins.
    // In the same way 14070000 gives "20mB" and not "20m", while 14200000 is past the end of
    // "20mB".
    for (const Case& c : {Case{27000000, "NOPA"}, Case{26000000, "NOPA"}, Case{28000000, "NOPA"},
                          Case{28000001, "Band:11m"}, Case{29000000, "Band:10m"}, Case{14070000, "Band:20mB"},
                          Case{14200000, "Band:20m"}, Case{7100000, "Band:---"}}) {
        works->txFrequency = c.hz;
        EXPECT_EQ(BandBox(), c.text) << c.hz;
    }
    // Rows 2 and 3 still hold the matching ranges, but with a count of 2 only rows 0 and 1 are
    // searched.
    works->bandCount = 2;  // rows beyond bandCount are not looked at
    works->txFrequency = 14070000;
    EXPECT_EQ(BandBox(), "Band:---");
}

TEST_F(MainScreen, OnlyTheTemperatureAlarmsLeaveTheResetKeyFree) {
    EXPECT_EQ(VerifyError(works.get()), 0);
    for (std::int32_t code : {ERR_TEMP1_HIGH, ERR_TEMP2_HIGH, ERR_TEMP1_WARN, ERR_TEMP2_WARN})
        AddErrore(works.get(), code);
    // Four alarms are waiting and the result is still 0; it is the kind of alarm that matters, not
    // the number. One other alarm among them is enough for 1.
    EXPECT_EQ(VerifyError(works.get()), 0);
    AddErrore(works.get(), ERR_HI_SWR);
    EXPECT_EQ(VerifyError(works.get()), 1);
}

TEST_F(MainScreen, ResetKeyReplacesTheViewCaptionWhileAlarmsWait) {
    works->screenId = SCR_MAIN;
    // Redraws the key bar and returns the pixels of key 6, columns 667 to 797 and rows 425 to 479.
    // Comparing these copies shows whether the key changed without tying the test to the shape of
    // its letters.
    auto key6 = [this] {
        fbSetBack(fb);
        LoadButtons(works.get(), TrxParams{});
        std::vector<std::uint8_t> region;
        for (int y = 425; y <= 479; ++y)
            region.insert(region.end(), fb->drawBuffer + y * fb->lineBytes + 667 * 4,
                          fb->drawBuffer + y * fb->lineBytes + 798 * 4);
        return region;
    };
    const auto view = key6();
    AddErrore(works.get(), ERR_TEMP2_HIGH);
    // A temperature alarm alone must leave the key exactly as it was, byte for byte.
    EXPECT_EQ(key6(), view);
    AddErrore(works.get(), ERR_HI_SWR);
    EXPECT_NE(key6(), view);
}

TEST_F(MainScreen, MessageLineShowsTheHighestPriorityMessage) {
    struct Case {
        std::uint8_t flags;
        std::uint8_t autotune;
        const char* text;
    };
    // Higher messages hide lower ones, so the flags lose bits from row to row. 0xFF has bit 0 set
    // and gives the first text; 0xFE lacks it and the next one appears. The last rows set
    // autotuneState too, and with no flag and no tuning there is no message at all.
    const Case cases[] = {
        {0xFF, 0, "Entering second function..."}, {0xFE, 0, "ATU ByPass not saved!"},
        {0xF8, 0, "Locked operation."},           {0xE8, 0, "TUNE not Enabled."},
        {0xC0, 1, "ByPass active."},              {0x80, 1, "Waiting for Tune..."},
        {0x08, 1, "Press Tune Key to abort"},     {0x00, 0, nullptr},
    };
    for (const Case& c : cases) {
        works->keyUiFlags = c.flags;
        works->autotuneState = c.autotune;
        const char* text = MessageLineText(works.get());
        // No message is a null pointer and not an empty text, so that case is compared as a
        // pointer.
        if (c.text)
            EXPECT_STREQ(text, c.text) << int(c.flags);
        else
            EXPECT_EQ(text, nullptr) << int(c.flags);
    }
}

TEST_F(MainScreen, TxBoxOnlyOnTheMeterViewsWithoutOverlay) {
    struct Case {
        int view;
        std::uint8_t overlay, status1;
        bool drawn;
    };
    // The rejected cases each differ from an accepted one in a single value: the view, the
    // overlay, or bit 0 of ampStatus1, which 0x02 lacks.
    for (const Case& c : {Case{1, 0, 0x01, true}, Case{3, 0, 0x01, true}, Case{4, 0, 0x01, false},
                          Case{5, 0, 0x01, false}, Case{1, kOverlayInfo, 0x01, false}, Case{1, 0, 0x02, false}}) {
        works->ViewType = c.view;
        works->overlayFlags = c.overlay;
        works->ampStatus1 = c.status1;
        fbSetBack(fb);
        ViewStatusTX(works.get());
        // One point inside the box is enough: it is either the red fill or untouched background.
        EXPECT_EQ(Pixel(377, 177), c.drawn ? (Rgb{250, 0, 0}) : kBackground)
            << "view " << c.view << " overlay " << int(c.overlay) << " status " << int(c.status1);
    }
}

TEST_F(MainScreen, KeyBarMarksTheLongPressKeysOfTheScreen) {
    constexpr Rgb kOrange{250, 150, 0};
    constexpr Rgb kSlot{40, 40, 40};
    constexpr Rgb kFrame{120, 120, 120};
    struct Case {
        int screen;
        bool key1, key6;
    };
    // The three screens cover both marks, key 1 alone, and none, in line with the flags in the
    // caption table.
    for (const Case& c : {Case{SCR_MAIN, true, true}, Case{SCR_MANUAL_TUNE, true, false},
                          Case{SCR_MENU_LIST, false, false}}) {
        works->screenId = c.screen;
        fbSetBack(fb);
        LoadButtons(works.get(), TrxParams{});
        // The sample lies in the lower left corner of key 1 and the next in the lower right corner
        // of key 6. Unmarked keys show the plain slot colour there.
        EXPECT_EQ(Pixel(2, 479), c.key1 ? kOrange : kSlot) << c.screen;
        EXPECT_EQ(Pixel(796, 478), c.key6 ? kOrange : kSlot) << c.screen;
        EXPECT_EQ(Pixel(0, 478), kSlot);
        EXPECT_EQ(Pixel(130, 450), kFrame);
        EXPECT_EQ(Pixel(799, 450), kFrame);
        EXPECT_EQ(Pixel(300, 420), kFrame);
        // One pixel to the right of the frame at 130 is background again, so the frame colour has
        // not run into the gap.
        EXPECT_EQ(Pixel(131, 450), kBackground);  // gap between the slots
    }
}

TEST_F(MainScreen, InformationPageRestartsTheTransceiverLink) {
    // The link is marked off first, so the '1' found afterwards can only come from drawing the
    // page.
    setup.serialLinkOn = '0';
    works->overlayFlags = kOverlayInfo;
    works->screenId = SCR_INFO;
    fbSetBack(fb);
    LoadButtons(works.get(), TrxParams{});
    EXPECT_EQ(setup.serialLinkOn.load(), '1');
    // Text on the page, no status boxes under it.
    bool text = false;
    // Looks for any pixel that differs from the background where the text should stand and stops
    // at the first, so the test does not depend on the font or the wording.
    for (int x = 5; x < 100 && !text; ++x)
        for (int y = 95; y <= 112 && !text; ++y) text = !(Pixel(x, y) == kBackground);
    EXPECT_TRUE(text);
    EXPECT_EQ(Pixel(1, 290), kBackground);
}

TEST_F(MainScreen, StatusBoxesAreDrawnOnTheMainScreenOnly) {
    works->screenId = SCR_MAIN;
    fbSetBack(fb);
    LoadButtons(works.get(), TrxParams{});
    // Establishes that the outline and fill can be seen at these points on the main screen; the
    // checks below would mean little without it.
    EXPECT_EQ(Pixel(1, 290), (Rgb{200, 200, 200}));
    EXPECT_EQ(Pixel(405, 320), (Rgb{100, 100, 100}));

    // Each entry changes one value after a reset, and each alone must keep the boxes away: another
    // screen, an overlay, a start-up error, or a running firmware update.
    for (auto setPage : std::vector<std::function<void()>>{
             [this] { works->screenId = SCR_MENU_LIST; },
             [this] { works->overlayFlags = kOverlayBank; },
             [this] { works->startupError = 1; },
             [this] { works->serviceFlags = kServiceFwUpdateRunning; }}) {
        ResetWorks();
        setPage();
        fbSetBack(fb);
        LoadButtons(works.get(), TrxParams{});
        // The menu page's band may lie there; the status box's outline may not.
        EXPECT_NE(Pixel(1, 290), (Rgb{200, 200, 200}));
    }
}

TEST_F(MainScreen, VersionTextsSplitAtTheFirstPoint) {
    struct Case {
        const char* text;
        int limit, major, minor;
    };
    // Leading zeros do not make a number octal: "002.009" gives 2 and 9. In "1.2.3" the second
    // point ends the minor part. With a limit of 6 only "123456" is read from "1234567.8", so the
    // point is never reached and the minor part is 0. Text without leading digits gives 0 for
    // both.
    for (const Case& c : {Case{"01.061", 20, 1, 61}, Case{"002.009", 20, 2, 9}, Case{"1.2.3", 20, 1, 2},
                          Case{"1234567.8", 6, 123456, 0}, Case{"", 20, 0, 0}, Case{"V1.x", 20, 0, 0}}) {
        // Starts at -1, a value no case expects, so a part that SplitVersion leaves unwritten is
        // noticed even where 0 is the right answer.
        int a = -1, b = -1;
        SplitVersion(c.text, c.limit, &a, &b);
        EXPECT_EQ(a, c.major) << c.text;
        EXPECT_EQ(b, c.minor) << c.text;
    }
}

}  // namespace
}  // namespace hfamp
