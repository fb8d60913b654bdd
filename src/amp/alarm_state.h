// Fields of works: the alarm list and its recovery.
#pragma once

#include <atomic>
#include <cstdint>

namespace ampctl {

struct AlarmState {
};

}  // namespace ampctl
