/*
 * Runs the periodic cycle that supervises the amplifier and composes the screen. timer repeats
 * SupervisorCycle, a pause and SupervisorTimers until running or EnableTime ends it. A cycle first
 * settles view, saver, network query and frequency source and then draws meters, buttons or
 * spectrum, so the picture shows the state just decided; the frame is realised at the end.
 * Readings arrive through atomics in works, and the main drawing holds the display lock against
 * key actions. Peaks are raised while the meters are drawn and lowered by the timers.
 */
#include "core/supervisor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

#include "amp/alarms.h"
#include "amp/commands.h"
#include "amp/telemetry.h"
#include "amp/thermal.h"
#include "core/calibration_files.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/thread_starters.h"
#include "core/works.h"
#include "platform/platform.h"
#include "remote/trx_link.h"
#include "remote/trx_params.h"
#include "remote/ws_frames.h"
#include "spectrum/spectrum.h"
#include "tuner/banks.h"
#include "tuner/autotune.h"
#include "tuner/frequency_follow.h"
#include "ui/framebuffer.h"
#include "ui/main_screen.h"
#include "ui/text.h"
#include "ui/work_image.h"

namespace hfamp {

// The value that stands for full deflection of each meter: NeedleAngle reaches its right end when
// the reading equals this number.
std::atomic<int> number_ofStep_meter_REFL{60};
std::atomic<int> number_ofStep_meter_SWR{60};
std::atomic<int> number_ofStep_meter_PW{60};

namespace {

constexpr double kNeedlePi = 3.141692653;       // the meters' own constant
constexpr double kNeedleQuarter = 1.5708463265;  // likewise, not pi/2
constexpr int kFwdCx = 210;
constexpr int kRightCx = 590;
constexpr int kMeterCy = 260;

// The lock lasts as long as the returned object; without a display it owns nothing. The mutex has
// to be recursive, because SupervisorCycle holds it while DrawMeters takes it again on the same
// thread.
std::unique_lock<std::recursive_mutex> LockDisplay(FrameBuffer* fb) {
    return fb ? std::unique_lock<std::recursive_mutex>(fb->lock) : std::unique_lock<std::recursive_mutex>();
}

// A reading limited to [0, limit]; NaN reads as 0.
float Limit(float v, float limit) {
    // Written as a negation because comparing NaN with > yields false.
    if (!(v > 0.0f)) return 0.0f;
    return v > limit ? limit : v;
}

bool AmpTransmitting(Works* works) { return (works->ampStatus1.load() & 0x01) != 0; }

void DrawUnitName(Works* works) {
    if (works->fb && works->unitName[0]) putString(6, 25, 17, works->unitName, 255, 255, 255, works->fb);
}

// Peak hold on one meter's fields.
void PeakHold(std::atomic<float>& peak, std::atomic<std::int32_t>& holdTimer, float value) {
    // A higher value is taken at once and restarts the hold time, which PeakDecay counts down in
    // milliseconds. While that runs, a lower value changes nothing here; afterwards the peak moves
    // towards the reading.
    const float held = peak.load();
    if (value > held) {
        peak.store(value);
        holdTimer.store(TimerPeakSec.load());
    } else if (holdTimer.load() <= 0) {
        const int m = fattoremedia.load();
        // Weighted mean of old peak and new value: m = 3, held 40 and value 20 give (3 * 40 + 20)
        // / 4 = 35. For m = -1 the divisor would be 0, so the value is taken as it is.
        peak.store(m == -1 ? value : (static_cast<float>(m) * held + value) / static_cast<float>(m + 1));
    }
}

void PeakDecay(std::atomic<std::int32_t>& holdTimer, std::atomic<std::int32_t>& decCount, std::atomic<float>& peak,
               std::int64_t elapsedMs) {
    const std::int32_t hold = holdTimer.load();
    if (hold <= 0) return;
    // Computed in 64 bits and clamped, so a very long cycle cannot wrap round to a positive hold
    // time.
    holdTimer.store(static_cast<std::int32_t>(std::max<std::int64_t>(hold - elapsedMs, INT32_MIN)));
    // Lowers the peak on one call in PeakDecrementTime + 1: with 4, four calls count and the fifth
    // subtracts PeakDecrement.
    if (decCount.load() < PeakDecrementTime.load()) {
        decCount.fetch_add(1);
    } else {
        const float p = peak.load() - static_cast<float>(PeakDecrement.load());
        peak.store(p > 0.0f ? p : 0.0f);
        decCount.store(0);
    }
}

// Copies `text` into record[at, at + width), cut or padded with blanks.
void PutField(std::uint8_t* record, int at, int width, const char* text) {
    // No terminator is written, and the caller has to keep at + width inside the record. With
    // width 6, "1234.50" is cut to 1234.5; with width 4, "20m" gets one blank.
    int i = 0;
    for (; i < width && text[i]; ++i) record[at + i] = static_cast<std::uint8_t>(text[i]);
    for (; i < width; ++i) record[at + i] = ' ';
}

}  // namespace

// 1 W gives 30 dBm. 0 W gives minus infinity and a negative reading NaN, which callers have to
// expect.
float ConvertW_to_dBm(float watts) { return 10.0f * std::log10(watts * 1000.0f); }

// Turns an SWR into a meter position by linear interpolation in CONV_SWR, whose points have to
// ascend. NaN, values below the first point and values from the last point on give 0.
float CalcolaSWR(float s) {
    if (!(s >= CONV_SWR.front().swr) || s >= CONV_SWR.back().swr) return 0.0f;
    std::size_t i = 0;
    while (i + 1 < CONV_SWR.size() && s >= CONV_SWR[i + 1].swr) ++i;
    // The test at the top guarantees a next point, and the loop stops with a.swr <= s < b.swr, so
    // the divisor is positive. Between points (1.5, 10) and (2.0, 20), for instance, 1.75 would
    // give 15.
    const SwrMeterPoint& a = CONV_SWR[i];
    const SwrMeterPoint& b = CONV_SWR[i + 1];
    return a.position + (b.position - a.position) * (s - a.swr) / (b.swr - a.swr);
}

void CalcolaPwrPeak(Works* works, float value) { PeakHold(works->peakFwd, works->peakHoldTimer, value); }

void CalcolaPwrPeak2(Works* works, float value) { PeakHold(works->peakRight, works->peakHoldTimer2, value); }

// Maps 0 to 0.24 * kNeedlePi (left), half of steps to 0 (upright) and steps to the same angle on
// the right. A count of 0 or less becomes 60, which also avoids a division by 0. The value is not
// limited here: above steps, the needle turns past its right end.
float NeedleAngle(float value, int steps) {
    if (steps <= 0) steps = 60;
    return static_cast<float>((0.24 - static_cast<double>(value) * 0.48 / steps) * kNeedlePi);
}

// Screen y grows downwards, so the tip lies above the pivot. The 15-pixel terms stretch the reach
// sideways to about 215 and shorten it upwards to about 185. Coordinates are truncated, so even
// the small offset in kNeedleQuarter shows: pivot (210, 260) and angle 0 give (209, 74), where an
// exact quarter turn would give (210, 75).
NeedlePoint NeedleTip(int cx, int cy, float angle) {
    const double a = angle;
    const double x = cx - 200.0 * std::sin(a) + 15.0 * std::cos(a + kNeedleQuarter);
    const double y = cy - 200.0 * std::cos(a) + 15.0 * std::sin(a + kNeedleQuarter);
    return {static_cast<int>(x), static_cast<int>(y)};
}

void DrawNeedle(FrameBuffer* fb, int cx, int cy, float angle, std::uint8_t red, std::uint8_t green,
                std::uint8_t blue) {
    if (!fb) return;
    const NeedlePoint tip = NeedleTip(cx, cy, angle);
    // Three lines from neighbouring base points meet in one tip, which makes a needle that narrows
    // upwards.
    DrawLine(cx - 1, cy, tip.x, tip.y, red, green, blue, fb);
    DrawLine(cx, cy, tip.x, tip.y, red, green, blue, fb);
    DrawLine(cx + 1, cy, tip.x, tip.y, red, green, blue, fb);
}

// PowerUnits 1 selects dBm, any other value watts: 50 W reads 47.0dBm or 50.0W. In dBm, readings
// below 1 mW, including 0 and negative ones, show as ---dBm.
void FormatPowerText(Works* works, float watts, char* out, std::size_t size) {
    if (works->PowerUnits.load() == 1) {
        const float p = ConvertW_to_dBm(watts);
        if (p < 0.0f || std::isnan(p))
            std::snprintf(out, size, "---dBm");
        else
            std::snprintf(out, size, "%02.01fdBm", static_cast<double>(p));
    } else {
        std::snprintf(out, size, "%02.01fW", static_cast<double>(watts));
    }
}

// Angles and peaks are computed even without a display; just the drawing is left out. Each red
// needle is drawn before its black peak needle, so the peak lies on top where they meet.
void DrawMeters(Works* works) {
    FrameBuffer* fb = works->fb;
    auto lock = LockDisplay(fb);
    const bool peak = works->EnablePwrPeak.load() == 1;
    char text[32];

    // Forward meter.
    const float fwdScale = works->ampVariant.load() == '1' ? 120.0f : 60.0f;
    const int fwdSteps = number_ofStep_meter_FWD.load();
    // Read once, so needle and text show the same reading; the text gets it unlimited.
    const float pwrFwd = works->pwrFwd.load();
    works->needleAngleFwd.store(NeedleAngle(Limit(pwrFwd, fwdScale), fwdSteps));
    if (peak) {
        // timer sets this angle to 0 at thread start, so the first pass takes the reading as the
        // peak instead of comparing it with a leftover.
        if (works->peakAngleFwd.load() == 0.0f)
            works->peakFwd.store(works->pwrPeakInst.load());
        else
            CalcolaPwrPeak(works, works->pwrPeakInst.load());
    }
    DrawNeedle(fb, kFwdCx, kMeterCy, works->needleAngleFwd.load(), 255, 0, 0);
    if (peak) {
        // The held peak may exceed the scale; its needle stops at full scale.
        works->peakAngleFwd.store(NeedleAngle(Limit(works->peakFwd.load(), fwdScale), fwdSteps));
        DrawNeedle(fb, kFwdCx, kMeterCy, works->peakAngleFwd.load(), 0, 0, 0);
    }

    // Right meter: reflected, SWR or input power; view 0 keeps the last angle.
    const int view = works->ViewType.load();
    if (view >= 1 && view <= 3) {
        float v = 0.0f;
        int steps = 60;
        if (view == 1) {
            const float refl = works->pwrRefl.load();
            v = Limit(refl, 60.0f);
            steps = number_ofStep_meter_REFL.load();
            if (fb) putString(8, 535, 160, "REFLECTED", 0, 0, 0, fb);
            FormatPowerText(works, refl, text, sizeof text);
            if (fb) putString(8, 565, 180, text, 0, 0, 0, fb);
        } else if (view == 2) {
            // The text shows this SWR, while needle and peak work on the table position from
            // CalcolaSWR.
            const float s = Limit(works->swr.load(), 100.0f);
            v = CalcolaSWR(s);
            steps = number_ofStep_meter_SWR.load();
            if (fb) putString(8, 570, 160, "SWR", 0, 0, 0, fb);
            std::snprintf(text, sizeof text, "%02.01f", static_cast<double>(s));
            if (fb) putString(8, 580, 180, text, 0, 0, 0, fb);
        } else {
            const float in = works->pwrIn.load();
            v = Limit(in, 60.0f);
            steps = number_ofStep_meter_PW.load();
            if (fb) putString(8, 560, 160, "PWR IN", 0, 0, 0, fb);
            FormatPowerText(works, in, text, sizeof text);
            if (fb) putString(8, 570, 180, text, 0, 0, 0, fb);
        }
        if (peak) {
            if (works->peakNeedleAngle.load() == 0.0f)
                works->peakRight.store(v);
            else
                CalcolaPwrPeak2(works, v);
            works->peakNeedleAngle.store(NeedleAngle(works->peakRight.load(), steps));
        }
        works->needleAngleRight.store(NeedleAngle(v, steps));
    }
    DrawNeedle(fb, kRightCx, kMeterCy, works->needleAngleRight.load(), 255, 0, 0);
    if (peak && works->peakNeedleAngle.load() != 0.0f)
        DrawNeedle(fb, kRightCx, kMeterCy, works->peakNeedleAngle.load(), 0, 0, 0);

    if (fb) {
        DrawFreq(works);
        putString(8, 155, 160, "FORWARD", 0, 0, 0, fb);
        FormatPowerText(works, pwrFwd, text, sizeof text);
        putString(8, 180, 180, text, 0, 0, 0, fb);
    }
}

// Counts as activity in any case. Returns 1 only to the caller that ended the saver, otherwise 0.
int DisattivoScreenSave(Works* works) {
    works->lastActivityTime.store(MonotonicSeconds());
    if (works->screenSaverActive.load() == 0) return 0;
    works->overlayFlags.store(0);
    // The working view is loaded before the saver flag drops, because SupervisorCycle draws meters
    // and buttons once it reads 0 and could otherwise put them on the saver picture.
    SetWorkImg(works);
    works->screenId.store(SCR_MAIN);
    if (works->screenSaverActive.exchange(0) == 0) return 0;  // another thread woke it meanwhile
    ErrPrint("----------> DISATTIVO SAVE SCREEN\n");
    return 1;
}

// Takes the CPU and GPU temperatures from the first two lines my_temp prints. A line without a
// number leaves the last reading in place; a command that cannot be started ends the process with
// status 1.
void ReadCPUTemp(Works* works) {
    if (!works->platform) return;
    std::string out;
    if (!works->platform->runCommandOutput("my_temp", out)) {
        LogError("my_temp cannot be started");
        ErrPrint("my_temp cannot be started\n");
        // Other threads still use works and the process-wide tables: leave
        // without running the static destructors under them.
        std::fflush(nullptr);
        ::_exit(1);
    }
    const std::size_t eol = out.find('\n');
    const std::string first = out.substr(0, eol);
    char* end = nullptr;
    const float cpu = std::strtof(first.c_str(), &end);
    if (end != first.c_str()) works->cpuTemp.store(cpu);
    if (eol == std::string::npos) return;
    std::string second = out.substr(eol + 1);
    second = second.substr(0, second.find('\n'));
    // The number is expected from the sixth character on: temp=48.3'C gives 48.3. substr throws
    // when its start lies beyond the end, so short lines are left out.
    if (second.size() > 5) {
        const std::string value = second.substr(5, 4);
        const float gpu = std::strtof(value.c_str(), &end);
        if (end != value.c_str()) works->gpuTemp.store(gpu);
    }
}

void ReadDataOra(Works* works) {
    const std::time_t now = works->platform ? works->platform->wallTime() : std::time(nullptr);
    // The text is rebuilt once per second of wall time. Testing for equality lets a clock that was
    // set back show at once, too.
    if (now == works->dateTimeSecond) return;
    works->dateTimeSecond = now;
    std::tm local{};
    localtime_r(&now, &local);
    char text[sizeof works->dateTimeText];
    // strftime leaves the buffer's content undefined when it returns 0.
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) text[0] = '\0';
    std::lock_guard<std::mutex> lock(works->dateTimeLock);
    std::memcpy(works->dateTimeText, text, sizeof text);
}

