// Start-up, the idle wait and shutdown of the program; the thread starters.
#pragma once

namespace ampctl {

class Platform;
struct Works;

// The whole life of the program on `platform`: start-up, wait while
// running, shutdown. Returns the process's exit status (0 after an
// orderly shutdown).
int RunUnit(Platform& platform);

}  // namespace ampctl
