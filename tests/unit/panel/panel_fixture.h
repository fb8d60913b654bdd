// A works record and the key logic driven poll by poll on fake time, with
// the key dispatcher replaced by a recorder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/setup_state.h"
#include "core/works.h"
#include "test_support.h"
#include "ui/front_panel.h"
#include "ui/key_dispatch.h"

namespace hfamp::test {

inline std::atomic<std::int64_t> fakePanelNow{0};  // µs
inline std::int64_t FakePanelClock() { return fakePanelNow.load(); }
inline void NoPanelPause(std::int64_t) {}

struct KeyEvent {
    std::int64_t atUs;
    int key;
    int longFlags;
};

// The recorder's state: the dispatcher runs on the polling thread only.
inline std::vector<KeyEvent> keyEvents;
inline std::uint8_t repeatKeys = 0;  // keys whose long press asks for auto-repeat
inline int RecordKey(Works*, int key, int longFlags) {
    keyEvents.push_back({fakePanelNow.load(), key, longFlags});
    return longFlags != 0 && (repeatKeys & LongFlagOf(key)) ? 1 : 0;
}

inline constexpr std::int64_t kPollUs = 2500;
inline constexpr std::uint32_t kAllReleased = kKeyPinsMask;

inline std::uint32_t KeysDown(std::initializer_list<int> keys) {
    std::uint32_t levels = kAllReleased;
    for (int k : keys) levels &= ~(1u << (kPinKey1 + k - 1));
    return levels;
}

class PanelFixture : public ::testing::Test {
public:
    void SetUp() override {
        works = std::make_unique<Works>();
        works->platform = sim.platform.get();
        works->setup = &setup;
        works->running.store(1);
        fakePanelNow.store(1'000'000);
        panelClock.store(&FakePanelClock);
        panelPause.store(&NoPanelPause);
        panelKeyDispatch.store(&RecordKey);
        keyEvents.clear();
        repeatKeys = 0;
        TIME_LONG_PRESS.store(0.5);
        startInitThread.store(0);
        tempflag_processextREMLOCOFF.store(0);
    }
    void TearDown() override {
        panelClock.store(&PanelMonotonicUs);
        panelPause.store(&SleepUs);
        panelKeyDispatch.store(&DecodeTasto);
        startInitThread.store(0);
        tempflag_processextREMLOCOFF.store(0);
    }

    // One key poll on `levels`, then the poll period passes.
    void Poll(std::uint32_t levels) {
        PanelKeyPoll(works.get(), keys, levels);
        fakePanelNow.fetch_add(kPollUs);
    }
    void PollFor(std::int64_t ms, std::uint32_t levels) {
        for (std::int64_t t = 0; t < ms * 1000; t += kPollUs) Poll(levels);
    }

    SimFixture sim;
    SetupRecord setup;
    std::unique_ptr<Works> works;
    PanelKeys keys;
};

}  // namespace hfamp::test
