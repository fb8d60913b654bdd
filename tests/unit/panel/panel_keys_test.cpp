#include <chrono>
#include <thread>

#include "panel_fixture.h"

namespace hfamp::test {
namespace {

constexpr std::int64_t kDebounceUs = 6 * kPollUs;  // a change is taken on the sixth differing poll

// Presses `key` for holdMs on fake time (after a settled idle) and returns
// the events relative to the moment the raw level went low.
std::vector<KeyEvent> Press(PanelFixture& f, int key, std::int64_t holdMs, std::int64_t* pressAt = nullptr) {
    f.PollFor(50, kAllReleased);
    const std::int64_t t0 = fakePanelNow.load();
    if (pressAt) *pressAt = t0;
    f.PollFor(holdMs, KeysDown({key}));
    f.PollFor(100, kAllReleased);
    std::vector<KeyEvent> out = keyEvents;
    for (KeyEvent& e : out) e.atUs -= t0;
    return out;
}

using PanelKeyTest = PanelFixture;

TEST_F(PanelKeyTest, PressTimingTable) {
    struct Case {
        const char* name;
        int key;
        std::int64_t holdMs;
        bool repeat;
        int longEvents;      // events with the key's long flag
        bool shortAtRelease; // one short press after the release
        std::int64_t firstLongUs;
    };
    const Case cases[] = {
        {"short press", 1, 200, false, 0, true, 0},
        {"just under the long time", 3, 480, false, 0, true, 0},
        {"long press, no repeat", 2, 2000, false, 1, false, 500'000},
        {"held for minutes", 6, 10 * 60 * 1000, false, 1, false, 500'000},
        {"repeat: 0.5 s, then 14 x 0.1 s, then 0.02 s", 4, 2500, true, -1, true, 500'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        repeatKeys = c.repeat ? static_cast<std::uint8_t>(LongFlagOf(c.key)) : 0;
        const std::vector<KeyEvent> ev = Press(*this, c.key, c.holdMs);
        std::vector<KeyEvent> longs;
        int shorts = 0;
        for (const KeyEvent& e : ev) {
            EXPECT_EQ(e.key, c.key);
            if (e.longFlags == 0) {
                ++shorts;
                EXPECT_GE(e.atUs, c.holdMs * 1000) << "short press before the release";
            } else {
                EXPECT_EQ(e.longFlags, LongFlagOf(c.key));
                longs.push_back(e);
            }
        }
        EXPECT_EQ(shorts, c.shortAtRelease ? 1 : 0);
        if (c.longEvents >= 0) {
            EXPECT_EQ(static_cast<int>(longs.size()), c.longEvents);
        }
        if (longs.empty()) continue;
        // The hold is timed from the debounced press.
        EXPECT_GE(longs[0].atUs, c.firstLongUs + kDebounceUs - kPollUs);
        EXPECT_LE(longs[0].atUs, c.firstLongUs + kDebounceUs + 2 * kPollUs);
        if (!c.repeat) continue;
        ASSERT_GT(longs.size(), 30u);
        for (std::size_t i = 1; i < longs.size(); ++i) {
            const std::int64_t step = longs[i].atUs - longs[i - 1].atUs;
            const std::int64_t want = i <= 14 ? 100'000 : 20'000;
            SCOPED_TRACE(i);
            EXPECT_GE(step, want);
            EXPECT_LE(step, want + kPollUs);
        }
    }
}

TEST_F(PanelKeyTest, SecondFunctionIsAnnouncedFrom150msBeforeTheLongPress) {
    PollFor(50, kAllReleased);
    const std::int64_t t0 = fakePanelNow.load();
    std::int64_t announcedAt = -1;
    for (int i = 0; i < 400 && keyEvents.empty(); ++i) {
        Poll(KeysDown({2}));
        if (announcedAt < 0 && (works->keyUiFlags.load() & kUiSecondFunction)) announcedAt = fakePanelNow.load() - t0;
    }
    ASSERT_EQ(keyEvents.size(), 1u);
    EXPECT_GE(announcedAt, 350'000 + kDebounceUs);
    EXPECT_LE(announcedAt, 350'000 + kDebounceUs + 2 * kPollUs);
}

TEST_F(PanelKeyTest, SecondKeyDuringAHold) {
    // Key 2 goes down and up while key 1 is held: nothing for key 2.
    PollFor(50, kAllReleased);
    PollFor(200, KeysDown({1}));
    PollFor(300, KeysDown({1, 2}));
    PollFor(500, KeysDown({1}));
    PollFor(100, kAllReleased);
    ASSERT_EQ(keyEvents.size(), 1u);
    EXPECT_EQ(keyEvents[0].key, 1);
    EXPECT_EQ(keyEvents[0].longFlags, 0x01);

    // Key 2 still down when key 1 is released: it counts from the release.
    keyEvents.clear();
    PollFor(100, KeysDown({1}));
    PollFor(100, KeysDown({1, 2}));
    Poll(KeysDown({2}));
    // Key 1 is taken as released on the sixth poll; key 2 counts from there.
    for (int i = 0; i < 9; ++i) Poll(KeysDown({2}));
    EXPECT_EQ(keys.level[1], 1);
    Poll(KeysDown({2}));
    EXPECT_EQ(keys.level[1], 0);
    PollFor(50, KeysDown({2}));
    PollFor(100, kAllReleased);
    ASSERT_EQ(keyEvents.size(), 2u);
    EXPECT_EQ(keyEvents[0].key, 1);
    EXPECT_EQ(keyEvents[0].longFlags, 0);
    EXPECT_EQ(keyEvents[1].key, 2);
    EXPECT_EQ(keyEvents[1].longFlags, 0);
}

TEST_F(PanelKeyTest, BouncingContacts) {
    // A contact that chatters for 50 ms and then closes gives one press.
    PollFor(50, kAllReleased);
    for (int i = 0; i < 20; ++i) Poll(i % 2 ? kAllReleased : KeysDown({5}));
    PollFor(200, KeysDown({5}));
    for (int i = 0; i < 20; ++i) Poll(i % 2 ? kAllReleased : KeysDown({5}));
    PollFor(100, kAllReleased);
    ASSERT_EQ(keyEvents.size(), 1u);
    EXPECT_EQ(keyEvents[0].key, 5);
    EXPECT_EQ(keyEvents[0].longFlags, 0);

    // Single-sample spikes, however many, are never a press.
    keyEvents.clear();
    for (int i = 0; i < 4000; ++i) Poll(i % 10 == 0 ? KeysDown({3}) : kAllReleased);
    for (int i = 0; i < 4000; ++i) Poll(i % 3 != 2 ? KeysDown({3}) : kAllReleased);  // short dips only
    PollFor(100, kAllReleased);
    EXPECT_TRUE(keyEvents.empty()) << keyEvents.size() << " events";
}

TEST_F(PanelKeyTest, TwoKeysAtOnceOnlyTheFirstCounts) {
    PollFor(50, kAllReleased);
    PollFor(200, KeysDown({2, 3}));
    PollFor(100, kAllReleased);
    // The first key in order wins, the other one is held off while it is down.
    ASSERT_EQ(keyEvents.size(), 1u);
    EXPECT_EQ(keyEvents[0].key, 2);
}

TEST_F(PanelKeyTest, KeyClockIsMonotonicWallTime) {
    // Processor time would hardly move while the thread sleeps.
    const std::int64_t t0 = PanelMonotonicUs();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_GE(PanelMonotonicUs() - t0, 30'000);
}

TEST_F(PanelKeyTest, PowerOffStates) {
    LogCapture log;
    PollFor(50, kAllReleased);
    PollFor(600, KeysDown({1}));
    works->powerOffState.store(1);  // the long press asked for it
    PollFor(500, KeysDown({1}));
    EXPECT_EQ(works->powerOffState.load(), 1) << "waits for the release";
    PollFor(14, kAllReleased);  // the release is taken after the debounce
    ASSERT_EQ(works->powerOffState.load(), 2);
    const std::int64_t releasedAt = fakePanelNow.load();
    while (works->powerOffState.load() == 2) Poll(kAllReleased);
    const std::int64_t offAt = fakePanelNow.load();
    EXPECT_GE(offAt - releasedAt, 300'000);
    EXPECT_LE(offAt - releasedAt, 300'000 + 2 * kPollUs);
    EXPECT_EQ(works->powerOffState.load(), 3);
    // The switch-off command goes out every 1.5 s until the power is gone.
    std::vector<std::int64_t> sends;
    while (sends.size() < 3) {
        Poll(kAllReleased);
        if (tempflag_processextREMLOCOFF.exchange(0) == 0x85) sends.push_back(fakePanelNow.load());
    }
    EXPECT_GE(sends[0] - offAt, 1'500'000);
    EXPECT_LE(sends[0] - offAt, 1'500'000 + 2 * kPollUs);
    EXPECT_LE(sends[2] - sends[1], 1'500'000 + 2 * kPollUs);
    EXPECT_EQ(log.count("SHUT DOWN> SEND TINY CMD\n"), 3u);
    EXPECT_EQ(works->powerOffState.load(), 3);
}

TEST_F(PanelKeyTest, StartupCombinations) {
    struct Case {
        const char* name;
        std::uint32_t levels;
        int polls;
        int debug, advanced;
    };
    const Case cases[] = {
        {"4+5+6 for seven polls", KeysDown({4, 5, 6}), 7, 1, 0},
        {"4+5+6 for six polls", KeysDown({4, 5, 6}), 6, 0, 0},
        {"3+4", KeysDown({3, 4}), 7, 0, 1},
        {"all six: debug only", KeysDown({1, 2, 3, 4, 5, 6}), 7, 1, 0},
        {"4+5 only", KeysDown({4, 5}), 20, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        keys = {};
        startInitThread.store(1);
        for (int i = 0; i < c.polls; ++i) Poll(c.levels);
        EXPECT_EQ(works->EnableDebug.load(), c.debug);
        EXPECT_EQ(works->advancedMenu.load(), c.advanced);
        EXPECT_TRUE(keyEvents.empty());
    }
    // A break in the combination starts the count over.
    SetUp();
    keys = {};
    startInitThread.store(1);
    for (int i = 0; i < 5; ++i) Poll(KeysDown({4, 5, 6}));
    Poll(KeysDown({4, 5}));
    for (int i = 0; i < 6; ++i) Poll(KeysDown({4, 5, 6}));
    EXPECT_EQ(works->EnableDebug.load(), 0);
    Poll(KeysDown({4, 5, 6}));
    EXPECT_EQ(works->EnableDebug.load(), 1);
}

}  // namespace
}  // namespace hfamp::test
