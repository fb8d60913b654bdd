// What the unit sent a simulated device, in order, for tests and traces.
// Thread-safe; waitFor() wakes as soon as a matching text arrives.
// Indices count every text ever added; only the newest kCapacity are kept,
// so a simulator left running for hours does not grow without bound.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hfamp::sim {

class CommandLog {
public:
    static constexpr std::size_t kCapacity = 16384;

    void add(std::string text) {
        {
            std::lock_guard<std::mutex> g(lock_);
            texts_.push_back(std::move(text));
            if (texts_.size() > kCapacity) {
                texts_.pop_front();
                ++dropped_;
            }
        }
        arrived_.notify_all();
    }
    // The texts still kept.
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> g(lock_);
        return {texts_.begin(), texts_.end()};
    }
    // The texts after the first `first` (of those still kept).
    std::vector<std::string> from(std::size_t first) const {
        std::lock_guard<std::mutex> g(lock_);
        const std::size_t i = first > dropped_ ? first - dropped_ : 0;
        if (i >= texts_.size()) return {};
        return {texts_.begin() + static_cast<std::ptrdiff_t>(i), texts_.end()};
    }
    // Every text ever added, including those no longer kept.
    std::size_t count() const {
        std::lock_guard<std::mutex> g(lock_);
        return dropped_ + texts_.size();
    }
    // Index of the first text at or after `first` that starts with prefix,
    // waiting up to timeoutMs for it to arrive.
    std::optional<std::size_t> waitFor(std::string_view prefix, int timeoutMs, std::size_t first = 0) const {
        std::unique_lock<std::mutex> g(lock_);
        std::optional<std::size_t> found;
        auto look = [&] {
            for (std::size_t i = first > dropped_ ? first - dropped_ : 0; i < texts_.size(); ++i) {
                if (std::string_view(texts_[i]).starts_with(prefix)) {
                    found = dropped_ + i;
                    return true;
                }
            }
            return false;
        };
        arrived_.wait_for(g, std::chrono::milliseconds(std::max(timeoutMs, 0)), look);
        return found;
    }
    void clear() {
        std::lock_guard<std::mutex> g(lock_);
        texts_.clear();
        dropped_ = 0;
    }

private:
    mutable std::mutex lock_;
    mutable std::condition_variable arrived_;
    std::deque<std::string> texts_;
    std::size_t dropped_ = 0;  // texts let go from the front
};

}  // namespace hfamp::sim
