// Fields of works: frequency follow.
#pragma once

#include <atomic>
#include <cstdint>

namespace ampctl {

struct FollowState {
};

}  // namespace ampctl
