// Fields of works: WebSocket server, transceiver link, audio, CAT, CW.
#pragma once

#include <atomic>
#include <cstdint>

namespace ampctl {

struct RemoteState {
};

}  // namespace ampctl
