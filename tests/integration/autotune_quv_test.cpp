// Automatic tuning in work mode 1, all in real time over pseudo-terminals:
// the link thread against the simulated board and its L network, the
// transceiver link thread against the simulated transceiver (whose carrier
// drives the board), and the supervisor loop that watches the transceiver
// transmit and starts, aborts or times out the tune.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "amp/alarms.h"
#include "amp/link.h"
#include "amp/telemetry.h"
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
        w->calTable = calibration;
        w->calRowCount = static_cast<std::int32_t>(calibration.size());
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

    // Commands the transceiver received from index `from` on.
    std::vector<std::string> TrxCommandsFrom(std::size_t from) const {
        const std::vector<std::string> all = trx.commands();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }

    std::vector<CalRow> calibration;  // none: the built-in conversions and thresholds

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

// The band has a calibration row, so that its input-power threshold is
// below the maximum a tune raises it to, and the tune's attenuator differs
// from the band's: both are seen coming back at the end.
class AutotuneQuvLiveCalibrated : public AutotuneQuvLive {
protected:
    static constexpr int kBandInputThreshold = 3000;

    void SetUp() override {
        // Each limit half a count above the threshold it gives, so that
        // rounding cannot take it one below.
        auto square = [](double v) { return static_cast<float>(v * v); };
        CalRow band;
        band.kFwd = BuiltInK(0);
        band.kRefl = BuiltInK(1);
        band.kIn = BuiltInK(2);
        band.kReflCorr = BuiltInK(3);
        band.limPwrIn = band.kIn * square(kBandInputThreshold + 0.5);
        band.limFwd = band.kFwd * square(5000);  // clamped to 4095, as without a row
        band.limRefl = band.kRefl * square(1500.5);
        band.limCurrent = static_cast<float>(3700.5 * 14.05 / 4096.0);
        // Row 1, as row 0 is also the mark of the built-in thresholds.
        CalRow low = band;
        low.startHz = 100000;
        band.startHz = 10000000;
        CalRow end;
        end.startHz = 30000000;
        calibration = {low, band, end};
        AutotuneQuvLive::SetUp();
        if (HasFatalFailure()) return;
        works->AttenuatorTune.store(3);  // both pads for the tune; the band has none
        ASSERT_TRUE(WaitFor([&] { return board.state().thresholds[0] == kBandInputThreshold; }, 5000))
            << board.state().thresholds[0];
    }

    bool BoardSetForTheBand() const {
        const sim::BoardState s = board.state();
        return s.thresholds[0] == kBandInputThreshold && s.attenuator == 0;
    }
};

TEST_F(AutotuneQuvLiveCalibrated, TheTuneKeyGivesUpWhenTheTransceiverIsSilent) {
    Works* w = works.get();
    trx.setSilent(true);
    // The link has heard the silence: no block comes that could carry the request.
    ASSERT_TRUE(WaitFor([&] { return ExistError(w, ERR_QUV_EXTIO) == 1; }, 5000));
    const std::size_t from = trx.commandCount();
    GoTune(w);
    ASSERT_TRUE(WaitFor(
        [&] {
            const sim::BoardState s = board.state();
            return s.thresholds[0] == 4095 && s.attenuator == 3;
        },
        5000))
        << "the board is set for the tune";
    ASSERT_TRUE(WaitFor([&] { return ExistError(w, ERR_TUNE_QUV_ABORT) == 1; }, 20000))
        << "tune state " << w->tuneState.load() << ", flags " << int(w->tuneFlags.load());
    EXPECT_TRUE(WaitFor([&] { return w->autotuneState.load() == 0; }, 5000));
    EXPECT_EQ(w->tuneState.load(), 401) << "it waited for the carrier";
    EXPECT_EQ(w->tuneFlags.load() & (kTuneFlagKeyQuv | kTuneFlagCarrierReq | kTuneFlagCarrierOn), 0);
    EXPECT_TRUE(WaitFor([&] { return BoardSetForTheBand(); }, 5000))
        << "input threshold " << board.state().thresholds[0] << ", attenuator " << board.state().attenuator;
    EXPECT_FALSE(fixture.dir.exists("atu_ant1.txt")) << TuneFile();

    // Back on the line, the transceiver is released and the hold-off runs
    // out; the carrier the aborted tune wanted is never asked for.
    trx.setSilent(false);
    ASSERT_TRUE(trx.waitForCommand("RX;", 5000, from).has_value());
    ASSERT_TRUE(WaitFor([&] { return w->tuneFlags.load() == 0; }, 10000)) << int(w->tuneFlags.load());
    for (const std::string& c : TrxCommandsFrom(from)) EXPECT_NE(c, "TX2;");
    EXPECT_FALSE(trx.transmitting());
    EXPECT_EQ(w->autotuneState.load(), 0);
}

TEST_F(AutotuneQuvLiveCalibrated, TheTuneKeyTunesOnTheTransceiversCarrierAndStoresIt) {
    Works* w = works.get();
    w->SWRescAutoTune.store(2.0f);  // done at the first setting under 2
    const std::size_t from = trx.commandCount();
    GoTune(w);
    ASSERT_TRUE(trx.waitForCommand("TX2;", 10000, from).has_value());
    ASSERT_TRUE(WaitFor([&] { return trx.transmitting(); }, 5000));
    ASSERT_TRUE(WaitFor([&] { return w->autotuneState.load() == 0; }, 120000)) << "tune state " << w->tuneState.load();

    StoredTune t;
    ASSERT_TRUE(ParseStoredTune(TuneFile(), t)) << TuneFile();
    EXPECT_EQ(t.hz, static_cast<long>(kHz));
    EXPECT_EQ(t.stored, 1);
    ASSERT_TRUE(t.mode == TUNE_MODE_CL || t.mode == TUNE_MODE_LC) << t.mode;
    const std::optional<sim::Load> load = sim::parseLoad(kLoad);
    ASSERT_TRUE(load.has_value());
    const sim::TunerSetting stored{t.l, t.c, t.mode == TUNE_MODE_CL ? sim::TunerForm::CL : sim::TunerForm::LC};
    EXPECT_LT(sim::SwrOf(sim::TunerNetwork{}.inputImpedance(stored, kHz, load->at(kHz))), 2.2)
        << "stored L" << t.l << " C" << t.c;
    for (int e : {ERR_TUNE_MAX_SWR, ERR_TUNE_LOW_PWR, ERR_TUNE_QUV_ABORT}) EXPECT_EQ(ExistError(w, e), 0) << e;

    // Released with "RX;", and the band's threshold and attenuator are back.
    ASSERT_TRUE(trx.waitForCommand("RX;", 5000, from).has_value());
    EXPECT_TRUE(WaitFor([&] { return !trx.transmitting(); }, 2000));
    EXPECT_TRUE(WaitFor([&] { return BoardSetForTheBand(); }, 5000))
        << "input threshold " << board.state().thresholds[0] << ", attenuator " << board.state().attenuator;
}

}  // namespace
}  // namespace hfamp