void GetDateTimeText(Works* works, char* out, std::size_t size) {
    if (!out || size == 0) return;
    std::lock_guard<std::mutex> lock(works->dateTimeLock);
    // The precision keeps the read inside the array even without a terminator; snprintf cuts the
    // result to fit out and terminates it.
    std::snprintf(out, size, "%.*s", static_cast<int>(sizeof works->dateTimeText), works->dateTimeText);
}

// Fills a record of fixed positions, of which the caller provides kStatusRecordSize bytes.
// PutField cuts or pads each text, so a long value cannot shift the fields behind it, and the text
// fields have no terminators.
void CreaBufferDiStato(Works* works, std::uint8_t* record) {
    if (!record) return;
    std::memset(record, 0, kStatusRecordSize);
    char text[32];

    BandRow row;
    if (SearchBandRow(works, works->txFrequency.load(), &row) >= 0) {
        // One byte longer than row.name, so the copy is terminated even if the name fills its
        // field.
        char name[sizeof row.name + 1] = {};
        std::memcpy(name, row.name, sizeof row.name);
        PutField(record, 0, 4, name);
    } else {
        PutField(record, 0, 4, "----");
    }
    const int source = works->ModeWorkIdx.load();
    record[4] = static_cast<std::uint8_t>(source >= 0 && source <= 2 ? '0' + source : '0');
    record[5] = static_cast<std::uint8_t>('0' + (works->attenuator.load() % 10));
    // Unsigned, because a negative index would leave a negative remainder and give a character
    // below '0'.
    record[6] = static_cast<std::uint8_t>('0' + (static_cast<unsigned>(works->antennaIdx.load()) % 10));
    record[7] = works->ampBypassed.load() ? '1' : '0';
    record[8] = (works->TUNEenabled.load() & 0x80) ? 'N' : works->atuBypassed.load() ? 'B' : 'T';
    const bool tuning = works->autotuneState.load() != 0;
    record[9] = tuning ? '1' : '0';
    // Zero-padded to six places: 1.5 becomes 001.50.
    std::snprintf(text, sizeof text, "%06.02f", static_cast<double>(works->swr.load()));
    PutField(record, 10, 6, text);
    std::snprintf(text, sizeof text, "%06.2f", static_cast<double>(works->pwrFwd.load()));
    PutField(record, 16, 6, text);
    std::snprintf(text, sizeof text, "%06.02f", static_cast<double>(works->pwrIn.load()));
    PutField(record, 22, 6, text);
    std::snprintf(text, sizeof text, "%04.01f", static_cast<double>(std::max(works->temp1.load(), works->temp2.load())));
    PutField(record, 28, 4, text);
    std::snprintf(text, sizeof text, "%4.1f", static_cast<double>(CalvTensVadcAmp(works, works->tinyAdcAmp.load())));
    PutField(record, 32, 4, text);
    // A reading of 2048 gives 2048 / 4096 * 14.05 = 7.025, sent as 07.0.
    std::snprintf(text, sizeof text, "%04.01f", static_cast<double>(works->adcCurrent.load() / 4096.0f * 14.05f));
    PutField(record, 36, 4, text);
    std::snprintf(text, sizeof text, "%02d", static_cast<int>(works->NumBanco.load()));
    PutField(record, 40, 2, text);
    std::int32_t codes[kAlarmSlots];
    const int n = CopyAlarmList(works, codes, kAlarmSlots);
    // The last entry of the alarm list, as a raw byte one above its code: code 3 is sent as byte
    // 4, not as a digit. An empty list sends the character '0'.
    record[42] = n == 0 ? '0' : static_cast<std::uint8_t>(codes[n - 1] + 1);
    char board[sizeof works->boardVersion];
    {
        std::lock_guard<std::mutex> lock(works->identityLock);
        std::memcpy(board, works->boardVersion, sizeof board);
    }
    board[sizeof board - 1] = '\0';
    char versions[48];
    std::snprintf(versions, sizeof versions, "%.19s %s", works->swVersion, board);
    // The field takes 14 characters: a version of five and the blank leave eight for the board.
    // Shorter text leaves zero bytes, not blanks.
    for (int i = 0; i < 14 && versions[i]; ++i) record[43 + i] = static_cast<std::uint8_t>(versions[i]);
    // The same state as record[9], but as the number 1 or 0 instead of a character.
    record[57] = tuning ? 1 : 0;
}

