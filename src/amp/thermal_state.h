// Fields of works: fan tables and temperature protection.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace hfamp {

inline constexpr int kFanTables = 3;      // 0 ventola.txt, 1 ventolaSSB.txt, 2 ventolaDIG.txt
inline constexpr int kMaxFanRows = 100;   // rows kept per table; later rows are ignored

struct FanRow {
    float temperature = 0.0f;  // °C
    std::int32_t percent = 0;  // 0..100
};

struct ThermalState {
    // Loaded at start-up before the link thread runs; read-only afterwards.
    // A table whose file is missing holds a copy of table 0's rows.
    std::array<std::vector<FanRow>, kFanTables> fanTable{};

    std::atomic<std::int32_t> fanPercent{0};       // chosen for the amplifier fan (CMD_FN)
    std::atomic<std::int32_t> fanPercentPrev{-1};  // last queued; -1: nothing sent yet
    std::atomic<std::uint8_t> fanSendPending{0};   // 1 from queueing until the link sent it
    std::atomic<std::int32_t> fanPercentSent{0};   // fan percent last sent to the board
    std::atomic<std::uint8_t> fanModeChanged{0};   // set by the menu: send even if unchanged
    std::atomic<std::int32_t> cpuFanPercent{0};    // chosen from the Pi's temperature (CMD_FN_CPU)
    std::atomic<std::int32_t> cpuFanLast{0};       // last queued by the processor rule

    std::atomic<std::uint8_t> logTempReset{0};     // 1 once the log was restarted this run
    std::atomic<std::int64_t> logTempTimer{0};     // NowMs() of the last periodic log line
    std::mutex logTempLock;                        // one log writer at a time (link, supervisor)
};

}  // namespace hfamp
