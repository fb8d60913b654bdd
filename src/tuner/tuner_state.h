// Fields of works: band filters, banks, tune memory, autotune, frequency follow.
#pragma once

#include <atomic>
#include <cstdint>

namespace ampctl {

struct TunerState {
};

}  // namespace ampctl
