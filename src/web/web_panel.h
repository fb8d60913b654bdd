// The web panel's router: the page's files, the login and its throttle,
// sessions, the header every change needs, and the JSON API over the
// record (status, history, tune memory, display tiles, keys, info); and
// the WebSocket endpoint /ws, where a logged-in page is the remote
// operator. One per serving program; the transport calls it on its one
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "remote/ws_server.h"
#include "web/display_tiles.h"
#include "web/web_history.h"
#include "web/web_http.h"
#include "web/web_keys.h"
#include "web/web_server.h"
#include "web/web_sessions.h"

namespace hfamp {

struct Works;

inline constexpr std::size_t kWebMaxBody = 4 * 1024;
inline constexpr const char* kWebPanelHeader = "X-Hfamp-Panel";
inline constexpr const char* kWebContentSecurityPolicy =
    "default-src 'self'; img-src 'self' blob: data:; connect-src 'self'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'self'";

class WebPanel : public WebHandler, public WebSocketHandler {
public:
    using ExtraRoutes = std::function<bool(const WebRequest&, WebResponse&)>;

    explicit WebPanel(Works* works);
    ~WebPanel() override;
    WebPanel(const WebPanel&) = delete;
    WebPanel& operator=(const WebPanel&) = delete;

    WebResponse handle(const WebRequest& request, std::int64_t nowMs) override;
    // The history's sample, forgotten keys let go, sessions ended.
    void tick(std::int64_t nowMs) override;

    // Asked, with a session (and the header for a POST), about any path the
    // panel has no route or file for; true when it answered.
    void setExtraRoutes(ExtraRoutes routes);

    // /ws: from the panel's own page (Origin https://<Host>), with a
    // session, in remote mode, and while nobody else is the remote
    // operator (else accepted and closed with 1013 and who is). A page's
    // messages count as its session's requests.
    Upgrade wsUpgrade(const WebRequest& request, std::string_view host, std::string_view origin,
                      std::int64_t nowMs) override;
    void wsOpened(WsPageSink* sink, std::int64_t nowMs) override;
    Verdict wsMessage(const std::uint8_t* data, std::size_t n, std::int64_t nowMs) override;
    void wsClosed() override;
    Verdict wsCheck(const std::string& session) override;

    std::size_t sessionCount() const { return sessions_.count(); }

private:
    void route(const WebRequest& request, std::int64_t nowMs, WebResponse& response);
    void login(const WebRequest& request, std::int64_t nowMs, WebResponse& response);
    void logout(const WebRequest& request, const std::string& session, WebResponse& response);
    bool sessionOf(const WebRequest& request, std::int64_t nowMs, std::string& session);
    // Valid touches it; the other outcomes are logged.
    bool checkSession(const std::string& session, const std::string& peer, std::int64_t nowMs);
    void key(int key, bool down, std::int64_t nowMs, WebResponse& response);
    void history(const WebRequest& request, WebResponse& response);
    void tunes(const WebRequest& request, WebResponse& response);
    void display(const WebRequest& request, std::int64_t nowMs, WebResponse& response);
    void info(WebResponse& response);
    // SHA-256 of the record's passphrase; false when it is empty.
    bool passphraseDigest(WebDigest& digest) const;

    Works* works_;
    WebSessions sessions_;
    std::mutex throttleLock_;
    WsLoginThrottle throttle_;
    WebHistory history_;
    WebKeys keys_;
    DisplayTiles tiles_;
    ExtraRoutes extra_;

    // The page served on /ws: between a Serve and its wsClosed.
    struct Page {
        bool reserved = false;
        bool opened = false;
        std::string session;
        std::string peer;
        std::int64_t checkedMs = 0;  // its session last looked at
    } page_;
};

}  // namespace hfamp
