// The web panel's router through handle() and tick(), on a fake clock: who
// gets in (sessions, the login and its throttle, the header every change
// needs), what every route answers and the headers of every answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "../setup/setup_rig.h"
#include "core/run_state.h"
#include "core/works.h"
#include "tuner/tune_memory.h"
#include "ui/framebuffer.h"
#include "web/web_assets.h"
#include "web/web_panel.h"

namespace hfamp::test {
namespace {

using nlohmann::json;

// Drives WebPanel without a socket: tests build requests by hand, pass them to handle() and read
// the status, headers and body that come back. The fixture's Rig holds the shared record r.w with
// the passphrase, key bits, tune table and framebuffer, and tests change it directly to see how
// the panel reacts. Most tests log in first and hand the returned cookie to later requests. Time
// is the fixture's `now`, which moves when a test adds to it; send() passes it along, while work
// that is due without a request needs an explicit tick(now).
constexpr const char* kPassphrase = "correct horse battery";
// In milliseconds, the unit of `now`, so 30 * kMinute is 1,800,000.
constexpr std::int64_t kMinute = 60 * 1000;

std::string Header(const WebResponse& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return "<none>";
}

// Parses with exceptions off: a body that is not JSON gives a discarded value, for which
// is_object() is false, so the test fails on an expectation and not on a throw.
json Body(const WebResponse& r) { return json::parse(r.body, nullptr, false); }

std::string ErrorOf(const WebResponse& r) {
    const json j = Body(r);
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "<none>";
}

// Lets a unique_ptr release the framebuffer through fbClose() in place of delete.
struct FbDeleter {
    void operator()(FrameBuffer* fb) const { fbClose(fb); }
};

class WebPanelTest : public ::testing::Test {
protected:
    // Runs after the member initializers, so the panel already exists when the passphrase and the
    // unit name are put in the record.
    WebPanelTest() {
        setPassphrase(kPassphrase);
        std::snprintf(r.w->unitName, sizeof r.w->unitName, "%s", "Shack amp");
    }

    // Writes to the record under its lock, as a change made on the unit while the panel runs.
    // Existing sessions are not touched here; the panel has to notice the change itself at the
    // next request or tick.
    void setPassphrase(const char* text) {
        std::lock_guard<std::mutex> lock(r.w->passphraseLock);
        std::snprintf(r.w->Passphrase, sizeof r.w->Passphrase, "%s", text);
    }

    // Stands in for the server. The target is split at its first '?': "/api/tunes?bank=2" gives
    // path "/api/tunes" and query "bank=2", and without a '?' the whole target is the path. The
    // defaults describe a well-behaved page: panel header present, no body, one fixed peer
    // address.
    WebResponse send(const std::string& method, const std::string& target, const std::string& cookie = {},
                     bool header = true, const std::string& body = {}, const std::string& type = {},
                     const std::string& peer = "10.0.0.5") {
        WebRequest q;
        q.method = method;
        const auto mark = target.find('?');
        q.path = target.substr(0, mark);
        if (mark != std::string::npos) q.query = target.substr(mark + 1);
        q.cookie = cookie;
        q.panelHeader = header;
        q.body = body;
        q.contentType = type;
        q.peer = peer;
        return panel->handle(q, now);
    }
    WebResponse get(const std::string& target, const std::string& cookie = {}) { return send("GET", target, cookie); }
    WebResponse post(const std::string& target, const std::string& cookie = {}) {
        return send("POST", target, cookie);
    }
    WebResponse loginWith(const std::string& passphrase, const std::string& peer = "10.0.0.5") {
        return send("POST", "/api/login", {}, true, json{{"passphrase", passphrase}}.dump(), "application/json",
                    peer);
    }
    // The Cookie header a browser sends after a login with the passphrase.
    std::string login(const std::string& peer = "10.0.0.5") {
        // This local r hides the fixture's Rig of the same name.
        const WebResponse r = loginWith(kPassphrase, peer);
        EXPECT_EQ(r.status, 200) << r.body;
        const std::string set = Header(r, "Set-Cookie");
        // Cuts the attributes off: "hfamp_session=<32 digits>; Path=/; ..." becomes the bare
        // name=value pair.
        return set.substr(0, set.find(';'));
    }

