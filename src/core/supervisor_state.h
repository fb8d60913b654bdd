// Fields of the supervisor loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace hfamp {

struct SupervisorState {
    // Date and time drawn and logged. The supervisor writes it under
    // dateTimeLock; readers on other threads copy it under the lock
    // (GetDateTimeText).
    mutable std::mutex dateTimeLock;
    char dateTimeText[32] = {};
    std::atomic<float> cpuTemp{0.0f};      // processor temperature from "my_temp" (°C)
    std::atomic<float> gpuTemp{0.0f};      // graphics temperature from "my_temp" (°C)

    std::atomic<std::uint8_t> screenSaverActive{0};  // 1 while the saver picture is shown
    std::atomic<std::int32_t> savedViewType{-1};     // ViewType saved while transmitting; -1 none
    std::atomic<std::uint8_t> viewReload{1};         // 1: the next cycle reloads the view's background

    // Meter needles (radians) and held peaks (meter units).
    std::atomic<float> needleAngleFwd{0.0f};
    std::atomic<float> needleAngleRight{0.0f};
    std::atomic<float> peakAngleFwd{0.0f};     // 0: the forward peak starts again
    std::atomic<float> peakNeedleAngle{0.0f};  // 0: the right peak starts again (VIEW key)
    std::atomic<float> peakFwd{0.0f};
    std::atomic<float> peakRight{0.0f};
    std::atomic<std::int32_t> peakHoldTimer{0};   // ms of hold left
    std::atomic<std::int32_t> peakHoldTimer2{0};
    std::atomic<std::int32_t> peakDecCount{0};    // cycles since the last decrement
    std::atomic<std::int32_t> peakDecCount2{0};

    // Rate limits of the loop (supervisor thread only).
    std::int64_t cpuTempReadMs = -1;       // NowMs() of the last "my_temp" run; -1 never
    std::time_t dateTimeSecond = -1;       // wall-clock second dateTimeText shows
    std::int64_t pttCheckSecond = -1;      // MonotonicSeconds() of the last PTT-out check
};

}  // namespace hfamp
