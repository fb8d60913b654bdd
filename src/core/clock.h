// Monotonic wall-clock time for durations (hold-offs, time-outs, timers).
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace hfamp {

inline std::int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

inline std::int64_t NowUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Whole seconds of the same clock, for the minute-scale timers (screen
// saver, network status): setting the date or a time server's step must
// not start or stop them.
inline std::int64_t MonotonicSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

inline void SleepMs(std::int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

inline void SleepUs(std::int64_t us) {
    if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

}  // namespace hfamp
