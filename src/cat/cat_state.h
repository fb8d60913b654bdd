// Fields of works: FT-817 poller.
#pragma once

#include <atomic>
#include <cstdint>

namespace hfamp {

struct CatState {
    std::atomic<std::int32_t> catSerFD{-1};         // CAT port of the FT-817; -1 not open
    std::atomic<std::uint32_t> catFrequency{0};     // Hz (10 Hz steps); 0 until a valid answer
};

}  // namespace hfamp
