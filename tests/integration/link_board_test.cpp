// The link thread against the simulated controller board over a
// pseudo-terminal: the start-up list, then a protection trip and its reset.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "amp/alarms.h"
#include "amp/link.h"
#include "amp/telemetry.h"
#include "core/clock.h"
#include "core/setup_state.h"
#include "core/thread_handles.h"
#include "core/threads.h"
#include "core/works.h"
#include "sim/controller_board.h"
#include "test_support.h"

namespace hfamp {
namespace {

using test::WaitFor;

class LinkBoard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(board.start()) << board.lastError();
        fixture.platform->mapDevice("/dev/ttyAMA0", board.slaveName());
        works = std::make_unique<Works>();
        works->platform = fixture.platform.get();
        works->setup = &setup;
        works->running.store(1);
        setup.EnableLinear.store('1');
        std::snprintf(setup.LinPort, sizeof setup.LinPort, "/dev/ttyAMA0");
        InitAlarmDescriptors(works.get());
        works->MaxTemperature.store(60.0f);
        works->MaxTemperature2.store(60.0f);
        works->FreqPeriodTime.store(1000);
        works->PSpar1.store(10);
        works->GMpar2.store(3);
        works->tuneValue.store(0x00800000);
    }
    void TearDown() override {
        setup.EnableLinear.store('0');
        JoinIfStarted(&thrLin);
        board.stop();
    }

    sim::ControllerBoard board;
    test::SimFixture fixture;
    SetupRecord setup;
    std::unique_ptr<Works> works;
};

TEST_F(LinkBoard, StartupListThenProtectionTripAndReset) {
    InitMicroCmd(works.get());
    works->txFrequency.store(14070000);  // start-up's second InitGlobalVar
    ASSERT_EQ(StartThreadLinear(works.get()), 0);

    ASSERT_TRUE(board.waitForCommand("CM", 10000).has_value());
    ASSERT_TRUE(WaitFor([&] { return works->cmAcknowledged.load() == 1; }, 2000));

    const std::vector<std::string> all = board.commands();
    std::vector<std::string> list;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == "ST;" || all[i] == "FM;") continue;
        list.push_back(all[i]);
        // A status poll before every queued command.
        ASSERT_GT(i, 0u);
        EXPECT_EQ(all[i - 1], "ST;") << "before " << all[i];
    }
    EXPECT_EQ(all.front(), "ST;");
    const std::vector<std::string> expected = {
        "VSM;",   "ER0000;", "ER0001;", "ER0002;",  "ER0003;",           "MP0;", "TS4095409515003700;",
        "FN1100;", "AN0;",    "SA1;",    "FS00100;", "MT100800000;",      "PS0010000000000000;",
        "GM00000003;", "GS;", "CPFFFF;", "MR0;",    "FA00014070000;",    "CM1.000000000;"};
    EXPECT_EQ(list, expected);

    // What the answers carried.
    EXPECT_EQ(BoardVersionText(works.get()), "1.04.02");
    EXPECT_EQ(EePageText(works.get(), 0), "SIM-000001");
    EXPECT_EQ(EePageText(works.get(), 1), "Bench Simulation");
    EXPECT_EQ(works->ampVariant.load(), '0');
    EXPECT_EQ(GeneralSettingsText(works.get()), "0000000000");
    EXPECT_EQ(works->alarmsMuted.load(), 0);
    EXPECT_EQ(works->microResetFlags.load() & 0x01, 1);
    // With nothing queued the link reads the frequency meter between polls.
    const auto from = board.commandCount();
    ASSERT_TRUE(board.waitForCommand("FM;", 2000, from).has_value());

    // A reflected-power trip: alarm 15 with its cause.
    board.tripProtection(0x02);
    ASSERT_TRUE(WaitFor([&] { return ExistError(works.get(), ERR_AMP_PROT) == 1; }, 2000));
    AlarmTile tile;
    ASSERT_TRUE(GetAlarmDescriptor(works.get(), ERR_AMP_PROT, &tile));
    EXPECT_STREQ(tile.line2, "REFL");
    // The state bit follows the list entry (another thread sets both).
    EXPECT_TRUE(WaitFor([&] { return (works->alarmState.load() & kAlarmStateProtection) != 0; }, 2000));

    // The reset key: the reset commands go out in a burst, the board clears
    // its latch, and the next status answer clears the alarm.
    const auto beforeReset = board.commandCount();
    EXPECT_EQ(GPIO_Errori(works.get()), 1);
    ASSERT_TRUE(WaitFor([&] { return ExistError(works.get(), ERR_AMP_PROT) == 0; }, 3000));
    ASSERT_TRUE(WaitFor([&] { return works->errorRecoveryPhase.load() == 0; }, 2000));
    const std::vector<std::string> after = board.commands();
    std::vector<std::string> burst(after.begin() + static_cast<long>(beforeReset), after.end());
    const auto cp = std::find(burst.begin(), burst.end(), "CPFFFF;");
    ASSERT_NE(cp, burst.end());
    ASSERT_GE(burst.end() - cp, 4);
    EXPECT_EQ(*(cp + 1), "MP0;");  // back to back, no status poll between
    EXPECT_EQ(*(cp + 2), "AB1;");
    EXPECT_EQ(*(cp + 3), "AT00;");
    EXPECT_EQ(board.state().latches & 0x02, 0);
    EXPECT_TRUE(WaitFor([&] { return (works->alarmState.load() & 0x03) == 0; }, 2000));
}

TEST_F(LinkBoard, SilentBoardRaisesTheLinkAlarmAndRecovers) {
    works->alarmsMuted.store(0);
    works->cmAcknowledged.store(1);
    board.injectSilence(-1);
    ASSERT_EQ(StartThreadLinear(works.get()), 0);
    // Four status polls of 1.5 s each go unanswered.
    ASSERT_TRUE(WaitFor([&] { return ExistError(works.get(), ERR_COMM) == 1; }, 10000));
    AlarmTile tile;
    ASSERT_TRUE(GetAlarmDescriptor(works.get(), ERR_COMM, &tile));
    EXPECT_STREQ(tile.line2, "Err ST");
    // The alarm is listed just before the restart is counted.
    EXPECT_TRUE(WaitFor([&] { return works->linkRestarts.load() == 1; }, 2000));
    board.clearFaults();
    const auto from = board.commandCount();
    // The poll under way may still wait out its 1.5 s before the next one is answered.
    ASSERT_TRUE(board.waitForCommand("FM;", 10000, from).has_value());
}

}  // namespace
}  // namespace hfamp
