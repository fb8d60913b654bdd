// The supervisor loop: meter geometry, SWR scale, peak hold, screen saver,
// view while transmitting, the holds, the status record and the thread.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "../screen/screen_fixture.h"
#include "amp/alarms.h"
#include "amp/telemetry.h"
#include "core/clock.h"
#include "core/supervisor.h"
#include "core/threads.h"
#include "remote/trx_params.h"
#include "ui/captions.h"

namespace hfamp {
namespace {

using test::Rgb;

constexpr Rgb kRed{255, 0, 0};

// Puts the meters into one known state before each test: variant '0', a 60-step forward scale,
// view 1 and no peak needles. The averaging and peak settings are globals outside the works
// record, so they are saved and put back around each test.
class Supervisor : public test::ScreenFixture {
protected:
    void SetUp() override {
        ScreenFixture::SetUp();
        works->ampVariant = '0';
        works->EnablePwrPeak = 0;
        works->ViewType = 1;
        // Set before every test because the needle test raises this global to 120 for the
        // high-power unit.
        number_ofStep_meter_FWD = 60;
        // The values must stand in the order of the struct's fields: media, dec, decTime, hold.
        saved = {fattoremedia.load(), PeakDecrement.load(), PeakDecrementTime.load(), TimerPeakSec.load()};
    }
    void TearDown() override {
        fattoremedia = saved.media;
        PeakDecrement = saved.dec;
        PeakDecrementTime = saved.decTime;
        TimerPeakSec = saved.hold;
        ScreenFixture::TearDown();
    }
    // Draws one frame of the meters from the current readings. Tests set the readings first, call
    // this, then look at the angles or the pixels.
    void Meters() {
        fbSetBack(fb);
        DrawMeters(works.get());
    }
    struct {
        int media;
        double dec;
        int decTime;
        int hold;
    } saved{};
};

TEST_F(Supervisor, ForwardNeedleEndsAtTheScaleMarks) {
    struct Case {
        float watts;
        int x, y;
    };
    // Tip = centre - 200 (sin a, cos a) + 15 (cos, sin)(a + 1.5708463265), truncated.
    for (const Case& c : {Case{0.0f, 62, 125}, Case{30.0f, 209, 74}, Case{60.0f, 357, 125}, Case{150.0f, 357, 125}}) {
        works->pwrFwd = c.watts;
        Meters();
        // At 30 W, half scale, the angle is 0. The formula then gives x just under 210 and y just
        // under 75, and truncation makes them 209 and 74. At 150 W the tip stays where 60 W puts
        // it.
        const NeedlePoint tip = NeedleTip(210, 260, works->needleAngleFwd.load());
        EXPECT_EQ(tip.x, c.x) << c.watts;
        EXPECT_EQ(tip.y, c.y) << c.watts;
        EXPECT_EQ(Pixel(c.x, c.y), kRed) << c.watts;
        EXPECT_EQ(Pixel(209, 260), kRed);  // the three lines start beside the centre
        EXPECT_EQ(Pixel(211, 260), kRed);
    }
    // Full scale is 120 W on the high-power unit.
    works->ampVariant = '1';
    number_ofStep_meter_FWD = 120;
    // 60 W is half of 120, so the needle stands upright at the same pixel as 30 W on the 60 W
    // scale.
    works->pwrFwd = 60.0f;
    Meters();
    EXPECT_EQ(Pixel(209, 74), kRed);
}

TEST_F(Supervisor, SwrScaleAndRightNeedle) {
    struct Case {
        float swr, position;
    };
    // The scale is not linear: 1.5 maps to 11, 3 to 30 and 10 to 50. From 10 upwards nine units of
    // ratio make one step, so 55 gives 50 + 45 / 9 = 55. Ratios below 1, from 100 upwards and NaN
    // all give 0.
    for (const Case& c : {Case{0.5f, 0}, Case{1.0f, 0}, Case{1.5f, 11}, Case{2.5f, 25}, Case{3.0f, 30},
                          Case{10.0f, 50}, Case{55.0f, 55}, Case{99.0f, 59.8889f}, Case{100.0f, 0},
                          Case{500.0f, 0}, Case{NAN, 0}})
        EXPECT_NEAR(CalcolaSWR(c.swr), c.position, 1e-3) << c.swr;

    // In view 2 the right needle shows the SWR.
    works->ViewType = 2;
    works->swr = 1.5f;
    Meters();
    EXPECT_FLOAT_EQ(works->needleAngleRight.load(), NeedleAngle(11.0f, 60));
    EXPECT_EQ(Pixel(491, 95), kRed);
    works->swr = 3.0f;
    Meters();
    // The right meter is the left one moved by 380 pixels. Ratio 3 sits at step 30 of 60, so the
    // tip is upright at 209 + 380 = 589; the scale's start is at 62 + 380 = 442.
    EXPECT_EQ(Pixel(589, 74), kRed);
    works->swr = 100.0f;  // no valid ratio: the scale's start
    Meters();
    EXPECT_EQ(Pixel(442, 125), kRed);

    // View 0 keeps the right needle where it was.
    works->ViewType = 0;
    works->swr = 3.0f;
    Meters();
    // The previous frame left the needle at 0. A ratio of 3 would move it to step 30, so an
    // unchanged angle shows that view 0 skips the update.
    EXPECT_FLOAT_EQ(works->needleAngleRight.load(), NeedleAngle(0.0f, 60));
}

TEST_F(Supervisor, PowerTexts) {
    struct Case {
        int units;
        float watts;
        const char* text;
    };
    // With unit 1 the text is ten times the decimal logarithm of the milliwatts: 1 W is 1000 mW,
    // so 30.0, and 100 W gives 50.0. Half a milliwatt already shows dashes, and so does zero,
    // which has no logarithm.
    for (const Case& c : {Case{0, 150.0f, "150.0W"}, Case{0, 0.0f, "0.0W"}, Case{1, 1.0f, "30.0dBm"},
                          Case{1, 0.0005f, "---dBm"}, Case{1, 0.0f, "---dBm"}, Case{1, 100.0f, "50.0dBm"}}) {
        works->PowerUnits = static_cast<std::uint8_t>(c.units);
        char text[32];
        FormatPowerText(works.get(), c.watts, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.watts;
    }
}

TEST_F(Supervisor, PeakHoldsThenDecaysThenFollowsTheAverage) {
    // These settings make the steps easy to follow: a hold of 3000 ms, one decrement of 1.0 every
    // third cycle, and an average that weights the old peak twice.
    TimerPeakSec = 3000;
    PeakDecrementTime = 2;
    PeakDecrement = 1.0;
    fattoremedia = 2;

    CalcolaPwrPeak(works.get(), 50.0f);
    EXPECT_FLOAT_EQ(works->peakFwd.load(), 50.0f);
    EXPECT_EQ(works->peakHoldTimer.load(), 3000);
    CalcolaPwrPeak(works.get(), 20.0f);  // lower while held: kept
    EXPECT_FLOAT_EQ(works->peakFwd.load(), 50.0f);

    // While held, one decrement every PeakDecrementTime + 1 cycles.
    for (int i = 0; i < 2; ++i) SupervisorTimers(works.get(), 40);
    EXPECT_FLOAT_EQ(works->peakFwd.load(), 50.0f);
    SupervisorTimers(works.get(), 40);
    // Cycles one and two leave 50, and the third takes off PeakDecrement.
    EXPECT_FLOAT_EQ(works->peakFwd.load(), 49.0f);
    // The hold timer loses the elapsed milliseconds on each call, also on the calls without a
    // decrement: 3000 - 120 = 2880.
    EXPECT_EQ(works->peakHoldTimer.load(), 3000 - 3 * 40);

    // Hold over: no more decrements, the peak follows the average.
    SupervisorTimers(works.get(), 5000);
    EXPECT_LE(works->peakHoldTimer.load(), 0);
    // Read back from the record, so the checks below hold whatever the call that ended the hold
    // did to the peak.
    const float before = works->peakFwd.load();
    SupervisorTimers(works.get(), 40);
    EXPECT_FLOAT_EQ(works->peakFwd.load(), before);
    CalcolaPwrPeak(works.get(), 20.0f);
    // With fattoremedia at 2 the old peak counts twice and the new reading once. From 49, a
    // reading of 20 would give (98 + 20) / 3 = 39.33.
    EXPECT_FLOAT_EQ(works->peakFwd.load(), (2.0f * before + 20.0f) / 3.0f);

    // A higher value takes over at once and holds again; the right meter is separate.
    CalcolaPwrPeak(works.get(), 70.0f);
    EXPECT_FLOAT_EQ(works->peakFwd.load(), 70.0f);
    EXPECT_EQ(works->peakHoldTimer.load(), 3000);
    // Each meter has its own peak and its own hold timer, so the forward peaks so far have left
    // the right one at 0.
    EXPECT_FLOAT_EQ(works->peakRight.load(), 0.0f);
    CalcolaPwrPeak2(works.get(), 5.0f);
    EXPECT_FLOAT_EQ(works->peakRight.load(), 5.0f);
    EXPECT_EQ(works->peakHoldTimer2.load(), 3000);
}

TEST_F(Supervisor, PeakNeedlesStartFromTheReadingAndStopAtFullScale) {
    TimerPeakSec = 3000;
    works->EnablePwrPeak = 1;
    works->pwrPeakInst = 150.0f;  // above the 60 W scale
    // 10 W keeps the red needle well away from full scale, so the pixel checked there belongs to
    // the peak needle alone.
    works->pwrFwd = 10.0f;
    Meters();
    EXPECT_FLOAT_EQ(works->peakFwd.load(), 150.0f);  // first cycle: taken as it is
    // The stored peak keeps the full 150 W; only the angle stops at the 60 W end of the scale.
    EXPECT_FLOAT_EQ(works->peakAngleFwd.load(), NeedleAngle(60.0f, 60));
    EXPECT_EQ(Pixel(357, 125), (Rgb{0, 0, 0}));  // peak needle, black, at full scale

    works->ViewType = 1;
    works->pwrRefl = 6.0f;
    works->peakNeedleAngle = 0.0f;  // VIEW key: the right peak starts again
    // An old peak is planted here. Without the restart, 40 would be mixed into the average and the
    // result would not be exactly 6.
    works->peakRight = 40.0f;
    Meters();
    EXPECT_FLOAT_EQ(works->peakRight.load(), 6.0f);
    // The restart reading starts no hold: a lower reading averages at once.
    works->pwrRefl = 3.0f;
    Meters();
    // The average is (2 * 6 + 3) / 3 = 5. That needs fattoremedia at its usual 2, which this test
    // does not set itself, so TearDown has to restore it after a test changes it.
    EXPECT_FLOAT_EQ(works->peakRight.load(), 5.0f);
    // 9 is above the averaged 5, so it takes over as the new peak and starts a hold. No timer step
    // runs in between, so the later 3 cannot pull it down.
    works->pwrRefl = 9.0f;
    Meters();
    works->pwrRefl = 3.0f;
    Meters();
    EXPECT_FLOAT_EQ(works->peakRight.load(), 9.0f);  // held
    EXPECT_FLOAT_EQ(works->peakNeedleAngle.load(), NeedleAngle(9.0f, 60));
}

TEST_F(Supervisor, ScreenSaverStartsAfterTheChosenIdleMinutes) {
    struct Case {
        int idx;
        std::time_t idle;
        bool active;
    };
    // ScreenSaverStep takes the time as an argument, so a fixed value lets the test hit the limits
    // to the second without waiting.
    const std::time_t now = 1700000000;
    // Each setting is tried one second before its limit and exactly on it: index 5 is one minute,
    // index 0 five minutes and index 4 an hour. Index 9 still starts the saver at 300 seconds.
    for (const Case& c : {Case{5, 59, false}, Case{5, 60, true}, Case{0, 299, false}, Case{0, 300, true},
                          Case{4, 3599, false}, Case{4, 3600, true}, Case{0, 7300, true}, Case{9, 300, true}}) {
        // A case that started the saver would leave its flag set for the next one, so the record
        // is reset each time.
        ResetWorks();
        works->SaveScreenIdx = c.idx;
        works->lastActivityTime = now - c.idle;
        ScreenSaverStep(works.get(), now);
        EXPECT_EQ(works->screenSaverActive.load(), c.active ? 1 : 0) << "index " << c.idx << " idle " << c.idle;
    }
}

TEST_F(Supervisor, ActivityWakesTheSaverOnTheMainScreen) {
    works->SaveScreenIdx = 5;
    works->lastActivityTime = MonotonicSeconds() - 120;
    // The saver starts over an open info page, so the checks after waking show that the page and
    // its overlay are dropped in favour of the main screen.
    works->screenId = SCR_INFO;
    works->overlayFlags = kOverlayInfo;
    ScreenSaverStep(works.get(), MonotonicSeconds());
    ASSERT_EQ(works->screenSaverActive.load(), 1);
    EXPECT_STREQ(works->backgroundName, "start");

    // Returns 1 when it ended a running saver and 0 when there was none to end, as the second call
    // shows.
    EXPECT_EQ(DisattivoScreenSave(works.get()), 1);
    EXPECT_EQ(works->screenSaverActive.load(), 0);
    EXPECT_EQ(works->screenId.load(), SCR_MAIN);
    EXPECT_EQ(works->overlayFlags.load(), 0);
    // Waking must also renew the activity time; with the old one, the next step would start the
    // saver again. The one second of slack allows for a tick between the two readings.
    EXPECT_GE(works->lastActivityTime.load(), MonotonicSeconds() - 1);
    EXPECT_EQ(DisattivoScreenSave(works.get()), 0);

    // Transmitting and the busy bit count as activity.
    works->lastActivityTime = 0;
    works->ampStatus3 = 0x08;
    ViewWhileTransmitting(works.get());
    EXPECT_GE(works->lastActivityTime.load(), MonotonicSeconds() - 1);
}

// The wall clock set by hours (a time server after a power-up without the
// network, an operator) moves the clock text; the screen saver and the
// network-status query keep counting from their own start.
TEST_F(Supervisor, WallClockJumpsMoveTheClockTextButNoTimer) {
    struct Case {
        int jumpHours;
        int idleSeconds;
        bool saver;
    };
    // Builds the text in local time with the same layout the display uses, so the two strings can
    // be compared directly.
    const auto format = [](std::time_t t) {
        std::tm local{};
        localtime_r(&t, &local);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        return std::string(text);
    };
    // The result may depend only on the idle time: 30 seconds never starts the saver and 61
    // seconds does, whether the clock jumps forward or back, even by 30 days.
    for (const Case& c : {Case{5, 30, false}, Case{-5, 30, false}, Case{-5, 61, true}, Case{5, 61, true},
                          Case{-30 * 24, 30, false}}) {
        SCOPED_TRACE(testing::Message() << "jump " << c.jumpHours << " h, idle " << c.idleSeconds << " s");
        ResetWorks();
        works->ModeWorkIdx = 0;
        works->bandRowIdx = 0;  // the frequency is followed already: no activity
        works->SaveScreenIdx = 5;  // one minute
        // A query 30 seconds old is not due. If its age were taken from the wall clock, a jump of
        // five hours forward would make it due and the check on lanInfoTime would fail.
        const std::int64_t lanQuery = MonotonicSeconds() - 30;
        works->lanInfoTime = lanQuery;
        works->lastActivityTime = MonotonicSeconds() - c.idleSeconds;
        fx.platform->jumpWallClock(std::int64_t{c.jumpHours} * 3600);
        // The second can change during the cycle, so the time is taken on both sides and the text
        // may match either one.
        const std::time_t before = fx.platform->wallTime();
        TrxParams trx{};
        SupervisorCycle(works.get(), trx);
        const std::time_t after = fx.platform->wallTime();
        // The jump is undone before the checks and before the continue below; otherwise the
        // offsets would add up from case to case.
        fx.platform->jumpWallClock(-std::int64_t{c.jumpHours} * 3600);

        EXPECT_EQ(works->screenSaverActive.load(), c.saver ? 1 : 0);
        EXPECT_EQ(works->lanInfoTime.load(), lanQuery);  // no query started
        EXPECT_EQ(works->lanInfoBusy.load(), 0);
        if (c.saver) continue;  // the saver picture shows no clock
        char shown[sizeof works->dateTimeText];
        GetDateTimeText(works.get(), shown, sizeof shown);
        EXPECT_TRUE(shown == format(before) || shown == format(after)) << shown << " / " << format(before);
    }
}

TEST_F(Supervisor, NetworkStatusQueryRunsEveryTwoMinutesOfItsOwnClock) {
    const std::int64_t now = 1000;
    struct Case {
        std::int64_t last;  // lanInfoTime
        bool starts;
    };
    // 0: none yet (start-up's query could not start).
    for (const Case& c : {Case{now - 119, false}, Case{now - 120, true}, Case{now - 7200, true}, Case{0, true}}) {
        SCOPED_TRACE(c.last);
        ResetWorks();
        works->lanInfoTime = c.last;
        NetworkStatusStep(works.get(), now);
        if (!c.starts) {
            EXPECT_EQ(works->lanInfoTime.load(), c.last);
            continue;
        }
        // Compared with the old value and not with now, because the query thread may already have
        // put its own time in its place.
        EXPECT_NE(works->lanInfoTime.load(), c.last);
        // The query thread ends and notes its own time before the record goes.
        EXPECT_TRUE(
            test::WaitFor([&] { return works->lanInfoBusy.load() == 0 && works->lanInfoTime.load() != now; }, 10000));
    }
}

TEST_F(Supervisor, ViewOnTransmitSwapsAndRestoresTheView) {
    works->ViewTX = 2;
    works->ViewType = 1;
    works->screenId = SCR_MAIN;
    works->ampStatus1 = 0x01;
    ViewWhileTransmitting(works.get());
    EXPECT_EQ(works->ViewType.load(), 2);
    // savedViewType keeps the operator's view during the transmission; -1 means that nothing is
    // saved.
    EXPECT_EQ(works->savedViewType.load(), 1);
    EXPECT_STREQ(works->backgroundName, "img3");
    ViewWhileTransmitting(works.get());  // still transmitting: nothing more
    // If the second call saved again, it would store view 2, and the end of the transmission would
    // bring back the wrong view.
    EXPECT_EQ(works->savedViewType.load(), 1);
    works->ampStatus1 = 0;
    ViewWhileTransmitting(works.get());
    EXPECT_EQ(works->ViewType.load(), 1);
    EXPECT_EQ(works->savedViewType.load(), -1);
    EXPECT_STREQ(works->backgroundName, "img1");

    // Not on the setup pages, nor with ViewTX off.
    works->screenId = SCR_BANK_VIEW;
    works->ampStatus1 = 0x01;
    ViewWhileTransmitting(works.get());
    // The transmit bit is set, but on the bank view the swap must not happen. The next check sets
    // the main screen and turns ViewTX off, so that the setting alone blocks it.
    EXPECT_EQ(works->ViewType.load(), 1);
    works->screenId = SCR_MAIN;
    works->ViewTX = 0;
    ViewWhileTransmitting(works.get());
    EXPECT_EQ(works->ViewType.load(), 1);
}

TEST_F(Supervisor, LinkAlarmHoldCountsDownToZero) {
    works->commAlarmHold = 2000;
    SupervisorTimers(works.get(), 45);
    EXPECT_EQ(works->commAlarmHold.load(), 1955);
    works->commAlarmHold = 30;
    SupervisorTimers(works.get(), 45);
    // 30 - 45 would be negative; this timer stops at zero.
    EXPECT_EQ(works->commAlarmHold.load(), 0);
}

TEST_F(Supervisor, ProcessorTemperaturesFromMyTemp) {
    fx.platform->setProcessorTemperatures(55.5f, 50.1f);
    ReadCPUTemp(works.get());
    EXPECT_FLOAT_EQ(works->cpuTemp.load(), 55.5f);
    EXPECT_FLOAT_EQ(works->gpuTemp.load(), 50.1f);

    // A short or odd second line leaves the graphics value alone.
    fx.platform->setCommandAnswer("my_temp", [](const std::string&, std::string& out) {
        // The first line is the processor's value and the second the graphics value. Each is read
        // on its own, so "xx" leaves the old 50.1 in place while 61.0 is still taken.
        out = "61.0\nxx\n";
        return 0;
    });
    ReadCPUTemp(works.get());
    EXPECT_FLOAT_EQ(works->cpuTemp.load(), 61.0f);
    EXPECT_FLOAT_EQ(works->gpuTemp.load(), 50.1f);
}

TEST_F(Supervisor, StatusRecordForTheRemoteClient) {
    {
        // Each lock lives in its own block and is released before the record is built. std::mutex
        // is not recursive, so holding one here would block any later call on this thread that
        // takes it.
        std::lock_guard<std::mutex> lock(works->bandLock);
        std::snprintf(works->bandRows[0].name, sizeof works->bandRows[0].name, "20m");
        works->bandRows[0].start = 14000000;
        works->bandRows[0].stop = 14350000;
        works->bandCount = 1;
    }
    {
        std::lock_guard<std::mutex> lock(works->identityLock);
        std::snprintf(works->boardVersion, sizeof works->boardVersion, "002.009");
    }
    // 14.07 MHz lies inside the only band, 14.00 to 14.35 MHz, which gives the record its "20m".
    works->txFrequency = 14070000;
    works->ModeWorkIdx = 2;
    works->attenuator = 3;
    works->antennaIdx = 1;
    works->ampBypassed = 0;
    works->atuBypassed = 1;
    works->swr = 1.23f;
    works->pwrFwd = 45.6f;
    works->pwrIn = 2.5f;
    works->temp1 = 30.0f;
    works->temp2 = 41.3f;
    works->NumBanco = 7;
    AddErrore(works.get(), ERR_COMM);
    AddErrore(works.get(), ERR_TUNE_SWR);

    std::uint8_t record[kStatusRecordSize];
    CreaBufferDiStato(works.get(), record);
    const std::string ascii(reinterpret_cast<const char*>(record), 42);
    // Fixed-width fields without separators: band in four characters, mode 2, attenuator 3,
    // antenna 1, two bypass marks, a tune digit, then SWR 001.23, forward 045.60 and input 002.50
    // in six each. The temperature 41.3 is the higher of the two, followed by supply voltage,
    // current and bank 07.
    EXPECT_EQ(ascii, "20m 2310B0001.23045.60002.5041.3 0.000.007");
    // Two alarms were added and this byte carries ERR_TUNE_SWR, as a raw number one above its
    // index. Without an alarm to report it holds the character '0' instead, as checked further
    // down.
    EXPECT_EQ(record[42], ERR_TUNE_SWR + 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record + 43), 14), "01.061 002.009");
    EXPECT_EQ(record[57], 0);

