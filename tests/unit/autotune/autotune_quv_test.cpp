// The tune supervision in QUV work mode, with a stand-in for the
// transceiver link (carrier on request, "RX;" at the end), the manual tune
// keys handing the transceiver back, and an abort from another thread
// while the link thread runs the engine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "amp/telemetry.h"
#include "autotune_fixture.h"
#include "remote/trx_link.h"
#include "ui/captions.h"
#include "ui/key_dispatch.h"
#include "ui/ui_state.h"

namespace hfamp::test {
namespace {

using sim::TunerForm;

class AutotuneQuv : public AutotuneFixture {
protected:
    void SetUp() override {
        AutotuneFixture::SetUp();
        works->ModeWorkIdx.store(1);
        model = Bowl(TunerForm::CL, 20, 100, 1.3f);
    }

    // One supervisor pass, then what the transceiver link does with the
    // requests (when it answers at all).
    void Pass() {
        SupervisionAutotuneQUV(works.get(), trx);
        if (!trxLinkAnswers) return;
        const std::uint8_t f = works->tuneFlags.load();
        if (f & kTuneFlagEnded) {  // "RX;"
            works->tuneFlags.fetch_and(static_cast<std::uint8_t>(~kTuneFlagEnded));
            works->tuneFlags.fetch_or(kTuneFlagHold);
            trx.transmitting = 0;
        }
        if (f & kTuneFlagCarrierReq) {  // "TU120;TX2;"
            works->tuneFlags.fetch_and(static_cast<std::uint8_t>(~kTuneFlagCarrierReq));
            works->tuneFlags.fetch_or(kTuneFlagCarrierOn);
            if (carrierComes) trx.transmitting = 1;
        }
    }

    // Link exchanges with a supervisor pass after each.
    bool RunWithPasses(const std::function<bool()>& pred, int max = 20000) {
        for (int i = 0; i < max; ++i) {
            if (pred()) return true;
            Exchange();
            Pass();
        }
        return pred();
    }

