// Fields of works: fan tables and temperature protection.
#pragma once

#include <atomic>
#include <cstdint>

namespace ampctl {

struct ThermalState {
};

}  // namespace ampctl