    // 7 MHz lies outside the only band in the table, so the band name becomes four dashes.
    works->txFrequency = 7000000;
    works->TUNEenabled = 0x80;
    works->autotuneState = 1;
    VerifyWarningTemporaneiDopoResetBias(works.get());
    CreaBufferDiStato(works.get(), record);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record), 4), "----");
    // atuBypassed is still 1, yet the mark changes from B to N once the tuning state is set.
    EXPECT_EQ(record[8], 'N');
    EXPECT_EQ(record[9], '1');
    EXPECT_EQ(record[42], '0');
    EXPECT_EQ(record[57], 1);
}

// Bytes 32-35: the amplifier rail's reading in volts, rounded to a tenth,
// space-padded; the other two rails must not leak in.
TEST_F(Supervisor, StatusRecordSupplyVoltage) {
    struct Case {
        char variant;
        std::uint8_t adc;
        const char* text;
    };
    // Variant '0' reaches 21.6 V at 255. Variant '1' has about a quarter volt per unit: 100 gives
    // 25.0, and 117 gives about 29.25, shown as 29.3. Readings below 10 V get a leading space to
    // keep four characters.
    const Case cases[] = {
        {'0', 0, " 0.0"},   {'0', 100, " 8.5"}, {'0', 118, "10.0"}, {'0', 163, "13.8"},
        {'0', 200, "17.0"}, {'0', 255, "21.6"}, {'1', 1, " 0.3"},   {'1', 100, "25.0"},
        {'1', 117, "29.3"}, {'1', 255, "63.8"},
    };
    // The other rails get readings that differ from the tested ones, so a record built from the
    // wrong rail would not match the text.
    works->tinyAdc12V = 150;
    works->tinyAdc15V = 190;
    works->adcCurrent = 0;
    for (const Case& c : cases) {
        works->ampVariant = c.variant;
        works->tinyAdcAmp = c.adc;
        std::uint8_t record[kStatusRecordSize];
        CreaBufferDiStato(works.get(), record);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record + 32), 4), c.text)
            << "variant " << c.variant << " adc " << int{c.adc};
        // The current field pads with a zero where the voltage field pads with a space.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record + 36), 4), "00.0");
    }
}

