/*
 * Turns each parsed request into an answer, and lets one logged-in page at a time act as remote
 * operator over a WebSocket. A request passes the method and header checks, then the login or the
 * static files, which need no session, and only then the session check that guards everything
 * else. The WebSocket side is a small state machine: an accepted upgrade reserves the operator's
 * place, opening it starts the service, and closing gives the place back. A periodic tick samples
 * the meters, lets go of keys and sweeps out ended sessions.
 */
#include "web/web_panel.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/run_state.h"
#include "core/works.h"
#include "remote/remote_operator.h"
#include "web/web_assets.h"
#include "web/web_request.h"
#include "web/web_status.h"

namespace hfamp {
namespace {

using nlohmann::json;

constexpr std::string_view kApi = "/api/";

// Texts from the record (a unit name from a file) need not be UTF-8.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Replaces status, type and body but leaves the headers, so callers can add their own before or
// after it.
void Answer(WebResponse& r, int status, const json& body) {
    r.status = status;
    r.contentType = "application/json";
    r.body = Dump(body);
}

void Error(WebResponse& r, int status, const std::string& text) { Answer(r, status, json{{"error", text}}); }

void Ok(WebResponse& r) { Answer(r, 200, json{{"ok", true}}); }

void NotAllowed(WebResponse& r, const char* allow) {
    Error(r, 405, "method not allowed");
    r.headers.emplace_back("Allow", allow);
}

std::string CookieOf(const std::string& id) {
    return std::string(kSessionCookie) + "=" + id + "; Path=/; HttpOnly; Secure; SameSite=Strict";
}

const char* PeerText(const std::string& peer) { return peer.empty() ? "?" : peer.c_str(); }

// The no-cache of an asset lets the browser store it but makes it ask again before each use; other
// answers, which may carry unit data, must not be stored at all.
void SecurityHeaders(WebResponse& response, bool asset) {
    response.headers.emplace_back("Cache-Control", asset ? "no-cache" : "no-store");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    response.headers.emplace_back("Content-Security-Policy", kWebContentSecurityPolicy);
}

// Folds ASCII letters only, which is enough for a scheme and host name and does not depend on the
// locale.
bool SameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A page's messages are looked at as its session's requests once a second.
constexpr std::int64_t kPageSessionCheckMs = 1000;

// Expects a key number from 1 up: key 3 gives 1 << 2 = 4, the bit WebKeys uses for its index 2.
std::uint8_t KeyBit(int key) { return static_cast<std::uint8_t>(1u << (key - 1)); }

}  // namespace

WebPanel::WebPanel(Works* works) : works_(works), keys_(works), tiles_(works) {}

WebPanel::~WebPanel() {
    // Covers a panel destroyed while a page still has the operator's place, with no wsClosed to
    // give it back.
    if (page_.reserved) ClosePageOperator(works_, page_.opened);
}

void WebPanel::setExtraRoutes(ExtraRoutes routes) { extra_ = std::move(routes); }

bool WebPanel::passphraseDigest(WebDigest& digest) const {
    // Works on a copy so that the lock is held for the memcpy only and not during hashing. The
    // copy is wiped before returning, with a call the compiler does not drop as a dead store.
    char pass[sizeof works_->Passphrase];
    {
        std::lock_guard<std::mutex> lock(works_->passphraseLock);
        std::memcpy(pass, works_->Passphrase, sizeof pass);
    }
    // Bounded by the array, so a passphrase that fills it without a terminating zero is still read
    // correctly.
    const std::size_t len = strnlen(pass, sizeof pass);
    const bool hashed = WebSha256(std::string_view(pass, len), digest);
    OPENSSL_cleanse(pass, sizeof pass);
    // An empty passphrase is hashed too, but gives false: the digest is filled in while the caller
    // learns that nothing is set.
    return hashed && len > 0;
}

WebResponse WebPanel::handle(const WebRequest& request, std::int64_t nowMs) {
    WebResponse response;
    try {
        route(request, nowMs, response);
    } catch (const std::exception& e) {
        LogError("Web panel: %s %s failed: %s", request.method.c_str(), request.path.c_str(), e.what());
        // Starts afresh, so headers or a body half built before the exception do not leak into the
        // 500 answer.
        response = WebResponse{};
        Error(response, 500, "internal error");
    }
    // Judged by the finished answer: a failed request for an asset's path still gets no-store.
    const bool asset = request.method == "GET" && response.status == 200 && FindWebAsset(request.path);
    SecurityHeaders(response, asset);
    return response;
}

// The order of the checks matters: the header test comes before any route, so no POST, the login
// included, gets past without it. Each return hands back void; the result is in response.
void WebPanel::route(const WebRequest& request, std::int64_t nowMs, WebResponse& response) {
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    if (!get && !post) return NotAllowed(response, "GET, POST");
    // A page from elsewhere cannot send this header without the browser
    // asking first, and nobody answers that question.
    if (post && !request.panelHeader) return Error(response, 403, "changes need the header X-Hfamp-Panel");

    const std::string_view path = request.path;
    if (path == "/api/login") {
        if (!post) return NotAllowed(response, "POST");
        return login(request, nowMs, response);
    }

    // substr stops at the end of a shorter path, so "/" compares unequal and is looked up as a
    // file. Files are served without a session because the browser must load the page before
    // anyone can log in.
    if (path.substr(0, kApi.size()) != kApi) {
        if (const WebAsset* asset = FindWebAsset(path)) {
            if (!get) return NotAllowed(response, "GET");
            response.status = 200;
            response.contentType = asset->contentType;
            response.body.assign(asset->body);
            return;
        }
        // With no extra routes set, an unknown path is a plain 404; with them, the session is
        // checked first, so a visitor without one gets 401 whether or not the path exists.
        if (!extra_) return Error(response, 404, "no such page");
        std::string session;
        if (!sessionOf(request, nowMs, session)) return Error(response, 401, "log in first");
        if (extra_(request, response)) return;
        return Error(response, 404, "no such page");
    }

    std::string session;
    // Everything below runs with a valid session; a new API route belongs after this line unless
    // it is meant to be open.
    if (!sessionOf(request, nowMs, session)) return Error(response, 401, "log in first");

    int keyNumber = 0;
    bool down = false;
    if (ParseKeyPath(path, keyNumber, down)) {
        if (!post) return NotAllowed(response, "POST");
        return key(keyNumber, down, nowMs, response);
    }
    if (path == "/api/logout") {
        if (!post) return NotAllowed(response, "POST");
        return logout(request, session, response);
    }
    struct Read {
        std::string_view path;
        int which;
    };
    static constexpr Read kReads[] = {
        {"/api/status", 0}, {"/api/history", 1}, {"/api/tunes", 2}, {"/api/display", 3}, {"/api/info", 4},
    };
    // The path is matched before the method, so a POST to a known read gives 405 and an unknown
    // path falls through to 404.
    for (const Read& r : kReads) {
        if (path != r.path) continue;
        if (!get) return NotAllowed(response, "GET");
        switch (r.which) {
        case 0:
            response.status = 200;
            response.contentType = "application/json";
            response.body = WebStatusJson(works_);
            return;
        case 1: return history(request, response);
        case 2: return tunes(request, response);
        case 3: return display(request, nowMs, response);
        default: return info(response);
        }
    }
    Error(response, 404, "no such API");
}

bool WebPanel::sessionOf(const WebRequest& request, std::int64_t nowMs, std::string& session) {
    if (!SessionCookie(request.cookie, session)) return false;
    return checkSession(session, request.peer, nowMs);
}

// Compares against the digest of the passphrase as it is now, so changing it ends old sessions at
// their next request, without waiting for the tick.
bool WebPanel::checkSession(const std::string& session, const std::string& peer, std::int64_t nowMs) {
    WebDigest current;
    passphraseDigest(current);  // an emptied passphrase ends every session too
    int ended = 0;
    switch (sessions_.check(session, current, nowMs, &ended)) {
    case WebSessions::Check::Valid: return true;
    case WebSessions::Check::Unknown: return false;
    case WebSessions::Check::Expired:
        LogInfo("Web panel session of %s ended: 30 minutes without a request", PeerText(peer));
        return false;
    case WebSessions::Check::PassphraseChanged:
        LogInfo("Web panel: %d session%s ended: the passphrase changed", ended, ended == 1 ? "" : "s");
        return false;
    }
    return false;
}

void WebPanel::login(const WebRequest& request, std::int64_t nowMs, WebResponse& response) {
    // Size and type are refused before the throttle is consulted, so such requests neither count
    // as failures nor reset the count.
    if (request.body.size() > kWebMaxBody) return Error(response, 413, "the body is larger than 4096 bytes");
    if (!IsJsonContentType(request.contentType)) return Error(response, 415, "the body must be application/json");

    // Held to the end of the login, which makes the wait check and the recording of the result one
    // step: two attempts at once cannot both pass the check before either is counted.
    const std::lock_guard<std::mutex> lock(throttleLock_);
    const std::int64_t waitMs = throttle_.waitMs(request.peer, nowMs);
    if (waitMs > 0) {
        // Rounds up, so a client that waits the stated time is not early: 1500 ms gives (1500 +
        // 999) / 1000 = 2 s, and 2000 ms also gives 2.
        const std::int64_t seconds = (waitMs + 999) / 1000;
        // Logs on what the throttle reports as the first refusal, so a client that keeps trying
        // does not fill the log.
        if (throttle_.firstRefusal(request.peer))
            LogError("Web panel login from %s refused: wrong passphrases, next attempt in %lld s",
                     PeerText(request.peer), static_cast<long long>(seconds));
        Answer(response, 429, json{{"error", "too many attempts"}, {"retryAfter", seconds}});
        response.headers.emplace_back("Retry-After", std::to_string(seconds));
        return;
    }

    std::string given, error;
    // A malformed body is answered before failed() is reached, so it does not count as a wrong
    // passphrase.
    if (!ParseLoginBody(request.body, given, error)) return Error(response, 400, error);
    WebDigest current, offered;
    const bool set = passphraseDigest(current);
    const bool hashed = WebSha256(given, offered);
    // Wipes the parsed passphrase as soon as its digest exists, ahead of all the returns below.
    OPENSSL_cleanse(given.data(), given.size());
    if (!set) {
        LogError("Web panel login from %s refused: no remote passphrase is set", PeerText(request.peer));
        return Error(response, 403, "no remote passphrase is set on the unit");
    }
    if (!hashed) return Error(response, 500, "no digest of the passphrase");
    // Compares digests, which have the same length whatever was typed, in a time that does not
    // depend on where they differ.
    if (CRYPTO_memcmp(current.data(), offered.data(), current.size()) != 0) {
        const int failures = throttle_.failed(request.peer, nowMs);
        const int next = WsLoginWaitMs(failures);
        if (next > 0)
            LogError("Web panel login from %s refused: wrong passphrase (%d in a row, next attempt in %d s)",
                     PeerText(request.peer), failures, next / 1000);
        else
            LogError("Web panel login from %s refused: wrong passphrase (%d in a row)", PeerText(request.peer),
                     failures);
        return Error(response, 401, "wrong passphrase");
    }
    throttle_.succeeded(request.peer);

    // A browser that logs in again gives up the session it had.
    std::string old;
    // Reached only after the right passphrase: a failed attempt leaves the browser's existing
    // session alone. Ending it before open also frees its place, so the login need not push out
    // another session.
    if (SessionCookie(request.cookie, old)) sessions_.end(old);
    std::optional<std::string> pushedOut;
    // The session is tied to the digest checked above, which later checks compare with the current
    // one. pushedOut is filled with the peer of a session that had to make room.
    const std::string id = sessions_.open(current, nowMs, request.peer, &pushedOut);
    if (id.empty()) {
        LogError("Web panel login from %s failed: no random bits for a session", PeerText(request.peer));
        return Error(response, 500, "no session could be made");
    }
    if (pushedOut)
        LogInfo("Web panel session of %s ended: %zu sessions are open", PeerText(*pushedOut), WebSessions::kMax);
    LogInfo("Web panel login from %s", PeerText(request.peer));
    Ok(response);
    response.headers.emplace_back("Set-Cookie", CookieOf(id));
}

void WebPanel::logout(const WebRequest& request, const std::string& session, WebResponse& response) {
    sessions_.end(session);
    LogInfo("Web panel logout from %s", PeerText(request.peer));
    Ok(response);
    // Max-Age=0 makes the browser delete the cookie; the name and Path must match those set at
    // login, or the old cookie would stay.
    response.headers.emplace_back("Set-Cookie", std::string(kSessionCookie) +
                                                    "=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
}

void WebPanel::key(int key, bool down, std::int64_t nowMs, WebResponse& response) {
    // Read before press changes the bit; afterwards a repeat could not be told from a change.
    const bool wasDown = (works_->webKeysDown.load() & KeyBit(key)) != 0;
    keys_.press(key, down, nowMs);
    // The page repeats "down" while a key is held: only changes are logged.
    if (wasDown != down) LogInfo("Web panel key %d %s", key, down ? "down" : "up");
    Ok(response);
}

void WebPanel::history(const WebRequest& request, WebResponse& response) {
    int seconds = static_cast<int>(WebHistory::kSeconds);
    bool present = false;
    // Without the parameter, seconds keeps its preset and the whole ring is sent.
    if (!QueryInt(request.query, "seconds", 1, static_cast<int>(WebHistory::kSeconds), seconds, present))
        return Error(response, 400, "seconds: 1 to 900");
    response.status = 200;
    response.contentType = "application/json";
    response.body = history_.json(seconds);
}

void WebPanel::tunes(const WebRequest& request, WebResponse& response) {
    int bank = 0, antenna = 1;
    // Fills in the bank and antenna in use as defaults; each query parameter then replaces its
    // own, so a request may name just one of them.
    WebTunesInUse(works_, bank, antenna);
    bool present = false;
    if (!QueryInt(request.query, "bank", 0, INT_MAX, bank, present))
        return Error(response, 400, "bank: not a number");
    if (!QueryInt(request.query, "antenna", 0, INT_MAX, antenna, present))
        return Error(response, 400, "antenna: not a number");
    std::string body, error;
    if (!WebTunesJson(works_, bank, antenna, body, error)) {
        // A number out of range is the request's fault; a table that cannot
        // be read is the unit's.
        const bool range = error.rfind("bank:", 0) == 0 || error.rfind("antenna:", 0) == 0;
        return Error(response, range ? 400 : 500, error);
    }
    response.status = 200;
    response.contentType = "application/json";
    response.body = std::move(body);
}

void WebPanel::display(const WebRequest& request, std::int64_t nowMs, WebResponse& response) {
    std::uint64_t after = 0, frame = 0;
    bool present = false;
    if (!QueryU64(request.query, "after", after, present)) return Error(response, 400, "after: a frame number");
    std::string body;
    const bool fresh = tiles_.after(after, nowMs, body, frame);
    // Sent with the 204 as well, so the page learns the frame number even when there is nothing
    // new to draw.
    response.headers.emplace_back("X-Frame", std::to_string(frame));
    if (!fresh) {
        response.status = 204;
        response.contentType.clear();
        response.body.clear();
        return;
    }
    response.status = 200;
    response.contentType = "application/octet-stream";
    response.body = std::move(body);
}

void WebPanel::info(WebResponse& response) {
    std::string fingerprint;
    {
        std::lock_guard<std::mutex> lock(works_->webInfoLock);
        // Copied under the lock because WebHost::start writes this text under the same one; the
        // length is bounded by the array.
        fingerprint.assign(works_->webFingerprint, strnlen(works_->webFingerprint, sizeof works_->webFingerprint));
    }
    const std::string name(works_->unitName, strnlen(works_->unitName, sizeof works_->unitName));
    Answer(response, 200, json{{"fingerprint", fingerprint}, {"version", kSwVersion}, {"name", name}});
}

void WebPanel::tick(std::int64_t nowMs) {
    // The history needs calendar time for its plots, while nowMs is a steady clock used for
    // timeouts; the two must not be swapped. Wall time comes in whole seconds, hence the factor
    // 1000.
    const std::time_t wall = works_->platform ? works_->platform->wallTime() : std::time(nullptr);
    history_.sample(works_, static_cast<std::int64_t>(wall) * 1000);

    const std::uint8_t before = works_->webKeysDown.load();
    keys_.releaseForgotten(nowMs);
    // Bits set before and clear now are the keys just let go: 5 before and 1 after leaves 4, which
    // is key 3.
    const std::uint8_t gone = static_cast<std::uint8_t>(before & ~works_->webKeysDown.load());
    for (int k = 1; k <= 6; ++k)
        if (gone & KeyBit(k)) LogInfo("Web panel key %d let go: the page stopped holding it", k);

    WebDigest current;
    passphraseDigest(current);
    std::vector<WebSessions::Ended> ended;
    // Ends sessions whose browser sends nothing more, which checkSession would not get to see.
    // Idle ones are logged one by one by peer, those ended by a new passphrase as a single count.
    sessions_.sweep(current, nowMs, &ended);
    int changed = 0;
    for (const WebSessions::Ended& e : ended) {
        if (e.why == WebSessions::Ended::Idle)
            LogInfo("Web panel session of %s ended: 30 minutes without a request", PeerText(e.peer));
        else
            ++changed;
    }
    if (changed) LogInfo("Web panel: %d session%s ended: the passphrase changed", changed, changed == 1 ? "" : "s");
}

}  // namespace hfamp

namespace hfamp {

WebSocketHandler::Upgrade WebPanel::wsUpgrade(const WebRequest& request, std::string_view host,
                                              std::string_view origin, std::int64_t nowMs) {
    Upgrade u;
    const auto refuse = [&u](int status, const char* text) {
        u.kind = Upgrade::Refuse;
        Error(u.refusal, status, text);
        SecurityHeaders(u.refusal, false);
        return u;
    };
    // A page from elsewhere could open it with the browser's cookie.
    if (host.empty() || origin.size() != host.size() + 8 || !SameNoCase(origin.substr(0, 8), "https://") ||
        !SameNoCase(origin.substr(8), host)) {
        LogError("Web panel WebSocket from %s refused: not opened by the panel's own page", PeerText(request.peer));
        return refuse(403, "the WebSocket is open to the panel's own page only");
    }
    std::string session;
    // Comes before the reservation, so a page without a session cannot take the operator's place
    // or learn who holds it.
    if (!sessionOf(request, nowMs, session)) return refuse(401, "log in first");

    RemoteHolderInfo holder;
    // The order of the two tests matters: with a page already served here no second reservation is
    // tried, so holder is not filled by it and is read from the record instead.
    if (page_.reserved || !ReservePageOperator(works_, request.peer, &holder)) {
        if (page_.reserved) holder = works_->remoteOperator.info();
        // Accepts and then closes instead of refusing, because a browser does not show a script
        // the status of a failed handshake but does pass on a close code and reason.
        u.kind = Upgrade::Close;
        u.closeCode = kWsCloseBusy;
        u.closeReason =
            holder.holder == RemoteHolder::None ? "the unit is not in remote mode" : RemoteBusyReason(holder);
        LogInfo("Web panel WebSocket of %s refused: %s", PeerText(request.peer), u.closeReason.c_str());
        return u;
    }
    // The place is taken from here on although the socket is not open yet; wsClosed or the
    // destructor must release it, and until then further upgrades are turned away.
    page_ = Page{true, false, session, request.peer, nowMs};
    u.kind = Upgrade::Serve;
    u.session = session;
    return u;
}

void WebPanel::wsOpened(WsPageSink* sink, std::int64_t nowMs) {
    // Ignores an opening without a reservation, so OpenPageOperator runs only for a page that
    // wsUpgrade accepted.
    if (!page_.reserved) return;
    page_.opened = true;
    page_.checkedMs = nowMs;
    OpenPageOperator(works_, sink);
}

WebSocketHandler::Verdict WebPanel::wsMessage(const std::uint8_t* data, std::size_t n, std::int64_t nowMs) {
    if (!page_.opened) return Verdict{false, 1008, "not served"};
    // Limits the session check, which hashes the passphrase, to about one a second however fast
    // messages arrive. A clock that has gone backwards forces a check, since the difference would
    // otherwise stay negative and put it off.
    if (nowMs - page_.checkedMs >= kPageSessionCheckMs || nowMs < page_.checkedMs) {
        if (!checkSession(page_.session, page_.peer, nowMs)) return Verdict{false, 1008, "the session ended"};
        page_.checkedMs = nowMs;
    }
    if (!PageOperatorMessage(works_, data, n)) return Verdict{false, 1011, "the transceiver link failed"};
    return Verdict{};
}

void WebPanel::wsClosed() {
    if (!page_.reserved) return;
    // Tells whether the service was really opened or only reserved, so this must run before page_
    // is reset.
    ClosePageOperator(works_, page_.opened);
    page_ = Page{};
}

// Only asks whether the session still exists and takes no time, so it goes through none of the
// expiry handling of checkSession. It finds sessions ended elsewhere, such as by a logout, even
// when the page sends no messages.
WebSocketHandler::Verdict WebPanel::wsCheck(const std::string& session) {
    if (!sessions_.contains(session)) return Verdict{false, 1008, "the session ended"};
    if (!WsServing(works_)) return Verdict{false, 1001, "the remote service stopped"};
    return Verdict{};
}

}  // namespace hfamp
