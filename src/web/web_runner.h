// The web panel's life in a program: the router and the HTTPS server
// together, started and stopped as web.txt (and its menu item) asks on the
// unit, or once on the port the simulator is given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "web/web_http.h"

namespace hfamp {

struct Works;
class WebPanel;
class WebHost;

class WebRunner {
public:
    using ExtraRoutes = std::function<bool(const WebRequest&, WebResponse&)>;

    WebRunner();
    ~WebRunner();
    WebRunner(const WebRunner&) = delete;
    WebRunner& operator=(const WebRunner&) = delete;

    // Serves on `port` (0: a free one) now; false with `error`.
    bool start(Works* works, int port, std::string* error, ExtraRoutes extra = {});
    void stop();
    bool running() const;
    int port() const;

    // The unit's idle wait calls this each second: starts the panel when
    // webPanelOn is set, stops it when cleared, restarts it on a new port.
    // A failed start is logged and tried again a minute later.
    void follow(Works* works, std::int64_t nowMs);

private:
    std::unique_ptr<WebPanel> panel_;
    std::unique_ptr<WebHost> host_;
    int wantedPort_ = 0;
    std::int64_t retryAtMs_ = 0;
    std::string lastError_;
};

}  // namespace hfamp
