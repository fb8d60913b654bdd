// What a web panel request carries, taken apart: query values, the key of
// a key route, the session cookie and the login body. Pure functions over
// the request's text; whatever a browser (or anyone) sends gets a clear
// no, never a read past what was sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hfamp {

enum class QueryFind { Absent, Found, Bad };

// The first `name=value` of a query (application/x-www-form-urlencoded),
// '+' as a space and %XX decoded, names compared decoded. Bad: the value
// (of the first pair so named) has a % not followed by two hex digits.
QueryFind FindQueryValue(std::string_view query, std::string_view name, std::string& value);
// True only when found and well formed.
bool QueryValue(std::string_view query, std::string_view name, std::string& value);

// A whole number in lo..hi: digits only (no sign, space or anything else,
// nothing past the number). Absent: true, `present` false, `out` as it was.
// Present and bad or out of range: false.
bool QueryInt(std::string_view query, std::string_view name, int lo, int hi, int& out, bool& present);
// The same for a frame number (0 .. 2^64-1).
bool QueryU64(std::string_view query, std::string_view name, std::uint64_t& out, bool& present);

// "/api/keys/N/down" or "/api/keys/N/up", N one digit 1..6.
bool ParseKeyPath(std::string_view path, int& key, bool& down);

inline constexpr std::string_view kSessionCookie = "hfamp_session";
inline constexpr std::size_t kSessionIdChars = 32;

// The first well-formed hfamp_session among a Cookie header's cookies:
// exactly 32 lowercase hex digits.
bool SessionCookie(std::string_view cookieHeader, std::string& id);

// Content-Type application/json, any case, parameters allowed.
bool IsJsonContentType(std::string_view contentType);

// The body of POST /api/login: a JSON object with a string "passphrase" of
// at most kMaxLoginPassphrase bytes and no NUL. False with `error` (a text
// for the answer) otherwise.
inline constexpr std::size_t kMaxLoginPassphrase = 99;
bool ParseLoginBody(std::string_view body, std::string& passphrase, std::string& error);

}  // namespace hfamp
