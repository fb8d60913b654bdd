// Automatic tuning in work mode 1, all in real time over pseudo-terminals:
// the link thread against the simulated board and its L network, the
// transceiver link thread against the simulated transceiver (whose carrier
// drives the board), and the supervisor loop that watches the transceiver
// transmit and starts, aborts or times out the tune.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "amp/alarms.h"
#include "amp/link.h"
#include "core/clock.h"
#include "core/setup_state.h"
#include "core/thread_handles.h"
#include "core/thread_starters.h"
#include "core/threads.h"
#include "core/works.h"
#include "remote/trx_params.h"
#include "sim/controller_board.h"
#include "sim/transceiver.h"
#include "sim/tuner_network.h"
#include "test_support.h"
#include "tuner/autotune.h"
#include "tuner/banks.h"
#include "tuner/tune_memory.h"
#include "ui/menu_init.h"

namespace hfamp {
namespace {

using test::WaitFor;

constexpr std::uint32_t kHz = 14200000;
constexpr const char* kLoad = "12.5";  // SWR 4 straight through

sim::ControllerBoardOptions MismatchedBoard() {
    sim::ControllerBoardOptions o;
    o.load = kLoad;
    o.frequencyHz = kHz;
    return o;
}

// A stored tune line: index, frequency, stored flag, network, L, C.
struct StoredTune {
    int index = -1;
    long hz = 0;
    int stored = 0;
    int mode = 0;
    int l = -1;
    int c = -1;
};

bool ParseStoredTune(const std::string& text, StoredTune& t) {
    std::istringstream in(text);
    return static_cast<bool>(in >> t.index >> t.hz >> t.stored >> t.mode >> t.l >> t.c);
}

class AutotuneQuvLive : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogPlatform(fixture.platform.get());
        ASSERT_TRUE(board.start()) << board.lastError();
        // The transceiver's carrier is the board's drive, as in hfamp-sim.
        trx.onCarrier([this](bool on, double watts) { board.setDrivePower(on ? watts : 0.0); });
        trx.setFrequency(kHz);
        trx.setDrivePower(5);
        fixture.platform->mapDevice("/dev/ttyAMA0", board.slaveName());
        fixture.platform->mapDevice("/dev/KEVOSER", trx.slaveName());

        Works* w = works.get();
        w->platform = fixture.platform.get();
        w->setup = &setup;
        w->serMut = &serMut;
        w->wsMutex = &wsMutex;
        w->trxParams = &record;
        record.pitch = 2500;
        w->running.store(1);
        setup.EnableLinear.store('1');
        setup.serialLinkOn.store('0');
        setup.catSerialOn.store('0');
        setup.EnableTime.store('0');
        std::snprintf(setup.LinPort, sizeof setup.LinPort, "/dev/ttyAMA0");
        std::snprintf(setup.SerPort, sizeof setup.SerPort, "/dev/KEVOSER");
        InitAlarmDescriptors(w);
        InitMenuNova(w);
        w->MaxTemperature.store(70.0f);
        w->MaxTemperature2.store(80.0f);
        w->FreqPeriodTime.store(1000);
        // The detector offsets of a fresh config_offset.txt.
        w->KostPWRIN.store(150);
        w->KostFORW.store(140);
        w->KostREFL.store(100);
        w->AutoTuneMode.store(1);
        w->tuneValue.store(0x00800000);
        InitMicroCmd(w);

        trx.start();
        // The bank's interface line makes the transceiver the frequency
        // source; the 20 m row has the tuner in line and 5 W of drive.
        fixture.dir.write("antenna.txt", "!Quv\n20m 14000000 14350000 1 1 0 0 5.0\n");
        LoadAllBankTable(w, 0);
        ASSERT_EQ(w->ModeWorkIdx.load(), 1);
        ASSERT_EQ(StartThreadLinear(w), 0);
        ASSERT_TRUE(WaitFor([&] { return w->cmAcknowledged.load() == 1; }, 10000));
        setup.EnableTime.store('1');
        ASSERT_EQ(StartThreadTimer(w), 0);
        // The supervisor follows the transceiver onto the band row.
        ASSERT_TRUE(WaitFor([&] { return w->followedFrequency.load() == kHz && w->bandRowIdx.load() == 0; }, 10000));
        ASSERT_TRUE(trx.waitForCommand("TQ5000;", 5000).has_value());
        ASSERT_GT(board.readings().swr, 3.5) << "mismatched before the tune";
    }

    void TearDown() override {
        trx.setTransmitting(false);
        if (works->autotuneState.load() != 0) EscAutoTune(works.get(), 0);
        setup.EnableTime.store('0');
        setup.serialLinkOn.store('0');
        setup.EnableLinear.store('0');
        works->running.store(0);
        JoinIfStarted(&thrTime);
        JoinIfStarted(&thrSer);
        JoinIfStarted(&thrLin);
        trx.stop();
        board.stop();
        SetLogPlatform(nullptr);
    }

    std::string TuneFile() const { return fixture.dir.read("atu_ant1.txt"); }

    test::SimFixture fixture;
    sim::ControllerBoard board{MismatchedBoard()};
    sim::Transceiver trx;
    SetupRecord setup;
    std::mutex serMut;
    std::mutex wsMutex;
    TrxParams record;
    std::unique_ptr<Works> works = std::make_unique<Works>();
};

