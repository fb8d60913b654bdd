// The WebSocket server thread Wsocket: one client at a time on TcpPort,
// the HTTP upgrade handshake, the passphrase, the client's frames and
// their dispatch (CAT text, raw transceiver bytes, commands, heartbeats,
// audio configuration, CW events, client audio).
//
// The frame forms are the remote client's, not all of RFC 6455: text
// frames carry a 7-bit length (top bit clear) and a 4-byte XOR key;
// binary frames are unmasked, with a 7-bit or a 16-bit length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hfamp {

struct Works;

inline constexpr int kWsBufferSize = 1024;       // line buffer and receive buffer
inline constexpr int kWsTimeoutMs = 12000;       // receive and send time-out of a client
inline constexpr int kWsLoginMs = 12000;         // from accept to the right passphrase, all told
inline constexpr int kWsShortPassphrase = 8;     // a passphrase shorter than this is warned of at start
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
    // The source's log-in deadline (see WsSocketSource), cleared once the
    // passphrase is right; null when the source has none.
    std::int64_t* loginDeadline = nullptr;
    long read(void* buf, std::size_t n) const { return fn(ctx, buf, n); }
};

// The client socket as a WsReader: each read waits at most timeoutMs for
// a byte (then fails with EAGAIN, as the socket time-out does), and none
// waits past loginDeadline while that is set (then ETIMEDOUT): a peer that
// trickles bytes or sends what is ignored before the passphrase does not
// keep the one client slot. Gives up with ECANCELED once the server is to
// stop (running 0, or the WebSocket character no longer '1').
struct WsSocketSource {
    Works* works = nullptr;
    int fd = -1;
    int timeoutMs = kWsTimeoutMs;
    std::int64_t loginDeadline = 0;  // NowMs() by which the client must have logged in; 0: none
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

// The wait before the next attempt from an address after `failures`
// wrong passphrases in a row: none for the first three, then 1 s, doubling
// up to 60 s.
inline constexpr int kWsFreeFailures = 3;
inline constexpr int kWsFirstWaitMs = 1000;
inline constexpr int kWsLongestWaitMs = 60000;
int WsLoginWaitMs(int failures);

// Wrong passphrases counted per address (the server thread's own). An
// attempt from an address before its wait is over is closed at once, so
// the client slot goes to whoever comes next meanwhile; a right passphrase
// clears the address. An address quiet for kForgetMs is forgotten, and a
// full table gives way to the address that failed longest ago.
class WsLoginThrottle {
public:
    static constexpr std::size_t kAddresses = 64;
    static constexpr std::int64_t kForgetMs = 10 * 60 * 1000;

    // Milliseconds until `peer` may try again; 0: now.
    std::int64_t waitMs(std::string_view peer, std::int64_t nowMs) const;
    // A wrong passphrase from `peer`; returns its failures in a row.
    int failed(std::string_view peer, std::int64_t nowMs);
    void succeeded(std::string_view peer);
    // True for the first early attempt of a wait (that one is logged).
    bool firstRefusal(std::string_view peer);

private:
    struct Entry {
        std::string peer;
        int failures = 0;
        std::int64_t lastMs = 0;  // the last failure
        bool refusalLogged = false;
    };
    const Entry* find(std::string_view peer) const;
    Entry* find(std::string_view peer);
    std::array<Entry, kAddresses> entries_{};
};

// One connection after its handshake.
struct WsSession {
    int fd = -1;
    int isFirst = 0;       // 1: the next text frame is the passphrase; 2: it came
    std::string peer;      // dotted address, for the log
    WsLoginThrottle* throttle = nullptr;  // where the passphrase's outcome is counted
    bool operatorRole = false;  // the right passphrase took the remote operator's role
};
// Handles one frame; false when the connection must end.
bool DispatchWsFrame(Works* works, WsSession& session, const WsFrame& frame);

// The messages of the logged-in operator, whichever endpoint it came
// through: CAT text, commands, heartbeats, CW, audio configuration, raw
// transceiver bytes, client audio. false when the connection must end.
bool DispatchOperatorFrame(Works* works, const WsFrame& frame);

// A web page's message (the payload of a remote client's frame, type
// letters first) as the frame that client sends for it: audio ("SO", and
// "SP") in the 16-bit length form, the rest in the 7-bit form up to 125
// bytes and in the 16-bit form beyond. false when it does not fit the
// receive buffer (logged as the remote port logs such a frame).
bool WsFrameOfMessage(const std::uint8_t* payload, std::size_t n, WsFrame* frame);

enum class WsClientEnd {
    Next,          // served: take the next client
    Pause,         // the handshake failed: pause 1 s, then the next client
    EndThread,     // "RX;" could not be written: the server ends
};
// The whole life of one accepted connection on fd (closed here).
WsClientEnd ServeWsClient(Works* works, int fd, const char* peer, const WsReader& reader,
                          WsLoginThrottle* throttle = nullptr);

// Runs the client command in wsCommand.
void dispStat(Works* works);

// Thread body, started by StartThreadSoket.
void Wsocket(Works* works);

// The same with other time limits (tests shorten them).
struct WsServerTimes {
    int readMs = kWsTimeoutMs;
    int loginMs = kWsLoginMs;
};
void WsocketWithTimes(Works* works, WsServerTimes times);

}  // namespace hfamp
