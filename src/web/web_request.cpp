/*
 * Takes views of raw request text and turns them into checked values, reporting bad input through
 * the return value. The query readers share one scanner that splits pairs and undoes the escapes,
 * and the two number readers pass its text on to a digit parser that refuses a value before it can
 * overflow. Key paths, cookies and content types are matched on the text as sent, with no percent
 * decoding. Only the login body goes through the JSON library.
 */
#include "web/web_request.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace hfamp {
namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding of one name or value; false on a broken %-escape.
bool Decode(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            // An escape needs three characters from the '%' on: "%4" has two left and is refused
            // before in[i + 2] is read. As i is below the size, the subtraction cannot wrap.
            if (in.size() - i < 3) return false;
            const int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            // "%2F" gives 2 * 16 + 15 = 47, the '/'.
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return true;
}

// Digits only, into a value no larger than `max`.
bool Digits(std::string_view text, std::uint64_t max, std::uint64_t& out) {
    if (text.empty()) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests v * 10 + d <= max without computing it. With max 255 and v 25, a 5 passes (250 /
        // 10 = 25) and a 6 fails (249 / 10 = 24). `max` must be at least 9, or max - d could wrap.
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

// Empty text passes, so the caller checks the length itself.
bool LowerHex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

QueryFind FindQueryValue(std::string_view query, std::string_view name, std::string& value) {
    std::string decodedName;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // Moves on before any `continue`, so the loop always ends. The npos test matters: npos + 1
        // is 0 and would give the same query again.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        const std::string_view rawName = pair.substr(0, eq);
        // A name without '=' counts as found, with an empty value.
        const std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        // A pair whose name cannot be decoded is nobody's.
        if (!Decode(rawName, decodedName) || decodedName != name) continue;
        if (!Decode(rawValue, value)) {
            value.clear();
            return QueryFind::Bad;
        }
        return QueryFind::Found;
    }
    value.clear();
    return QueryFind::Absent;
}

bool QueryValue(std::string_view query, std::string_view name, std::string& value) {
    return FindQueryValue(query, name, value) == QueryFind::Found;
}

bool QueryInt(std::string_view query, std::string_view name, int lo, int hi, int& out, bool& present) {
    std::string text;
    const QueryFind found = FindQueryValue(query, name, text);
    present = found != QueryFind::Absent;
    if (!present) return true;
    std::uint64_t v = 0;
    // The int limit here makes the cast below lossless. "n=" fails too, since Digits refuses empty
    // text.
    if (found == QueryFind::Bad || !Digits(text, static_cast<std::uint64_t>(std::numeric_limits<int>::max()), v))
        return false;
    const int n = static_cast<int>(v);
    if (n < lo || n > hi) return false;
    out = n;
    return true;
}

bool QueryU64(std::string_view query, std::string_view name, std::uint64_t& out, bool& present) {
    std::string text;
    const QueryFind found = FindQueryValue(query, name, text);
    present = found != QueryFind::Absent;
    if (!present) return true;
    std::uint64_t v = 0;
    // 18446744073709551615 is accepted; one more is refused by the check in Digits rather than
    // wrapping to 0.
    if (found == QueryFind::Bad || !Digits(text, std::numeric_limits<std::uint64_t>::max(), v)) return false;
    out = v;
    return true;
}

bool ParseKeyPath(std::string_view path, int& key, bool& down) {
    constexpr std::string_view kPrefix = "/api/keys/";
    if (path.substr(0, kPrefix.size()) != kPrefix) return false;
    path.remove_prefix(kPrefix.size());
    // The size test comes first, so both index reads stay inside the path. "3/down" passes;
    // "12/up" fails because its second character is not '/'.
    if (path.size() < 2 || path[0] < '1' || path[0] > '6' || path[1] != '/') return false;
    const std::string_view what = path.substr(2);
    if (what != "down" && what != "up") return false;
    key = path[0] - '0';
    down = what == "down";
    return true;
}

bool SessionCookie(std::string_view cookieHeader, std::string& id) {
    while (!cookieHeader.empty()) {
        const std::size_t semi = cookieHeader.find(';');
        const std::string_view cookie = Trim(cookieHeader.substr(0, semi));
        cookieHeader = semi == std::string_view::npos ? std::string_view{} : cookieHeader.substr(semi + 1);
        const std::size_t eq = cookie.find('=');
        if (eq == std::string_view::npos || Trim(cookie.substr(0, eq)) != kSessionCookie) continue;
        const std::string_view value = Trim(cookie.substr(eq + 1));
        // A malformed value is skipped, not final: a later cookie of the same name can still
        // match.
        if (value.size() != kSessionIdChars || !LowerHex(value)) continue;
        id.assign(value);
        return true;
    }
    id.clear();
    return false;
}

bool IsJsonContentType(std::string_view contentType) {
    // "Application/JSON; charset=utf-8" is cut to "Application/JSON" before the comparison.
    const std::string_view type = Trim(contentType.substr(0, contentType.find(';')));
    constexpr std::string_view kJson = "application/json";
    if (type.size() != kJson.size()) return false;
    for (std::size_t i = 0; i < type.size(); ++i) {
        char c = type[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kJson[i]) return false;
    }
    return true;
}

bool ParseLoginBody(std::string_view body, std::string& passphrase, std::string& error) {
    passphrase.clear();
    // The final false turns parse exceptions off; bad input comes back as a discarded value
    // instead.
    const nlohmann::json j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (j.is_discarded()) {
        error = "the body is not JSON";
        return false;
    }
    if (!j.is_object()) {
        error = "the body must be a JSON object";
        return false;
    }
    const auto it = j.find("passphrase");
    if (it == j.end()) {
        error = "passphrase: missing";
        return false;
    }
    if (!it->is_string()) {
        error = "passphrase: must be a string";
        return false;
    }
    const std::string& text = it->get_ref<const std::string&>();
    // Counts bytes after JSON unescaping, not characters. The message below spells out the limit,
    // so change both together.
    if (text.size() > kMaxLoginPassphrase) {
        error = "passphrase: at most 99 bytes";
        return false;
    }
    // The unit's passphrase is a C string: one with a NUL never matches.
    if (text.find('\0') != std::string::npos) {
        error = "passphrase: no NUL characters";
        return false;
    }
    passphrase = text;
    return true;
}

}  // namespace hfamp
