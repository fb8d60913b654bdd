// The link thread against the simulated controller board when many
// commands are asked for at once, and when an answer breaks off: no
// command that a caller queued is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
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

using Texts = std::vector<std::string>;

// True when every entry of `prefixes` starts a text of `texts`, in order.
bool InOrder(const Texts& texts, const Texts& prefixes) {
    std::size_t i = 0;
    for (const std::string& t : texts)
        if (i < prefixes.size() && t.rfind(prefixes[i], 0) == 0) ++i;
    return i == prefixes.size();
}

class LinkQueueBoard : public ::testing::Test {
protected:
    void SetUp() override {
        works = std::make_unique<Works>();
        w = works.get();
        w->platform = fixture.platform.get();
        w->setup = &setup;
        w->running.store(1);
        setup.EnableLinear.store('1');
        std::snprintf(setup.LinPort, sizeof setup.LinPort, "/dev/ttyAMA0");
        InitAlarmDescriptors(w);
        w->alarmsMuted.store(0);
        w->cmAcknowledged.store(1);
        w->loadDone.store(1);
        w->MaxTemperature.store(90.0f);
        w->MaxTemperature2.store(90.0f);
        w->FreqPeriodTime.store(1000);
        w->PSpar1.store(10);
        w->GMpar2.store(3);
        w->tuneValue.store(0x00800000);
    }
    void TearDown() override {
        setup.EnableLinear.store('0');
        JoinIfStarted(&thrLin);
        if (board) board->stop();
    }

    void StartBoard(sim::ControllerBoardOptions options = {}) {
        board = std::make_unique<sim::ControllerBoard>(std::move(options));
        ASSERT_TRUE(board->start()) << board->lastError();
        fixture.platform->mapDevice("/dev/ttyAMA0", board->slaveName());
    }

    // What the board received after the first `from` commands, without the polls.
    Texts Received(std::size_t from = 0) const {
        Texts out;
        for (std::string& t : board->commandsFrom(from))
            if (t != "ST;" && t != "FM;") out.push_back(std::move(t));
        return out;
    }

    // As many commands as the 30-slot ring held, none of them a fan,
    // protection-on or amplifier-on command.
    void FillRing() {
        static constexpr std::int32_t kFiller[] = {
            CMD_VSM, CMD_ER0, CMD_ER1, CMD_ER2, CMD_ER3, CMD_MP0, CMD_TS, CMD_AN, CMD_SA, CMD_FS, CMD_MT_SET,
            CMD_PS,  CMD_GM,  CMD_GS_QUERY, CMD_CP, CMD_MR0, CMD_FA, CMD_CM, CMD_AT_OPER, CMD_AB1, CMD_SF_SET,
            CMD_MT_QUERY};
        for (std::size_t i = 0; i < 30; ++i) IncPNTIn_CMDLinear(kFiller[i % std::size(kFiller)], w);
    }

    test::SimFixture fixture;
    SetupRecord setup;
    std::unique_ptr<Works> works;
    Works* w = nullptr;
    std::unique_ptr<sim::ControllerBoard> board;
};