// Shows the ViewTX view during a transmission and brings the former view back afterwards.
// savedViewType is -1 while nothing is saved, so each switch happens once: with ViewType 1 and
// ViewTX 2, the start saves 1 and shows 2, and the end restores 1.
void ViewWhileTransmitting(Works* works) {
    const bool tx = AmpTransmitting(works);
    const int screen = works->screenId.load();
    if (works->ViewTX.load() > 0 && screen >= 0 && screen <= 4) {
        if (tx && works->savedViewType.load() == -1) {
            works->savedViewType.store(works->ViewType.load());
            works->ViewType.store(works->ViewTX.load());
            SetWorkImg(works);
        } else if (!tx && works->savedViewType.load() >= 0) {
            works->ViewType.store(works->savedViewType.load());
            SetWorkImg(works);
            works->savedViewType.store(-1);
        }
    }
    if (tx || (works->ampStatus3.load() & 0x08)) DisattivoScreenSave(works);
}

void ScreenSaverStep(Works* works, std::int64_t now) {
    if (works->screenSaverActive.load() != 0) {
        DrawUnitName(works);  // the name stays on the saver picture
        return;
    }
    const std::int64_t idle = now - works->lastActivityTime.load();
    int idx = works->SaveScreenIdx.load();
    if (idx < 0 || idx >= static_cast<int>(SaveScreen.size())) idx = 0;
    // Another thread may stamp activity after now was read, which makes idle negative. Whole
    // minutes are compared: for an entry of 5 the saver starts at 300 seconds, since 299 / 60 is
    // 4.
    if (idle < 0 || idle / 60 < SaveScreen[static_cast<std::size_t>(idx)]) return;
    // Under the display lock: a key that wakes the saver meanwhile loads its
    // view only after the saver picture.
    auto lock = LockDisplay(works->fb);
    works->screenSaverActive.store(1);
    SetBackgroundName(works, works->ampVariant.load() == '1' ? "start120" : "start");
    getPng(works, 1);
    fbSetBack(works->fb);
    DrawUnitName(works);
}

