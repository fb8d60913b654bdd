// Fields of works: amplifier link: serial port, command ring, retries, thresholds.
#pragma once

#include <atomic>
#include <cstdint>

namespace ampctl {

struct LinkState {
    std::atomic<std::uint32_t> retryTotal{0};    // failed attempts since start
    std::atomic<std::int32_t> linkRestarts{0};   // times the retry limit was reached
};

}  // namespace ampctl
