// Fields of works: spectrum trace and waterfall.
#pragma once

#include <atomic>
#include <cstdint>

namespace hfamp {

struct SpectrumState {
};

}  // namespace hfamp
