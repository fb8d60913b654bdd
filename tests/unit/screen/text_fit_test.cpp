// Texts of the screen that must fit where they are drawn: the closing
// message on the display, the status-box texts inside their boxes, the
// power-off messages clear of the alarm tiles and the message line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "amp/alarms.h"
#include "remote/trx_params.h"
#include "screen_fixture.h"
#include "ui/main_screen.h"

namespace hfamp {
namespace {

using test::Rgb;

constexpr Rgb kBackground{20, 20, 20};

// Pixels of the draw buffer that differ between two frames.
struct Ink {
    int count = 0;
    int x0 = 1 << 30, x1 = -1, y0 = 1 << 30, y1 = -1;  // bounding box
    void add(int x, int y) {
        ++count;
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
    }
};

Ink Diff(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int width, int x0, int y0, int x1,
         int y1) {
    Ink ink;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            const std::size_t o = (static_cast<std::size_t>(y) * width + x) * 4;
            if (std::memcmp(&a[o], &b[o], 4) != 0) ink.add(x, y);
        }
    return ink;
}

class TextFit : public test::ScreenFixture {
protected:
    std::vector<std::uint8_t> Frame() const { return {fb->drawBuffer, fb->drawBuffer + fb->memSize}; }
    std::vector<std::uint8_t> Screen() {
        fbSetBack(fb);
        LoadButtons(works.get(), TrxParams{});
        return Frame();
    }
    // The pixels a text changes when drawn whole, on the fixture's
    // background, with nothing around it to cut it short.
    static int WholeInk(int slot, const std::string& text, Rgb c) {
        FrameBuffer* wide = fbCreateMemory(2400, 480, 4);
        for (unsigned o = 0; o < wide->memSize; o += 4) {
            const std::uint8_t px[4] = {20, 20, 20, 0};
            std::memcpy(wide->drawBuffer + o, px, 4);
        }
        const std::vector<std::uint8_t> before(wide->drawBuffer, wide->drawBuffer + wide->memSize);
        putString(slot, 100, 240, text.c_str(), static_cast<std::uint8_t>(c.r), static_cast<std::uint8_t>(c.g),
                  static_cast<std::uint8_t>(c.b), wide);
        const std::vector<std::uint8_t> after(wide->drawBuffer, wide->drawBuffer + wide->memSize);
        fbClose(wide);
        return Diff(before, after, 2400, 0, 0, 2399, 479).count;
    }
    // True when `ink` is the whole text in the slot or in one of the smaller
    // slots of the same face it may be drawn with when it does not fit.
    static bool Whole(const Ink& ink, const std::string& text, Rgb c, std::vector<int> slots) {
        for (int slot : slots)
            if (ink.count == WholeInk(slot, text, c)) return true;
        return false;
    }
};

TEST_F(TextFit, TheClosingMessageIsWhollyOnTheDisplay) {
    const std::string text = "Error! Close Program! Restart hw.";
    const int width = getStringSpace(9, text.c_str());
    ASSERT_GT(width, 800 - 330);  // it did not fit where it stood
    const auto before = Frame();
    DrawCloseMessage(fb);
    const Ink ink = Diff(before, Frame(), fb->width, 0, 0, fb->width - 1, fb->height - 1);
    EXPECT_EQ(ink.count, WholeInk(9, text, {255, 255, 255})) << "the message is cut or shrunk";
    EXPECT_GE(ink.x0, 0);
    EXPECT_LE(ink.x1, 799);
    EXPECT_LE(ink.y1, 400 + 8);  // on baseline 400
    EXPECT_GE(ink.y0, 400 - 30);
    // Centred under the start picture.
    EXPECT_NEAR((ink.x0 + ink.x1) / 2, 400, 4);
}

TEST_F(TextFit, StatusTextsStayInsideTheirBoxesAtTheirWorstReadings) {
    works->screenId = SCR_MAIN;
    const std::string deg = "\xC2\xB0";
    struct Case {
        const char* what;
        std::function<void(Works*)> set;
        std::string text;    // as composed
        KeySlot box;         // its outline
        int rowTop, rowBottom;
        Rgb colour;
        std::vector<int> slots;  // it may be drawn with
    };
    const Case cases[] = {
        {"Fahrenheit at the hottest reading",
         [](Works* w) { w->TempMode = 1; w->temp1 = 101; w->temp2 = 101; w->cpuTemp = 101; },
         "PA1:213.8" + deg + "F   P2:213.8" + deg + "F    CPU:213.8" + deg + "F", kTempBox, 308, 331,
         {0, 200, 0}, {8, 10, 6}},
        {"Celsius from 100 degrees",
         [](Works* w) { w->temp1 = 101; w->temp2 = 101; w->cpuTemp = 100; },
         "PA1:101.0" + deg + "C   P2:101.0" + deg + "C    CPU:100.0" + deg + "C", kTempBox, 308, 331,
         {0, 200, 0}, {8, 10, 6}},
        {"Celsius at the coldest reading",
         [](Works* w) { w->temp1 = -10; w->temp2 = -10; w->cpuTemp = -10; },
         "PA1:-10.0" + deg + "C   P2:-10.0" + deg + "C    CPU:-10.0" + deg + "C", kTempBox, 308, 331,
         {0, 200, 0}, {8, 10, 6}},
        {"Fahrenheit, processor far too hot",
         [](Works* w) { w->TempMode = 1; w->temp1 = 101; w->temp2 = 101; w->cpuTemp = 600; },
         "PA1:213.8" + deg + "F   P2:213.8" + deg + "F    CPU:1112.0" + deg + "F", kTempBox, 308, 331,
         {0, 200, 0}, {8, 10, 6}},
        {"ordinary Celsius readings keep their font",
         [](Works* w) { w->temp1 = 25.3f; w->temp2 = 24.8f; w->cpuTemp = 47.2f; },
         "PA1:25.3" + deg + "C   P2:24.8" + deg + "C    CPU:47.2" + deg + "C", kTempBox, 308, 331,
         {0, 200, 0}, {8}},
        {"Remote", [](Works* w) { w->LocalRemote = 1; w->remoteRestart = 1; }, "Remote", kStatusBoxes[6], 279,
         302, {250, 0, 0}, {8, 10, 6}},
        {"Local keeps its place", [](Works* w) { w->LocalRemote = 0; }, "Local", kStatusBoxes[6], 279, 302,
         {0, 200, 255}, {8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetWorks();
        works->screenId = SCR_MAIN;
        c.set(works.get());
        const auto drawn = Screen();
        // The same rows with only the box outlines, nothing written in them.
        auto outlines = [this] {
            fbSetBack(fb);
            for (const KeySlot& b : kStatusBoxes) DrawRectOn(fb, b.x0, 278, b.x1, 303, 200, 200, 200);
            for (const KeySlot& b : {kTempBox, kSupplyBox}) DrawRectOn(fb, b.x0, 307, b.x1, 332, 100, 100, 100);
        };
        outlines();
        const auto empty = Frame();
        // Inside the outline: the whole text; on the outline and in the
        // gap to the next box's text: nothing.
        const Ink inside = Diff(empty, drawn, fb->width, c.box.x0 + 1, c.rowTop, c.box.x1 - 1, c.rowBottom);
        EXPECT_TRUE(Whole(inside, c.text, c.colour, c.slots)) << inside.count << " pixels of ink";
        const Ink edge = Diff(empty, drawn, fb->width, c.box.x1, c.rowTop - 1, std::min(c.box.x1 + 14, 799),
                              c.rowBottom + 1);
        EXPECT_EQ(edge.count, 0) << "ink on or past the right outline from x " << edge.x0;
        if (c.slots.size() == 1) {  // a text that fits stays where it was
            outlines();
            const int x = c.box.x0 == 715 ? 725 : 10;
            putString(8, x, c.rowBottom - 4, c.text.c_str(), static_cast<std::uint8_t>(c.colour.r),
                      static_cast<std::uint8_t>(c.colour.g), static_cast<std::uint8_t>(c.colour.b), fb);
            EXPECT_TRUE(SameRegion(drawn.data(), c.box.x0, c.rowTop, c.box.x1, c.rowBottom));
        }
    }
}

TEST_F(TextFit, PowerOffMessagesShowAboveSixAlarmTilesAndClearOfTheMessageLine) {
    struct Case {
        std::uint8_t state;
        const char* text;
    };
    for (const Case& c : {Case{1, "Release Button to Shut Down"}, Case{2, "Release Button to Shut Down"},
                          Case{3, "Shut Down..."}}) {
        SCOPED_TRACE(c.text);
        ResetWorks();
        works->screenId = SCR_MAIN;
        for (std::int32_t code : {ERR_HI_SWR, ERR_PWR_IN, ERR_COMM, ERR_TUNE_TIMEOUT, ERR_TUNE_SWR, ERR_AMP_PROT})
            AddErrore(works.get(), code);
        ASSERT_EQ(works->alarmCount.load(), 6);
        works->keyUiFlags = kUiSecondFunction;  // "Entering second function..." on the message line
        const auto running = Screen();
        works->powerOffState = c.state;
        const auto powerOff = Screen();
        // What the message adds to the screen is all of it: nothing hides it.
        const Ink message = Diff(running, powerOff, fb->width, 0, 0, fb->width - 1, fb->height - 1);
        EXPECT_TRUE(Whole(message, c.text, {250, 250, 250}, {8, 10, 6})) << message.count << " pixels visible";
        EXPECT_LT(message.y1, 370) << "under the alarm tiles";
        // The message line's own pixels are left as they were.
        works->keyUiFlags = 0;
        const auto withoutLine = Screen();
        const Ink line = Diff(withoutLine, powerOff, fb->width, 0, 0, fb->width - 1, 369);
        EXPECT_GT(line.count, 0);
        EXPECT_LT(line.y1, message.y0) << "the message touches the message line";
    }
}

}  // namespace
}  // namespace hfamp
