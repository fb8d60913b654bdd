// The web panel's side of /ws on a fake clock: who may open it, who is
// told the remote operator's role is taken, and every end of the session
// that must end the page's turn.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "../setup/setup_rig.h"
#include "core/works.h"
#include "remote/remote_operator.h"
#include "web/web_panel.h"

namespace hfamp::test {
namespace {

using nlohmann::json;
using Upgrade = WebSocketHandler::Upgrade;

// Drives a WebPanel directly, with no socket behind it: the fixture builds the requests by hand
// and passes its own clock value to the calls that need a time. A usual case logs in by POST,
// takes the cookie from the answer, asks for the upgrade, reports the page as opened and then
// sends messages, ticks or checks. wsClosed ends the turn, after which the cases read the role's
// holder, and some the authorized count, to see that both were given back. The session travels in
// two forms: the whole cookie pair to requests, the bare id to wsCheck.
constexpr const char* kPassphrase = "correct horse battery";
// In milliseconds, like the fixture's now, to which it is added.
constexpr std::int64_t kMinute = 60 * 1000;
constexpr const char* kHost = "10.0.0.2:8443";
constexpr const char* kOrigin = "https://10.0.0.2:8443";

// Plays the open page: it drops the bytes and counts the sends, which is how a case sees that an
// answer went out.
struct NoSink : WsPageSink {
    int messages = 0;
    bool send(const std::uint8_t*, std::size_t) override {
        ++messages;
        return true;
    }
};

class WebPanelSocket : public ::testing::Test {
public:  // the cases' lambdas end sessions through it
    // The panel already exists when this body runs, since member initializers come first, so it
    // can learn these values from the record only after its construction.
    WebPanelSocket() {
        setPassphrase(kPassphrase);
        r.w->running = 1;
        r.w->wsMutex = &wsMutex;
        r.record->WebSocket = '1';  // remote mode
    }
    // The panel ends first, while the record, the mutex and the sink it was given still exist.
    ~WebPanelSocket() override { panel.reset(); }

    void setPassphrase(const char* text) {
        std::lock_guard<std::mutex> lock(r.w->passphraseLock);
        std::snprintf(r.w->Passphrase, sizeof r.w->Passphrase, "%s", text);
    }
    // Goes straight to handle() at the fixture's present time, so a case moves now between calls
    // to let time pass.
    WebResponse post(const std::string& path, const std::string& cookie, const std::string& body = {}) {
        WebRequest q;
        q.method = "POST";
        q.path = path;
        q.cookie = cookie;
        q.panelHeader = true;
        q.body = body;
        q.contentType = "application/json";
        q.peer = "10.0.0.5";
        return panel->handle(q, now);
    }
    // Gives the cookie as a browser would send it back: the name and value up to the first ';',
    // without the attributes. A header with no ';' is taken whole.
    std::string login() {
        const WebResponse a = post("/api/login", {}, json{{"passphrase", kPassphrase}}.dump());
        EXPECT_EQ(a.status, 200) << a.body;
        for (const auto& [n, v] : a.headers)
            if (n == "Set-Cookie") return v.substr(0, v.find(';'));
        // With no Set-Cookie header the cookie stays empty, and an upgrade with it is refused with
        // 401.
        return {};
    }
    // The defaults are the panel's own page, so a case names only the part it spoils. A Serve
    // answer already holds the role, before wsOpened, so wsClosed is needed even for a page that
    // was not opened.
    Upgrade upgrade(const std::string& cookie, const std::string& origin = kOrigin, const std::string& host = kHost) {
        WebRequest q;
        q.method = "GET";
        q.path = "/ws";
        q.cookie = cookie;
        // The same peer as in post(); the busy reason names it, so the two change together with
        // that text.
        q.peer = "10.0.0.5";
        return panel->wsUpgrade(q, host, origin, now);
    }
    // A served page: upgraded and open.
    void open(const std::string& cookie) {
        const Upgrade u = upgrade(cookie);
        // A failed ASSERT leaves only this helper; the calling case runs on.
        ASSERT_EQ(u.kind, Upgrade::Serve);
        panel->wsOpened(&sink, now);
        ASSERT_EQ(r.w->wsAuthorized.load(), 1);
    }
    // Gives only the keep half of the verdict; a case that needs the close code calls wsMessage
    // itself.
    bool message(const std::string& m) {
        return panel->wsMessage(reinterpret_cast<const std::uint8_t*>(m.data()), m.size(), now).keep;
    }
    // A body that is not JSON, or has no error key, gives the fallback text instead of an
    // exception. An error that is not a string would still throw in get.
    static std::string ErrorOf(const WebResponse& a) {
        const json j = json::parse(a.body, nullptr, false);
        return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "<none>";
    }

