// The GPIO thread on the simulated register file with the simulated
// front-panel controller: the link, the mailbox sender, keys and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "core/setup_state.h"
#include "core/thread_handles.h"
#include "core/thread_starters.h"
#include "core/threads.h"
#include "core/works.h"
#include "sim/front_panel_controller.h"
#include "test_support.h"
#include "ui/front_panel.h"
#include "ui/key_dispatch.h"

namespace hfamp::test {
namespace {

// Starts the GPIO thread against a simulated controller attached to the simulated GPIO, then
// follows the effects in Works, in the controller's own state and in these counters. Commands go
// out through the mailbox, while a key is held until its flag appears in keyUiFlags and then
// released, after which one dispatch is expected. The dispatcher is a process-wide pointer, so
// SetUp replaces it before the thread starts and TearDown restores it after the thread has been
// joined.
std::atomic<int> lastKey{0};
std::atomic<int> keyCount{0};
// A plain function cannot capture the fixture, hence the globals. The key is stored before the
// count rises, so a test that sees the new count also reads the matching key.
int CountKey(Works*, int key, int) {
    lastKey.store(key);
    keyCount.fetch_add(1);
    return 0;
}

// The real dispatcher, noting how many commands the controller had seen
// when ENTER's handler returned.
std::atomic<sim::FrontPanelController*> watchedPanel{nullptr};
std::atomic<long> commandsAtEnter{-1};
int MenuKey(Works* works, int key, int longFlags) {
    const int r = DecodeTasto(works, key, longFlags);
    if (key == 6) commandsAtEnter.store(static_cast<long>(watchedPanel.load()->commands().size()));
    keyCount.fetch_add(1);
    return r;
}

class FrontPanelThread : public ::testing::Test {
protected:
    void SetUp() override {
        works = std::make_unique<Works>();
        works->platform = sim.platform.get();
        works->setup = &setup;
        works->running.store(1);
        setup.EnableGPIO.store('1');
        startInitThread.store(0);
        keyCount.store(0);
        panelKeyDispatch.store(&CountKey);
        panel = std::make_unique<sim::FrontPanelController>(sim.platform->simGpio());
        panel->onPowerOff([this] { cuts.fetch_add(1); });
        panel->attach();
    }
    void TearDown() override {
        works->running.store(0);
        JoinIfStarted(&thrGPIO);
        watchedPanel.store(nullptr);
        panel.reset();
        panelKeyDispatch.store(&DecodeTasto);
        tempflag_processextREMLOCOFF.store(0);
    }

    // A press the way a finger makes it: held until the hint of the second
    // function shows, then let go; one key event either way.
    void Press(int key) {
        const int before = keyCount.load();
        panel->setKey(key, true);
        ASSERT_TRUE(WaitFor([&] { return (works->keyUiFlags.load() & kUiSecondFunction) || keyCount.load() > before; },
                            20000));
        panel->setKey(key, false);
        ASSERT_TRUE(WaitFor([&] { return keyCount.load() == before + 1; }, 20000));
    }

    SimFixture sim;
    SetupRecord setup;
    std::unique_ptr<Works> works;
    std::unique_ptr<sim::FrontPanelController> panel;
    std::atomic<int> cuts{0};
};

TEST_F(FrontPanelThread, LinkMailboxKeysAndEnd) {
    LogCapture log;
    ASSERT_EQ(StartThreadGPIO(works.get()), 0);
    ASSERT_TRUE(WaitFor([&] { return works->tinyVersion.load() == 12; }, 20000));
    EXPECT_TRUE(log.contains("GPIO operations start\n"));
    EXPECT_TRUE(log.contains("GPIO loop start\n"));
    EXPECT_FALSE(log.contains("thread GPIO is not available in this build"));

    // The start-up sender waits for the mailbox to be emptied.
    CmandoTinyconAttesaStato(works.get(), 0x95);
    // Checked without waiting, because the sender has returned only after the command was taken.
    EXPECT_TRUE(panel->remote());
    EXPECT_EQ(works->tinyState.load() & 0x01, 1);

    panel->setKey(3, true);
    ASSERT_TRUE(WaitFor([&] { return works->keyUiFlags.load() & kUiSecondFunction; }, 20000));
    panel->setKey(3, false);
    ASSERT_TRUE(WaitFor([&] { return keyCount.load() == 1; }, 20000));
    EXPECT_EQ(lastKey.load(), 3);

    // The switch-off command reaches the controller, which cuts the power.
    tempflag_processextREMLOCOFF.store(0x85);
    ASSERT_TRUE(WaitFor([&] { return cuts.load() == 1; }, 20000));

    works->running.store(0);
    EXPECT_TRUE(JoinIfStarted(&thrGPIO));
    // Looked up after the join, when the thread can no longer be about to write it.
    EXPECT_TRUE(log.contains("GPIO operations end\n"));
}

// The menu's "Turn Off Hardware": + arms it, ENTER hands 0x85 to the link,
// and the controller gets it as the very next command and cuts the power.
TEST_F(FrontPanelThread, TurnOffHardwareFromTheMenuReachesTheController) {
    watchedPanel.store(panel.get());
    commandsAtEnter.store(-1);
    panelKeyDispatch.store(&MenuKey);
    works->menuIdx.store(36);
    works->screenId.store(SCR_MENU_EDIT);
    ASSERT_EQ(StartThreadGPIO(works.get()), 0);
    ASSERT_TRUE(WaitFor([&] { return works->tinyVersion.load() == 12; }, 20000));

    Press(5);
    EXPECT_EQ(works->turnOffArmed.load(), 1);
    EXPECT_EQ(cuts.load(), 0);
    Press(6);
    ASSERT_TRUE(WaitFor([&] { return cuts.load() == 1; }, 20000));
    const std::vector<std::uint8_t> sent = panel->commands();
    const long at = commandsAtEnter.load();
    ASSERT_GE(at, 0);
    ASSERT_LT(at, static_cast<long>(sent.size()));
    EXPECT_EQ(sent[static_cast<std::size_t>(at)], 0x85);
    EXPECT_EQ(works->screenId.load(), SCR_MENU_LIST);
}

TEST_F(FrontPanelThread, SilentControllerNeverStopsTheKeys) {
    // Set before the thread starts, so that even its first command goes unanswered.
    panel->setSilent(true);
    ASSERT_EQ(StartThreadGPIO(works.get()), 0);
    // A second command shows that the thread carries on after the first one got no answer.
    ASSERT_TRUE(WaitFor([&] { return panel->commands().size() >= 2; }, 20000));
    // With no answer received, the reading is 0xFF.
    EXPECT_EQ(works->tinyAdc12V.load(), 0xFF);
    panel->setKey(6, true);
    ASSERT_TRUE(WaitFor([&] { return works->keyUiFlags.load() & kUiSecondFunction; }, 20000));
    panel->setKey(6, false);
    ASSERT_TRUE(WaitFor([&] { return keyCount.load() == 1; }, 20000));
    EXPECT_EQ(lastKey.load(), 6);
}

}  // namespace
}  // namespace hfamp::test
