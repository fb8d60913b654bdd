// Fields of works: amplifier link: serial port, command ring, retries, thresholds.
#pragma once

#include <atomic>
#include <cstdint>

namespace ampctl {

struct LinkState {
};

}  // namespace ampctl
