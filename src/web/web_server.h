// The web panel's HTTPS transport: one thread ("Web") with one event loop
// serves every connection, hands each request to a WebHandler and calls
// its tick once a second. Boost.Beast and Asio stay inside web_server.cpp.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "web/web_http.h"

namespace hfamp {

struct WebServerLimits {
    int maxConnections = 8;            // more are closed at accept
    std::size_t headerBytes = 8 * 1024;  // larger: 431
    std::size_t bodyBytes = 4 * 1024;    // larger: 413
    int requestMs = 10000;  // TLS handshake, or a request from its first byte
    int idleMs = 30000;     // keep-alive wait for the next request
    int tickMs = 1000;
    int logEveryMs = 60000;  // one line per kind of refused connection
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
