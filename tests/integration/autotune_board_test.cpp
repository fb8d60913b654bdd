// A complete tune through the link thread against the simulated controller
// board and its L network, over a pseudo-terminal, in real time.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "amp/alarms.h"
#include "amp/link.h"
#include "core/clock.h"
#include "core/setup_state.h"
#include "core/thread_handles.h"
#include "core/threads.h"
#include "core/works.h"
#include "sim/controller_board.h"
#include "test_support.h"
#include "tuner/autotune.h"
#include "tuner/tune_memory.h"

namespace hfamp {
namespace {

using test::WaitFor;

constexpr std::uint32_t kHz = 14200000;

sim::ControllerBoardOptions MismatchedBoard() {
    sim::ControllerBoardOptions o;
    o.load = "12.5";  // SWR 4 straight through
    o.driveWatts = 5;
    o.frequencyHz = kHz;
    return o;
}

class AutotuneBoard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(board.start()) << board.lastError();
        fixture.platform->mapDevice("/dev/ttyAMA0", board.slaveName());
        works = std::make_unique<Works>();
        Works* w = works.get();
        w->platform = fixture.platform.get();
        w->setup = &setup;
        w->running.store(1);
        setup.EnableLinear.store('1');
        std::snprintf(setup.LinPort, sizeof setup.LinPort, "/dev/ttyAMA0");
        InitAlarmDescriptors(w);
        w->MaxTemperature.store(70.0f);
        w->MaxTemperature2.store(80.0f);
        w->FreqPeriodTime.store(1000);
        // The detector offsets of a fresh config_offset.txt.
        w->KostPWRIN.store(150);
        w->KostFORW.store(140);
        w->KostREFL.store(100);
        w->ModeWorkIdx.store(0);
        w->AutoTuneMode.store(1);
        w->tuneValue.store(0x00800000);
    }
    void TearDown() override {
        if (works->autotuneState.load() != 0) EscAutoTune(works.get(), 0);
        setup.EnableLinear.store('0');
        JoinIfStarted(&thrLin);
        board.stop();
    }

    sim::ControllerBoard board{MismatchedBoard()};
    test::SimFixture fixture;
    SetupRecord setup;
    std::unique_ptr<Works> works;
};

TEST_F(AutotuneBoard, CompleteTuneMatchesTheLoadAndStoresIt) {
    Works* w = works.get();
    InitMicroCmd(w);
    w->txFrequency.store(kHz);
    ASSERT_EQ(StartThreadLinear(w), 0);
    ASSERT_TRUE(WaitFor([&] { return w->cmAcknowledged.load() == 1; }, 10000));
    ASSERT_GT(board.readings().swr, 3.5) << "mismatched before the tune";

    GoTune(w);
    ASSERT_EQ(w->autotuneState.load(), 1);
    ASSERT_TRUE(WaitFor([&] { return w->autotuneState.load() == 0; }, 120000)) << "tune state " << w->tuneState.load();
    // The result's word reaches the board with the next command.
    ASSERT_TRUE(WaitFor([&] { return board.state().tunerWord == w->tuneValue.load(); }, 3000));

    const sim::BoardReadings r = board.readings();
    EXPECT_LT(r.swr, 1.5);
    const sim::TunerSetting s = board.state().tuner;
    EXPECT_EQ(s.form, sim::TunerForm::CL) << "a load below 50 Ohm";
    EXPECT_EQ(ExistError(w, ERR_TUNE_MAX_SWR), 0);
    EXPECT_EQ(ExistError(w, ERR_TUNE_SWR), 0);
    EXPECT_EQ(ExistError(w, ERR_TUNE_TIMEOUT), 0);

    // Stored for bank 0, antenna 1, at the tune index of the frequency.
    const int index = AtuIdxSearch(w, kHz, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(fixture.dir.read("atu_ant1.txt"),
              Format("%d %d 1 %d %d %d\n", index, static_cast<int>(kHz), TUNE_MODE_CL, s.l, s.c));
    TuneEntry e;
    LoadTuneValFromTabRam(w, &e, index, 0);
    EXPECT_EQ(e.stored, 1);
    EXPECT_EQ(e.l, s.l);
    EXPECT_EQ(e.c, s.c);
    // The operation attenuator is back and the link polls on as usual.
    const auto from = board.commandCount();
    EXPECT_TRUE(board.waitForCommand("FM;", 3000, from).has_value());
}

}  // namespace
}  // namespace hfamp
