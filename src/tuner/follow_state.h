// Fields of works: frequency follow.
#pragma once

#include <atomic>
#include <cstdint>

namespace hfamp {

// antTabFlags bits (bit 1 is the transceiver link's: command sent).
inline constexpr std::uint8_t kAntTabDue = 0x01;
inline constexpr std::uint8_t kAntTabSent = 0x02;

struct FollowState {
    std::atomic<std::uint32_t> followedFrequency{0};  // txFrequency at the last follow
    // Drive power asked of the transceiver ("TQ%04i;"): W x 1000, a multiple of 100.
    std::atomic<std::int32_t> antTabValue{0};
    std::atomic<std::uint8_t> antTabFlags{0};         // kAntTabDue: a drive-power command is due
};

}  // namespace hfamp
