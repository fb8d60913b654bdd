// Fields of works: amplifier link: serial port, command ring, retries, thresholds.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "amp/commands.h"

namespace hfamp {

struct LinkState {
    std::atomic<std::int32_t> linFD{-1};           // board serial port; -1 not open
    std::atomic<std::uint32_t> txFrequency{0};     // Hz, operating frequency

    // Command ring: any thread queues, the link thread takes, both under
    // cmdRingLock (a request can take a pending entry out of the middle).
    std::array<std::atomic<std::int32_t>, kCmdRingSize> cmdRing{};
    std::atomic<std::int32_t> cmdRingRead{0};
    std::atomic<std::int32_t> cmdRingWrite{0};
    std::atomic<std::int32_t> cmdRingCount{0};     // entries pending
    std::mutex cmdRingLock;
    std::atomic<std::uint8_t> cmdBurst{0};         // 1: queued commands back-to-back

    // Retry bookkeeping of the link thread.
    std::array<std::atomic<char>, 2> retryTag{};   // letters of the last command sent
    std::atomic<std::int32_t> lastCmdCode{0};
    std::atomic<std::int32_t> retryCount{0};
    std::atomic<std::uint32_t> retryTotal{0};      // failed attempts since start
    std::atomic<std::int32_t> linkRestarts{0};     // times the retry limit was reached
    std::atomic<std::int32_t> commAlarmHold{0};    // counted down by the supervisor loop

    // Protection thresholds sent with "TS", ADC units.
    std::atomic<std::uint32_t> tsPwrIn{4095};
    std::atomic<std::uint32_t> tsFwd{4095};
    std::atomic<std::uint32_t> tsRefl{1500};
    std::atomic<std::uint32_t> tsCurrent{3700};
    std::atomic<std::int32_t> thresholdRow{-1};    // calibration row last sent; -1 none

    std::atomic<double> freqMultiplier{1.0};       // frequency-meter correction ("CM")
    std::atomic<std::uint8_t> cmAcknowledged{0};   // 1 once the board answered "CM"
    std::atomic<std::uint8_t> tunevalLock{0};      // tuner-word lock (test-and-set)
    std::atomic<std::uint8_t> ampBypassCmd{0};     // bypass last commanded
};

}  // namespace hfamp
