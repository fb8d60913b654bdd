// Feeds arbitrary requests to the web panel: each through the request
// parsers and then the router, on a record with a passphrase, with a fresh
// panel (sessions, throttle) per input and a clock of its own.
//
// Input: requests separated by NUL bytes (so a request's flags are never 0), each
//   flags method '\n' target '\n' cookie '\n' body
// flags: bit 0 the X-Hfamp-Panel header, bit 1 the session of a login made
// beforehand appended to the cookie, bit 2 Content-Type application/json,
// bit 3 a tick before it, bits 4-5 the clock's step (0, 1 s, 31 min, back
// 1 s), bit 6 an empty passphrase on the unit for it, bit 7 another peer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/works.h"
#include "fuzz_rig.h"
#include "web/web_panel.h"
#include "web/web_request.h"

namespace {

using namespace hfamp;

constexpr const char* kPassphrase = "fuzz passphrase";

void Check(bool ok) {
    if (!ok) std::abort();
}

bool LowerHex32(std::string_view s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

void SetPassphrase(Works* works, const char* text) {
    std::lock_guard<std::mutex> lock(works->passphraseLock);
    std::snprintf(works->Passphrase, sizeof works->Passphrase, "%s", text);
}

void Parsers(const WebRequest& q) {
    std::string value;
    for (const char* name : {"seconds", "bank", "antenna", "after", "a", ""}) {
        const QueryFind found = FindQueryValue(q.query, name, value);
        if (found == QueryFind::Found) Check(value.size() <= q.query.size());
        if (found != QueryFind::Found) Check(value.empty());
        int n = -12345;
        bool present = false;
        if (QueryInt(q.query, name, 1, 900, n, present) && present) Check(n >= 1 && n <= 900);
        Check(present == (found != QueryFind::Absent));
        std::uint64_t u = 0;
        QueryU64(q.query, name, u, present);
    }
    int key = 0;
    bool down = false;
    if (ParseKeyPath(q.path, key, down)) {
        Check(key >= 1 && key <= 6);
        Check(q.path == "/api/keys/" + std::to_string(key) + (down ? "/down" : "/up"));
    }
    std::string id;
    if (SessionCookie(q.cookie, id)) Check(LowerHex32(id) && q.cookie.find(id) != std::string::npos);
    std::string passphrase, error;
    if (ParseLoginBody(q.body, passphrase, error)) {
        Check(passphrase.size() <= kMaxLoginPassphrase && passphrase.find('\0') == std::string::npos);
    } else {
        Check(!error.empty() && passphrase.empty());
    }
    IsJsonContentType(q.contentType);
}

bool HasHeader(const WebResponse& r, std::string_view name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return true;
    return false;
}

void Answer(const WebRequest& q, const WebResponse& r) {
    switch (r.status) {
    case 200: case 204: case 400: case 401: case 403: case 404: case 405: case 413: case 415: case 429: break;
    case 500: Check(r.body.find("internal error") == std::string::npos); break;
    default: std::abort();
    }
    Check(HasHeader(r, "Content-Security-Policy") && HasHeader(r, "X-Content-Type-Options") &&
          HasHeader(r, "Cache-Control"));
    if (r.contentType == "application/json") Check(!nlohmann::json::parse(r.body, nullptr, false).is_discarded());
    if (r.status == 204) Check(r.body.empty());
    // Only a login or a logout sets the cookie.
    if (HasHeader(r, "Set-Cookie")) Check(r.status == 200 && (q.path == "/api/login" || q.path == "/api/logout"));
    Check(r.body.find(kPassphrase) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024) return 0;
    Works* works = fuzz::Rig().works.get();
    SetPassphrase(works, kPassphrase);
    works->webKeysDown.store(0);

    WebPanel panel(works);
    std::int64_t now = 1'000'000;
    WebRequest login;
    login.method = "POST";
    login.path = "/api/login";
    login.panelHeader = true;
    login.contentType = "application/json";
    login.body = std::string("{\"passphrase\":\"") + kPassphrase + "\"}";
    login.peer = "10.0.0.1";
    const WebResponse opened = panel.handle(login, now);
    Check(opened.status == 200);
    std::string session;
    for (const auto& [n, v] : opened.headers)
        if (n == "Set-Cookie") session = v.substr(0, v.find(';'));
    Check(session.size() == 14 + 32);

    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (int requests = 0; !rest.empty() && requests < 8; ++requests) {
        const std::size_t end = rest.find('\0');
        std::string_view one = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (one.empty()) continue;
        const auto flags = static_cast<std::uint8_t>(one[0]);
        one.remove_prefix(1);
        auto field = [&one]() {
            const std::size_t nl = one.find('\n');
            const std::string_view f = one.substr(0, nl);
            one = nl == std::string_view::npos ? std::string_view{} : one.substr(nl + 1);
            return std::string(f);
        };
        WebRequest q;
        q.method = field();
        const std::string target = field();
        const std::size_t mark = target.find('?');
        q.path = target.substr(0, mark);
        if (mark != std::string::npos) q.query = target.substr(mark + 1);
        q.cookie = field();
        q.body.assign(one);
        q.panelHeader = flags & 0x01;
        if (flags & 0x02) q.cookie += (q.cookie.empty() ? "" : "; ") + session;
        if (flags & 0x04) q.contentType = "application/json";
        q.peer = flags & 0x80 ? "10.0.0.2" : "10.0.0.1";
        static constexpr std::int64_t kSteps[] = {0, 1000, 31 * 60 * 1000, -1000};
        now += kSteps[(flags >> 4) & 3];
        SetPassphrase(works, flags & 0x40 ? "" : kPassphrase);
        if (flags & 0x08) panel.tick(now);

        Parsers(q);
        Answer(q, panel.handle(q, now));
    }
    return 0;
}
