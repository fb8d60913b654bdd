/*
 * Looks for the L and C codes with the lowest SWR, at most one measured point per call of
 * TuneTask. StartAutotune picks the first state: 400 for a complete tune (coarse grid on both
 * networks, up to three refinement passes, then the fine sweep) or 200 for the fine sweep alone. A
 * measuring state first takes the reading of the point set earlier, then sets the next one, while
 * miglioretuneParam keeps the best. g_lock guards the records and is released during waits. An end
 * has two halves a second apart, and g_ending keeps a second end or a new start out between them.
 */
#include "tuner/autotune.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

#include "amp/alarms.h"
#include "amp/commands.h"
#include "amp/link.h"
#include "amp/thermal.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/works.h"
#include "tuner/tune_memory.h"
#include "ui/captions.h"

namespace hfamp {

// The latest reading. miglioretuneParam below holds the best one so far, and starttuneParam the
// point that the fine sweeps return to.
TuneRecord tuneParam;
TuneRecord miglioretuneParam;
TuneRecord starttuneParam;
std::array<TuneRecord, kTuneHistory> vTuneParam;
// The first kCoarseRows rows hold the best coarse reading per L and network (see CoarseRow). The
// row kCoarseRows further on holds the refinement result of the same candidate, so the two must
// move together once results exist.
std::array<TuneRecord, kTuneTableRows> TUNEtableL;
// Counts readings, and the passes of the drive wait, against BudgetLimit. It restarts at several
// points of a tune, so the budget covers one stretch and not the tune as a whole.
int cnttune = 0;

std::atomic<AutotuneSleepFn> autotuneSleep{&SleepMs};

namespace {

constexpr int kMaxCode = 511;
constexpr int kFineCSteps = 32;
constexpr int kFineLSteps = 5;
constexpr int kRefineCSteps = 3;
constexpr int kRefineLSteps = 20;
constexpr int kSettleReadings = 6;
constexpr int kDriveReadings = 3;
constexpr int kDriveWaitLimit = 30;
constexpr std::int64_t kEndWaitMs = 1000;

// Actions that follow the end of a tune once the board has had its second.
constexpr std::uint8_t kPostProtection = 0x01;  // budget: protection on, both pads in
constexpr std::uint8_t kPostHold = 0x02;        // transceiver stopped: hold-off

// Engine lock: every record above and the engine's works fields. Never
// held while the engine waits, so a wait on one thread does not stall the
// others beyond what the procedure itself asks for.
std::mutex g_lock;
bool g_active = false;        // a tune runs (StartAutotune .. end begun)
bool g_ending = false;        // an end has begun and waits for its second
bool g_everStarted = false;   // a tune has been started in this process

void Sleep(std::int64_t ms) { autotuneSleep.load(std::memory_order_relaxed)(ms); }

// What one call of an entry point leaves to do after the lock is released.
struct StepCtx {
    Works* works;
    std::int64_t sleepMs = 0;  // the step's own wait
    bool endPending = false;   // an end was begun: finish it after its wait
    std::uint8_t post = 0;
};

const char* NetworkLetter(std::uint32_t word) { return (word & kTuneBitCL) ? " B " : " A "; }

// Pairs the SWR and power now in works with the L, C and word now set. The pairing holds only when
// it is taken before the next point is set, which is why the states measure first and move
// afterwards.
TuneRecord PresentReading(Works* w) {
    TuneRecord r;
    r.swr = w->swr.load();
    r.fwd = w->pwrFwd.load();
    r.l = w->tuneL.load();
    r.c = w->tuneC.load();
    r.word = w->tuneValue.load();
    return r;
}

// Written as a negation so that a NaN reading counts as empty too.
bool IsEmpty(const TuneRecord& r) { return !(r.swr < kClearedTuneRecord.swr); }

void SetL(Works* w, int l) {
    l = std::clamp(l, 0, kMaxCode);
    SetI(w, static_cast<unsigned>(l));
    w->tuneL.store(l);
}

void SetCv(Works* w, int c) {
    c = std::clamp(c, 0, kMaxCode);
    SetC(w, static_cast<unsigned>(c));
    w->tuneC.store(c);
}

// Word, L and C of a record.
void ApplyLC(Works* w, const TuneRecord& r) {
    // The whole word is stored as it was recorded, so the network choice comes back with it. SetL
    // and SetCv change just one code of the present word.
    w->tuneValue.store(r.word);
    w->tuneL.store(std::clamp(r.l, 0, kMaxCode));
    w->tuneC.store(std::clamp(r.c, 0, kMaxCode));
}

void ShowOff(Works* w) { SetCaption(w, SCR_MAIN, 6, 2, "Off"); }

// The index is clamped to the table, so an out-of-range AutoTuneMaxCicli picks the first or last
// limit instead of reading outside it.
int BudgetLimit(Works* w) {
    const int idx = std::clamp<int>(w->AutoTuneMaxCicli.load(), 0, static_cast<int>(SWRTimeoutCICLI.size()) - 1);
    return SWRTimeoutCICLI[static_cast<std::size_t>(idx)];
}

// ---------------------------------------------------------------- records

void ClrVTuneParam() {
    ErrPrint("TUNE CLEAR\n");
    tuneParam = kClearedTuneRecord;
    miglioretuneParam = kClearedTuneRecord;
    vTuneParam.fill(kClearedTuneRecord);
    TUNEtableL.fill(kClearedTuneRecord);
}

// Makes the present reading both the start point and the best to beat, so a sweep that finds
// nothing better ends where it began. TUNEtableL is left alone because the later refinement passes
// still need its rows.
void ClrVTuneParamFast(Works* w) {
    ErrPrint("TUNE CLEAR\n");
    vTuneParam.fill(kClearedTuneRecord);
    tuneParam = PresentReading(w);
    miglioretuneParam = tuneParam;
    starttuneParam = tuneParam;
    ErrPrint("START : SWRstart %05.2f \n", static_cast<double>(starttuneParam.swr));
}

void PushHistory() {
    // Runs from the oldest slot down, so a reading is copied on before its slot is overwritten.
    for (std::size_t i = vTuneParam.size() - 1; i > 0; --i) vTuneParam[i] = vTuneParam[i - 1];
    vTuneParam[0] = tuneParam;
}

// The newest SWR is above the one before it, in whole hundredths.
bool WorseThanBefore() {
    // Truncation hides small jitter: 1.504 after 1.501 compares 150 with 150 and is not worse,
    // while 1.512 compares 151 with 150 and is.
    const int newest = static_cast<int>(vTuneParam[0].swr * 100.0f);
    const int before = static_cast<int>(vTuneParam[1].swr * 100.0f);
    return newest > before;
}

// Bubble sort, lowest SWR first. Without results the coarse rows are ordered by their own SWR.
// With results the key is the refinement SWR, and both halves of a pair are swapped so that a
// candidate keeps its result.
void SortRows(std::array<TuneRecord, kTuneTableRows>& t, bool withResults) {
    for (int i = 0; i < kCoarseRows; ++i) {
        for (int j = 0; j <= kCoarseRows - 2 - i; ++j) {
            const auto a = static_cast<std::size_t>(j);
            const float key = withResults ? t[a + kCoarseRows].swr : t[a].swr;
            const float next = withResults ? t[a + kCoarseRows + 1].swr : t[a + 1].swr;
            // Equal keys stay in place, and so does a pair with a NaN key, for which the
            // comparison is false.
            if (!(key > next)) continue;
            std::swap(t[a], t[a + 1]);
            if (withResults) std::swap(t[a + kCoarseRows], t[a + kCoarseRows + 1]);
        }
    }
}

void PrintTable() {
    for (int i = 0; i < kCoarseRows; ++i) {
        const TuneRecord& a = TUNEtableL[static_cast<std::size_t>(i)];
        const TuneRecord& b = TUNEtableL[static_cast<std::size_t>(i + kCoarseRows)];
        ErrPrint("%02d) SWR %06.2f L%4d C%4d T %08x%s| %02d) SWR %06.2f L%4d C%4d T %08x%s\n", i,
                 static_cast<double>(a.swr), a.l, a.c, static_cast<unsigned>(a.word), NetworkLetter(a.word),
                 i + kCoarseRows, static_cast<double>(b.swr), b.l, b.c, static_cast<unsigned>(b.word),
                 NetworkLetter(b.word));
    }
}

// ---------------------------------------------------------------- end

void TuneEndLocked(Works* w) {
    // Nothing measured yet: the present word stays rather than an empty one.
    if (IsEmpty(miglioretuneParam)) {
        ErrPrint("miglioretuneParam %d-%d) empty: tune unchanged TuneEnd\n", cnttune, w->tuneState.load());
        return;
    }
    // The best reading goes back into works together with its SWR and power, so the values shown
    // belong to the word now set and not to the last point tried.
    tuneParam = miglioretuneParam;
    w->swr.store(tuneParam.swr);
    w->pwrFwd.store(tuneParam.fwd);
    w->tuneL.store(tuneParam.l);
    w->tuneC.store(tuneParam.c);
    w->tuneValue.store(tuneParam.word);
    ErrPrint("miglioretuneParam %d-%d) SWR %05.2f FRW %05.2f L%4d C%4d T %08x %s (==>SWR %05.2f) TuneEnd\n", cnttune,
             w->tuneState.load(), static_cast<double>(tuneParam.swr), static_cast<double>(tuneParam.fwd), tuneParam.l,
             tuneParam.c, static_cast<unsigned>(tuneParam.word), NetworkLetter(tuneParam.word),
             static_cast<double>(tuneParam.swr));
}

// First half of the end: the verdict on the result and its store. False
// when another caller is already ending the tune.
bool BeginEndLocked(Works* w, int store) {
    // Tested and set under g_lock, so of several callers just one runs the end. g_active drops
    // here already, which stops TuneTask from measuring during the wait that follows.
    if (g_ending) return false;
    g_ending = true;
    g_active = false;
    // The verdict uses the best reading and comes before the store request, so a result above the
    // limit raises an alarm and is not stored even with store 1. tuneLowPower, set by the drive
    // time-out, selects which alarm.
    if (miglioretuneParam.swr > kTuneMaxStoreSwr) {
        AddErrore(w, w->tuneLowPower.load() == 1 ? ERR_TUNE_LOW_PWR : ERR_TUNE_MAX_SWR);
        ErrPrint("------- ERRORE MAX TUNE (%f)\n", static_cast<double>(tuneParam.swr));
    } else if (store == 1) {
        InsertTuneToMem(w, w->NumBanco.load(), w->antennaIdx.load());
    }
    return true;
}

// Second half, after the board's second: operation attenuator, thresholds,
// and the engine idle again.
void FinishEndLocked(Works* w) {
    IncPNTIn_CMDLinear(CMD_AT_OPER, w);
    cnttune = 0;
    // Only with automatic tuning enabled (bit 0) is the end reported in tuneFlags.
    if (w->AutoTuneMode.load() & 0x01) w->tuneFlags.fetch_or(kTuneFlagEnded);
    // The tune raised the input-power threshold; send the band's again now
    // rather than at the next frequency change.
    w->thresholdRow.store(-1);
    SearchCambioSoglie_TS(w);
    ErrPrint("------- Esc AutoTune (0x%x)\n", static_cast<unsigned>(w->tuneFlags.load()));
    w->autotuneState.store(0);
    w->keyUiFlags.fetch_and(static_cast<std::uint8_t>(~kUiWaitingTune));
    // Cleared only in this half because BeginEndLocked still reads it to choose its alarm.
    w->tuneLowPower.store(0);
    LabelMainStatoTune(w);
    // Last, after the phase is back at 0: until then StartAutotune refuses, so this clean-up
    // cannot wipe the state of a new tune.
    g_ending = false;
}

void BeginEnd(StepCtx& ctx, int store, std::uint8_t post = 0) {
    // If another caller is already ending the tune, nothing is noted in ctx: this caller neither
    // waits the second nor finishes the end, and its post actions are dropped.
    if (!BeginEndLocked(ctx.works, store)) return;
    ctx.endPending = true;
    ctx.post |= post;
}

// Runs what a call left to do: its wait, and the rest of an end begun.
void Complete(std::unique_lock<std::mutex>& lock, StepCtx& ctx) {
    // Expects the lock held and returns with it held. A step that asked for no wait and began no
    // end leaves here without releasing it.
    if (ctx.sleepMs <= 0 && !ctx.endPending) return;
    lock.unlock();
    if (ctx.sleepMs > 0) Sleep(ctx.sleepMs);
    // With the lock free here other threads can enter the engine, but g_active is false and
    // g_ending true, so TuneTask does nothing and StartAutotune refuses.
    if (ctx.endPending) Sleep(kEndWaitMs);
    lock.lock();
    if (!ctx.endPending) return;
    FinishEndLocked(ctx.works);
    // The post actions wait until FinishEndLocked has put the operation attenuator and the
    // thresholds back.
    if (ctx.post & kPostProtection) AttivaDisattivaProtezione(ctx.works, 1);
    if (ctx.post & kPostHold) ctx.works->tuneFlags.fetch_or(kTuneFlagHold);
}

// In QUV work mode the tune needs the transceiver's carrier.
bool VerifyStopLocked(StepCtx& ctx) {
    Works* w = ctx.works;
    // Applies in work mode 1 alone; elsewhere the tune goes on whatever trxTransmitting says. The
    // result is not stored, and the hold set after the end makes GoTune refuse a new tune.
    if (w->ModeWorkIdx.load() != 1 || w->trxTransmitting.load() != 0) return false;
    ErrPrint("------- STOP AUTOTUNE: transceiver not transmitting (%d)\n", w->tuneState.load());
    BeginEnd(ctx, 0, kPostHold);
    return true;
}

// ---------------------------------------------------------------- measurement

enum class Measure { Coarse, Refine, Fine };

// With a target of 1.5 a reading of 1.42 ends any phase. With a target of 0 the coarse grid is not
// cut short, since no SWR is below 0, but a refinement or fine reading of 1.08 still ends the tune
// under the fixed 1.1 limit.
bool TargetMet(Works* w, Measure kind, float swr) {
    const float target = w->SWRescAutoTune.load();
    if (kind == Measure::Coarse) return swr < target && swr > 0.01f;
    if (target > 1.0f) return swr < target && swr > 0.01f;
    // A reading of 0 has measured nothing (no forward power).
    return swr <= 1.1f && swr > 0.01f;
}

// Takes the reading of the word set by the previous call. True when the
// step ended the tune (target met, or the transceiver stopped): the state
// does nothing more in this call.
bool MeasureStep(StepCtx& ctx, Measure kind) {
    Works* w = ctx.works;
    const bool trip = (w->ampStatus1.load() & 0x02) != 0;
    if (trip) {
        // Stored before the reading is taken, so the record and the history show 100. In a fine
        // sweep this normally counts as a rise and turns the sweep round.
        w->swr.store(100.0f);
        w->autotuneState.store(2);  // the latch is cleared before the next reading
    }
    tuneParam = PresentReading(w);
    ErrPrint("%d-%d) Err %sSWR %05.2f FWD %05.2f L %04d C %04d T %08x %s\n", cnttune, w->tuneState.load(),
             trip ? "1 " : "0 ", static_cast<double>(tuneParam.swr), static_cast<double>(tuneParam.fwd), tuneParam.l,
             tuneParam.c, static_cast<unsigned>(tuneParam.word), NetworkLetter(tuneParam.word));
    ++cnttune;
    w->tuneMeasureCount.fetch_add(1);

    // A tripped reading is a stand-in value, never a result.
    if (!trip && tuneParam.swr > 0.0f && tuneParam.swr < miglioretuneParam.swr) {
        miglioretuneParam = tuneParam;
        if (kind == Measure::Refine)
            ErrPrint("MIGLIORE:SWR %05.2f L %04d C %04d\n", static_cast<double>(tuneParam.swr), tuneParam.l,
                     tuneParam.c);
        else
            ErrPrint("Migliore: SWR %05.2f (L%i C%i) \n", static_cast<double>(tuneParam.swr), tuneParam.l,
                     tuneParam.c);
    }
    // Refinement sweeps run their full length and never ask WorseThanBefore, so they leave the
    // history alone.
    if (kind != Measure::Refine) PushHistory();
    if (kind == Measure::Coarse) {
        // The row depends on L and the network but not on C, so it ends up holding the best C
        // found for that L.
        TuneRecord& row = TUNEtableL[static_cast<std::size_t>(CoarseRow(tuneParam))];
        if (!trip && tuneParam.swr > 0.0f && tuneParam.swr < row.swr) {
            row = tuneParam;
            ErrPrint("\n Insert TuneTable Course %i: SWR %05.2f (L%i C%i)", CoarseRow(tuneParam),
                     static_cast<double>(tuneParam.swr), tuneParam.l, tuneParam.c);
        }
        ErrPrint(" SWResc  %05.2f SWR[1] %05.2f SWR[0] %05.2f\n", static_cast<double>(w->SWRescAutoTune.load()),
                 static_cast<double>(vTuneParam[1].swr), static_cast<double>(vTuneParam[0].swr));
    }

    if (!trip && TargetMet(w, kind, tuneParam.swr)) {
        const double target = w->SWRescAutoTune.load();
        if (kind == Measure::Coarse) {
            ErrPrint("ESC AUTO TUNE TARGET FOUND! %05.2f ( %01.4f) FOUND -> %05.2f!\n",
                     static_cast<double>(tuneParam.swr), target, static_cast<double>(miglioretuneParam.swr));
        } else {
            // The tune ends before state 454 can file this pass's result, so it is filed here.
            if (kind == Measure::Refine) {
                const int pass = std::clamp<int>(w->tuneCounter.load(), 0, kCoarseRows - 1);
                TUNEtableL[static_cast<std::size_t>(kCoarseRows + pass)] = miglioretuneParam;
            }
            ErrPrint(target > 1.0 ? "x-ESC AUTO TUNE TARGET FOUND! %05.2f ( %01.4f) FOUND!\n"
                                  : "y-ESC AUTO TUNE TARGET FOUND! %05.2f ( %01.4f) FOUND!\n",
                     static_cast<double>(tuneParam.swr), target);
        }
        // The best word has to be in works before the end begins, because BeginEnd may store the
        // result straight away.
        TuneEndLocked(w);
        BeginEnd(ctx, 1);
        return true;
    }
    return VerifyStopLocked(ctx);
}

// ---------------------------------------------------------------- drive wait

// WaitTune1: in QUV work mode only once the transceiver transmits.
void WaitTune1(StepCtx& ctx, int next) {
    Works* w = ctx.works;
    // The state is left unchanged, so the following calls ask again until the transceiver
    // transmits.
    if (w->ModeWorkIdx.load() == 1 && w->trxTransmitting.load() != 1) return;
    ctx.sleepMs = 3;
    // Both counters are made ready for WaitTune2: three readings with drive still to come, and no
    // passes used.
    w->tuneCounter.store(kDriveReadings);
    cnttune = 0;
    w->tuneState.store(next);
}

// WaitTune2: three readings with drive, or the time-out after 31 readings.
void WaitTune2(StepCtx& ctx, int next) {
    Works* w = ctx.works;
    ctx.sleepMs = 10;
    bool driven = false;
    if (w->adcPwrIn.load() > kTuneDriveAdc) {
        // A reading without drive does not restart the count, so the three need not be
        // consecutive.
        const int left = w->tuneCounter.fetch_sub(1) - 1;
        if (left <= 0) {
            driven = true;
            w->tuneState.store(next);
        }
    }
    ++cnttune;
    // cnttune rises on each pass, so the 31st gives up, after at least 300 ms of waits. If the
    // third driven reading comes on that same pass, it wins.
    if (!driven && cnttune > kDriveWaitLimit) {
        ErrPrint("ERRORE TUNE PWR IN!!!\n ");
        w->tuneLowPower.store(1);
        // 211 ends the tune for the complete procedure too: TuneTask dispatches by state number,
        // so the next call lands in FineState.
        w->tuneState.store(211);
    }
    ErrPrint("wait tune... %i (%i)\n ", cnttune, w->tuneCounter.load());
    // Set even on the pass that moves on, which is why states 203 and 403 clear it first.
    w->keyUiFlags.fetch_or(kUiWaitingTune);
}

// ---------------------------------------------------------------- sweeps

// C upward from the present C (fine: also stops when the SWR rises).
void SweepCUp(StepCtx& ctx, Measure kind, int restart, int next) {
    Works* w = ctx.works;
    if (MeasureStep(ctx, kind)) return;
    const int c = w->tuneC.load();
    const bool stop = (kind == Measure::Fine && WorseThanBefore()) || c >= kMaxCode;
    // Storing 0 makes the decrement below go negative, so a stop takes the same exit as a sweep
    // that used up its steps.
    if (stop)
        w->cStepsLeft.store(0);
    else
        SetCv(w, c + 1);
    // N steps give N + 1 readings. With 3 steps from C 32, the readings at 32, 33 and 34 leave 2,
    // 1 and 0; the one at 35 leaves -1 and ends the sweep. C 36 has been set by then but is
    // replaced below without being measured.
    if (w->cStepsLeft.fetch_sub(1) - 1 >= 0) return;
    w->cStepsLeft.store(restart);
    // A fine sweep returns to the start C so that the downward sweep covers the other side. A
    // refinement sweep moves to the best point so far, and the next leg starts from there.
    if (kind == Measure::Fine)
        SetCv(w, starttuneParam.c);
    else
        ApplyLC(w, miglioretuneParam);
    w->tuneState.store(next);
}

void SweepCDown(StepCtx& ctx, Measure kind, int next) {
    Works* w = ctx.works;
    if (MeasureStep(ctx, kind)) return;
    const int c = w->tuneC.load();
    // The history carries on from the upward sweep. After 1.50, 1.30 and 1.35 going up, the first
    // reading here, again 1.50 at the start C, is above 1.35 and ends this sweep at once.
    const bool stop = (kind == Measure::Fine && WorseThanBefore()) || c <= 0;
    if (stop)
        w->cStepsLeft.store(0);
    else
        SetCv(w, c - 1);
    if (w->cStepsLeft.fetch_sub(1) - 1 >= 0) return;
    // lStepsLeft is not touched in a fine tune, where it counts L values across many C sweeps. In
    // a refinement the L sweep comes next and needs its count set.
    if (kind == Measure::Fine) {
        SetCv(w, starttuneParam.c);
        w->cStepsLeft.store(kFineCSteps);
    } else {
        ApplyLC(w, miglioretuneParam);
        w->cStepsLeft.store(kRefineCSteps);
        w->lStepsLeft.store(kRefineLSteps);
    }
    w->tuneState.store(next);
}

// ---------------------------------------------------------------- states

void FineState(StepCtx& ctx, int state) {
    Works* w = ctx.works;
    switch (state) {
        case 200:
            ClrVTuneParamFast(w);
            w->cStepsLeft.store(5);
            w->lStepsLeft.store(5);
            ApplyLC(w, starttuneParam);
            ShowOff(w);
            w->tuneState.store(201);
            break;
        case 201: WaitTune1(ctx, 202); break;
        case 202: WaitTune2(ctx, 203); break;
        case 203:
            w->keyUiFlags.fetch_and(static_cast<std::uint8_t>(~kUiWaitingTune));
            // The start record is taken again now that there is drive; the one from state 200 may
            // have been measured without any.
            ClrVTuneParamFast(w);
            w->cStepsLeft.store(kFineCSteps);
            w->lStepsLeft.store(kFineLSteps);
            w->tuneState.store(204);
            break;
        case 204: SweepCUp(ctx, Measure::Fine, kFineCSteps, 205); break;
        case 205: SweepCDown(ctx, Measure::Fine, 206); break;
        case 206: {
            if (MeasureStep(ctx, Measure::Fine)) return;
            const int l = w->tuneL.load();
            if (l <= 0)
                w->lStepsLeft.store(0);
            else
                SetL(w, l - 1);
            // With L 40 at the start, C is swept at 40 down to 35: five steps leave 4 to 0 and
            // return to 204, and the sixth leaves -1. L and C then go back to the start for the
            // upward half.
            if (w->lStepsLeft.fetch_sub(1) - 1 < 0) {
                w->lStepsLeft.store(kFineLSteps);
                SetL(w, starttuneParam.l);
                SetCv(w, starttuneParam.c);
                w->tuneState.store(207);
            } else {
                ErrPrint("--- start new C:\n");
                w->cStepsLeft.store(kFineCSteps);
                w->tuneState.store(204);
            }
            break;
        }
        case 207: {
            if (MeasureStep(ctx, Measure::Fine)) return;
            const int l = w->tuneL.load();
            if (l >= kMaxCode)
                w->lStepsLeft.store(0);
            else
                SetL(w, l + 1);
            // This state first reads the start point again, then C is swept at L 41 to 45 for a
            // start at 40. The sixth visit ends the search and puts the best word back over the L
            // just set.
            if (w->lStepsLeft.fetch_sub(1) - 1 < 0) {
                w->lStepsLeft.store(kFineLSteps);
                TuneEndLocked(w);
                w->tuneState.store(210);
            } else {
                ErrPrint("--- start new C:\n");
                SetCv(w, starttuneParam.c);
                w->cStepsLeft.store(kFineCSteps);
                w->tuneState.store(208);
            }
            break;
        }
        case 208: SweepCUp(ctx, Measure::Fine, kFineCSteps, 209); break;
        case 209: SweepCDown(ctx, Measure::Fine, 207); break;
        case 210:
            ctx.sleepMs = 100;
            // WaitTune2 leaves tuneCounter at 0, so this makes six passes of 100 ms with the best
            // word set before the end begins.
            if (w->tuneCounter.fetch_add(1) + 1 >= kSettleReadings) w->tuneState.store(211);
            break;
        case 211: BeginEnd(ctx, 1); break;
        default: break;
    }
}

// One coarse step: L doubles fastest, then C doubles (512 is 511).
// Returns true when the last point (L 256, C 511) has been measured.
bool CoarseNext(Works* w) {
    const int l = w->tuneL.load();
    const int c = w->tuneC.load();
    // From the start point L 4, C 1 the grid is L 4, 8, ... 256 (7 values) for C 1, 2, 4, ... 256,
    // 511 (10 values), so 70 points per network. The reading with both at 0 comes on top.
    if (l <= 255) {
        SetL(w, std::max(l, 2) * 2);
        return false;
    }
    if (c != kMaxCode) {
        SetCv(w, std::min(c * 2, kMaxCode));
        SetL(w, 4);
        return false;
    }
    return true;
}

void CoarseStart(Works* w, std::uint8_t mode, const char* text, int next) {
    // Each network gets the budget afresh. After network B the count is not restarted until
    // WaitTune1, so the refinement passes share the budget of B's grid.
    cnttune = 0;
    SetMode(w, mode);
    ErrPrint("%s", text);
    SetCv(w, 0);
    SetL(w, 0);
    w->tuneState.store(next);
}

void CompleteState(StepCtx& ctx, int state) {
    Works* w = ctx.works;
    switch (state) {
        case 400:
            w->tuneCounter.store(0);
            ClrVTuneParam();
            ErrPrint("--------------------  start auto tune bit combination\n");
            w->tuneState.store(401);
            break;
        case 401: WaitTune1(ctx, 402); break;
        case 402: WaitTune2(ctx, 403); break;
        case 403:
            w->keyUiFlags.fetch_and(static_cast<std::uint8_t>(~kUiWaitingTune));
            CoarseStart(w, TUNE_MODE_LC, "----> A\n", 404);
            break;
        // Reads the point with L and C at 0, then sets the first grid point. Both networks share
        // this code, and state + 1 leads to 405 or 408.
        case 404:
        case 407:
            if (MeasureStep(ctx, Measure::Coarse)) return;
            SetCv(w, 1);
            SetL(w, 4);
            w->tuneState.store(state + 1);
            break;
        case 405:
            if (MeasureStep(ctx, Measure::Coarse)) return;
            if (CoarseNext(w)) w->tuneState.store(406);
            break;
        case 406: CoarseStart(w, TUNE_MODE_CL, "----> B\n", 407); break;
        case 408:
            if (MeasureStep(ctx, Measure::Coarse)) return;
            if (CoarseNext(w)) {
                // From here on tuneCounter is the number of the refinement pass, starting at 0.
                w->tuneCounter.store(0);
                TuneEndLocked(w);
                w->tuneState.store(409);
            }
            break;
        case 409:
            ctx.sleepMs = 100;
            w->tuneState.store(410);
            break;
        case 410:
            ImpostaLblManuale(w);
            PrintTable();
            // Puts the best candidates in rows 0, 1 and 2, the order in which they are refined.
            // Pass 0 needs no loading, since state 408 already set the best word, which is the one
            // in row 0.
            SortRows(TUNEtableL, false);
            PrintTable();
            w->tuneCounter.store(0);
            ErrPrint("------------ end tune bit type------------ START FINE:\n ");
            w->tuneState.store(450);
            break;
        case 450:
            // A refinement pass from the word now set.
            ClrVTuneParamFast(w);
            w->cStepsLeft.store(kRefineCSteps);
            w->lStepsLeft.store(kRefineLSteps);
            ShowOff(w);
            w->tuneState.store(451);
            break;
        case 451: SweepCUp(ctx, Measure::Refine, kRefineCSteps, 452); break;
        case 452: SweepCDown(ctx, Measure::Refine, 453); break;
        case 453: {
            if (MeasureStep(ctx, Measure::Refine)) return;
            const int l = w->tuneL.load();
            if (l >= kMaxCode)
                w->lStepsLeft.store(0);
            else
                SetL(w, l + 1);
            if (w->lStepsLeft.fetch_sub(1) - 1 < 0) {
                w->lStepsLeft.store(kRefineLSteps);
                // The downward L sweep starts from the best point found so far, not from where
                // this pass began.
                ApplyLC(w, miglioretuneParam);
                w->tuneState.store(454);
            }
            break;
        }
        case 454: {
            if (MeasureStep(ctx, Measure::Refine)) return;
            const int l = w->tuneL.load();
            if (l <= 0)
                w->lStepsLeft.store(0);
            else
                SetL(w, l - 1);
            if (w->lStepsLeft.fetch_sub(1) - 1 < 0) {
                const int pass = std::clamp<int>(w->tuneCounter.load(), 0, kCoarseRows - 1);
                TUNEtableL[static_cast<std::size_t>(kCoarseRows + pass)] = miglioretuneParam;
                w->tuneState.store(455);
            }
            break;
        }
        case 455: {
            const int pass = w->tuneCounter.fetch_add(1) + 1;
            // At most three candidates are refined. With sorted rows 1.80, 2.40 and 12.00, passes
            // 0 and 1 run and the third is skipped, because 12.00 is not below 10.
            if (pass <= 2 && TUNEtableL[static_cast<std::size_t>(pass)].swr < 10.0f) {
                // The best of the last pass is already filed in the second half of the table, so
                // it can be replaced. TuneEndLocked then sets this candidate's word, from which
                // state 450 takes its start point.
                miglioretuneParam = TUNEtableL[static_cast<std::size_t>(pass)];
                TuneEndLocked(w);
                ErrPrint("------------ NEXT TUNE FINE %i L%4d C%4d T %08x:\n ", pass, miglioretuneParam.l,
                         miglioretuneParam.c, static_cast<unsigned>(miglioretuneParam.word));
                w->tuneState.store(456);
            } else {
                SortRows(TUNEtableL, true);
                // After the sort the first result row is the best refinement, whichever pass found
                // it. Candidates that were not refined still hold cleared records and sort behind
                // it.
                miglioretuneParam = TUNEtableL[kCoarseRows];
                TuneEndLocked(w);
                ErrPrint("------------ END TUNE FINE %i) L%4d C%4d T %08x:\n ", pass, miglioretuneParam.l,
                         miglioretuneParam.c, static_cast<unsigned>(miglioretuneParam.word));
                w->tuneCounter.store(0);
                w->tuneState.store(457);
            }
            break;
        }
        case 456: w->tuneState.store(450); break;  // one reading of the new word first
        case 457:
            PrintTable();
            ErrPrint("------------ START TUNE FINE 2 \n ");
            // The fine procedure starts from the best refined word and waits for drive again,
            // which also restarts cnttune.
            w->tuneState.store(200);
            break;
        default: break;
    }
}

}  // namespace

// The index is the lowest set bit of L, plus 9 for network B: L 4 gives row 2, L 64 gives row 6 on
// A and 15 on B. The result lies in 0 to 17. L 0 skips the loop, which would find no set bit, and
// shares row 0 with odd values.
int CoarseRow(const TuneRecord& record) {
    int bit = 0;
    const unsigned l = static_cast<unsigned>(record.l) & 0x1FFu;
    if (l != 0)
        while (((l >> bit) & 1u) == 0) ++bit;
    return bit + ((record.word & kTuneBitCL) ? 9 : 0);
}

// The public functions take g_lock themselves. It is not recursive, so code that already holds it
// must use the inner forms.
void SortTuneTab() {
    std::lock_guard<std::mutex> lock(g_lock);
    SortRows(TUNEtableL, false);
}

void SortTuneTab2() {
    std::lock_guard<std::mutex> lock(g_lock);
    SortRows(TUNEtableL, true);
}

void StampaTuneTabL() {
    std::lock_guard<std::mutex> lock(g_lock);
    PrintTable();
}

void TuneEnd(Works* works) {
    std::lock_guard<std::mutex> lock(g_lock);
    TuneEndLocked(works);
}

// Blocks the caller for the board's second, unless another thread is already ending the tune. It
// does not look at g_active; whether there is a tune to end is for the caller to decide.
void EscAutoTune(Works* works, int store) {
    std::unique_lock<std::mutex> lock(g_lock);
    StepCtx ctx{works};
    BeginEnd(ctx, store);
    Complete(lock, ctx);
}

void VerifyStopAutotune(Works* works) {
    std::unique_lock<std::mutex> lock(g_lock);
    StepCtx ctx{works};
    if (g_active) VerifyStopLocked(ctx);
    Complete(lock, ctx);
}

void StartAutotune(Works* works) {
    std::lock_guard<std::mutex> lock(g_lock);
    ErrPrint("START AUTOTUNE!!!!!!!!!!!!!!!!!!!!!!!!!!\n ");
    // g_ending counts as well: FinishEndLocked, still to come on another thread, would otherwise
    // reset the phase and counters of the new tune.
    if (g_active || g_ending) {
        ErrPrint("START AUTOTUNE: a tune is running (%d)\n", works->tuneState.load());
        return;
    }
    if (works->atuBypassed.load() == 1) {
        // Only the QUV supervision ever clears the hold; in the other work
        // modes it would refuse every later tune until a restart.
        if (works->ModeWorkIdx.load() == 1) works->tuneFlags.fetch_or(kTuneFlagHold);
        ErrPrint("START AUTOTUNE: tuner bypassed, no tune\n");
        return;
    }
    if (works->fineTuneRequest.load() == 1) {
        works->tuneState.store(200);
        ErrPrint("TUNE FINE------------!!!!!!!!!!!!!!!!!!!!!!!!!!\n ");
    } else {
        works->tuneState.store(400);
        const char tipo = works->setup ? works->setup->AutoTuneTipo.load() : '0';
        ErrPrint("TUNE COMPLETE------------ TIPO: %c !!!!!!!!!!!!!!!!!!!!!!!!!!\n ", tipo);
    }
    IncPNTIn_CMDLinear(CMD_MP1, works);
    if (works->ampStatus0.load() & 0x01) {
        works->antennaIn.store(0);
        IncPNTIn_CMDLinear(CMD_AN, works);
    }
    IncPNTIn_CMDLinear(CMD_AT_TUNE, works);
    // The raised threshold stays for the whole tune; FinishEndLocked has the band's own sent
    // again.
    works->tsPwrIn.store(4095);
    IncPNTIn_CMDLinear(CMD_TS, works);
    works->atuBypassed.store(0);
    IncPNTIn_CMDLinear(CMD_CP, works);
    IncPNTIn_CMDLinear(CMD_MP0, works);
    works->tuneMeasureCount.store(0);
    g_active = true;
    g_everStarted = true;
    // TuneTask takes no step while this is non-zero, so nothing is measured until it has been
    // cleared.
    works->cmdBurst.store(1);
    works->autotuneState.store(1);
    ErrPrint("----------------------------------- START AUTO TUNE (%x) %i\n",
             static_cast<unsigned>(works->tuneFlags.load()), static_cast<int>(works->autotuneState.load()));
}

// The same request starts a tune or, while autotuneState is not 0, aborts it without storing. An
// abort can block for about a second, and the caller must not hold g_lock.
void GoTune(Works* works) {
    if (works->TUNEenabled.load() & 0x80) return;  // no tuner installed
    if (works->autotuneState.load() != 0) {
        ErrPrint("esc tune TUNEMENU\n");
        EscAutoTune(works, 0);
        // The operator's abort also ends the wait for the transceiver's
        // carrier: left set, it would end this tune again 30 passes later
        // with the transceiver's abort alarm.
        if (works->ModeWorkIdx.load() == 1)
            works->tuneFlags.fetch_and(
                static_cast<std::uint8_t>(~(kTuneFlagKeyQuv | kTuneFlagCarrierReq | kTuneFlagCarrierOn)));
        return;
    }
    ErrPrint("c-START TUNE (%x)!!\n", static_cast<unsigned>(works->tuneFlags.load()));
    if (!(works->AutoTuneMode.load() & 0x01) || (works->tuneFlags.load() & kTuneFlagHold)) {
        ErrPrint("NO TUNE!!\n");
        works->keyUiFlags.fetch_or(kUiTuneNotEnabled);
        return;
    }
    StartAutotune(works);
    ErrPrint("b-START TUNE %i!!\n", works->tuneState.load());
    if (works->ModeWorkIdx.load() == 1) {
        works->tuneFlags.fetch_and(static_cast<std::uint8_t>(~kTuneFlagCarrierOn));
        works->tuneFlags.fetch_or(kTuneFlagKeyQuv);
        ErrPrint("a-START TUNE!!\n");
    }
}

void TuneTask(Works* works) {
    std::unique_lock<std::mutex> lock(g_lock);
    if (!g_active) {
        // The scheduler can set the phase back to 1 just after an end set
        // it to 0; an engine at rest then puts it back.
        if (!g_ending && g_everStarted && works->autotuneState.load() != 0) {
            ErrPrint("TuneTask: no tune running, autotune state cleared\n");
            works->autotuneState.store(0);
        }
        return;
    }
    // No reading is lost by leaving here: the state and the point that is set stay as they are for
    // the next call.
    if (works->cmdBurst.load() != 0) return;
    StepCtx ctx{works};
    if (cnttune > BudgetLimit(works)) {
        ErrPrint("%d max cicli-> esco\n", cnttune);
        // Out of budget, the best word found so far is kept in use but not stored. The alarm below
        // depends on whether an SWR target was set, and BeginEnd may already have raised its own
        // for a result above the limit.
        TuneEndLocked(works);
        BeginEnd(ctx, 0, kPostProtection);
        AddErrore(works, works->SWRescAutoTune.load() != 0.0f ? ERR_TUNE_SWR : ERR_TUNE_TIMEOUT);
        Complete(lock, ctx);
        return;
    }
    const int state = works->tuneState.load();
    if (state >= 200 && state <= 211)
        FineState(ctx, state);
    else if (state >= 400 && state <= 457)
        CompleteState(ctx, state);
    // The step's wait happens here, on the calling thread with the lock released, and so does the
    // second half of an end begun in the step.
    Complete(lock, ctx);
}

}  // namespace hfamp
