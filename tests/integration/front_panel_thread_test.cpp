// The GPIO thread on the simulated register file with the simulated
// front-panel controller: the link, the mailbox sender, keys and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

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
        // Registered before attach(), so a power cut cannot come ahead of its handler.
        panel->onPowerOff([this] { cuts.fetch_add(1); });
        panel->attach();
    }
    void TearDown() override {
        works->running.store(0);
        // The thread has to be gone before the panel it talks to is destroyed. A test may have
        // joined it already.
        JoinIfStarted(&thrGPIO);
        panel.reset();
        panelKeyDispatch.store(&DecodeTasto);
        tempflag_processextREMLOCOFF.store(0);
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
