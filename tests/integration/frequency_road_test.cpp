// The road of a frequency change in the FT-817 work mode, end to end: the
// simulated FT-817 answers the poller, the supervisor's frequency steps
// queue the follow's commands, the link sends them, and the simulated
// board receives them in the follow's order.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "amp/alarms.h"
#include "amp/link.h"
#include "cat/cat_serial.h"
#include "core/clock.h"
#include "core/setup_state.h"
#include "core/thread_handles.h"
#include "core/threads.h"
#include "core/works.h"
#include "sim/controller_board.h"
#include "sim/ft817.h"
#include "test_support.h"
#include "tuner/band_filters.h"
#include "tuner/banks.h"
#include "tuner/frequency_follow.h"
#include "tuner/tune_memory.h"

namespace hfamp {
namespace {

constexpr std::uint32_t k40m = 7100000;
constexpr std::uint32_t k20m = 14200000;
constexpr int kRow20m = 5;

class FrequencyRoad : public ::testing::Test {
protected:
    test::SimFixture sim;
    SetupRecord setup;
    std::unique_ptr<Works> works = std::make_unique<Works>();
    sim::ControllerBoard board;
    sim::Ft817 radio;

    void SetUp() override {
        ASSERT_TRUE(board.start()) << board.lastError();
        radio.setFrequency(k40m);
        radio.start();
        sim.platform->mapDevice("/dev/ttyAMA0", board.slaveName());
        sim.platform->mapDevice("/dev/KEVO817", radio.slaveName());

        works->platform = sim.platform.get();
        works->setup = &setup;
        works->running.store(1);
        std::snprintf(setup.LinPort, sizeof setup.LinPort, "/dev/ttyAMA0");
        std::snprintf(setup.CatSerialPort, sizeof setup.CatSerialPort, "/dev/KEVO817");
        setup.EnableLinear.store('1');
        setup.catSerialOn.store('1');
        InitAlarmDescriptors(works.get());
        works->MaxTemperature.store(80.0f);
        works->MaxTemperature2.store(80.0f);
        works->txFrequency.store(14070000);
        works->ModeWorkIdx.store(2);

        // The bank: 20 m on antenna 2, tuner in use, amplifier operating
        // behind the 2 dB pad; the other bands as from the factory.
        InitTabAntenna(works.get(), 0);
        {
            std::lock_guard<std::mutex> lock(works->bandLock);
            BandRow& r = works->bandRows[kRow20m];
            r.antenna = 2;
            r.atuBypass = 0;
            r.ampEnable = 1;
            r.attenuator = 1;
        }
        FilterRow filter;
        filter.start = 14000000;
        filter.stop = 14350000;
        filter.enabled = 1;
        SetFilterRow(works.get(), 2, filter);

        // The link brings the board into service with the start-up list.
        InitMicroCmd(works.get());
        ASSERT_EQ(StartThreadLinear(works.get()), 0);
        ASSERT_TRUE(board.waitForCommand("CM", 10000).has_value());
        ASSERT_TRUE(WaitFor([&] { return works->cmAcknowledged.load() == 1 && CmdRingEmpty(works.get()); }));

        ASSERT_EQ(StartThreadCATserial(works.get()), 0);
        // Settle on 40 m first, so that the change under test is 40 m -> 20 m.
        ASSERT_TRUE(SuperviseUntil([&] { return works->followedFrequency.load() == k40m; }));
        ASSERT_TRUE(WaitFor([&] { return CmdRingEmpty(works.get()); }));
        ASSERT_TRUE(board.waitForCommand("MT1", 5000).has_value());
        ASSERT_TRUE(WaitLinkIdle());  // the last command's answer is in
        board.clearCommands();
    }

    void TearDown() override {
        setup.catSerialOn.store('0');
        setup.EnableLinear.store('0');
        works->running.store(0);
        JoinIfStarted(&thrCatSer);
        JoinIfStarted(&thrLin);
        board.stop();
        radio.stop();
    }

    template <class Pred>
    bool WaitFor(Pred pred, int ms = 5000) {
        return test::WaitFor(pred, ms);
    }

    static bool IsPoll(const std::string& c) { return c == "ST;" || c == "FM;"; }

    // Everything queued has been sent and answered: the ring is empty and
    // the link polls again (it polls only after a command's answer).
    bool WaitLinkIdle() {
        const std::size_t from = board.commands().size();
        return WaitFor([&] {
            if (!CmdRingEmpty(works.get())) return false;
            const auto after = board.commandsFrom(from);
            return !after.empty() && IsPoll(after.back());
        });
    }