TEST_F(Supervisor, TimerThreadDrawsFramesUntilRunningEnds) {
    test::LogCapture log;
    // In mode 0 the loop follows the measured frequency, which is why both txFrequency and
    // followedFrequency must show it at the end.
    works->ModeWorkIdx = 0;
    works->measuredFrequency = 14070000;
    pthread_t thread{};
    ASSERT_EQ(StartNamedThread(&thread, "Timer", timer, works.get()), 0);
    SleepMs(300);
    // Clearing running is what ends the loop. The checks come after the join, so the thread no
    // longer writes to the record while they read it.
    works->running = 0;
    ASSERT_TRUE(JoinIfStarted(&thread));

    EXPECT_TRUE(log.contains("Timer thread started"));
    EXPECT_TRUE(log.contains("Timer operations end"));
    EXPECT_EQ(works->txFrequency.load(), 14070000u);
    EXPECT_EQ(works->followedFrequency.load(), 14070000u);
    EXPECT_NE(works->dateTimeText[0], '\0');
    EXPECT_FLOAT_EQ(works->cpuTemp.load(), 47.2f);
    // The frame reached the display: the key bar's slot colour is there.
    SimFramebuffer& sim = fx.platform->simFramebuffer();
    std::lock_guard<std::mutex> lock(sim.memoryLock());
    // Address of the pixel at x 50, y 450: whole lines of lineBytes, then four bytes per pixel.
    // Blue is stored first, so red is p[2].
    const std::uint8_t* p = sim.memory().data() + 450 * fb->lineBytes + 50 * 4;
    EXPECT_EQ((Rgb{p[2], p[1], p[0]}), (Rgb{40, 40, 40}));
}

}  // namespace
}  // namespace hfamp
