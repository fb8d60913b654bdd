// Software update and remote service: the start-up markers, the update
// scripts and their result, the remote-service shell. The scripts belong to
// the installation; this side only launches them and reads what they print.
#pragma once

#include <cstddef>
#include <string_view>

namespace hfamp {

struct Works;

// Thread "AggFw": started once after the start-up screens, it confirms a
// good start by deleting the markers 30 s later, then ends.
void AggFWThread(Works* works);
// Its job with the wait in seconds; false (and nothing deleted) when the
// program stops during the wait.
bool AggFWJob(Works* works, int waitSeconds);

// Deletes "/opt/good" (root file system) and "/opt/set/good", each between
// its remounts. Returns 0, the error number of a failed deletion of
// /opt/set/good, or -1 when it had to stop early.
int DeleteLastGoodLink(Works* works);

// Runs "/opt/QuvZef/getpack.sh" (getpack2.sh: the service-mode update) and
// returns its result: 0 "ALLOK", the last error line's number, -1 when it
// printed neither. Sets updateMessage. Ends the program (status 1) when the
// script cannot be started.
int ReadSystemGetpack(Works* works);
int ReadSystemGetpack2(Works* works);

// Reads an update script's output. `message` (size bytes) receives the
// line that preceded the last error line; untouched when there is none.
int ParseGetpackOutput(std::string_view output, char* message, std::size_t size);

// Launches the remote-service shell and waits for it to return.
void RemoteConnection(Works* works);

}  // namespace hfamp
