// Fields of works: autotune engine.
#pragma once

#include <atomic>
#include <cstdint>

namespace ampctl {

struct AutotuneState {
};

}  // namespace ampctl
