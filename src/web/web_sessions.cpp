/*
 * Keeps a fixed table of login sessions behind one mutex: open fills a slot, check validates and
 * renews it, and end, endAll and sweep empty slots. The public methods take the lock and then call
 * find, touch and drop, which expect it to be held already, as the mutex is not recursive. Callers
 * pass in the time and the current passphrase digest, so the table reads neither a clock nor the
 * settings itself.
 */
#include "web/web_sessions.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

namespace hfamp {

bool WebSha256(std::string_view text, WebDigest& digest) {
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size()) {
        digest.fill(0);
        return false;
    }
    return true;
}

namespace {

bool SameDigest(const WebDigest& a, const WebDigest& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace

const WebSessions::Entry* WebSessions::find(std::string_view id) const {
    // The comparison below reads 32 bytes from id, so a shorter one would be read past its end.
    if (id.size() != 32) return nullptr;
    // Every entry is compared whole, so the time taken says nothing of how
    // much of an id was right.
    const Entry* found = nullptr;
    for (const Entry& e : entries_) {
        const bool same = CRYPTO_memcmp(e.id, id.data(), 32) == 0;
        if (e.used && same) found = &e;
    }
    return found;
}

WebSessions::Entry* WebSessions::find(std::string_view id) {
    return const_cast<Entry*>(static_cast<const WebSessions*>(this)->find(id));
}

void WebSessions::touch(Entry& e, std::int64_t nowMs) {
    e.lastMs = nowMs;
    // The counter orders uses even when two fall in the same millisecond or the clock goes back,
    // which lastMs could not.
    e.lastUse = ++uses_;
}

void WebSessions::drop(Entry& e) {
    OPENSSL_cleanse(e.id, sizeof e.id);
    e = Entry{};
}

std::string WebSessions::open(const WebDigest& passphraseDigest, std::int64_t nowMs, std::string_view peer,
                              std::optional<std::string>* pushedOut) {
    std::uint8_t bits[16];
    // Tried before the lock and before a slot is chosen, so a failure here pushes nobody out.
    if (RAND_bytes(bits, sizeof bits) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    char id[33];
    for (std::size_t i = 0; i < sizeof bits; ++i) {
        // High half first: byte 0xA7 becomes "a7", and 16 bytes fill 32 characters.
        id[2 * i] = kHex[bits[i] >> 4];
        id[2 * i + 1] = kHex[bits[i] & 0x0F];
    }
    id[32] = '\0';
    OPENSSL_cleanse(bits, sizeof bits);

    std::lock_guard<std::mutex> lock(lock_);
    Entry* slot = nullptr;
    for (Entry& e : entries_) {
        if (!e.used) {
            slot = &e;
            break;
        }
    }
    if (!slot) {
        slot = &entries_[0];
        for (Entry& e : entries_)
            if (e.lastUse < slot->lastUse) slot = &e;
        // Copied before drop, which clears the peer.
        if (pushedOut) *pushedOut = slot->peer;
        drop(*slot);
    }
    slot->used = true;
    std::memcpy(slot->id, id, sizeof id);
    slot->digest = passphraseDigest;
    slot->peer.assign(peer);
    touch(*slot, nowMs);
    return std::string(id, 32);
}

WebSessions::Check WebSessions::check(std::string_view id, const WebDigest& currentDigest, std::int64_t nowMs,
                                      int* ended) {
    if (ended) *ended = 0;
    std::lock_guard<std::mutex> lock(lock_);
    Entry* e = find(id);
    if (!e) return Check::Unknown;
    // Tested before idleness, so a session that is both idle and of an older passphrase reports
    // PassphraseChanged; sweep decides in the same order.
    if (!SameDigest(e->digest, currentDigest)) {
        // Every session of an older passphrase goes at once.
        int n = 0;
        // This pass also drops the entry e points to, so e must not be read after it.
        for (Entry& other : entries_) {
            if (other.used && !SameDigest(other.digest, currentDigest)) {
                drop(other);
                ++n;
            }
        }
        if (ended) *ended = n;
        return Check::PassphraseChanged;
    }
    // A clock that went back (a test's, or a jump) does not end it.
    if (nowMs - e->lastMs >= kIdleMs) {
        drop(*e);
        if (ended) *ended = 1;
        return Check::Expired;
    }
    // Only a valid check renews the idle time: after a use at 1000 ms, a check at 1800999 still
    // passes and one at 1801000 expires.
    touch(*e, nowMs);
    return Check::Valid;
}

bool WebSessions::end(std::string_view id) {
    std::lock_guard<std::mutex> lock(lock_);
    Entry* e = find(id);
    if (!e) return false;
    drop(*e);
    return true;
}

bool WebSessions::contains(std::string_view id) const {
    std::lock_guard<std::mutex> lock(lock_);
    return find(id) != nullptr;
}

void WebSessions::endAll() {
    std::lock_guard<std::mutex> lock(lock_);
    for (Entry& e : entries_)
        if (e.used) drop(e);
}

std::size_t WebSessions::count() const {
    std::lock_guard<std::mutex> lock(lock_);
    std::size_t n = 0;
    for (const Entry& e : entries_) n += e.used ? 1 : 0;
    return n;
}

void WebSessions::sweep(const WebDigest& currentDigest, std::int64_t nowMs, std::vector<Ended>* ended) {
    std::lock_guard<std::mutex> lock(lock_);
    for (Entry& e : entries_) {
        if (!e.used) continue;
        Ended::Why why;
        if (!SameDigest(e.digest, currentDigest))
            why = Ended::PassphraseChanged;
        else if (nowMs - e.lastMs >= kIdleMs)
            why = Ended::Idle;
        else
            continue;
        if (ended) ended->push_back(Ended{e.peer, why});
        drop(e);
    }
}

}  // namespace hfamp