    // Runs the supervisor's frequency steps every 40 ms, as its cycle does,
    // until pred holds.
    template <class Pred>
    bool SuperviseUntil(Pred pred, int ms = 8000) {
        const std::int64_t end = NowMs() + ms;
        while (NowMs() < end) {
            FollowFrequencySource(works.get(), 0);
            FollowFrequencyChange(works.get());
            if (pred()) return true;
            SleepMs(40);
        }
        return pred();
    }

    // The commands of the follow as the board received them (polls left out).
    std::vector<std::string> FollowCommands() {
        std::vector<std::string> out;
        for (const auto& c : board.commands())
            if (!IsPoll(c)) out.push_back(c);
        return out;
    }

    void StoreTune(int index, int antennaIdx, int l, int c) {
        TuneEntry e;
        e.stored = 1;
        e.mode = TUNE_MODE_CL;
        e.l = static_cast<std::int16_t>(l);
        e.c = static_cast<std::int16_t>(c);
        SaveTuneValsuTabRam(works.get(), e, index, antennaIdx);
    }

    // The radio goes to 20 m; the road runs until the board has the attenuator.
    void ChangeTo20m() {
        radio.setFrequency(k20m);
        ASSERT_TRUE(WaitFor([&] { return works->catFrequency.load() == k20m; }));
        ASSERT_TRUE(SuperviseUntil([&] { return works->followedFrequency.load() == k20m; }));
        ASSERT_TRUE(board.waitForCommand("AT", 5000).has_value());
    }
};

TEST_F(FrequencyRoad, ChangeOnTheRadioReachesTheBoardInTheFollowsOrder) {
    int first = 0, end = 0;
    const int index = AtuIdxSearch(works.get(), k20m, nullptr, nullptr, &first, &end);
    StoreTune(index + 2, 1, 40, 60);  // two steps away, antenna 2

    ChangeTo20m();

    const auto cmds = FollowCommands();
    ASSERT_EQ(cmds.size(), 6u) << ::testing::PrintToString(cmds);
    EXPECT_EQ(cmds[0], "FA00014200000;");
    EXPECT_EQ(cmds[1], "SF3000004;");
    EXPECT_EQ(cmds[2], "SA2;");
    EXPECT_EQ(cmds[3].substr(0, 3), "MT1");
    EXPECT_EQ(cmds[4], "AB0;");
    EXPECT_EQ(cmds[5], "AT01;");

    // What the board made of them, decoded on its own side.
    const sim::BoardState state = board.state();
    EXPECT_EQ(state.toldFrequency, k20m);
    EXPECT_EQ(state.filterRelays, 0x04u);
    EXPECT_EQ(state.antenna, 2);
    EXPECT_EQ(state.tuner.form, sim::TunerForm::CL);
    EXPECT_EQ(state.tuner.l, 40);
    EXPECT_EQ(state.tuner.c, 60);
    EXPECT_FALSE(state.bypass);
    EXPECT_EQ(state.attenuator, 1);
    EXPECT_TRUE(WaitFor([&] { return GetTuneLabel(works.get()) == "Tune Data Loaded (L40,C60,CL)"; }));
    EXPECT_EQ(works->bandRowIdx.load(), kRow20m);

    // The same frequency on the next polls sends nothing more.
    const std::size_t before = FollowCommands().size();
    SuperviseUntil([] { return false; }, 400);
    ASSERT_TRUE(WaitLinkIdle());
    EXPECT_EQ(FollowCommands().size(), before);
}

TEST_F(FrequencyRoad, TuneOnlyInTheNeighbouringSegmentGivesTheDefaultTune) {
    int first = 0, end = 0;
    AtuIdxSearch(works.get(), k20m, nullptr, nullptr, &first, &end);
    StoreTune(end, 1, 40, 60);        // first index of the next segment
    StoreTune(first - 1, 1, 41, 61);  // last index of the previous one

    ChangeTo20m();

    const auto cmds = FollowCommands();
    const std::vector<std::string> expected{"FA00014200000;", "SF3000004;", "SA2;", "MT100800000;", "AB0;",
                                            "AT01;"};
    EXPECT_EQ(cmds, expected);
    const sim::BoardState state = board.state();
    EXPECT_EQ(state.tuner.form, sim::TunerForm::CL);
    EXPECT_EQ(state.tuner.l, 0);
    EXPECT_EQ(state.tuner.c, 0);
    EXPECT_EQ(GetTuneLabel(works.get()), "No Tune Data Available (L0,C0)");
}

}  // namespace
}  // namespace hfamp
