// The autotune engine.
#pragma once

namespace ampctl {

struct Works;

// One step of the running autotune; called by the link thread after each
// decoded status answer while autotuneState is 1.
void TuneTask(Works* works);
// Starts a complete tune.
void GoTune(Works* works);

}  // namespace ampctl
