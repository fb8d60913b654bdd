/*
 * Keeps the newest meter readings in a fixed ring and turns them into JSON columns for plotting.
 * Samples enter through add, which overwrites the oldest slot once the ring is full; json works
 * back from the write position to find where its span begins. The ring, its write index and its
 * count change together under one lock, which the readers take as well.
 */
#include "web/web_history.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/works.h"
#include "web/web_status.h"

namespace hfamp {

void WebHistory::sample(Works* works, std::int64_t unixMs) {
    if (!works) return;
    const WebMeters m = ReadWebMeters(works);
    WebSample s;
    s.unixMs = unixMs;
    s.forwardW = m.forwardW;
    s.reflectedW = m.reflectedW;
    s.swr = m.swr;
    s.heatsinkC = m.heatsinkC;
    s.boardC = m.boardC;
    s.currentA = m.currentA;
    add(s);
}

void WebHistory::add(const WebSample& s) {
    std::lock_guard<std::mutex> lock(lock_);
    ring_[next_] = s;
    next_ = (next_ + 1) % kSeconds;
    // Stops at kSeconds; from then on next_ marks the oldest sample as well as the next slot to
    // write.
    if (count_ < kSeconds) ++count_;
}

std::size_t WebHistory::size() const {
    std::lock_guard<std::mutex> lock(lock_);
    return count_;
}

std::string WebHistory::json(int seconds) const {
    const std::size_t wanted = static_cast<std::size_t>(std::clamp(seconds, 1, static_cast<int>(kSeconds)));
    // Copy out under the lock, format after it: the sampler never waits on JSON.
    std::array<WebSample, kSeconds> copy;
    std::size_t n;
    {
        std::lock_guard<std::mutex> lock(lock_);
        n = std::min(wanted, count_);
        // Steps back n slots from the write position; kSeconds is added first because the index is
        // unsigned and must not drop below zero. With next_ 5 and n 3: (5 + 900 - 3) % 900 = 2, so
        // slots 2, 3 and 4 are copied, oldest first.
        const std::size_t first = (next_ + kSeconds - n) % kSeconds;
        for (std::size_t i = 0; i < n; ++i) copy[i] = ring_[(first + i) % kSeconds];
    }
    // A meter that is not a number (a sensor gone wrong) goes out as null.
    auto value = [](float v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); };
    nlohmann::json t = nlohmann::json::array(), fwd = nlohmann::json::array(), refl = nlohmann::json::array(),
                   swr = nlohmann::json::array(), heatsink = nlohmann::json::array(),
                   board = nlohmann::json::array(), current = nlohmann::json::array();
    for (std::size_t i = 0; i < n; ++i) {
        const WebSample& s = copy[i];
        t.push_back(static_cast<double>(s.unixMs) / 1000.0);
        fwd.push_back(value(s.forwardW));
        refl.push_back(value(s.reflectedW));
        swr.push_back(value(s.swr));
        heatsink.push_back(value(s.heatsinkC));
        board.push_back(value(s.boardC));
        current.push_back(value(s.currentA));
    }
    nlohmann::json out = {{"period", 1},      {"t", std::move(t)},           {"forwardW", std::move(fwd)},
                          {"reflectedW", std::move(refl)}, {"swr", std::move(swr)}, {"heatsinkC", std::move(heatsink)},
                          {"boardC", std::move(board)},    {"currentA", std::move(current)}};
    return out.dump();
}

}  // namespace hfamp
