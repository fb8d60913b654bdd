/*
 * Records when each key was last reported down and mirrors that as one bit per key in the record.
 * Both change under the same lock, so time and bit agree, and the atomic fetch_or and fetch_and
 * touch only the bits concerned.
 */
#include "web/web_keys.h"

#include "core/works.h"

namespace hfamp {

namespace {

constexpr std::uint8_t BitOf(std::size_t k) { return static_cast<std::uint8_t>(1u << k); }

}  // namespace

bool WebKeys::press(int key, bool down, std::int64_t nowMs) {
    if (key < 1 || key > static_cast<int>(heldMs_.size())) return false;
    const std::size_t k = static_cast<std::size_t>(key - 1);
    std::lock_guard<std::mutex> lock(lock_);
    if (down) {
        // 0 means up: a clock that starts at 0 still holds the key.
        heldMs_[k] = nowMs != 0 ? nowMs : 1;
        works_->webKeysDown.fetch_or(BitOf(k));
    } else {
        heldMs_[k] = 0;
        works_->webKeysDown.fetch_and(static_cast<std::uint8_t>(~BitOf(k)));
    }
    return true;
}

void WebKeys::releaseForgotten(std::int64_t nowMs) {
    std::lock_guard<std::mutex> lock(lock_);
    for (std::size_t k = 0; k < heldMs_.size(); ++k) {
        // A repeated down renews the time: a key stamped 5000 is kept at 6999 and let go at 7000.
        if (heldMs_[k] == 0 || nowMs - heldMs_[k] < kHoldTimeoutMs) continue;
        heldMs_[k] = 0;
        works_->webKeysDown.fetch_and(static_cast<std::uint8_t>(~BitOf(k)));
    }
}

void WebKeys::releaseAll() {
    std::lock_guard<std::mutex> lock(lock_);
    std::uint8_t mine = 0;
    for (std::size_t k = 0; k < heldMs_.size(); ++k) {
        // Collects only the bits held here, so other bits of webKeysDown stay as they are.
        if (heldMs_[k] != 0) mine |= BitOf(k);
        heldMs_[k] = 0;
    }
    if (works_ && mine) works_->webKeysDown.fetch_and(static_cast<std::uint8_t>(~mine));
}

bool WebKeys::anyHeld() const {
    std::lock_guard<std::mutex> lock(lock_);
    for (std::int64_t t : heldMs_)
        if (t != 0) return true;
    return false;
}

}  // namespace hfamp