void NetworkStatusStep(Works* works, std::int64_t now) {
    if (works->lanInfoBusy.load() != 0 || (works->serviceFlags.load() & kServiceSwUpdateSelected)) return;
    const std::int64_t last = works->lanInfoTime.load();
    // 0 means no query yet. The division drops the remainder, so the next query comes after 120
    // seconds: 119 / 60 is still 1.
    if (last != 0 && (now - last) / 60 <= 1) return;
    // Noted at the start too: a query that cannot start, or has not yet
    // marked itself busy, is not started again on the next cycle.
    works->lanInfoTime.store(now);
    StartThreadLANinfo(works);
    WrInfoFile(works);
}

void PttOutStep(Works* works, const TrxParams& trx, std::int64_t now) {
    if (now == works->pttCheckSecond) return;
    works->pttCheckSecond = now;
    const std::uint8_t ptt = works->TUNEpttout.load();
    if (trx.pttOutRequest == 1 && (ptt & 0x01) && trx.transmitting == 0) {
        // fetch_or leaves the other bits alone, even if another thread changes them at this
        // moment.
        works->TUNEpttout.fetch_or(0x02);
        ErrPrint("SET PTTOUT... %i %i \n", trx.pttOutRequest, static_cast<int>(works->TUNEpttout.load()));
    }
}

