// Fields of works: fan tables and temperature protection.
#pragma once

#include <atomic>
#include <cstdint>

namespace ampctl {

struct ThermalState {
    std::atomic<std::int32_t> fanPercentSent{0};  // fan percent last sent to the board
};

}  // namespace ampctl
