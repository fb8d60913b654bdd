// The autotune engine: a state machine that advances one step per status
// answer of the board while a tune runs (the link calls TuneTask), the
// complete tune (coarse search in both networks, refinement of the best
// coarse rows, then a fine tune) and the fine tune (C and L sweeps around
// the present tune), and its supervision in QUV work mode.
//
// All engine state (the records below and the works fields of
// autotune_state.h that the steps use) is changed under one engine lock,
// so the key thread, the supervisor and the link thread may call any of the
// entry points at any time. The lock is not held across the engine's
// waits. Read the records directly only while no tune runs (tests).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "tuner/autotune_state.h"

namespace hfamp {

struct Works;
struct TrxParams;

// One measurement.
struct TuneRecord {
    float swr = 999.0f;
    float fwd = 0.0f;        // forward power, W
    int l = 0;
    int c = 0;
    std::uint32_t word = 0;  // tuner word
};
inline constexpr TuneRecord kClearedTuneRecord{};

inline constexpr int kTuneHistory = 10;
inline constexpr int kCoarseRows = 18;
inline constexpr int kTuneTableRows = 36;

extern TuneRecord tuneParam;          // latest measurement
extern TuneRecord miglioretuneParam;  // best of the procedure or pass
extern TuneRecord starttuneParam;     // centre of the fine sweeps
extern std::array<TuneRecord, kTuneHistory> vTuneParam;      // newest at 0
extern std::array<TuneRecord, kTuneTableRows> TUNEtableL;    // 0..17 coarse rows, 18..35 refinement results
extern int cnttune;                   // measurements since the last reset

// Measurement budget by AutoTuneMaxCicli, and its menu labels.
inline constexpr std::array<int, 5> SWRTimeoutCICLI{600, 400, 300, 200, 100};
inline constexpr char SWRTimeout[5][8] = {"25sec", "20sec", "15sec", "10sec", "5sec"};

// Drive readings above this raw input level count as drive.
inline constexpr int kTuneDriveAdc = 75;
// Results above this SWR are not stored.
inline constexpr float kTuneMaxStoreSwr = 6.0f;

// The engine's waits (3, 10, 100 ms and 1 s) go through this; the
// evaluation and the tests replace it to run without real time.
using AutotuneSleepFn = void (*)(std::int64_t ms);
extern std::atomic<AutotuneSleepFn> autotuneSleep;

// TUNE and TUNE F keys: start a tune, or abort the running one.
void GoTune(Works* works);
// Prepares the board (queued in a burst) and enters state 400 or 200;
// refused (tuneFlags 0x08) while the tuner is bypassed.
void StartAutotune(Works* works);
// One step; called by the link after each decoded status answer while
// autotuneState is 1.
void TuneTask(Works* works);
// Ends the tune; stores the result when store is 1 and its SWR is 6.0 or
// less. Waits 1 s before giving the board back its attenuator.
void EscAutoTune(Works* works, int store);
// Applies the best measurement (word, L, C, and the shown SWR and power).
void TuneEnd(Works* works);
// QUV work mode: aborts when the transceiver no longer transmits.
void VerifyStopAutotune(Works* works);

// The coarse table: rows 0..17 by SWR; the second also carries rows 18..35
// along, keyed by their SWR. StampaTuneTabL prints both halves.
void SortTuneTab();
void SortTuneTab2();
void StampaTuneTabL();
// Coarse row of a measurement: lowest set bit of L, plus 9 for CL.
int CoarseRow(const TuneRecord& record);

// QUV work mode tune supervision, one call per supervisor pass, with the
// pass's copy of the transceiver parameters: sets trxTransmitting, starts a
// tune when the operator transmits, runs the hold-off after a tune, asks
// the transceiver for a carrier after the TUNE key and aborts
// (ERR_TUNE_QUV_ABORT) when it does not come. Does nothing in other modes.
void SupervisionAutotuneQUV(Works* works, const TrxParams& trx);

}  // namespace hfamp