void DrawStatusLine(Works* works) {
    FrameBuffer* fb = works->fb;
    if (!fb) return;
    char status[kLanStatusSize];
    {
        std::lock_guard<std::mutex> lock(works->lanStatusLock);
        std::memcpy(status, works->lanStatus, sizeof status);
    }
    status[sizeof status - 1] = '\0';
    // dateTimeText is read without its lock here: ReadDataOra, which writes it, runs on the same
    // thread just before.
    char line[96];
    if (works->updateState.load() != 0)
        std::snprintf(line, sizeof line, "SW UPDATE   %s %s", status, works->dateTimeText);
    else if (status[0] == 'N' || (status[0] && status[1] == 'o'))
        std::snprintf(line, sizeof line, "%s", status);
    else
        std::snprintf(line, sizeof line, "%s %s", status, works->dateTimeText);
    putString(6, 780 - getStringSpace(6, line), 17, line, 255, 255, 255, fb);
}

// With the maker's transceiver as the frequency source: its transmit state
// and the amplifier input it wants, then the tune supervision.
void TransceiverStep(Works* works, const TrxParams& trx) {
    if (works->ModeWorkIdx.load() == 1) {
        const bool trxTx = trx.transmitting != 0;
        works->trxTransmitting.store(trxTx ? 1 : 0);
        if (trxTx) DisattivoScreenSave(works);
        const bool ampTx = (works->ampStatus1.load() & 0x01) != 0;
        const std::int32_t wanted = trx.status11Bit5;
        const std::int32_t before = works->antennaIn.load();
        // The input is switched while neither side transmits and no autotune runs. Until then the
        // difference remains and is tested again on the next cycle.
        if (!ampTx && wanted != before && works->autotuneState.load() == 0 && !trxTx) {
            works->antennaIn.store(wanted);
            IncPNTIn_CMDLinear(CMD_AN, works);
            ErrPrint("----------***************** SET ANTENNA IN:%i (%i %i)\n", wanted, before, trx.transmitting);
        }
    }
    SupervisionAutotuneQUV(works, trx);
}

