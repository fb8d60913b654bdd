// The transceiver's CAT port as the remote side uses it.
#pragma once

namespace hfamp {

struct Works;

// Closes the CAT port and asks for a restart of the remote threads:
// "CAT: EXIT!!", catFD closed and 0, remoteRestart 1, EnableCAT '0',
// ERR_REMOTE_CAT raised.
void ExitCAT(Works* works);

}  // namespace hfamp