    Rig r;
    std::mutex wsMutex;
    LogCapture log;
    NoSink sink;
    std::int64_t now = 5000;
    // Declared after r because its initializer reads r.w; members are initialized in the order of
    // declaration.
    std::unique_ptr<WebPanel> panel = std::make_unique<WebPanel>(r.w);
};

// The refused rows spoil either the origin and host or the session, so the status tells which rule
// caught them: 403 for the first, 401 for the second. A refusal must leave the role free.
TEST_F(WebPanelSocket, OnlyTheOwnPageWithASessionGetsIn) {
    const std::string cookie = login();
    struct Case {
        const char* name;
        std::string cookie, origin, host;
        int status;  // 0: served
        const char* error;
    } cases[] = {
        {"another site", cookie, "https://elsewhere.example", kHost, 403,
         "the WebSocket is open to the panel's own page only"},
        {"no Origin", cookie, "", kHost, 403, "the WebSocket is open to the panel's own page only"},
        {"plain http origin", cookie, "http://10.0.0.2:8443", kHost, 403,
         "the WebSocket is open to the panel's own page only"},
        {"another port", cookie, "https://10.0.0.2:9443", kHost, 403,
         "the WebSocket is open to the panel's own page only"},
        {"no Host", cookie, kOrigin, "", 403, "the WebSocket is open to the panel's own page only"},
        {"no session", "", kOrigin, kHost, 401, "log in first"},
        {"an unknown session", "hfamp_session=00000000000000000000000000000000", kOrigin, kHost, 401, "log in first"},
        {"the page, its origin in another case", cookie, "HTTPS://10.0.0.2:8443", kHost, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Upgrade u = upgrade(c.cookie, c.origin, c.host);
        if (c.status == 0) {
            EXPECT_EQ(u.kind, Upgrade::Serve);
            // The upgrade hands on the bare id; with the cookie's name in front it must be the
            // login's cookie again.
            EXPECT_EQ("hfamp_session=" + u.session, cookie);
            EXPECT_EQ(r.w->remoteOperator.holder(), RemoteHolder::Page);
            panel->wsClosed();
        } else {
            EXPECT_EQ(u.kind, Upgrade::Refuse);
            EXPECT_EQ(u.refusal.status, c.status);
            EXPECT_EQ(ErrorOf(u.refusal), c.error);
            EXPECT_EQ(r.w->remoteOperator.holder(), RemoteHolder::None);
        }
    }
}

TEST_F(WebPanelSocket, TheRoleTakenIsSaidWithWhoHoldsIt) {
    const std::string cookie = login();
    struct Case {
        const char* name;
        std::function<void()> before;
        const char* reason;  // the start of the close reason
    } cases[] = {
        {"a page is served", [&] { open(cookie); }, "busy: the web page of 10.0.0.5 since "},
        {"the remote port's client is served",
         [&] { r.w->remoteOperator.take(RemoteHolder::Port, "192.0.2.7", 1766000000); },
         "busy: the remote port (192.0.2.7) since "},
        {"local mode", [&] { r.record->WebSocket = '0'; }, "the unit is not in remote mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        const Upgrade u = upgrade(cookie);
        EXPECT_EQ(u.kind, Upgrade::Close);
        // 1013 is the WebSocket code for "try again later". The page gets it with a reason, not an
        // HTTP refusal.
        EXPECT_EQ(u.closeCode, 1013);
        // rfind at position 0 matches only at the start, so what follows "since " is left open.
        EXPECT_EQ(u.closeReason.rfind(c.reason, 0), 0u) << u.closeReason;
        panel->wsClosed();  // the served one, if any
        r.w->remoteOperator.release(RemoteHolder::Port);
        r.record->WebSocket = '1';
    }
    EXPECT_EQ(r.w->remoteOperator.holder(), RemoteHolder::None);
}

// The transport asks after each request and tick; messages ask once a second.
TEST_F(WebPanelSocket, EveryEndOfTheSessionEndsThePage) {
    struct Case {
        const char* name;
        std::function<void(WebPanelSocket&, const std::string& cookie)> end;
        bool seenByMessage;  // a message finds it; else the check after a request or tick
        // 1008 is the code for a policy violation, used where the login ended; 1001 means going
        // away, used where the service itself stops.
        std::uint16_t code;
    } cases[] = {
        {"logout", [](WebPanelSocket& t, const std::string& c) { t.post("/api/logout", c); }, false, 1008},
        {"30 minutes without a message",
         [](WebPanelSocket& t, const std::string&) {
             // Exactly 30 minutes is already too long: the session must be gone when the age
             // reaches the limit, not a moment later.
             t.now += 30 * kMinute;
             t.panel->tick(t.now);
         },
         false, 1008},
        {"a new passphrase, at the tick",
         [](WebPanelSocket& t, const std::string&) {
             t.setPassphrase("another one");
             t.now += 1000;
             t.panel->tick(t.now);
         },
         false, 1008},
        {"a new passphrase, at the next message",
         [](WebPanelSocket& t, const std::string&) {
             t.setPassphrase("another one");
             // No tick follows, so only the message can find the change; the full second makes its
             // check due.
             t.now += 1000;
         },
         true, 1008},
        {"the remote service stopped",
         [](WebPanelSocket& t, const std::string&) { t.r.record->WebSocket = '0'; }, false, 1001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the row before, which may have left another passphrase or local mode. It has to
        // come before login(), which sends kPassphrase.
        setPassphrase(kPassphrase);
        r.record->WebSocket = '1';
        const std::string cookie = login();
        open(cookie);
        const std::string session = cookie.substr(cookie.find('=') + 1);
        // The session is good up to here, so the refusal below comes from the row's own step.
        EXPECT_TRUE(panel->wsCheck(session).keep);
        c.end(*this, cookie);
        if (c.seenByMessage) {
            const WebSocketHandler::Verdict v =
                panel->wsMessage(reinterpret_cast<const std::uint8_t*>("HB"), 2, now);
            EXPECT_FALSE(v.keep);
            EXPECT_EQ(v.closeCode, c.code);
        } else {
            const WebSocketHandler::Verdict v = panel->wsCheck(session);
            EXPECT_FALSE(v.keep);
            EXPECT_EQ(v.closeCode, c.code);
        }
        panel->wsClosed();
        EXPECT_EQ(r.w->wsAuthorized.load(), 0);
        EXPECT_EQ(r.w->remoteOperator.holder(), RemoteHolder::None);
    }
}

TEST_F(WebPanelSocket, MessagesKeepTheSessionAndRunTheCommands) {
    const std::string cookie = login();
    open(cookie);
    const std::string session = cookie.substr(cookie.find('=') + 1);
    // Any value but 7 will do, so that the 7 checked below must come from the messages.
    r.w->Divide = 1;
    // Four steps of 20 minutes make 80, far past the 30-minute limit, so the session lasts only if
    // each message starts the limit anew.
    for (int i = 0; i < 4; ++i) {
        now += 20 * kMinute;
        ASSERT_TRUE(message("STKEVOFD7"));
        panel->tick(now);
        EXPECT_TRUE(panel->wsCheck(session).keep) << "a page in use keeps its session";
    }
    EXPECT_EQ(r.w->Divide.load(), 7);
    ASSERT_TRUE(message("HB12345678"));
    // An exact count: the four commands before the heartbeat sent nothing to the page.
    EXPECT_EQ(sink.messages, 1) << "the heartbeat answered to the page";
    panel->wsClosed();
}

}  // namespace
}  // namespace hfamp::test
