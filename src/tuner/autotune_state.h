// Fields of works: autotune engine.
#pragma once

#include <atomic>
#include <cstdint>

namespace ampctl {

struct AutotuneState {
    std::atomic<std::uint8_t> fineTuneRequest{0};  // 1: the next tune is a fine tune
};

}  // namespace ampctl
