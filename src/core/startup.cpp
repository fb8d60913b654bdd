#include "core/startup.h"

#include "core/works.h"

namespace ampctl {

std::atomic<int> startInitThread{0};
std::atomic<int> waitQUV{10};

int RunUnit(Platform&) { return 0; }

}  // namespace ampctl