    Rig r;
    LogCapture log;
    // Milliseconds on the fake clock. Tests may only add to it if the timeouts they check are to
    // make sense.
    std::int64_t now = 5000;
    std::unique_ptr<FrameBuffer, FbDeleter> fb;  // outlives the panel
    // Declared last and so destroyed first, while the record it was given through r.w and the
    // framebuffer still exist.
    std::unique_ptr<WebPanel> panel = std::make_unique<WebPanel>(r.w);
};

// Both lists end in a path that no route serves: without a session it has to answer 401 like the
// rest, so a stranger cannot tell which paths exist.
const char* const kApiGets[] = {"/api/status", "/api/history", "/api/tunes", "/api/display?after=0", "/api/info",
                                "/api/nothing"};
const char* const kApiPosts[] = {"/api/logout", "/api/keys/1/down", "/api/keys/1/up", "/api/nothing"};

TEST_F(WebPanelTest, EveryApiPathNeedsAValidSession) {
    const std::string good = login();
    const std::string expired = login("10.0.0.6");
    // Both sessions start at the same time. After 20 minutes one is used, and 10 minutes later the
    // other has been idle for 30 and is over, while the first has been idle for just 10.
    now += 20 * kMinute;
    ASSERT_EQ(get("/api/status", good).status, 200);  // keeps `good` alive
    now += 10 * kMinute;
    const std::string cookies[] = {
        "",
        "hfamp_session=00000000000000000000000000000000",
        "hfamp_session=" + good.substr(14, 31),  // one digit short
        "hfamp_session=" + std::string(32, 'Z'),
        "other=" + good.substr(14),
        expired,
    };
    for (const std::string& cookie : cookies) {
        SCOPED_TRACE("cookie \"" + cookie + "\"");
        for (const char* path : kApiGets) {
            SCOPED_TRACE(path);
            const WebResponse a = get(path, cookie);
            EXPECT_EQ(a.status, 401);
            EXPECT_EQ(ErrorOf(a), "log in first");
            EXPECT_EQ(Header(a, "Cache-Control"), "no-store");
        }
        for (const char* path : kApiPosts) {
            SCOPED_TRACE(path);
            EXPECT_EQ(post(path, cookie).status, 401);
        }
    }
    // The refused key posts must not have pressed anything: a 401 alone would not show that.
    EXPECT_EQ(r.w->webKeysDown.load(), 0);
    // The one good session still works, with its cookie among others.
    EXPECT_EQ(get("/api/status", "theme=dark; " + good).status, 200);
}

TEST_F(WebPanelTest, EveryPostNeedsThePanelHeader) {
    const std::string cookie = login();
    // This route accepts whatever it is offered, so a post that got past the header check to the
    // extra routes would answer "reached" and not 403.
    panel->setExtraRoutes([](const WebRequest&, WebResponse& res) {
        res.body = "reached";
        return true;
    });
    for (const char* path : {"/api/login", "/api/logout", "/api/keys/2/down", "/world", "/api/nothing", "/"}) {
        SCOPED_TRACE(path);
        // The session and the login body are both valid, which leaves the absent header as the
        // reason for the refusal.
        const WebResponse a = send("POST", path, cookie, false, json{{"passphrase", kPassphrase}}.dump(),
                                   "application/json");
        EXPECT_EQ(a.status, 403);
        EXPECT_EQ(ErrorOf(a), "changes need the header X-Hfamp-Panel");
    }
    EXPECT_EQ(r.w->webKeysDown.load(), 0);
    EXPECT_EQ(panel->sessionCount(), 1u) << "neither a login nor a logout went through";
}

TEST_F(WebPanelTest, WrongPassphrasesAreThrottledPerAddressThenTheRightOneIsTaken) {
    // The first three wrong guesses are compared at once; it is the third that starts a wait, here
    // of 1 s.
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        const WebResponse a = loginWith("guess");
        EXPECT_EQ(a.status, 401);
        EXPECT_EQ(ErrorOf(a), "wrong passphrase");
        EXPECT_EQ(Header(a, "Set-Cookie"), "<none>");
    }
    EXPECT_TRUE(
        log.contains("Web panel login from 10.0.0.5 refused: wrong passphrase (3 in a row, next attempt in 1 s)"));

