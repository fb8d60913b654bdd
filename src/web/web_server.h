// The web panel's HTTPS transport: one thread ("Web") with one event loop
// serves every connection, hands each request to a WebHandler and calls
// its tick once a second; the WebSocket endpoint /ws rides on the same
// connections. Boost.Beast and Asio stay inside web_server.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "web/web_http.h"

namespace hfamp {

class WsPageSink;

// The side of a handler that serves the WebSocket endpoint /ws. The
// transport does the upgrade, the framing, ping/pong and close; this says
// whether an upgrade is served and takes the messages. A handler given to
// WebServer::start that is also a WebSocketHandler serves /ws; with none,
// an upgrade is an ordinary request. Called on the transport's thread.
class WebSocketHandler {
public:
    struct Upgrade {
        enum Kind { Refuse, Serve, Close } kind = Refuse;
        WebResponse refusal;          // Refuse: the answer instead of the upgrade
        std::uint16_t closeCode = 0;  // Close: accepted, then closed at once with this
        std::string closeReason;
        std::string session;  // Serve: the session whose end ends the connection
    };
    struct Verdict {
        bool keep = true;  // false: closed with the code and reason
        std::uint16_t closeCode = 1000;
        std::string closeReason;
    };

    virtual ~WebSocketHandler() = default;
    // An upgrade request to /ws, its Host and Origin headers ("" absent).
    // Every Serve is followed by one wsClosed, whether the upgrade then
    // completes (wsOpened) or not.
    virtual Upgrade wsUpgrade(const WebRequest& request, std::string_view host, std::string_view origin,
                              std::int64_t nowMs) = 0;
    // The upgrade of the Serve is done: messages for the page go to `sink`
    // until wsClosed.
    virtual void wsOpened(WsPageSink* sink, std::int64_t nowMs) = 0;
    // One message (text or binary) of the served connection.
    virtual Verdict wsMessage(const std::uint8_t* data, std::size_t n, std::int64_t nowMs) = 0;
    virtual void wsClosed() = 0;
    // Whether the served connection still stands (its session ended, the
    // service stopped): asked after each request and each tick while one
    // is served.
    virtual Verdict wsCheck(const std::string& session) = 0;
};

inline constexpr std::size_t kWebSocketMessageMax = 64 * 1024;  // larger: closed (1009)

struct WebServerLimits {
    int maxConnections = 8;            // more are closed at accept
    std::size_t headerBytes = 8 * 1024;  // larger: 431
    std::size_t bodyBytes = 4 * 1024;    // larger: 413
    int requestMs = 10000;  // TLS handshake, or a request from its first byte
    int idleMs = 30000;     // keep-alive wait for the next request
    int tickMs = 1000;
    int logEveryMs = 60000;  // one line per kind of refused connection
    int socketIdleMs = 30000;  // /ws: a ping after half of it without a byte, closed after all of it
};

class WebServer {
public:
    WebServer();
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Listens on bindAddress (IPv4) and port (0: a free one) with the PEM
    // certificate and key, and starts the thread. False with `error` (and
    // nothing running) when the pair is unusable or the port cannot be had.
    bool start(WebHandler& handler, const std::string& bindAddress, int port, const std::string& certPem,
               const std::string& keyPem, std::string* error, const WebServerLimits& limits = {});
    // Closes the listener and every connection and joins the thread; the
    // handler is not called after it returns. Safe to call twice.
    void stop();
    bool running() const;
    int port() const;  // the port listened on; 0 when not running

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace hfamp
