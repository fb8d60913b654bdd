// Frames to the remote client. The WebSocket server is not part of this
// build yet: with no client connected there is nobody to send to.
#pragma once

#include <cstdint>

namespace hfamp {

struct Works;

// The spectrum of len bytes to the client.
void sendWebSockSerSpectrFrame(Works* works, const std::uint8_t* bytes, int len);
// One transceiver parameter block to the client as "PA" frames.
void sendWebSockSerParFrame(Works* works, const std::uint8_t* block, int len);

}  // namespace hfamp
