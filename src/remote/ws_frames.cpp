#include "remote/ws_frames.h"

namespace hfamp {

// No WebSocket server in this build, so never a client: nothing is sent.
void sendWebSockSerSpectrFrame(Works*, const std::uint8_t*, int) {}
void sendWebSockSerParFrame(Works*, const std::uint8_t*, int) {}

}  // namespace hfamp
