// Fields of the supervisor loop.
#pragma once

#include <atomic>
#include <cstdint>

namespace ampctl {

struct SupervisorState {
    char dateTimeText[32] = {};            // date and time drawn and written to info.txt
    std::atomic<float> cpuTemp{0.0f};      // processor temperature from "my_temp" (°C)
    std::atomic<float> gpuTemp{0.0f};      // graphics temperature from "my_temp" (°C)
};

}  // namespace ampctl
