// Fields of works: spectrum trace and waterfall.
#pragma once

#include <atomic>
#include <cstdint>

namespace ampctl {

struct SpectrumState {
};

}  // namespace ampctl
