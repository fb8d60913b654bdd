// Fields of works: display, front-panel input, key dispatch, screens and menu.
#pragma once

#include <atomic>
#include <cstdint>

namespace ampctl {

struct UiState {
};

}  // namespace ampctl