TEST_F(AutotuneQuvLive, TheOperatorTransmitsAndTheUnitTunesNearTheBestAndStoresIt) {
    Works* w = works.get();
    trx.setTransmitting(true);
    // The supervisor starts the tune, then marks who started it.
    ASSERT_TRUE(WaitFor(
        [&] { return w->autotuneState.load() != 0 && (w->tuneFlags.load() & kTuneFlagTrxStart) != 0; }, 5000))
        << "tune state " << int(w->autotuneState.load()) << ", flags " << int(w->tuneFlags.load());
    ASSERT_TRUE(WaitFor([&] { return w->autotuneState.load() == 0; }, 120000)) << "tune state " << w->tuneState.load();

    // Stored, and the transceiver released with "RX;": its carrier is off.
    StoredTune t;
    ASSERT_TRUE(ParseStoredTune(TuneFile(), t)) << TuneFile();
    EXPECT_EQ(t.index, AtuIdxSearch(w, kHz, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(t.hz, static_cast<long>(kHz));
    EXPECT_EQ(t.stored, 1);
    ASSERT_TRUE(trx.waitForCommand("RX;", 5000).has_value());
    EXPECT_TRUE(WaitFor([&] { return !trx.transmitting() && board.readings().inputW == 0.0; }, 2000));
    for (int e : {ERR_TUNE_MAX_SWR, ERR_TUNE_SWR, ERR_TUNE_TIMEOUT, ERR_TUNE_LOW_PWR, ERR_TUNE_QUV_ABORT})
        EXPECT_EQ(ExistError(w, e), 0) << e;

    // Judged against every setting the network has: the stored one is
    // within 0.1 of the lowest SWR reachable at this frequency.
    const std::optional<sim::Load> load = sim::parseLoad(kLoad);
    ASSERT_TRUE(load.has_value());
    const sim::BestMatch best = sim::bestSwr(kHz, *load);
    ASSERT_TRUE(t.mode == TUNE_MODE_CL || t.mode == TUNE_MODE_LC) << t.mode;
    const sim::TunerSetting stored{t.l, t.c, t.mode == TUNE_MODE_CL ? sim::TunerForm::CL : sim::TunerForm::LC};
    const double storedSwr = sim::SwrOf(sim::TunerNetwork{}.inputImpedance(stored, kHz, load->at(kHz)));
    EXPECT_LE(storedSwr, best.swr + 0.1) << "stored L" << t.l << " C" << t.c << ", best L" << best.setting.l
                                         << " C" << best.setting.c << " at SWR " << best.swr;
    EXPECT_EQ(stored.form, best.setting.form);

    // The hold-off runs out and, with the transceiver receiving, no tune follows.
    ASSERT_TRUE(WaitFor([&] { return w->tuneFlags.load() == 0; }, 10000)) << int(w->tuneFlags.load());
    EXPECT_EQ(w->autotuneState.load(), 0);
    EXPECT_EQ(test::SplitLines(TuneFile()).size(), 1u);
}

TEST_F(AutotuneQuvLive, TheTransceiverStoppingDuringTheCoarseSearchAbandonsTheTune) {
    Works* w = works.get();
    test::LogCapture log;
    trx.setTransmitting(true);
    ASSERT_TRUE(WaitFor(
        [&] {
            const int s = w->tuneState.load();
            return s >= 404 && s <= 408 && w->tuneMeasureCount.load() > 10;
        },
        30000))
        << "tune state " << w->tuneState.load();
    trx.setTransmitting(false);  // the operator lets go of the key
    ASSERT_TRUE(WaitFor([&] { return w->autotuneState.load() == 0; }, 10000));
    EXPECT_TRUE(log.contains("STOP AUTOTUNE: transceiver not transmitting"));
    const int state = w->tuneState.load();
    EXPECT_TRUE(state >= 404 && state <= 408) << state;
    EXPECT_FALSE(fixture.dir.exists("atu_ant1.txt")) << TuneFile();
    // The abort holds further tunes off for a while, then clears.
    EXPECT_NE(w->tuneFlags.load() & (kTuneFlagHold | kTuneFlagEnded), 0);
    ASSERT_TRUE(WaitFor([&] { return w->tuneFlags.load() == 0; }, 10000)) << int(w->tuneFlags.load());
    EXPECT_EQ(w->autotuneState.load(), 0);
    EXPECT_EQ(board.readings().inputW, 0.0);
}

TEST_F(AutotuneQuvLive, TheTuneKeyTimesOutWhenTheCarrierNeverComes) {
    Works* w = works.get();
    trx.setRefuseTransmit(true);
    GoTune(w);  // TUNE on the tune screen: the unit asks the transceiver for a carrier
    EXPECT_NE(w->tuneFlags.load() & kTuneFlagKeyQuv, 0);
    ASSERT_TRUE(trx.waitForCommand("TX2;", 10000).has_value());
    ASSERT_TRUE(WaitFor([&] { return ExistError(w, ERR_TUNE_QUV_ABORT) == 1; }, 20000));
    EXPECT_EQ(w->autotuneState.load(), 0);
    EXPECT_EQ(w->tuneFlags.load() & (kTuneFlagKeyQuv | kTuneFlagCarrierOn), 0);
    EXPECT_FALSE(fixture.dir.exists("atu_ant1.txt")) << TuneFile();
}

}  // namespace
}  // namespace hfamp