    TrxParams trx{};
    bool trxLinkAnswers = true;
    bool carrierComes = true;
};

TEST_F(AutotuneQuv, TuneKeyAsksForACarrierAndTheTuneRunsOnIt) {
    GoTune(works.get());
    EXPECT_NE(works->tuneFlags.load() & kTuneFlagKeyQuv, 0);
    ASSERT_TRUE(RunWithPasses([&] { return works->autotuneState.load() == 0; }));
    EXPECT_EQ(TuneFile(), StoredLine(TUNE_MODE_CL, 20, 100));
    // Released with "RX;", then the hold-off clears the flags.
    ASSERT_TRUE(RunWithPasses([&] { return works->tuneFlags.load() == kTuneFlagCarrierOn; }, 40));
    EXPECT_EQ(trx.transmitting, 0);
    EXPECT_EQ(works->trxTransmitting.load(), 0);
}

TEST_F(AutotuneQuv, TheTransceiverStoppingAbortsAMeasurementWithoutStoring) {
    GoTune(works.get());
    ASSERT_TRUE(RunWithPasses([&] { return works->tuneState.load() == 405 && works->tuneMeasureCount.load() > 5; }));
    trx.transmitting = 0;  // the operator takes the carrier away
    trxLinkAnswers = false;
    ASSERT_TRUE(RunWithPasses([&] { return works->autotuneState.load() == 0; }, 40));
    EXPECT_TRUE(logs->contains("------- STOP AUTOTUNE: transceiver not transmitting"));
    EXPECT_TRUE(TuneFile().empty());
    EXPECT_NE(works->tuneFlags.load() & kTuneFlagHold, 0);
    EXPECT_EQ(works->tuneState.load(), 405);
    // The hold-off: about a dozen passes, then the flags are clear and no tune starts without carrier.
    int passes = 0;
    while ((works->tuneFlags.load() & kTuneFlagHold) && passes < 40) {
        Pass();
        ++passes;
    }
    EXPECT_GE(passes, 10);
    EXPECT_LT(passes, 40);
    EXPECT_EQ(works->tuneFlags.load() & (kTuneFlagTrxStart | kTuneFlagKeyQuv), 0);
    Pass();
    EXPECT_EQ(works->autotuneState.load(), 0);
}

TEST_F(AutotuneQuv, NoCarrierAfterTheRequestAbortsWithTheQuvAlarm) {
    struct Case {
        const char* name;
        bool linkAnswers;  // false: no block arrives, so the request is never served
    };
    for (const Case& tc : {Case{"the transceiver takes the request but gives no carrier", true},
                           Case{"the transceiver is silent", false}}) {
        SCOPED_TRACE(tc.name);
        Reset();
        works->ModeWorkIdx.store(1);
        trx = TrxParams{};
        trxLinkAnswers = tc.linkAnswers;
        carrierComes = false;
        GoTune(works.get());
        int passes = 0;
        int requestedAt = -1;
        while (works->autotuneState.load() != 0 && passes < 200) {
            Exchange();
            Pass();
            ++passes;
            if (requestedAt < 0 && (works->tuneFlags.load() & (kTuneFlagCarrierReq | kTuneFlagCarrierOn)))
                requestedAt = passes;
        }
        EXPECT_EQ(works->autotuneState.load(), 0);
        EXPECT_EQ(ExistError(works.get(), ERR_TUNE_QUV_ABORT), 1);
        ASSERT_GT(requestedAt, 0);
        EXPECT_NEAR(passes - requestedAt, 30, 1) << "counted from the request";
        EXPECT_EQ(works->tuneState.load(), 401) << "the tune waited for the carrier";
        // A transceiver that comes back later is not asked for a carrier.
        EXPECT_EQ(works->tuneFlags.load() & (kTuneFlagKeyQuv | kTuneFlagCarrierReq | kTuneFlagCarrierOn), 0);
        EXPECT_EQ(works->tuneMeasureCount.load(), 0);
        EXPECT_TRUE(TuneFile().empty());
        // The band's attenuator goes back to the board.
        const std::size_t before = sent.size();
        RunUntil([&] { return CmdRingEmpty(works.get()); }, 50);
        const std::vector<std::int32_t> codes = CodesSent();
        const auto after = codes.begin() + static_cast<std::ptrdiff_t>(before);
        EXPECT_NE(std::find(after, codes.end(), CMD_AT_OPER), codes.end());
    }
}

TEST_F(AutotuneQuv, TheTuneKeyAbortingTheCarrierWaitRaisesNoTransceiverAlarm) {
    trxLinkAnswers = false;  // the request stays pending: the transceiver is silent
    GoTune(works.get());
    ASSERT_TRUE(RunWithPasses([&] { return (works->tuneFlags.load() & kTuneFlagCarrierReq) != 0; }, 200));
    GoTune(works.get());  // the operator presses TUNE again
    ASSERT_TRUE(RunWithPasses([&] { return works->autotuneState.load() == 0; }, 40));
    for (int i = 0; i < 60; ++i) {
        Exchange();
        Pass();
    }
    EXPECT_EQ(ExistError(works.get(), ERR_TUNE_QUV_ABORT), 0);
    EXPECT_EQ(works->tuneFlags.load() & (kTuneFlagKeyQuv | kTuneFlagCarrierReq | kTuneFlagCarrierOn), 0);
    EXPECT_TRUE(TuneFile().empty());
}

// STARTTX on the second input waits for the board's input change, the
// manual carrier goes out, and BACK leaves the screen: the next
// transmission of the operator tunes as before.
TEST_F(AutotuneQuv, BackFromTheManualTuneScreenLetsTheNextTransmissionTune) {
    Works* w = works.get();
    int link[2] = {-1, -1};
    ASSERT_EQ(::pipe2(link, O_CLOEXEC | O_NONBLOCK), 0);
    w->serFD.store(link[1]);
    auto written = [&] {
        std::string out;
        char buf[128];
        for (ssize_t n; (n = ::read(link[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        return out;
    };
    auto caption = [&] {
        char text[kCaptionSize] = {};
        GetCaption(w, SCR_MANUAL_TUNE, 6, 1, text);
        return std::string(text);
    };

    w->screenId.store(SCR_MANUAL_TUNE);
    w->ampStatus0.store(0x01);  // on the second input
    DecodeTasto(w, 6, 0);       // STARTTX
    DecodeCatCmd(w, "AN0;", 6);  // the board has changed the input
    ServeTrxRequests(w);
    EXPECT_EQ(written(), "TU120;TX2;");
    EXPECT_EQ(caption(), "StopTX");
    trx.transmitting = 1;  // the manual carrier is no tune
    Pass();
    EXPECT_EQ(w->autotuneState.load(), 0);

    DecodeTasto(w, 1, 0);  // BACK
    EXPECT_EQ(w->screenId.load(), SCR_SAVE_TUNE);
    EXPECT_EQ(caption(), "StartTX");
    ServeTrxRequests(w);
    EXPECT_EQ(written(), "RX;");
    EXPECT_EQ(w->keyTuneFlags.load(), 0);
    trx.transmitting = 0;
    Pass();

    trx.transmitting = 1;  // the operator transmits
    int passes = 0;
    while (w->autotuneState.load() == 0 && passes < 100) {
        Pass();
        ++passes;
    }
    EXPECT_EQ(w->autotuneState.load(), 1) << "keyTuneFlags " << int(w->keyTuneFlags.load());
    EXPECT_LE(passes, 31) << "after the countdown of the release";
    EXPECT_NE(w->tuneFlags.load() & kTuneFlagTrxStart, 0);
    w->serFD.store(0);
    ::close(link[0]);
    ::close(link[1]);
}

struct AutoStartCase {
    const char* name;
    int modeWork;
    std::uint8_t autoMode;
    std::uint8_t keyFlags;
    int countdown;
    int passesToStart;  // -1 never (within 5 passes)
};

TEST_F(AutotuneQuv, TransmittingStartsATuneUnlessTheManualTuneHoldsTheTransceiver) {
    const AutoStartCase cases[] = {
        {"operator transmits", 1, 1, 0, 0, 1},
        {"just released by the manual tune", 1, 1, 0, 2, 3},
        {"manual tune drives the transceiver", 1, 1, 0x03, 0, -1},
        {"autotune disabled", 1, 0, 0, 0, -1},
        {"other work mode", 0, 1, 0, 0, -1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Reset();
        works->ModeWorkIdx.store(tc.modeWork);
        works->AutoTuneMode.store(tc.autoMode);
        works->keyTuneFlags.store(tc.keyFlags);
        works->keyTuneCountdown.store(tc.countdown);
        trx.transmitting = 1;
        int started = -1;
        for (int pass = 1; pass <= 5 && started < 0; ++pass) {
            SupervisionAutotuneQUV(works.get(), trx);
            if (works->autotuneState.load() != 0) started = pass;
        }
        EXPECT_EQ(started, tc.passesToStart);
        EXPECT_EQ(works->trxTransmitting.load(), tc.modeWork == 1 ? 1 : 0);
        if (started > 0) {
            EXPECT_EQ(works->tuneFlags.load(), kTuneFlagTrxStart);
            EXPECT_EQ(works->keyTuneCountdown.load(), 0);
        }
    }
}

TEST_F(AutotuneQuv, AutomaticTuneWaitsForTheCarrierInItsDriveWait) {
    trx.transmitting = 1;
    Pass();
    ASSERT_EQ(works->autotuneState.load(), 1);
    ASSERT_TRUE(RunWithPasses([&] { return works->tuneState.load() == 405; }));
    ASSERT_TRUE(RunWithPasses([&] { return works->autotuneState.load() == 0; }));
    EXPECT_EQ(TuneFile(), StoredLine(TUNE_MODE_CL, 20, 100));
    // "RX;" and the hold-off: no second tune starts on the same transmission.
    for (int i = 0; i < 40; ++i) Pass();
    EXPECT_EQ(works->autotuneState.load(), 0);
}

void ShortWait(std::int64_t) { SleepUs(200); }

// The key thread aborts while the link thread is inside the engine.
TEST_F(AutotuneQuv, AbortFromAnotherThreadLeavesTheEngineIdle) {
    linkSleep.store(&ShortWait);  // slow enough for the abort to land mid-tune
    works->ModeWorkIdx.store(0);
    works->fineTuneRequest.store(0);
    StartAutotune(works.get());
    std::atomic<bool> stop{false};
    std::atomic<int> exchanges{0};
    std::thread link([&] {
        while (!stop.load()) {
            Exchange();
            exchanges.fetch_add(1);
        }
    });
    while (works->tuneMeasureCount.load() < 20) std::this_thread::yield();
    ASSERT_NE(works->autotuneState.load(), 0) << "still tuning";
    GoTune(works.get());
    const int at = exchanges.load();
    while (exchanges.load() < at + 50) std::this_thread::yield();
    stop.store(true);
    link.join();
    EXPECT_EQ(works->autotuneState.load(), 0) << "no step after the abort";
    EXPECT_LT(works->tuneMeasureCount.load(), 142);
    EXPECT_TRUE(TuneFile().empty());
}

}  // namespace
}  // namespace hfamp::test