void SupervisorCycle(Works* works, TrxParams& trx) {
    FrameBuffer* fb = works->fb;
    const std::int64_t now = MonotonicSeconds();
    fbSetBack(fb);

    // Error banner.
    const int err = works->startupError.load();
    // A positive startupError keeps the banner up on each cycle; -1 asks once for the main view
    // and is then reset to 0.
    if (err > 0) {
        char reason[StartupErrorText::kSize];
        works->startupErrorText.copy(reason, sizeof reason);
        char text[sizeof reason + 16];
        std::snprintf(text, sizeof text, "Error! %s", reason);
        if (fb) putString(8, 100, 400, text, 250, 250, 250, fb);
    } else if (err == -1) {
        works->screenId.store(SCR_MAIN);
        SetWorkImg(works);
        works->startupError.store(0);
    }

    ViewWhileTransmitting(works);
    ScreenSaverStep(works, now);
    NetworkStatusStep(works, now);
    // With another source trx keeps its last content, which the steps below still receive.
    if (works->ModeWorkIdx.load() == 1) getParameters(&trx, works);
    FollowFrequencySource(works, static_cast<std::uint32_t>(trx.frequency));
    PttOutStep(works, trx, now);
    if (FollowFrequencyChange(works)) {
        works->fineTuneRequest.store(0);
        DisattivoScreenSave(works);
    }
    TransceiverStep(works, trx);

    if (works->screenSaverActive.load() == 0) {
        const std::int64_t ms = NowMs();
        // A negative stamp means not read yet. my_temp is an external command, so it runs at most
        // once per second however short the cycle is.
        if (works->cpuTempReadMs < 0 || ms - works->cpuTempReadMs >= 1000) {
            works->cpuTempReadMs = ms;
            ReadCPUTemp(works);
        }
        ReadDataOra(works);
        // One composition: a background change from a key waits for it.
        auto lock = LockDisplay(fb);
        if (works->overlayFlags.load() != 1) DrawStatusLine(works);
        DrawUnitName(works);
        // exchange takes and clears the request in one step, so one that arrives during the reload
        // is kept for the next cycle.
        if (works->viewReload.exchange(0) == 1) SetWorkImg(works);
        LoadButtons(works, trx);
        if (works->ViewType.load() <= 3 && works->overlayFlags.load() == 0) DrawMeters(works);
        const int view = works->ViewType.load();
        if ((view == 4 || view == 5) && works->overlayFlags.load() == 0) DrawSpectrumCycle(works);
    }
    // Outside the saver test, so status frames go out while the saver is on, too.
    if (works->wsAuthorized.load()) {
        std::uint8_t record[kStatusRecordSize];
        CreaBufferDiStato(works, record);
        sendWebSockStatusFrame(works, record, kStatusRecordSize);
    }
    fbRealize(fb);
}

