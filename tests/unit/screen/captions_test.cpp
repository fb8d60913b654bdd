// The key caption table: what start-up lays, and the writers that put
// values into the second lines before each drawing.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "remote/trx_params.h"
#include "screen_fixture.h"
#include "tuner/tune_memory.h"
#include "ui/captions.h"
#include "ui/main_screen.h"

namespace hfamp {
namespace {

using Captions = test::ScreenFixture;

// Reads a caption back through GetCaption and returns it as a std::string, so EXPECT_EQ compares
// the characters and not two pointers. The buffer starts uninitialised, so GetCaption has to write
// a terminated text even for places outside the table.
std::string Caption(Works* works, int screen, int key, int line) {
    char text[kCaptionSize];
    GetCaption(works, screen, key, line, text);
    return text;
}

TEST_F(Captions, StartUpLaysTheCaptionsOfEveryScreen) {
    struct Case {
        int screen, key, line;
        const char* text;
    };
    // Keys count from 1 to 6 and lines from 1 to 2. The leading and trailing blanks place the text
    // on the key and belong to the expected value. Screens 5 and 19, given as bare numbers, must
    // read as empty captions.
    const Case cases[] = {
        {SCR_MAIN, 1, 1, "  MEM"},           {SCR_MAIN, 2, 1, " IN-ATT"},        {SCR_MAIN, 6, 1, "   VIEW "},
        {SCR_MENU_LIST, 1, 1, " BACK "},     {SCR_MENU_LIST, 2, 1, ""},          {SCR_MENU_EDIT, 4, 1, "      - "},
        {SCR_TUNE, 2, 2, "   Off"},          {SCR_TUNE, 6, 1, "MANUAL"},         {SCR_TUNE, 6, 2, "Tune"},
        {SCR_MANUAL_TUNE, 6, 1, "STARTTX"},  {SCR_BANK_VIEW, 1, 2, "PWROFF"},    {SCR_BANK_EDIT, 3, 1, "      > "},
        {SCR_SAVE_TUNE, 6, 1, "   SAVE"},    {SCR_UTIL, 3, 1, "   RESET"},      {SCR_BANK_COPY, 6, 2, "COPY"},
        {SCR_BANK_RESET, 6, 2, "RESET"},     {SCR_FILTER_LIST, 3, 1, "     UP"}, {SCR_FILTER_EDIT, 5, 1, "       +"},
        {SCR_INFO, 1, 1, "BACK"},            {SCR_INFO, 1, 2, "PWROFF"},         {SCR_SPECTRUM_LIST, 2, 2, " Default"},
        {SCR_SPECTRUM_EDIT, 3, 1, ""},       {5, 1, 1, ""},                      {19, 6, 2, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Caption(works.get(), c.screen, c.key, c.line), c.text)
            << "screen " << c.screen << " key " << c.key << " line " << c.line;

    // Walks the whole table rather than a sample, so a flag set on a screen that should have none
    // is found too.
    for (int screen = 0; screen < kCaptionScreens; ++screen) {
        CaptionRow row;
        GetCaptionRow(works.get(), screen, &row);
        // The flags match the orange marks the key bar test looks for: bit 0 goes with key 1 and
        // bit 5 with key 6. The main screen has both, 0x01 + 0x20 = 0x21; the three other marked
        // screens have key 1 alone.
        const int expected = screen == SCR_MAIN                                                              ? 0x21
                             : (screen == SCR_MANUAL_TUNE || screen == SCR_BANK_VIEW || screen == SCR_INFO) ? 0x01
                                                                                                           : 0;
        EXPECT_EQ(row.flags, expected) << "screen " << screen;
    }
}

TEST_F(Captions, SetCaptionCutsLongTextsAndIgnoresPlacesOutsideTheTable) {
    // Sixteen characters go in and eleven come back: "0123456789" and "A" are kept, "B" to "F" are
    // dropped.
    SetCaption(works.get(), SCR_MAIN, 5, 2, "0123456789ABCDEF");
    EXPECT_EQ(Caption(works.get(), SCR_MAIN, 5, 2), "0123456789A");
    SetCaption(works.get(), SCR_MAIN, 7, 1, "x");
    SetCaption(works.get(), kCaptionScreens, 1, 1, "x");
    SetCaption(works.get(), SCR_MAIN, 1, 3, "x");
    // A write that miscounted its place would land on a neighbouring caption; this one must still
    // hold its start-up text.
    EXPECT_EQ(Caption(works.get(), SCR_MAIN, 1, 1), "  MEM");
    // Key 0 lies below the range. Reading it gives an empty text, not an error and not the caption
    // of another key.
    EXPECT_EQ(Caption(works.get(), SCR_MAIN, 0, 1), "");

    char label[kCaptionSize];
    // Index 2 gives the same label that LoadButtons puts on the bank view for ModeWorkIdx 2; index
    // 3 has no label and gives an empty text.
    GetLblInterface(2, label);
    EXPECT_STREQ(label, " FT-817");
    GetLblInterface(3, label);
    EXPECT_STREQ(label, "");
}

TEST_F(Captions, ALongCaptionIsCutOnACharacterBoundary) {
    // Eleven bytes fit; a character that would straddle the cut is left out whole.
    const std::string e2 = "\xC3\xA9";             // é
    const std::string e3 = "\xE2\x82\xAC";         // €
    const std::string e4 = "\xF0\x9D\x84\x9E";     // musical G clef
    struct Case {
        std::string text, kept;
    };
    // Worked example: nine digits and the three-byte sign make 12 bytes, one too many. Cutting at
    // 11 would leave two bytes of the sign, so it goes entirely and 9 bytes remain. With eight
    // digits the sum is exactly 11, and the sign stays while the "x" after it is dropped.
    const Case cases[] = {
        {"012345678" + e2 + "x", "012345678" + e2},   // 2 bytes ending at the cut
        {"0123456789" + e2, "0123456789"},             // 2 bytes across it
        {"01234567" + e3 + "x", "01234567" + e3},      // 3 bytes ending at the cut
        {"012345678" + e3, "012345678"},               // 3 bytes, 2 of them fit
        {"0123456789" + e3, "0123456789"},             // 3 bytes, 1 of them fits
        {"0123456" + e4 + "x", "0123456" + e4},        // 4 bytes ending at the cut
        {"01234567" + e4, "01234567"},
        {"012345678" + e4, "012345678"},
        {"0123456789" + e4, "0123456789"},
        {e3 + e3 + e3 + e3, e3 + e3 + e3},
        {"0123456789AB", "0123456789A"},
        {"0123456789A\x80", "0123456789A"},           // a stray continuation byte past the cut
        {"0123456789\xC3", "0123456789\xC3"},          // short enough: kept as it is
    };
    for (const Case& c : cases) {
        // All cases write the same caption, so a shorter text that follows a longer one also shows
        // that no tail of the old one is left behind.
        SetCaption(works.get(), SCR_MAIN, 5, 2, c.text.c_str());
        EXPECT_EQ(Caption(works.get(), SCR_MAIN, 5, 2), c.kept) << c.text;
    }
}

TEST_F(Captions, LoadButtonsWritesTheValueLinesOfTheCurrentScreenOnly) {
    struct Case {
        const char* what;
        int screen;
        // Sets just the values the case depends on; the others keep what ResetWorks gave them.
        std::function<void(Works*)> set;
        int key, line;
        const char* text;
    };
    // Some values are shown one higher than stored: antennaIdx 1 reads "2" and saveAntenna 0 reads
    // "1", while bank numbers appear unchanged. Some hide others: ampBypassed turns attenuator 2
    // from "3dB" into "StdBy", and TUNEenabled 0x80 keeps "Off" although autotuneState is 1. A
    // resetBank equal to MAXbank stands for all banks, so 3 of 3 gives "ALL" and 2 of 3 gives "2".
    const Case cases[] = {
        {"antenna", SCR_MAIN, [](Works* w) { w->antennaIdx = 1; }, 3, 2, "     2"},
        {"bank", SCR_MAIN, [](Works* w) { w->NumBanco = 3; }, 1, 2, "BANK3"},
        {"attenuator", SCR_MAIN, [](Works* w) { w->ampBypassed = 0; w->attenuator = 2; }, 2, 2, "  3dB"},
        {"standby", SCR_MAIN, [](Works* w) { w->ampBypassed = 1; w->attenuator = 2; }, 2, 2, "  StdBy"},
        {"view", SCR_MAIN, [](Works* w) { w->ViewType = 4; }, 6, 2, "    4"},
        {"tuner bypassed", SCR_TUNE, [](Works* w) { w->atuBypassed = 1; }, 4, 2, "   ByP"},
        {"tuner on", SCR_TUNE, [](Works* w) { w->atuBypassed = 0; }, 4, 2, "   On"},
        {"fine tune running", SCR_TUNE, [](Works* w) { w->fineTuneRequest = 1; w->autotuneState = 1; }, 2, 2,
         "    On"},
        {"complete tune running", SCR_TUNE, [](Works* w) { w->autotuneState = 1; }, 3, 2, "    On"},
        {"no tuner installed", SCR_TUNE, [](Works* w) { w->TUNEenabled = 0x80; w->autotuneState = 1; }, 3, 2,
         "   Off"},
        {"manual L", SCR_MANUAL_TUNE, [](Works* w) { w->tuneL = 12; }, 3, 2, "     12"},
        {"manual C", SCR_MANUAL_TUNE, [](Works* w) { w->tuneC = 300; }, 5, 2, "     300"},
        {"manual CL", SCR_MANUAL_TUNE, [](Works* w) { w->tuneValue = kTuneBitCL; }, 1, 2, "CL"},
        {"manual LC", SCR_MANUAL_TUNE, [](Works* w) { w->tuneValue = kTuneBitLC; }, 1, 2, "LC"},
        {"manual no network", SCR_MANUAL_TUNE, [](Works* w) { w->tuneValue = 0; }, 1, 2, "ByP"},
        {"save bank", SCR_SAVE_TUNE, [](Works* w) { w->saveBank = 2; }, 2, 2, "   2"},
        {"save antenna", SCR_SAVE_TUNE, [](Works* w) { w->saveAntenna = 0; }, 3, 2, "     1"},
        {"copy origin", SCR_BANK_COPY, [](Works* w) { w->copyFromBank = 1; }, 2, 2, "    1"},
        {"copy destination", SCR_BANK_COPY, [](Works* w) { w->copyToBank = 4; }, 3, 2, "    4"},
        {"reset one", SCR_BANK_RESET, [](Works* w) { w->MAXbank = 3; w->resetBank = 2; }, 2, 2, "    2"},
        {"reset all", SCR_BANK_RESET, [](Works* w) { w->MAXbank = 3; w->resetBank = 3; }, 2, 2, "  ALL"},
        {"interface", SCR_BANK_VIEW, [](Works* w) { w->ModeWorkIdx = 2; }, 2, 2, " FT-817"},
        {"filter step", SCR_FILTER_EDIT, [](Works* w) { w->filterStepIdx = 2; }, 3, 2, " 1MHz"},
        {"spectrum single", SCR_SPECTRUM_LIST, [](Works* w) { w->plotConfigFlags = 0x80; }, 5, 2, "  Single"},
        {"spectrum all", SCR_SPECTRUM_LIST, [](Works* w) { w->plotConfigFlags = 0; }, 5, 2, "    All"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from fresh values, otherwise a setting such as fineTuneRequest would
        // carry over and change which tune key reads "On".
        ResetWorks();
        c.set(works.get());
        // The screen is chosen before LoadButtons, which decides from screenId which value lines
        // to write.
        works->screenId = c.screen;
        LoadButtons(works.get(), TrxParams{});
        EXPECT_EQ(Caption(works.get(), c.screen, c.key, c.line), c.text);
    }

    // The same values on another screen leave these lines alone.
    ResetWorks();
    works->screenId = SCR_MAIN;
    works->saveBank = 2;
    works->resetBank = 3;
    LoadButtons(works.get(), TrxParams{});
    // The cases above have already written to these captions, so the empty texts show two things:
    // ResetWorks laid the table anew, and LoadButtons on the main screen did not fill them.
    EXPECT_EQ(Caption(works.get(), SCR_SAVE_TUNE, 2, 2), "");
    EXPECT_EQ(Caption(works.get(), SCR_BANK_RESET, 2, 2), "");
    // On the tuning screen this line reads "On" or "ByP" depending on atuBypassed; empty therefore
    // means it was not touched.
    EXPECT_EQ(Caption(works.get(), SCR_TUNE, 4, 2), "");
}

}  // namespace
}  // namespace hfamp
