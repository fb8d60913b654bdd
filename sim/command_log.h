// What the unit sent a simulated device, in order, for tests and traces.
// Thread-safe; waitFor() wakes as soon as a matching text arrives.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hfamp::sim {

class CommandLog {
public:
    void add(std::string text) {
        {
            std::lock_guard<std::mutex> g(lock_);
            texts_.push_back(std::move(text));
        }
        arrived_.notify_all();
    }
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> g(lock_);
        return texts_;
    }
    // The texts after the first `first`.
    std::vector<std::string> from(std::size_t first) const {
        std::lock_guard<std::mutex> g(lock_);
        if (first >= texts_.size()) return {};
        return {texts_.begin() + static_cast<std::ptrdiff_t>(first), texts_.end()};
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> g(lock_);
        return texts_.size();
    }
    // Index of the first text at or after `first` that starts with prefix,
    // waiting up to timeoutMs for it to arrive.
    std::optional<std::size_t> waitFor(std::string_view prefix, int timeoutMs, std::size_t first = 0) const {
        std::unique_lock<std::mutex> g(lock_);
        std::optional<std::size_t> found;
        auto look = [&] {
            for (std::size_t i = first; i < texts_.size(); ++i) {
                if (std::string_view(texts_[i]).starts_with(prefix)) {
                    found = i;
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
    }

private:
    mutable std::mutex lock_;
    mutable std::condition_variable arrived_;
    std::vector<std::string> texts_;
};

}  // namespace hfamp::sim