// The reset key with alarm 16 and a protection alarm listed while the board
// reports its reset: the start-up list is asked for three times.
TEST_F(LinkQueueBoard, ResetKeyAfterAMicroResetSendsEveryResetCommandInOrder) {
    StartBoard();
    w->cmAcknowledged.store(0);
    w->alarmsMuted.store(1);
    InitMicroCmd(w);
    ASSERT_EQ(StartThreadLinear(w), 0);
    ASSERT_TRUE(WaitFor([&] { return w->cmAcknowledged.load() == 1 && (w->microResetFlags.load() & 1); }, 10000));

    board->injectMicroReset();
    board->tripProtection(0x02);
    ASSERT_TRUE(WaitFor(
        [&] {
            return ExistError(w, ERR_MICRO_RESET) && ExistError(w, ERR_AMP_PROT) &&
                   (w->alarmState.load() & kAlarmStateProtection) && w->ampBypassed.load() == 1 &&
                   (w->ampStatus3.load() & 0x08) == 0;  // no longer busy after its reset
        },
        5000));

    const std::size_t from = board->commandCount();
    ASSERT_EQ(GPIO_Errori(w), 1);
    ASSERT_TRUE(WaitFor([&] { return w->errorRecoveryPhase.load() == 0 && CmdRingEmpty(w); }, 20000));
    const Texts sent = Received(from);
    EXPECT_TRUE(InOrder(sent, {"VSM;", "ER0000;", "ER0001;", "ER0002;", "ER0003;", "TS", "FN", "AN", "SA", "FS",
                               "MT1", "PS", "GM", "GS;", "CPFFFF;", "MR0;", "FA", "CM"}))
        << testing::PrintToString(sent);
    // The reset's own commands come last, as they were asked for.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(Texts(sent.end() - 3, sent.end()), (Texts{"MP0;", "AB1;", "AT00;"})) << testing::PrintToString(sent);
    EXPECT_TRUE(WaitFor([&] { return board->state().latches == 0; }, 2000));
}

TEST_F(LinkQueueBoard, FanFollowsTheTemperatureAfterAFullRing) {
    sim::ControllerBoardOptions hot;
    hot.ambientC = 60;
    StartBoard(hot);
    w->fanTable[0] = {{45.0f, 70}, {50.0f, 80}, {55.0f, 100}};
    w->Isteresi2.store(1);
    FillRing();
    ASSERT_EQ(StartThreadLinear(w), 0);
    // The first status answer asks for 100 % behind the queued commands.
    ASSERT_TRUE(board->waitForCommand("FN1100;", 10000).has_value()) << testing::PrintToString(Received());

    // Cooled down: the fan comes back to the table's lowest speed.
    const std::size_t from = board->commandCount();
    board->setAmbient(25);
    board->advanceTime(4 * 3600);
    ASSERT_TRUE(board->waitForCommand("FN1070;", 10000, from).has_value()) << testing::PrintToString(Received(from));
    EXPECT_TRUE(WaitFor([&] { return board->state().fanPercent == 70 && w->fanSendPending.load() == 0; }, 2000));
}

TEST_F(LinkQueueBoard, OverTemperatureCommandsReachTheBoardAfterAFullRing) {
    sim::ControllerBoardOptions hot;
    hot.ambientC = 70;
    StartBoard(hot);
    w->MaxTemperature.store(60.0f);
    FillRing();
    ASSERT_EQ(StartThreadLinear(w), 0);
    ASSERT_TRUE(WaitFor([&] { return ExistError(w, ERR_TEMP1_HIGH) == 1; }, 10000));
    ASSERT_TRUE(WaitFor(
        [&] {
            const sim::BoardState s = board->state();
            return s.protectionMode && s.attenuator == 3 && !s.bypass;
        },
        10000))
        << testing::PrintToString(Received());
    EXPECT_TRUE(InOrder(Received(), {"AB1;", "MP1;", "AT11;", "AB0;"})) << testing::PrintToString(Received());
}

TEST_F(LinkQueueBoard, RetryAfterAPartialAnswerDecodesTheGoodOne) {
    StartBoard();
    ASSERT_EQ(StartThreadLinear(w), 0);
    ASSERT_TRUE(board->waitForCommand("FM;", 5000).has_value());
    const std::int32_t crcErrors = CNTchkerr.load();
    // The CRC digits and four letters of the answer, then nothing.
    board->injectPartialAnswer(6, 1, "VSM");
    IncPNTIn_CMDLinear(CMD_VSM, w);
    ASSERT_TRUE(WaitFor([&] { return BoardVersionText(w) == "1.04.02"; }, 10000));
    const Texts sent = Received();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "VSM;"), 2);
    EXPECT_EQ(CNTchkerr.load(), crcErrors);
    EXPECT_EQ(w->retryTotal.load(), 1u);
    EXPECT_EQ(ExistError(w, ERR_COMM), 0);
}

}  // namespace
}  // namespace hfamp
