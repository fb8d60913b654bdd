#include "tuner/autotune.h"

#include "core/works.h"

namespace ampctl {

// The engine arrives with its own change; until then a tune never starts.
void TuneTask(Works*) {}
void GoTune(Works*) {}

}  // namespace ampctl
