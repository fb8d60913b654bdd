// The last 15 minutes of the meters, one sample a second, for the web
// panel's plots (GET /api/history). The web thread samples it; a ring of
// fixed size, nothing allocated after construction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace hfamp {

struct Works;

struct WebSample {
    std::int64_t unixMs = 0;
    float forwardW = 0, reflectedW = 0, swr = 0, heatsinkC = 0, boardC = 0, currentA = 0;
};

class WebHistory {
public:
    static constexpr std::size_t kSeconds = 900;

    // One sample of the record at `unixMs`.
    void sample(Works* works, std::int64_t unixMs);
    void add(const WebSample& s);
    // The body of GET /api/history?seconds=N: the samples of the last N
    // seconds (1..kSeconds), oldest first, as columns.
    std::string json(int seconds) const;
    std::size_t size() const;

private:
    mutable std::mutex lock_;
    std::array<WebSample, kSeconds> ring_{};
    std::size_t next_ = 0, count_ = 0;
};

}  // namespace hfamp
