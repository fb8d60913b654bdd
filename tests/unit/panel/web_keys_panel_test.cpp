// Keys held in a browser (webKeysDown) go through the front panel's own
// key logic: the same events, at the same times, as the pins.
#include <functional>
#include <string>
#include <vector>

#include "panel_fixture.h"

namespace hfamp::test {
namespace {

// Which keys are down on the pins and which in the browser, for a while.
struct Span {
    std::vector<int> pins;
    std::vector<int> web;
    std::int64_t ms;
};

std::uint8_t WebBits(const std::vector<int>& keys) {
    std::uint8_t bits = 0;
    for (int k : keys) bits |= static_cast<std::uint8_t>(1u << (k - 1));
    return bits;
}

std::uint32_t PinLevels(const std::vector<int>& keys) {
    std::uint32_t levels = kAllReleased;
    for (int k : keys) levels &= ~(1u << (kPinKey1 + k - 1));
    return levels;
}

// Plays the spans from a settled idle; the events relative to the start.
std::vector<KeyEvent> Play(PanelFixture& f, const std::vector<Span>& spans) {
    f.keys = PanelKeys{};
    f.works->webKeysDown.store(0);
    f.PollFor(50, kAllReleased);
    keyEvents.clear();
    const std::int64_t t0 = fakePanelNow.load();
    for (const Span& s : spans) {
        f.works->webKeysDown.store(WebBits(s.web));
        f.PollFor(s.ms, PinLevels(s.pins));
    }
    f.works->webKeysDown.store(0);
    f.PollFor(100, kAllReleased);
    std::vector<KeyEvent> out = keyEvents;
    for (KeyEvent& e : out) e.atUs -= t0;
    return out;
}

std::string Describe(const std::vector<KeyEvent>& events) {
    std::string s;
    for (const KeyEvent& e : events)
        s += "key " + std::to_string(e.key) + " long " + std::to_string(e.longFlags) + " at " +
             std::to_string(e.atUs) + "\n";
    return s;
}

using WebKeysOnThePanel = PanelFixture;

// Each case is played twice: as the browser holds it, then with every key
// on the pins; the dispatcher sees the same events at the same times.
TEST_F(WebKeysOnThePanel, BehaveExactlyAsThePins) {
    struct Case {
        const char* name;
        std::uint8_t repeatKeys;
        std::vector<Span> web;  // as the browser (and maybe the pins) hold it
        std::size_t minEvents;
    } cases[] = {
        {"short press: one event at the release", 0, {{{}, {3}, 200}}, 1},
        {"a blip shorter than the debounce: nothing", 0, {{{}, {3}, 10}}, 0},
        {"long press: one long event", 0, {{{}, {2}, 2000}}, 1},
        {"long hold of a repeating key", static_cast<std::uint8_t>(LongFlagOf(4)), {{{}, {4}, 2500}}, 30},
        {"a browser key during a held pin: nothing for it", 0,
         {{{1}, {}, 200}, {{1}, {2}, 300}, {{1}, {}, 500}}, 1},
        {"a pin during a browser key's hold", 0, {{{}, {1}, 200}, {{2}, {1}, 300}, {{}, {1}, 500}}, 1},
        {"browser key still down when the pin is let go: it counts from there", 0,
         {{{1}, {}, 100}, {{1}, {2}, 100}, {{}, {2}, 100}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        repeatKeys = c.repeatKeys;
        const std::vector<KeyEvent> viaWeb = Play(*this, c.web);
        std::vector<Span> pinsOnly = c.web;
        for (Span& s : pinsOnly) {
            s.pins.insert(s.pins.end(), s.web.begin(), s.web.end());
            s.web.clear();
        }
        SetUp();
        repeatKeys = c.repeatKeys;
        const std::vector<KeyEvent> viaPins = Play(*this, pinsOnly);
        EXPECT_GE(viaWeb.size(), c.minEvents);
        EXPECT_EQ(Describe(viaWeb), Describe(viaPins));
    }
}

TEST_F(WebKeysOnThePanel, ShortPressDispatchesOnceOnRelease) {
    const std::vector<KeyEvent> ev = Play(*this, {{{}, {5}, 200}});
    ASSERT_EQ(ev.size(), 1u) << Describe(ev);
    EXPECT_EQ(ev[0].key, 5);
    EXPECT_EQ(ev[0].longFlags, 0);
    EXPECT_GE(ev[0].atUs, 200'000);
}

// The start-up combinations read the browser's keys beside the pins.
TEST_F(WebKeysOnThePanel, StartupCombinationsSeeBrowserKeys) {
    struct Case {
        const char* name;
        std::vector<int> pins, web;
        bool advanced, debug;
    } cases[] = {
        {"3 and 4 in the browser", {}, {3, 4}, true, false},
        {"4 on a pin, 5 and 6 in the browser", {4}, {5, 6}, false, true},
        {"3 alone", {}, {3}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        startInitThread.store(1);
        works->webKeysDown.store(WebBits(c.web));
        PollFor(100, PinLevels(c.pins));
        EXPECT_EQ(works->advancedMenu.load(), c.advanced ? 1 : 0);
        EXPECT_EQ(works->EnableDebug.load(), c.debug ? 1 : 0);
        EXPECT_TRUE(keyEvents.empty());
        startInitThread.store(0);
    }
}

}  // namespace
}  // namespace hfamp::test