void SupervisorTimers(Works* works, std::int64_t elapsedMs) {
    if (elapsedMs < 0) elapsedMs = 0;
    std::int32_t hold = works->commAlarmHold.load();
    // If another thread sets a new hold time meanwhile, the exchange fails, reloads hold and
    // subtracts again; a plain store would wipe out the new value. 500 less 120 ms leaves 380, and
    // the count stops at 0.
    while (hold > 0) {
        const std::int32_t next = static_cast<std::int32_t>(std::max<std::int64_t>(hold - elapsedMs, 0));
        if (works->commAlarmHold.compare_exchange_weak(hold, next)) break;
    }
    PeakDecay(works->peakHoldTimer, works->peakDecCount, works->peakFwd, elapsedMs);
    PeakDecay(works->peakHoldTimer2, works->peakDecCount2, works->peakRight, elapsedMs);
    LogTempPeriodic(works);
}

void timer(Works* works) {
    LogInfo("Timer thread started");
    works->peakAngleFwd.store(0.0f);
    works->peakNeedleAngle.store(0.0f);
    TrxParams trx{};
    // Shutdown clears EnableTime and then joins this thread, so either condition has to end the
    // loop.
    while (works->running.load() != 0 && works->setup && works->setup->EnableTime.load() == '1') {
        const std::int64_t start = NowMs();
        SupervisorCycle(works, trx);
        SleepMs(kCyclePauseMs);
        // Measured over the cycle's work and the pause, so hold times stay true when a cycle takes
        // long.
        SupervisorTimers(works, NowMs() - start);
    }
    LogInfo("Timer operations end\n");
}

}  // namespace hfamp
