// The reset key end to end: a protection trip of the simulated controller
// board is listed and drawn by the supervisor as a tile; the key, pressed on
// the simulated register levels and debounced by the GPIO thread, sends the
// reset to the board, and the alarm and its tile leave the display.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>

#include "amp/alarms.h"
#include "amp/link.h"
#include "core/clock.h"
#include "core/setup_state.h"
#include "core/thread_handles.h"
#include "core/thread_starters.h"
#include "core/threads.h"
#include "core/works.h"
#include "sim/controller_board.h"
#include "sim/front_panel_controller.h"
#include "test_support.h"
#include "ui/framebuffer.h"
#include "ui/front_panel.h"
#include "ui/main_screen.h"
#include "ui/menu_init.h"

namespace hfamp {
namespace {

using test::WaitFor;

constexpr int kResetKey = 6;  // VIEW, which the status screen turns into the reset key

// The key logic reads the clock only once the debounce has accepted a key
// as held: a read tells the test the press went through.
std::atomic<int> panelClockReads{0};
std::int64_t CountingPanelClock() {
    panelClockReads.fetch_add(1);
    return PanelMonotonicUs();
}

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

class ResetKeyBoard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(board.start()) << board.lastError();
        fixture.platform->mapDevice("/dev/ttyAMA0", board.slaveName());
        fb = fbInit(*fixture.platform);
        ASSERT_NE(fb, nullptr);
        ASSERT_EQ(fb->bytesPerPixel, 4u);
        works = std::make_unique<Works>();
        works->platform = fixture.platform.get();
        works->setup = &setup;
        works->fb = fb;
        works->running.store(1);
        InitMenuNova(works.get());
        setup.EnableLinear.store('1');
        setup.EnableGPIO.store('1');
        setup.EnableTime.store('1');
        std::snprintf(setup.LinPort, sizeof setup.LinPort, "/dev/ttyAMA0");
        works->MaxTemperature.store(60.0f);
        works->MaxTemperature2.store(60.0f);
        works->FreqPeriodTime.store(1000);
        works->PSpar1.store(10);
        works->GMpar2.store(3);
        works->tuneValue.store(0x00800000);
        works->ViewType.store(1);
        works->ModeWorkIdx.store(0);  // frequency from the board's meter
        // Neither the screen saver nor the network query may start meanwhile.
        works->lastActivityTime.store(MonotonicSeconds());
        works->lanInfoTime.store(MonotonicSeconds());
        startInitThread.store(0);
        panelClockReads.store(0);
        panelClock.store(&CountingPanelClock);
        panel = std::make_unique<sim::FrontPanelController>(fixture.platform->simGpio());
        panel->attach();
    }
    void TearDown() override {
        works->running.store(0);
        setup.EnableLinear.store('0');
        JoinIfStarted(&thrGPIO);
        JoinIfStarted(&thrTime);
        JoinIfStarted(&thrLin);
        panel.reset();
        board.stop();
        panelClock.store(&PanelMonotonicUs);
        fbClose(fb);
    }

    // What the display shows (the supervisor's last realized frame).
    Rgb ScreenPixel(int x, int y) {
        DisplayLock lock(fb->lock);
        const std::uint8_t* p =
            fb->screen + static_cast<std::size_t>(y) * fb->lineBytes + static_cast<std::size_t>(x) * 4;
        return {p[2], p[1], p[0]};
    }
    // Inside the rightmost tile, which the oldest of a single alarm takes.
    Rgb TilePixel() { return ScreenPixel(kTileSlots[5].x1 - 3, 372); }

    // A short press: held until the debounce has accepted it, then released.
    void PressShort(int key) {
        const int reads = panelClockReads.load();
        panel->setKey(key, true);
        ASSERT_TRUE(WaitFor([&] { return panelClockReads.load() > reads; }, 5000));
        panel->setKey(key, false);
    }

    sim::ControllerBoard board;
    test::SimFixture fixture;
    SetupRecord setup;
    FrameBuffer* fb = nullptr;
    std::unique_ptr<Works> works;
    std::unique_ptr<sim::FrontPanelController> panel;
};

TEST_F(ResetKeyBoard, ResetKeyClearsATripAndItsTile) {
    InitMicroCmd(works.get());
    works->txFrequency.store(14070000);
    ASSERT_EQ(StartThreadLinear(works.get()), 0);
    ASSERT_TRUE(board.waitForCommand("CM", 10000).has_value());
    ASSERT_TRUE(WaitFor([&] { return works->cmAcknowledged.load() == 1; }, 5000));
    ASSERT_EQ(StartThreadGPIO(works.get()), 0);
    ASSERT_EQ(StartThreadTimer(works.get()), 0);

    // With nothing listed the tile's place shows no alarm colour.
    const Rgb tripFill = [&] {
        AlarmTile d;
        EXPECT_TRUE(GetAlarmDescriptor(works.get(), ERR_AMP_PROT, &d));
        const AlarmColour c = AlarmFillColour(d.flags);
        return Rgb{c.r, c.g, c.b};
    }();
    ASSERT_TRUE(WaitFor([&] { return works->screenId.load() == SCR_MAIN && TilePixel() != tripFill; }, 5000));

    // A reflected-power trip: listed, and drawn by the next frames.
    board.tripProtection(0x02);
    ASSERT_TRUE(WaitFor([&] { return ExistError(works.get(), ERR_AMP_PROT) == 1; }, 5000));
    AlarmTile tile;
    ASSERT_TRUE(GetAlarmTile(works.get(), 0, &tile));
    EXPECT_EQ(tile.code, ERR_AMP_PROT);
    EXPECT_STREQ(tile.line2, "REFL");
    ASSERT_TRUE(WaitFor([&] { return TilePixel() == tripFill; }, 5000)) << "the supervisor never drew the tile";
    EXPECT_NE(board.state().latches & 0x02, 0);

    // The reset key on the register levels, through the GPIO thread.
    const auto beforeReset = board.commandCount();
    PressShort(kResetKey);
    ASSERT_TRUE(board.waitForCommand("CPFFFF;", 10000, beforeReset).has_value()) << "no reset reached the board";
    ASSERT_TRUE(WaitFor([&] { return (board.state().latches & 0x02) == 0; }, 5000));
    ASSERT_TRUE(WaitFor([&] { return ExistError(works.get(), ERR_AMP_PROT) == 0; }, 5000));
    ASSERT_TRUE(WaitFor([&] { return TilePixel() != tripFill; }, 5000)) << "the tile stayed on the display";
    EXPECT_TRUE(WaitFor([&] { return works->errorRecoveryPhase.load() == 0; }, 5000));
    EXPECT_FALSE(GetAlarmTile(works.get(), 0, &tile));
    // The key reset the alarm and did nothing else: the view stays.
    EXPECT_EQ(works->ViewType.load(), 1);
    EXPECT_EQ(works->screenId.load(), SCR_MAIN);

    // With the list empty the same key is VIEW again.
    PressShort(kResetKey);
    EXPECT_TRUE(WaitFor([&] { return works->ViewType.load() == 2; }, 5000));
}

}  // namespace
}  // namespace hfamp
