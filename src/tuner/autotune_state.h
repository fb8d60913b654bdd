// Fields of works: autotune engine and its supervision in QUV work mode.
//
// The engine's own variables (the measurement records, the coarse table,
// the measurement count) are process-wide and live in autotune.h.
#pragma once

#include <atomic>
#include <cstdint>

namespace hfamp {

// tuneFlags bits. The transceiver link turns 0x04 into 0x08 ("RX;") and
// 0x20 into 0x40 ("TU120;TX2;").
inline constexpr std::uint8_t kTuneFlagTrxStart = 0x02;    // started by the transceiver's transmission
inline constexpr std::uint8_t kTuneFlagEnded = 0x04;       // ended, the transceiver is to be released
inline constexpr std::uint8_t kTuneFlagHold = 0x08;        // refused / released / aborted: hold-off
inline constexpr std::uint8_t kTuneFlagKeyQuv = 0x10;      // TUNE key in QUV work mode
inline constexpr std::uint8_t kTuneFlagCarrierReq = 0x20;  // carrier request pending
inline constexpr std::uint8_t kTuneFlagCarrierOn = 0x40;   // carrier requested

struct AutotuneState {
    std::atomic<std::int32_t> tuneState{0};         // state of the state machine (200..211, 400..457)
    std::atomic<std::uint8_t> tuneFlags{0};         // kTuneFlag* bits
    std::atomic<std::int32_t> tuneCounter{0};       // drive readings / settle readings / refinement pass
    std::atomic<std::int32_t> cStepsLeft{0};        // C steps left in the sweep
    std::atomic<std::int32_t> lStepsLeft{0};        // L steps left in the sweep
    std::atomic<std::uint8_t> fineTuneRequest{0};   // 1: the next tune is a fine tune
    std::atomic<std::uint8_t> tuneLowPower{0};      // 1: the drive wait timed out
    std::atomic<std::int32_t> trxTransmitting{0};   // QUV work mode: 1 while the transceiver transmits
    std::atomic<std::int32_t> tuneMeasureCount{0};  // measurements of the running (or last) tune

    // The two counters of the QUV supervision (supervisor thread): passes
    // since the carrier request or the end of a tune, and the hold-off mark.
    std::atomic<std::int32_t> quvTuneCount{0};
    std::atomic<std::int32_t> quvTuneMark{0};

    // Shared with the manual tune keys and the transceiver link: the keys
    // drive the transceiver (bit 0 request, bit 1 transmit, 0x10/0x20 input
    // change asked/done); the link sets the countdown to 30 when it releases
    // the transceiver from manual tuning. No automatic tune starts while
    // either is non-zero.
    std::atomic<std::uint8_t> keyTuneFlags{0};
    std::atomic<std::int32_t> keyTuneCountdown{0};
};

}  // namespace hfamp