    // Within the wait even the right passphrase is refused, not compared.
    now += 400;
    WebResponse early = loginWith(kPassphrase);
    EXPECT_EQ(early.status, 429);
    EXPECT_EQ(ErrorOf(early), "too many attempts");
    // 400 ms into the 1000 ms wait 600 ms are left, which is reported as 1 whole second.
    EXPECT_EQ(Body(early)["retryAfter"], 1);
    EXPECT_EQ(Header(early, "Retry-After"), "1");
    EXPECT_EQ(Header(early, "Set-Cookie"), "<none>");
    // Another address is not held up.
    EXPECT_EQ(loginWith(kPassphrase, "10.0.0.9").status, 200);

    // The 4th wrong one doubles the wait to 2 s.
    now += 600;
    // Now exactly 1000 ms after the third failure, the attempt is compared again. The early try
    // neither lengthened the wait nor counted as a failure, as the log's "4 in a row" confirms.
    EXPECT_EQ(loginWith("guess").status, 401);
    EXPECT_TRUE(log.contains("(4 in a row, next attempt in 2 s)"));
    now += 1500;
    early = loginWith(kPassphrase);
    EXPECT_EQ(early.status, 429);
    EXPECT_EQ(Header(early, "Retry-After"), "1");  // 500 ms left, rounded up
    // Completes the 2 s: 1500 + 500 ms since the fourth failure.
    now += 500;

    const WebResponse ok = loginWith(kPassphrase);
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(Body(ok), json::parse(R"({"ok":true})"));
    // regex_match has to cover the whole header, so an extra or missing attribute fails too.
    EXPECT_TRUE(std::regex_match(
        Header(ok, "Set-Cookie"),
        std::regex("hfamp_session=[0-9a-f]{32}; Path=/; HttpOnly; Secure; SameSite=Strict")))
        << Header(ok, "Set-Cookie");
    EXPECT_TRUE(log.contains("Web panel login from 10.0.0.5"));
    // A success clears the address: three free failures again.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(loginWith("guess").status, 401);
    EXPECT_EQ(loginWith("guess").status, 429);

    // Neither the right passphrase, a wrong guess nor a session cookie may appear in the log.
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find(kPassphrase), std::string::npos) << line;
        EXPECT_EQ(line.find("guess"), std::string::npos) << line;
        EXPECT_EQ(line.find("hfamp_session"), std::string::npos) << line;
    }
}

TEST_F(WebPanelTest, EachLoginGetsItsOwnSessionAndGivesUpTheOldOne) {
    const std::string first = login();
    // The browser still sends its old cookie with the new login, and that is how the panel knows
    // which session to replace.
    const WebResponse again = send("POST", "/api/login", first, true, json{{"passphrase", kPassphrase}}.dump(),
                                   "application/json");
    ASSERT_EQ(again.status, 200);
    const std::string set = Header(again, "Set-Cookie");
    const std::string second = set.substr(0, set.find(';'));
    EXPECT_NE(second, first);
    EXPECT_EQ(get("/api/info", first).status, 401);
    EXPECT_EQ(get("/api/info", second).status, 200);
    // One and not two: the old session is removed, so repeated logins from one browser do not pile
    // up.
    EXPECT_EQ(panel->sessionCount(), 1u);
}

