// Fields of works: LAN settings, update and remote service.
#pragma once

#include <atomic>
#include <cstdint>

namespace ampctl {

struct NetState {
};

}  // namespace ampctl
