// Fields of works: FT-817 poller.
#pragma once

#include <atomic>
#include <cstdint>

namespace ampctl {

struct CatState {
};

}  // namespace ampctl
