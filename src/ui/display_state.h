// Fields of works: framebuffer and text rendering.
#pragma once

#include <atomic>
#include <cstdint>

namespace ampctl {

struct DisplayState {
};

}  // namespace ampctl