// Each row is refused before the passphrase is compared. The status tells the causes apart: 400
// for bad content, 415 for the wrong type and 413 for the size.
TEST_F(WebPanelTest, BadLoginRequestsAreRefusedWithoutCountingAsFailures) {
    struct Case {
        const char* name;
        std::string body;
        std::string type;
        int status;
        const char* error;
    } cases[] = {
        {"not JSON", "passphrase=x", "application/json", 400, "the body is not JSON"},
        {"no field", "{}", "application/json", 400, "passphrase: missing"},
        {"not a string", R"({"passphrase":1})", "application/json", 400, "passphrase: must be a string"},
        {"too long", json{{"passphrase", std::string(100, 'p')}}.dump(), "application/json", 400,
         "passphrase: at most 99 bytes"},
        {"an array", "[]", "application/json", 400, "the body must be a JSON object"},
        {"form type", json{{"passphrase", kPassphrase}}.dump(), "application/x-www-form-urlencoded", 415,
         "the body must be application/json"},
        {"no type", json{{"passphrase", kPassphrase}}.dump(), "", 415, "the body must be application/json"},
        {"over 4 KiB", "{\"passphrase\":\"x\",\"pad\":\"" + std::string(4100, ' ') + "\"}", "application/json",
         413, "the body is larger than 4096 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WebResponse a = send("POST", "/api/login", {}, true, c.body, c.type);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(ErrorOf(a), c.error);
    }
    // All the bad requests came from this same address and the clock has not moved. Had they
    // counted as failures, the third would have begun a wait and this login would get 429.
    EXPECT_EQ(loginWith(kPassphrase).status, 200);
}

TEST_F(WebPanelTest, AnEmptyPassphraseOnTheUnitRefusesEveryLogin) {
    const std::string cookie = login();
    setPassphrase("");
    // The empty string comes first since it equals what the unit holds: a plain comparison would
    // let it in. The answer is 403, which separates "no login possible" from a wrong guess.
    for (const char* offered : {"", kPassphrase, "x"}) {
        SCOPED_TRACE(offered);
        const WebResponse a = loginWith(offered);
        EXPECT_EQ(a.status, 403);
        EXPECT_EQ(ErrorOf(a), "no remote passphrase is set on the unit");
    }
    // Nor does a session of the old passphrase live on.
    EXPECT_EQ(get("/api/status", cookie).status, 401);
}

TEST_F(WebPanelTest, LogoutEndsTheSession) {
    const std::string cookie = login();
    const std::string other = login("10.0.0.7");
    const WebResponse out = post("/api/logout", cookie);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(Body(out), json::parse(R"({"ok":true})"));
    // An empty value with Max-Age=0 makes the browser drop the cookie at once.
    EXPECT_EQ(Header(out, "Set-Cookie"), "hfamp_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
    EXPECT_EQ(get("/api/status", cookie).status, 401);
    // The cookie no longer names a session, so a second logout is refused like any other request
    // without one.
    EXPECT_EQ(post("/api/logout", cookie).status, 401);
    EXPECT_EQ(get("/api/status", other).status, 200) << "only that browser's session ends";
    EXPECT_TRUE(log.contains("Web panel logout from 10.0.0.5"));
}

TEST_F(WebPanelTest, ThirtyMinutesWithoutARequestEndTheSession) {
    const std::string byRequest = login();
    const std::string byTick = login("10.0.0.8");
    // Every request counts as use, so a page that polls stays in.
    for (int i = 0; i < 3; ++i) {
        // Three rounds of 29 minutes add up to 87, well past the limit, so the sessions last only
        // because each request restarts the count. The 204 of an unchanged display counts as use
        // as well.
        now += 29 * kMinute;
        ASSERT_EQ(get("/api/display?after=0", byRequest).status, 204);
        ASSERT_EQ(get("/api/info", byTick).status, 200);
        panel->tick(now);
    }
    ASSERT_EQ(panel->sessionCount(), 2u);

    // One millisecond short of the limit both stay; at exactly 30 minutes they end.
    now += 30 * kMinute - 1;
    panel->tick(now);
    EXPECT_EQ(panel->sessionCount(), 2u);
    now += 1;
    // The next request of one finds it gone; the tick ends the other unasked.
    EXPECT_EQ(get("/api/status", byRequest).status, 401);
    // The request removed just the session it came with. The other one, equally old, is still
    // counted until the tick sweeps it.
    EXPECT_EQ(panel->sessionCount(), 1u);
    panel->tick(now);
    EXPECT_EQ(panel->sessionCount(), 0u);
    EXPECT_EQ(get("/api/status", byTick).status, 401);
    EXPECT_TRUE(log.contains("Web panel session of 10.0.0.5 ended: 30 minutes without a request"));
    EXPECT_TRUE(log.contains("Web panel session of 10.0.0.8 ended: 30 minutes without a request"));
}

TEST_F(WebPanelTest, AChangedPassphraseEndsEverySession) {
    const std::string a = login("10.0.0.1"), b = login("10.0.0.2"), c = login("10.0.0.3");
    setPassphrase("a new passphrase");
    // The first request after the change ends them all, not just its own.
    EXPECT_EQ(get("/api/status", a).status, 401);
    EXPECT_EQ(panel->sessionCount(), 0u);
    EXPECT_TRUE(log.contains("Web panel: 3 sessions ended: the passphrase changed"));
    // Changed back, the old sessions stay ended.
    setPassphrase(kPassphrase);
    // Shows that the sessions were really removed: if each were merely checked against the current
    // passphrase, restoring the old one would bring them back.
    EXPECT_EQ(get("/api/status", b).status, 401);
    EXPECT_EQ(get("/api/status", c).status, 401);

    // With no request, the tick ends them.
    const std::string d = login();
    setPassphrase("another");
    // The clock has not moved since the login, so the session ends for the changed passphrase and
    // not for its age.
    panel->tick(now);
    EXPECT_EQ(panel->sessionCount(), 0u);
    EXPECT_TRUE(log.contains("Web panel: 1 session ended: the passphrase changed"));
    EXPECT_EQ(loginWith("another").status, 200);
}

TEST_F(WebPanelTest, ASeventeenthSessionPushesOutTheLeastRecentlyUsed) {
    std::vector<std::string> cookies;
    // Fills the panel to its limit of 16, each from its own address so that the log can name the
    // one pushed out.
    for (int i = 0; i < 16; ++i) cookies.push_back(login("10.0.1." + std::to_string(i)));
    // All in the same millisecond: use, not time, orders them. The first is
    // used again, so the second is now the least recently used.
    ASSERT_EQ(get("/api/info", cookies[0]).status, 200);
    const std::string newest = login("10.0.2.1");
    EXPECT_EQ(panel->sessionCount(), 16u);
    EXPECT_EQ(get("/api/info", cookies[1]).status, 401);
    EXPECT_TRUE(log.contains("Web panel session of 10.0.1.1 ended: 16 sessions are open"));
    // Checks that one session alone was lost: the other 15 and the newest make up the 16.
    for (std::size_t i = 0; i < cookies.size(); ++i) {
        if (i != 1) {
            EXPECT_EQ(get("/api/info", cookies[i]).status, 200) << i;
        }
    }
    EXPECT_EQ(get("/api/info", newest).status, 200);
}

TEST_F(WebPanelTest, ThePageIsServedWithoutASessionWithItsTypeAndTheSecurityHeaders) {
    // Without this an empty table would skip the loop below and the test would pass having checked
    // nothing.
    ASSERT_GT(kWebAssetCount, 0u);
    ASSERT_NE(FindWebAsset("/"), nullptr);
    for (std::size_t i = 0; i < kWebAssetCount; ++i) {
        const WebAsset& asset = kWebAssets[i];
        SCOPED_TRACE(asset.path);
        const WebResponse a = get(asset.path);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.contentType, asset.contentType);
        EXPECT_EQ(a.body, asset.body);
        EXPECT_EQ(Header(a, "X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(Header(a, "Referrer-Policy"), "no-referrer");
        EXPECT_EQ(Header(a, "Content-Security-Policy"),
                  "default-src 'self'; img-src 'self' blob: data:; connect-src 'self'; frame-ancestors 'none'; "
                  "base-uri 'none'; form-action 'self'");
        // There is no session here, yet the answer is 405 and not 401: the method is refused for a
        // page file before a login is asked for.
        EXPECT_EQ(post(asset.path).status, 405);
    }
    // The std::string on one side makes this a comparison of the text and not of two pointers.
    EXPECT_EQ(FindWebAsset("/")->contentType, std::string("text/html; charset=utf-8"));
    // Every other answer has them too.
    for (const WebResponse& a : {get("/api/status"), get("/nothing"), send("PUT", "/")}) {
        EXPECT_EQ(Header(a, "X-Content-Type-Options"), "nosniff");
        // The first 19 characters are exactly "default-src 'self';", enough to recognise the
        // policy checked in full above.
        EXPECT_EQ(Header(a, "Content-Security-Policy").substr(0, 19), "default-src 'self';");
    }
}

TEST_F(WebPanelTest, MethodsAndPathsItDoesNotServe) {
    const std::string cookie = login();
    // Methods are compared with case, so "get" is refused too. The method is judged before the
    // path: "/nothing" gives 405 here but 404 for a GET below.
    for (const char* method : {"HEAD", "PUT", "DELETE", "OPTIONS", "get", ""}) {
        for (const char* path : {"/", "/api/status", "/api/login", "/nothing"}) {
            SCOPED_TRACE(std::string(method) + " " + path);
            EXPECT_EQ(send(method, path, cookie).status, 405);
        }
    }
    // A known path with the wrong method gives 405, an unknown one 404. Paths must match exactly:
    // a trailing slash, other capitals, a key number outside the range or an action other than
    // down and up makes them unknown.
    struct Case {
        const char* method;
        const char* path;
        int status;
    } cases[] = {
        {"GET", "/api/login", 405},        {"GET", "/api/logout", 405},      {"GET", "/api/keys/1/down", 405},
        {"POST", "/api/status", 405},      {"POST", "/api/info", 405},       {"GET", "/nothing", 404},
        {"GET", "/api/nothing", 404},      {"GET", "/api/status/", 404},     {"GET", "/API/status", 404},
        {"POST", "/api/keys/7/down", 404}, {"POST", "/api/keys/0/up", 404},  {"POST", "/api/keys/1/left", 404},
        {"POST", "/api/keys/12/down", 404}, {"GET", "/panel.js/", 404},      {"GET", "/index.html", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const WebResponse a = send(c.method, c.path, cookie);
        EXPECT_EQ(a.status, c.status);
        // Refusals carry a JSON object too, so the page can read an error in the same way for each
        // of them.
        EXPECT_TRUE(Body(a).is_object()) << a.body;
    }
}

TEST_F(WebPanelTest, KeysReachTheRecordAndAForgottenHoldIsLetGo) {
    const std::string cookie = login();
    EXPECT_EQ(Body(post("/api/keys/2/down", cookie)), json::parse(R"({"ok":true})"));
    EXPECT_EQ(post("/api/keys/5/down", cookie).status, 200);
    // Key n is bit n - 1: key 2 sets 0b00010 and key 5 sets 0b10000, together 0b10010.
    EXPECT_EQ(r.w->webKeysDown.load(), 0b10010);
    EXPECT_EQ(post("/api/keys/2/up", cookie).status, 200);
    EXPECT_EQ(r.w->webKeysDown.load(), 0b10000);
    EXPECT_TRUE(log.contains("Web panel key 2 down"));
    EXPECT_TRUE(log.contains("Web panel key 2 up"));

    // Key 5 is repeated for a while (logged once), then forgotten.
    for (int i = 0; i < 4; ++i) {
        now += 500;
        ASSERT_EQ(post("/api/keys/5/down", cookie).status, 200);
        panel->tick(now);
    }
    EXPECT_EQ(log.count("Web panel key 5 down"), 1u);
    EXPECT_EQ(r.w->webKeysDown.load(), 0b10000);
    // Counted from the last repeat, 1999 ms keep the key down and 2000 ms let it go.
    now += 1999;
    panel->tick(now);
    EXPECT_EQ(r.w->webKeysDown.load(), 0b10000);
    now += 1;
    panel->tick(now);
    EXPECT_EQ(r.w->webKeysDown.load(), 0);
    EXPECT_TRUE(log.contains("Web panel key 5 let go: the page stopped holding it"));
    // Key 2 was released by its own "up", so there was no hold left to expire.
    EXPECT_FALSE(log.contains("Web panel key 2 let go"));
}

TEST_F(WebPanelTest, TheReadingsAnswerJson) {
    {
        std::lock_guard<std::mutex> lock(r.w->webInfoLock);
        std::snprintf(r.w->webFingerprint, sizeof r.w->webFingerprint, "%s", "AB:CD:EF");
    }
    // Three banks make 0 to 2 valid, which the query for bank 2 further down relies on.
    r.w->MAXbank.store(3);
    {
        std::lock_guard<std::mutex> lock(r.w->tuneTableLock);
        r.w->tuneTableBank = {0, 0, 0};
        // Row 0 of the table is antenna 1. The 12 of this one entry is what comes back as the
        // whole "l" list.
        r.w->tuneTable[0][2100] = TuneEntry{1, TUNE_MODE_LC, 12, 34};
    }
    const std::string cookie = login();
    // Five ticks a second apart record five samples, the number the history queries below count
    // on.
    for (int i = 0; i < 5; ++i) {
        now += 1000;
        panel->tick(now);
    }

    const WebResponse status = get("/api/status", cookie);
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.contentType, "application/json");
    EXPECT_TRUE(Body(status).contains("swr")) << status.body;
    EXPECT_EQ(Header(status, "Cache-Control"), "no-store");

    const json all = Body(get("/api/history", cookie));
    ASSERT_TRUE(all.is_object());
    EXPECT_EQ(all["t"].size(), 5u);
    EXPECT_EQ(all["forwardW"].size(), 5u);
    // Two seconds reach back over the last two samples; 900 asks for more than there is and gets
    // all five.
    EXPECT_EQ(Body(get("/api/history?seconds=2", cookie))["t"].size(), 2u);
    EXPECT_EQ(Body(get("/api/history?seconds=900", cookie))["t"].size(), 5u);
    // The sample's time is the wall clock's, in unix seconds.
    const double last = all["t"].back().get<double>();
    // `now` has only reached 10000 ms, so a time taken from the fake clock would be far off. The 5
    // s of tolerance cover the run time of the test.
    EXPECT_NEAR(last, static_cast<double>(r.w->platform->wallTime()), 5.0);

    const json tunes = Body(get("/api/tunes", cookie));
    ASSERT_TRUE(tunes.is_object());
    EXPECT_EQ(tunes["bank"], 0);
    EXPECT_EQ(tunes["antenna"], 1);
    EXPECT_EQ(tunes["l"], json::parse("[12]"));
    EXPECT_EQ(Body(get("/api/tunes?bank=2&antenna=3", cookie))["antenna"], 3);

    const json info = Body(get("/api/info", cookie));
    EXPECT_EQ(info, json({{"fingerprint", "AB:CD:EF"}, {"version", kSwVersion}, {"name", "Shack amp"}}));

    // A unit name that is not UTF-8 still makes JSON.
    r.w->unitName[0] = '\xff';
    EXPECT_TRUE(Body(get("/api/info", cookie)).is_object());
}

TEST_F(WebPanelTest, BadQueriesAre400) {
    r.w->MAXbank.store(3);
    const std::string cookie = login();
    // The rows sit at the edges: 0 and 901 lie just outside 1 to 900, and bank 3 just past the
    // last of three. For bank and antenna the message also tells text that cannot be read as a
    // number, such as one too large or with a minus sign, from a number out of range; seconds uses
    // one message for both.
    struct Case {
        const char* target;
        const char* error;
    } cases[] = {
        {"/api/history?seconds=0", "seconds: 1 to 900"},   {"/api/history?seconds=901", "seconds: 1 to 900"},
        {"/api/history?seconds=abc", "seconds: 1 to 900"}, {"/api/history?seconds=-5", "seconds: 1 to 900"},
        {"/api/history?seconds=", "seconds: 1 to 900"},    {"/api/history?seconds=%zz", "seconds: 1 to 900"},
        {"/api/history?seconds=10.5", "seconds: 1 to 900"},
        {"/api/tunes?bank=x", "bank: not a number"},       {"/api/tunes?bank=3", "bank: 0 to 2"},
        {"/api/tunes?bank=99999999999", "bank: not a number"},
        {"/api/tunes?antenna=0", "antenna: 1 to 3"},       {"/api/tunes?antenna=9", "antenna: 1 to 3"},
        {"/api/tunes?bank=0&antenna=-1", "antenna: not a number"},
        {"/api/display?after=x", "after: a frame number"}, {"/api/display?after=-1", "after: a frame number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const WebResponse a = get(c.target, cookie);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(ErrorOf(a), c.error);
    }
}

TEST_F(WebPanelTest, TheDisplayComesAsTilesThenNothingNew) {
    const std::string cookie = login();
    // No display yet: nothing to send.
    WebResponse none = get("/api/display?after=0", cookie);
    // 204 with frame 0 gives the page a number to send as "after" next time, even before a display
    // exists.
    EXPECT_EQ(none.status, 204);
    EXPECT_EQ(none.body, "");
    EXPECT_EQ(Header(none, "X-Frame"), "0");

    fb.reset(fbCreateMemory(64, 40, 4));
    ASSERT_NE(fb, nullptr);
    fbDamageAll(fb.get());
    // The record gets a plain pointer while the fixture's unique_ptr keeps ownership.
    r.w->fb = fb.get();
    now += 1000;
    const WebResponse whole = get("/api/display?after=0", cookie);
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.contentType, "application/octet-stream");
    ASSERT_GT(whole.body.size(), 20u);
    // The first tile's image starts after 12 bytes of header, and these 8 bytes are the signature
    // that opens a PNG file.
    EXPECT_EQ(whole.body.substr(12, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    const std::string frame = Header(whole, "X-Frame");
    EXPECT_NE(frame, "0");
    now += 1000;
    // Nothing was drawn since that frame, so asking for what came after it gives an empty answer
    // with the same frame number, although the clock moved on.
    const WebResponse same = get("/api/display?after=" + frame, cookie);
    EXPECT_EQ(same.status, 204);
    EXPECT_EQ(Header(same, "X-Frame"), frame);
    EXPECT_EQ(Header(same, "Cache-Control"), "no-store");
}

TEST_F(WebPanelTest, ExtraRoutesOnlyWithASessionAndTheHeaderForChanges) {
    std::vector<std::string> reached;
    // Returning false declines the path and leaves the answer to the panel; returning true means
    // `res` has been filled in. `reached` records what got this far.
    panel->setExtraRoutes([&](const WebRequest& q, WebResponse& res) {
        if (q.path != "/world" && q.path != "/clock") return false;
        reached.push_back(q.method + " " + q.path);
        res.contentType = "text/plain; charset=utf-8";
        res.body = "ok\n";
        return true;
    });
    EXPECT_EQ(get("/world").status, 401);
    EXPECT_EQ(post("/clock").status, 401);
    // The list shows more than the 401 does: the callback was not even asked before the session
    // was checked.
    EXPECT_TRUE(reached.empty());

    const std::string cookie = login();
    EXPECT_EQ(send("POST", "/world", cookie, false).status, 403);
    EXPECT_TRUE(reached.empty());
    const WebResponse w = get("/world", cookie);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "ok\n");
    // The callback did not set this header, so the panel adds its own to answers from extra routes
    // as well.
    EXPECT_EQ(Header(w, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(post("/clock", cookie).status, 200);
    EXPECT_EQ(reached, (std::vector<std::string>{"GET /world", "POST /clock"}));
    // What the routes do not know is unknown; the panel's own come first.
    EXPECT_EQ(get("/elsewhere", cookie).status, 404);
    EXPECT_EQ(get("/", cookie).status, 200);
    EXPECT_EQ(get("/api/info", cookie).status, 200);
    // Still two: "/elsewhere" was declined, and the panel's own paths were answered without adding
    // to the list.
    EXPECT_EQ(reached.size(), 2u);
}

}  // namespace
}  // namespace hfamp::test
