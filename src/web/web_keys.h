// The soft keys as a browser holds them. A key is down from its "down" to
// its "up"; a page that stops repeating "down" (closed, asleep, network
// gone) lets it go after kHoldTimeoutMs, so a key is never left held.
// The front panel's own debounce, long press and repeat run on them as on
// the pins (webKeysDown in the record).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace hfamp {

struct Works;

class WebKeys {
public:
    static constexpr std::int64_t kHoldTimeoutMs = 2000;

    explicit WebKeys(Works* works) : works_(works) {}
    ~WebKeys() { releaseAll(); }
    WebKeys(const WebKeys&) = delete;
    WebKeys& operator=(const WebKeys&) = delete;

    // Key 1..6; false for another number.
    bool press(int key, bool down, std::int64_t nowMs);
    void releaseForgotten(std::int64_t nowMs);
    void releaseAll();
    bool anyHeld() const;

private:
    Works* works_;
    mutable std::mutex lock_;
    std::array<std::int64_t, 6> heldMs_{};  // last "down"; 0 = up
};

}  // namespace hfamp
