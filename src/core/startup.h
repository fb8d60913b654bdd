// Start-up, the idle wait and shutdown of the program.
#pragma once

#include <functional>

namespace hfamp {

class Platform;
struct Works;

// What the programs add around the unit's life.
struct UnitHooks {
    std::function<void(Works*)> created;            // works exists, before any step reads it
    std::function<void(Works*)> idle;               // each turn of the idle wait, on its thread
    std::function<void(Works*)> beforeExit;         // threads joined, display still open
    int idlePollMs = 1000;                          // the idle wait's sleep
    // The start-up's own pauses and the countdown's pace are divided by
    // this: the simulator's tests start in a second or two. The unit keeps 1.
    int startupWaitDivisor = 1;
};

// The whole life of the program on `platform`: start-up, wait while
// running, shutdown. Returns the exit status (0 after an orderly shutdown).
int RunUnit(Platform& platform, const UnitHooks& hooks = {});

// Start-up steps 5 to 17: run-time defaults and every settings file, in
// their order (works and its companion records are in place).
void LoadStartupFiles(Works* works);
// The "Loading" countdown thread.
void LoadThread(Works* works);
// Installs sighandler for the signals 1..30 that must not stop the program.
void InstallSignalHandlers();
// Start-up step 32: local or remote mode, from LocalRemote (its pauses
// divided by waitDivisor).
void ChooseMode(Works* works, int waitDivisor = 1);
// Ignores the signal (installed for the signals that must not stop the program).
void sighandler(int signal);

}  // namespace hfamp
