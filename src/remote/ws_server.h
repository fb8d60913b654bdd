// The WebSocket server thread Wsocket: one client at a time on TcpPort,
// the HTTP upgrade handshake, the passphrase, the client's frames and
// their dispatch (CAT text, raw transceiver bytes, commands, heartbeats,
// audio configuration, CW events, client audio).
//
// The frame forms are the remote client's, not all of RFC 6455: text
// frames carry a 7-bit length (top bit clear) and a 4-byte XOR key;
// binary frames are unmasked, with a 7-bit or a 16-bit length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hfamp {

struct Works;

inline constexpr int kWsBufferSize = 1024;       // line buffer and receive buffer
inline constexpr int kWsTimeoutMs = 12000;       // receive and send time-out of a client
inline constexpr int kWsHeaderLines = 7;
inline constexpr const char* kWsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The request lines the handshake counts, in their order.
extern const char* const requestHeader[kWsHeaderLines];
extern const char* const keyHeader;

// Reads like read(2): bytes read, 0 at the end of the stream, -1 with errno.
struct WsReader {
    long (*fn)(void* ctx, void* buf, std::size_t n) = nullptr;
    void* ctx = nullptr;
    int pauseMs = 10;  // before each handshake line and each EINTR retry
    long read(void* buf, std::size_t n) const { return fn(ctx, buf, n); }
};

// The client socket as a WsReader: each read waits at most timeoutMs for
// a byte (then fails with EAGAIN, as the socket time-out does) and gives
// up with ECANCELED once the server is to stop (running 0, or the
// WebSocket character no longer '1').
struct WsSocketSource {
    Works* works = nullptr;
    int fd = -1;
    int timeoutMs = kWsTimeoutMs;
};
long WsSocketRead(void* ctx, void* buf, std::size_t n);
WsReader SocketReader(WsSocketSource* source);

// The server runs while running is set and its character is '1'.
bool WsServing(Works* works);

// Base64 of the SHA-1 of key + GUID.
std::string WsAcceptValue(std::string_view key);
// A line that counts as the request's Connection line: "Connection: "
// whose comma-separated tokens include "upgrade" in any case.
bool WsConnectionLineCounts(std::string_view line);

// Reads the request through reader and, once it has all seven lines and
// its blank line, writes the 101 answer to fd. false when the request
// ended or failed first (its lines logged).
bool WsHandshake(Works* works, const WsReader& reader, int fd, std::string* key);

enum class WsForm { Short, Medium, Long };  // 7-bit, 16-bit, 32-bit length

struct WsFrame {
    std::uint8_t b[kWsBufferSize] = {};
    WsForm form = WsForm::Short;
    std::uint32_t n = 0;   // the length field
};

enum class WsReadResult {
    Frame,          // read whole into b
    Dropped,        // longer than the buffer: read to its end and dropped
    BadTextLength,  // a text frame whose 32-bit length is not its 7-bit one + 4
    Failed,         // the stream failed or ended: the connection ends
};
WsReadResult ReadWsFrame(const WsReader& reader, WsFrame* frame);

// One connection after its handshake.
struct WsSession {
    int fd = -1;
    int isFirst = 0;       // 1: the next text frame is the passphrase; 2: it came
    std::string peer;      // dotted address, for the log
};
// Handles one frame; false when the connection must end.
bool DispatchWsFrame(Works* works, WsSession& session, const WsFrame& frame);

enum class WsClientEnd {
    Next,          // served: take the next client
    Pause,         // the handshake failed: pause 1 s, then the next client
    EndThread,     // "RX;" could not be written: the server ends
};
// The whole life of one accepted connection on fd (closed here).
WsClientEnd ServeWsClient(Works* works, int fd, const char* peer, const WsReader& reader);

// Runs the client command in wsCommand.
void dispStat(Works* works);

// Thread body, started by StartThreadSoket.
void Wsocket(Works* works);

}  // namespace hfamp
