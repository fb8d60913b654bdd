// The web panel's server as both programs run it: the certificate from the
// settings folder, the HTTPS server on the platform's bind address, and
// what the information page shows of it in the record.
#pragma once

#include <memory>
#include <string>

#include "web/web_http.h"
#include "web/web_server.h"

namespace hfamp {

struct Works;

class WebHost {
public:
    WebHost();
    ~WebHost();
    WebHost(const WebHost&) = delete;
    WebHost& operator=(const WebHost&) = delete;

    // Serves `handler` on `port` (0: a free one); false with `error`.
    bool start(Works* works, WebHandler& handler, int port, std::string* error, const WebServerLimits& limits = {});
    void stop();
    bool running() const;
    int port() const;

private:
    Works* works_ = nullptr;
    WebServer server_;
};

// The address a browser reaches the panel on: a bind to every address is
// reached on the machine's wired (else first non-loopback) IPv4 address.
std::string WebReachableAddress(const std::string& bindAddress);

}  // namespace hfamp
