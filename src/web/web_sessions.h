// The web panel's logged-in browsers. A session is 128 random bits as 32
// lowercase hex (the cookie), the SHA-256 of the passphrase it was opened
// with and its last request. It ends after kIdleMs without a request, at
// logout, when the passphrase is no longer the one it was opened with, or
// when a 17th is opened (the least recently used goes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hfamp {

using WebDigest = std::array<std::uint8_t, 32>;

// SHA-256 of `text`; false (digest zeroed) if the library fails.
bool WebSha256(std::string_view text, WebDigest& digest);

class WebSessions {
public:
    static constexpr std::size_t kMax = 16;
    static constexpr std::int64_t kIdleMs = 30 * 60 * 1000;

    enum class Check { Valid, Unknown, Expired, PassphraseChanged };

    // A new session's id; "" when no random bits could be had. `peer` only
    // names it in the log lines of its end; `pushedOut` gets the peer of
    // the session a full table gave up for it.
    std::string open(const WebDigest& passphraseDigest, std::int64_t nowMs, std::string_view peer = {},
                     std::optional<std::string>* pushedOut = nullptr);
    // Valid touches the session. Expired ends it; PassphraseChanged ends it
    // and every other session whose digest is not `currentDigest`, their
    // number in `ended` (this one included).
    Check check(std::string_view id, const WebDigest& currentDigest, std::int64_t nowMs, int* ended = nullptr);
    bool end(std::string_view id);
    // Whether the session is open, without touching it.
    bool contains(std::string_view id) const;
    void endAll();
    std::size_t count() const;

    // What ended on its own, for the log.
    struct Ended {
        std::string peer;
        enum Why { Idle, PassphraseChanged } why = Idle;
    };
    // Ends the sessions idle for kIdleMs and those whose digest is not
    // `currentDigest`; appends them to `ended`.
    void sweep(const WebDigest& currentDigest, std::int64_t nowMs, std::vector<Ended>* ended);

private:
    struct Entry {
        bool used = false;
        char id[33] = {};
        WebDigest digest{};
        std::int64_t lastMs = 0;
        std::uint64_t lastUse = 0;  // order of use: the least recently used goes first
        std::string peer;
    };
    Entry* find(std::string_view id);
    const Entry* find(std::string_view id) const;
    void touch(Entry& e, std::int64_t nowMs);
    void drop(Entry& e);

    mutable std::mutex lock_;
    std::array<Entry, kMax> entries_{};
    std::uint64_t uses_ = 0;
};

}  // namespace hfamp
