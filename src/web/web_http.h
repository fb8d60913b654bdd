// A request and its answer as the web panel's handlers see them: the HTTPS
// transport (web_server) fills the one and sends the other, so every route,
// the login and the session checks are plain functions that tests and the
// fuzzer call without a socket.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace hfamp {

struct WebRequest {
    std::string method;       // "GET", "POST", ...
    std::string path;         // the target up to '?', as sent
    std::string query;        // after '?', raw ("" for none)
    std::string cookie;       // the Cookie header, raw ("" for none)
    bool panelHeader = false; // X-Hfamp-Panel present
    std::string contentType;
    std::string body;
    std::string peer;         // the client's address, dotted or IPv6 text
};

struct WebResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // Set-Cookie, Retry-After, X-Frame, ...
};

// What the transport hands requests to (WebPanel in the programs, a fake in
// the transport's tests). Called on the transport's one thread.
class WebHandler {
public:
    virtual ~WebHandler() = default;
    // nowMs: the steady clock (core/clock.h NowMs).
    virtual WebResponse handle(const WebRequest& request, std::int64_t nowMs) = 0;
    // Once a second, browser or not.
    virtual void tick(std::int64_t nowMs) = 0;
};

}  // namespace hfamp
