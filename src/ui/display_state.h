// Fields of works: framebuffer and text rendering.
//
// The display record itself is `fb` (core/run_state.h), created by fbInit
// (ui/framebuffer.h) and carrying the display lock; `backgroundName` is read
// by getPng under that lock, so write it under the lock too. The font slots
// and their glyph caches are process-wide (ui/text.h), filled at start-up.
#pragma once

#include <atomic>
#include <cstdint>

namespace hfamp {

struct DisplayState {
};

}  // namespace hfamp
