/*
 * Runs the remote-control WebSocket server: one thread listens on the TCP port and serves its
 * clients one after another, each until its connection ends. A client passes through the HTTP
 * handshake, then a frame loop in which ReadWsFrame cuts the byte stream into frames and
 * DispatchWsFrame acts on them. Operator frames count only after the passphrase has been accepted,
 * and DispatchOperatorFrame spreads them over the CAT port, the serial link, the CW and audio
 * rings and the panel commands. The connection state is shared with the frame senders under
 * wsMutex and with the web page, which may hold the operator role instead. Waits are cut into
 * short slices, so switching the server off is noticed soon.
 */
#include "remote/ws_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <glib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <opus.h>

#include "amp/alarms.h"
#include "amp/commands.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/setup_state.h"
#include "core/works.h"
#include "platform/platform.h"
#include "remote/cat_channel.h"
#include "remote/remote_operator.h"
#include "remote/trx_link.h"
#include "remote/trx_params.h"
#include "remote/ws_frames.h"
#include "tuner/banks.h"
#include "tuner/frequency_follow.h"

namespace hfamp {

// The order matters: HeaderLineCounts treats entry 0 as case-sensitive and hands entry 5 to
// WsConnectionLineCounts, so the text of entry 5 is never compared itself. The handshake needs as
// many matches as there are entries, plus the blank line.
const char* const requestHeader[kWsHeaderLines] = {
    "GET ",
    "Host: ",
    "Sec-WebSocket-Version: ",
    "Sec-WebSocket-Protocol: ",
    "Sec-WebSocket-Key: ",
    "Connection: keep-alive, Upgrade",
    "Upgrade: websocket",
};
const char* const keyHeader = "Sec-WebSocket-Key: ";

namespace {

// Counts interruptions in a row: a successful read sets the count back to 0, and the eleventh in
// succession ends the read.
constexpr int kEintrRetries = 10;
// The longest single poll, and so roughly the longest time before a waiting server looks at
// WsServing again.
constexpr int kPollSliceMs = 100;

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool SameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The casts matter: tolower is undefined for a negative char, which a byte above 0x7F would be
    // where char is signed.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && SameNoCase(text.substr(0, prefix.size()), prefix);
}

// A request line that counts for entry i of requestHeader. Header names
// (and the value "websocket") are HTTP's, in any case; the method is not.
bool HeaderLineCounts(std::string_view line, int i) {
    if (i == 0) return StartsWith(line, requestHeader[0]);
    if (i == 5) return WsConnectionLineCounts(line);
    return StartsWithNoCase(line, requestHeader[i]);
}

// Used only for the log text; the key has its own trimming in WsHandshake.
std::string_view WithoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

// Big-endian, as the client sends its numbers. The bytes are widened to unsigned before the shift,
// because a first byte of 0x80 or more shifted by 24 would overflow an int. The bytes 0, 0, 1, 2
// give 258.
std::uint32_t Be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Without a mutex in works the returned lock is empty and the caller goes on unlocked. The mutex
// is not recursive, so a caller must let go of it before calling anything that locks it again,
// such as WriteControlFrame or SetConnection.
std::unique_lock<std::mutex> LockWsMutex(Works* works) {
    if (!works->wsMutex) return {};
    return std::unique_lock<std::mutex>(*works->wsMutex);
}

bool PageIsOperator(Works* works) { return works->remoteOperator.holder() == RemoteHolder::Page; }

// wsClientFd and wsAuthorized change under wsMutex: a sender that holds it
// never writes to a descriptor being closed (or, worse, reused). While the
// web page is the operator they are the page's, and this server's client
// (one that has not logged in, or is turned away) leaves them alone.
void SetConnection(Works* works, int fd, int authorized) {
    auto lock = LockWsMutex(works);
    // Checked under the lock, so the test and the two stores are one step for everyone else who
    // takes wsMutex.
    if (PageIsOperator(works)) return;
    works->wsClientFd.store(fd);
    works->wsAuthorized.store(authorized);
}

// The right passphrase: the client becomes the operator unless the page is.
bool TakeOperatorRole(Works* works, WsSession& session, RemoteHolderInfo* holder) {
    const std::time_t now = RemoteWallTime(works);
    auto lock = LockWsMutex(works);
    // Taking the role and publishing the descriptor happen under one lock, so a sender holding
    // wsMutex never sees the authorised flag with another client's descriptor. On refusal nothing
    // is changed here, and holder goes back to the caller for the text of the refusal.
    if (!works->remoteOperator.take(RemoteHolder::Port, session.peer, now, holder)) return false;
    session.operatorRole = true;
    works->wsClientFd.store(session.fd);
    works->wsAuthorized.store(1);
    return true;
}

// Sleeps in steps of at most 10 ms and returns early once the server is switched off, so a caller
// has to test WsServing again afterwards.
void PauseMs(Works* works, int ms) {
    const std::int64_t end = NowMs() + ms;
    while (NowMs() < end && WsServing(works)) SleepMs(std::min<std::int64_t>(10, end - NowMs()));
}

// One stage of a frame: exactly n bytes. EINTR is retried (10 ms apart, at
// most 10 times) only where the stage allows it.
bool ReadStage(const WsReader& reader, std::uint8_t* buf, std::size_t n, bool retryEintr, const char* errText,
               const char* eofText) {
    std::size_t got = 0;
    int eintr = 0;
    // TCP may deliver a frame in pieces, so reading goes on until all n bytes are there. With n =
    // 10 and a first read of 4, the next one asks for 6 bytes at buf + 4.
    while (got < n) {
        const long rc = reader.read(buf + got, n - got);
        if (rc > 0) {
            got += static_cast<std::size_t>(rc);
            eintr = 0;
            continue;
        }
        if (rc == 0) {
            LogInfo(eofText, 0);
            return false;
        }
        // Saved before logging, since the log call may change errno.
        const int err = errno;
        LogInfo(errText, err);
        if (err != EINTR || !retryEintr) return false;
        if (++eintr > kEintrRetries) {
            LogInfo("TCP read Error 1b count exceeded %d", err);
            return false;
        }
        LogInfo("TCP read Error 1b %d", err);
        SleepMs(reader.pauseMs);
    }
    return true;
}

// The rest of a frame too long for the buffer: read and thrown away, so
// the next frame starts where it should.
bool SkipBytes(const WsReader& reader, std::uint64_t n, const char* errText, const char* eofText) {
    std::uint8_t scratch[kWsBufferSize];
    while (n > 0) {
        // Read in buffer-sized parts, so the length claimed by the client, up to 32 bits, never
        // decides how much memory is used.
        const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof scratch));
        if (!ReadStage(reader, scratch, part, true, errText, eofText)) return false;
        n -= part;
    }
    return true;
}

// One handshake line (fgets-like: up to 1023 characters, or to its LF).
// Returns its length, -1 on failure (errno set; 0 at the end of the stream).
int ReadLine(const WsReader& reader, char* line, int size) {
    int len = 0;
    int eintr = 0;
    // One byte is kept for the terminating zero. A longer line comes back in pieces, and a piece
    // without its LF is not matched against the headers.
    while (len < size - 1) {
        char c;
        // Read one byte at a time on purpose: a larger read could swallow bytes behind the LF that
        // belong to the next line or to the first frame, and there is no buffer to hand them on.
        const long rc = reader.read(&c, 1);
        if (rc == 1) {
            eintr = 0;
            line[len++] = c;
            if (c == '\n') break;
            continue;
        }
        if (rc == 0) {
            // Tells the end of the stream from a real error, as recv leaves errno alone when it
            // returns 0.
            errno = 0;
            return -1;
        }
        if (errno == EINTR && ++eintr <= kEintrRetries) {
            SleepMs(reader.pauseMs);
            continue;
        }
        return -1;
    }
    line[len] = '\0';
    return len;
}

bool SendAnswerLine(int fd, const char* text) {
    // MSG_NOSIGNAL turns a write to a connection the client has closed into an error return;
    // otherwise SIGPIPE could end the whole process. A partial send counts as a failure.
    const long rc = ::send(fd, text, std::strlen(text), MSG_NOSIGNAL);
    LogInfo("sent %ld bytes error %d", rc, rc < 0 ? errno : 0);
    return rc == static_cast<long>(std::strlen(text));
}

// A server frame of its own (pong, close): written whole under wsMutex, so
// it never lands inside a sender's frame.
void WriteControlFrame(Works* works, int fd, std::uint8_t first, const std::uint8_t* payload, std::size_t n) {
    std::uint8_t out[2 + 125];
    // 125 is the largest length that fits the 7-bit field without an extended length, and the
    // largest payload WebSocket allows in a control frame. A longer payload is cut, which keeps
    // the copy inside out.
    n = std::min<std::size_t>(n, 125);
    out[0] = first;
    out[1] = static_cast<std::uint8_t>(n);
    if (n > 0) std::memcpy(out + 2, payload, n);
    std::unique_lock<std::mutex> lock;
    if (works->wsMutex) lock = std::unique_lock<std::mutex>(*works->wsMutex);
    WriteClientFrame(fd, out, 2 + n);
}

// The passphrase compared in constant time over both digests, so neither
// its text nor its length leaks through the answer time.
bool PassphraseMatches(Works* works, const std::uint8_t* text, std::size_t len) {
    char pass[sizeof works->Passphrase];
    {
        // Only the copy is made under the lock; the hashing runs on the private copy, which is
        // wiped before returning.
        std::lock_guard<std::mutex> lock(works->passphraseLock);
        std::memcpy(pass, works->Passphrase, sizeof pass);
    }
    // Ends the string even when the stored passphrase fills its array, so strlen cannot run past
    // it.
    pass[sizeof pass - 1] = '\0';
    const std::size_t passLen = std::strlen(pass);
    unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
    unsigned int la = 0, lb = 0;
    const bool hashed = EVP_Digest(pass, passLen, a, &la, EVP_sha256(), nullptr) == 1 &&
                        EVP_Digest(text, len, b, &lb, EVP_sha256(), nullptr) == 1 && la == lb;
    const bool same = hashed && CRYPTO_memcmp(a, b, la) == 0;
    OPENSSL_cleanse(pass, sizeof pass);
    // An empty passphrase is no lock at all.
    return same && passLen > 0;
}

// Decides the client's one log-in attempt; false makes the frame loop end the connection. A wrong
// passphrase raises the address's failure count, a right one clears it, even if the operator role
// then turns out to be taken. On success the playback ring starts afresh.
bool Authenticate(Works* works, WsSession& session, const std::uint8_t* text, std::size_t len) {
    if (!PassphraseMatches(works, text, len)) {
        // One line, without either text.
        if (session.throttle) {
            const int failures = session.throttle->failed(session.peer, NowMs());
            const int wait = WsLoginWaitMs(failures);
            if (wait > 0)
                LogError("WebSocket client %s refused: wrong passphrase (%d in a row, next attempt in %d s)",
                         session.peer.c_str(), failures, wait / 1000);
            else
                LogError("WebSocket client %s refused: wrong passphrase (%d in a row)", session.peer.c_str(), failures);
        } else {
            LogError("WebSocket client %s refused: wrong passphrase", session.peer.c_str());
        }
        SetConnection(works, 0, 0);
        return false;
    }
    if (session.throttle) session.throttle->succeeded(session.peer);
    RemoteHolderInfo holder;
    if (!TakeOperatorRole(works, session, &holder)) {
        // Told why in a close frame; nothing else of the protocol is sent.
        const std::string reason = RemoteBusyReason(holder);
        LogInfo("WebSocket client %s refused: %s", session.peer.c_str(), reason.c_str());
        const std::string close = WsClosePayload(kWsCloseBusy, reason);
        WriteControlFrame(works, session.fd, 0x88, reinterpret_cast<const std::uint8_t*>(close.data()), close.size());
        return false;
    }
    LogInfo("Receiving data");
    SleepMs(1);
    // Negative on purpose: StoreClientAudio counts it up by one a packet and starts playback only
    // once it has reached 0. With bufferingPackets 5 it starts at -5, the first five packets are
    // only stored, and the sixth sets playStarted.
    works->playPrebuffer.store(-works->bufferingPackets.load());
    works->playWriteSlot.store(0);
    works->playReadSlot.store(0);
    return true;
}

// The arrival is stamped on the monotonic clock, as the CW thread's
// schedule runs on it: only its difference to the client's times counts,
// and a wall clock set back by hours would hold the key down for hours.
void StoreCwEvent(Works* works, const std::uint8_t* data) {
    const std::int64_t now = NowUs();
    const std::int32_t idx = works->cwWriteIdx.load(std::memory_order_relaxed);
    // The payload behind "CW" is read at fixed places: client seconds at 0, microseconds at 4 and
    // the event byte at 8.
    CwRecord& r = works->cwRing[static_cast<std::size_t>(idx) % kCwRingSize];
    r.clientSec = static_cast<std::int32_t>(Be32(data));
    r.clientUsec = static_cast<std::int32_t>(Be32(data + 4));
    r.rxSec = static_cast<std::int32_t>(now / 1000000);
    r.rxUsec = static_cast<std::int32_t>(now % 1000000);
    r.event = static_cast<char>(data[8]);
    // Stored last and with release order, so a reader that loads the index with acquire order
    // finds the record before it complete. Moving this above the field stores would expose a
    // half-written event.
    works->cwWriteIdx.store((idx + 1) % kCwRingSize, std::memory_order_release);
}

void ApplyAudioConfig(Works* works, const std::uint8_t* data) {
    // Five big-endian 32-bit values lie at offsets 2, 6, 10, 14 and 18; the two bytes before them
    // are not used here.
    const auto value = [data](int at) { return static_cast<std::int32_t>(Be32(data + at)); };
    const std::int32_t bitrate = value(2);
    works->audioBitrate.store(bitrate);
    if (works->opusEncoder) {
        int err;
        {
            // The capture thread encodes under wsMutex.
            std::unique_lock<std::mutex> lock;
            if (works->wsMutex) lock = std::unique_lock<std::mutex>(*works->wsMutex);
            err = opus_encoder_ctl(works->opusEncoder, OPUS_SET_BITRATE(bitrate));
        }
        if (err < 0) LogError("failed to set bitrate: %s", opus_strerror(err));
    }
    works->audioCompressIn.store(value(6));
    // Converts the client's value into sample frames: 20000 becomes 20000 * 120 / 2500 = 960. The
    // product is formed in 64 bits because a large value times 120 would overflow 32 bits.
    works->captureFrames.store(static_cast<std::int32_t>(std::int64_t{value(10)} * 120 / 2500));
    works->playFrames.store(static_cast<std::int32_t>(std::int64_t{value(14)} * 120 / 2500));
    const std::int32_t buffering = value(18);
    // The change is flagged only when the number differs, so a repeated configuration does not
    // raise it again. The comparison has to come before the store below.
    if (buffering != works->bufferingPackets.load()) works->bufferingChanged.store(1);
    works->bufferingPackets.store(buffering);
    // Echoes the first 18 bytes, which end just before the buffering value. It is sent after the
    // encoder's lock is gone, because the sender locks wsMutex itself.
    sendWebSockCfgFrame(works, data, 18);
}

// Puts one client packet into the next slot of the playback ring, decoded if the client
// compresses. The packet is dropped silently unless writing is enabled, playback is ready and the
// transceiver parameters open the gate for client audio.
void StoreClientAudio(Works* works, const std::uint8_t* audio, int bytes) {
    if (!works->setup || works->setup->EnableWrite.load() != '1' || works->playReady.load() == 0) return;
    TrxParams trx;
    if (getParameters(&trx, works) != 0 || trx.clientAudioGate != 1) return;
    std::uint8_t* ring = works->playRing.load();
    const int frames = works->playFrames.load();
    // frames comes from the client's configuration and sizes both the slot and the decoder's
    // output, so it is bounded before either is used.
    if (!ring || frames <= 0 || frames > kPlayMaxFrames || bytes < 0) return;
    // The second addition and modulo bring a negative index into range too: in C++ -1 %
    // kPlayRingSlots is -1, which becomes the last slot.
    const int slot = ((works->playWriteSlot.load() % kPlayRingSlots) + kPlayRingSlots) % kPlayRingSlots;
    // A stereo frame of 16-bit samples takes 4 bytes. With 480 frames a slot is 1920 bytes, and
    // slot 3 starts at byte 5760.
    const std::size_t offset = static_cast<std::size_t>(slot) * static_cast<std::size_t>(frames) * 4;
    std::uint8_t* dst = ring + offset;
    if (works->audioCompressIn.load() != 0) {
        opus_int16 pcm[kPlayMaxFrames * 2];
        const int decoded = works->opusDecoder
                                ? opus_decode(works->opusDecoder, audio, bytes, pcm, frames, 0)
                                : OPUS_INVALID_STATE;
        if (decoded < 0) {
            // A packet that cannot be decoded becomes a slot of silence, so the old sound in that
            // slot is not played again and the timing of the later packets stays as it was.
            std::memset(dst, 0, static_cast<std::size_t>(frames) * 4);
        } else {
            for (int i = 0; i < decoded * 2; ++i) {
                // Written low byte first by hand, so the ring holds little-endian samples whatever
                // the byte order of the machine. decoded counts frames, hence twice as many
                // samples.
                const auto v = static_cast<std::uint16_t>(pcm[i]);
                dst[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
                dst[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
            }
        }
    } else {
        // Raw data is limited to what the ring holds from offset on, not to one slot.
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(bytes), kPlayRingBytes - offset);
        std::memcpy(dst, audio, n);
    }
    if (works->playPcm.load() != nullptr) {
        if (works->playPrebuffer.load() < 0) {
            // While the buffer fills, the reader is held at slot 0, where the first packet after
            // log-in was stored.
            works->playReadSlot.store(0);
            works->playPrebuffer.fetch_add(1);
        } else {
            works->playStarted.store(1);
        }
    }
    // Advanced only after the slot has been filled.
    works->playWriteSlot.store((slot + 1) % kPlayRingSlots);
}

// Client bytes for the transceiver's serial link; false: the link failed.
bool WriteSerialLink(Works* works, const std::uint8_t* data, int n, const char* errText) {
    // With no link open the bytes are dropped and logged, yet the answer is true, so a client
    // keeps its connection without a transceiver attached.
    if (works->serFD.load() <= 0) {
        LogError("no transceiver link: %d client bytes dropped", n);
        return true;
    }
    if (n <= 0) return true;
    // A short write counts as a failure as well; false travels up through the dispatcher and ends
    // the client's connection.
    if (WriteToTransceiver(works, data, n) != n) {
        LogInfo(errText, errno);
        return false;
    }
    return true;
}

}  // namespace

// The condition for going on, tested by the accept loop, the pauses and the socket reads. Clearing
// running or setting WebSocket to anything but '1' therefore ends them all within about one slice.
bool WsServing(Works* works) {
    return works->running.load() != 0 && works->setup && works->setup->WebSocket.load() == '1';
}

// The socket's read function for a WsReader: waits for data up to the read time-out or the log-in
// deadline, whichever comes first. It returns what recv returns, or -1 with errno set to ECANCELED
// when the server is switched off, ETIMEDOUT at the log-in deadline and EAGAIN at the plain
// time-out.
long WsSocketRead(void* ctx, void* buf, std::size_t n) {
    auto* src = static_cast<WsSocketSource*>(ctx);
    std::int64_t end = NowMs() + src->timeoutMs;
    // A deadline of 0 means the client has logged in. Because the deadline is a fixed moment and
    // not a span, a client sending a byte now and then cannot push it back.
    const bool loginEnds = src->loginDeadline > 0 && src->loginDeadline <= end;
    if (loginEnds) end = src->loginDeadline;
    for (;;) {
        if (!WsServing(src->works)) {
            errno = ECANCELED;
            return -1;
        }
        const std::int64_t left = end - NowMs();
        if (left <= 0) {
            errno = loginEnds ? ETIMEDOUT : EAGAIN;
            return -1;
        }
        pollfd p{src->fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, kPollSliceMs)));
        if (rc < 0) return -1;  // EINTR included: the caller's rules apply
        if (rc == 0) continue;
        // Data, a hang-up and a socket error all wake poll; recv then tells them apart and does
        // not have to wait.
        return ::recv(src->fd, buf, n, 0);
    }
}

// The reader keeps pointers into source, so source has to outlive it. ServeWsClient clears the
// deadline through the same pointer that WsSocketRead looks at.
WsReader SocketReader(WsSocketSource* source) {
    WsReader reader{WsSocketRead, source};
    reader.loginDeadline = &source->loginDeadline;
    return reader;
}

// The wait doubles with each failure from the kWsFreeFailures-th on: first kWsFirstWaitMs, then
// twice, then four times that, up to kWsLongestWaitMs.
int WsLoginWaitMs(int failures) {
    if (failures < kWsFreeFailures) return 0;
    const int doublings = failures - kWsFreeFailures;
    // Returns before the shift, as the failure count goes up to 1000 and a shift that wide is
    // undefined.
    if (doublings >= 6) return kWsLongestWaitMs;  // 64 s and more
    return std::min(kWsFirstWaitMs << doublings, kWsLongestWaitMs);
}

// An entry with no failures is free, whatever name it still carries.
const WsLoginThrottle::Entry* WsLoginThrottle::find(std::string_view peer) const {
    for (const Entry& e : entries_)
        if (e.failures > 0 && e.peer == peer) return &e;
    return nullptr;
}

WsLoginThrottle::Entry* WsLoginThrottle::find(std::string_view peer) {
    return const_cast<Entry*>(static_cast<const WsLoginThrottle*>(this)->find(peer));
}

// How long the address must still wait. With the last failure at 10000, a wait of 4000 and now
// 11500, it is 2500; a wait already over gives 0, not a negative number. After kForgetMs without a
// failure the address counts as new.
std::int64_t WsLoginThrottle::waitMs(std::string_view peer, std::int64_t nowMs) const {
    const Entry* e = find(peer);
    if (!e || nowMs - e->lastMs >= kForgetMs) return 0;
    return std::max<std::int64_t>(0, e->lastMs + WsLoginWaitMs(e->failures) - nowMs);
}

int WsLoginThrottle::failed(std::string_view peer, std::int64_t nowMs) {
    Entry* e = find(peer);
    // Old failures are forgotten here too, so the new one counts as the first.
    if (e && nowMs - e->lastMs >= kForgetMs) e->failures = 0;
    if (!e) {
        // A free entry, else one forgotten, else the one that failed longest ago.
        e = &entries_[0];
        for (Entry& c : entries_) {
            if (c.failures == 0 || nowMs - c.lastMs >= kForgetMs) {
                e = &c;
                break;
            }
            // Keeps the oldest failure seen so far, in case the loop finds no free or forgotten
            // entry. The table thus never grows, however many addresses fail.
            if (c.lastMs < e->lastMs) e = &c;
        }
        e->peer.assign(peer);
        e->failures = 0;
    }
    if (e->failures < 1000) ++e->failures;
    e->lastMs = nowMs;
    // A new failure starts a new wait, whose first refusal may be logged again.
    e->refusalLogged = false;
    return e->failures;
}

void WsLoginThrottle::succeeded(std::string_view peer) {
    if (Entry* e = find(peer)) *e = Entry{};
}

// True once for each wait, so an address that keeps reconnecting adds a single line to the log. An
// address without an entry gives false.
bool WsLoginThrottle::firstRefusal(std::string_view peer) {
    Entry* e = find(peer);
    if (!e || e->refusalLogged) return false;
    e->refusalLogged = true;
    return true;
}

// The handshake proof that WebSocket prescribes: SHA-1 over the key and a fixed GUID, in Base64.
// The 20-byte digest becomes 28 characters. A failed digest gives an empty string.
std::string WsAcceptValue(std::string_view key) {
    std::string joined(key);
    joined += kWsGuid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_sha1(), nullptr) != 1) return {};
    gchar* text = g_base64_encode(digest, len);
    std::string out(text ? text : "");
    g_free(text);
    return out;
}

// The header's value is a comma-separated list that browsers fill differently, so one "upgrade"
// token in any case is enough. "Connection: keep-alive, Upgrade" splits into "keep-alive" and "
// Upgrade", and the second matches once trimmed. The line end is white space and is trimmed along
// with it.
bool WsConnectionLineCounts(std::string_view line) {
    constexpr std::string_view kName = "Connection: ";
    if (!StartsWithNoCase(line, kName)) return false;
    std::string_view rest = line.substr(kName.size());
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        // On the last token comma is npos, and substr then takes all that is left.
        std::string_view token = rest.substr(0, comma);
        while (!token.empty() && std::isspace(static_cast<unsigned char>(token.front()))) token.remove_prefix(1);
        while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.remove_suffix(1);
        if (SameNoCase(token, "upgrade")) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

// Reads the HTTP request line by line and answers it with 101. False means that a read or a send
// failed; the descriptor stays open, and closing it is up to the caller.
bool WsHandshake(Works* works, const WsReader& reader, int fd, std::string* key) {
    (void)works;
    const std::int64_t start = NowMs();
    char line[kWsBufferSize];
    int counter = 0;
    key->clear();
    // Ends when the count reaches 8: one for each of the seven entries of requestHeader and one
    // for the blank line. A request lacking one of them stands at 7 after its blank line, so the
    // loop reads on until a line brings the count up or the read fails.
    while (counter <= kWsHeaderLines) {
        SleepMs(reader.pauseMs);
        const int len = ReadLine(reader, line, sizeof line);
        if (len < 0) {
            const int err = errno;
            LogError("TCP read error %d", err);
            LogError("time= %f mSec rc=%d errno=%d\n", static_cast<double>(NowMs() - start), len, err);
            std::printf("TCP read error 1b %d\n", err);
            std::fflush(stdout);
            return false;
        }
        const std::string_view text(line, static_cast<std::size_t>(len));
        if (len > 0 && line[len - 1] == '\n') {
            for (int i = 0; i < kWsHeaderLines; ++i) {
                if (!HeaderLineCounts(text, i)) continue;
                ++counter;
                const std::string caught(WithoutLineEnd(text));
                LogInfo("Caught %s go to status %d/%d\n", caught.c_str(), counter, kWsHeaderLines);
            }
            if (StartsWithNoCase(text, keyHeader)) {
                std::string_view k = text.substr(std::strlen(keyHeader));
                for (int i = 0; i < 2 && !k.empty() && (k.back() == '\r' || k.back() == '\n'); ++i) k.remove_suffix(1);
                key->assign(k);
                LogInfo("Caught key %s", key->c_str());
            }
        }
        // A blank line is "\r\n" or a bare "\n", so its length is 2 or 1.
        if (len <= 2) {
            ++counter;
            LogInfo("status advanced %d", counter);
        }
    }
    const std::string accept = "Sec-WebSocket-Accept: " + WsAcceptValue(*key) + "\r\n";
    // The && chain stops at the first failed send. The last line carries the extra line end that
    // closes the HTTP header; what follows on the connection is frames.
    const bool sent = SendAnswerLine(fd, "HTTP/1.1 101 Switching Protocols\r\n") &&
                      SendAnswerLine(fd, "Upgrade: websocket\r\n") && SendAnswerLine(fd, "Connection: Upgrade\r\n") &&
                      SendAnswerLine(fd, accept.c_str()) && SendAnswerLine(fd, "Sec-WebSocket-Protocol: chat\r\n\r\n");
    return sent;
}

// Reads one frame and sorts it by its second byte: up to 125 is Short, 126 is Medium, and anything
// else, a set mask bit included, is Long. Dropped means the frame was skipped whole and the next
// can be read; after Failed the position in the stream is unknown, so the connection has to end.
WsReadResult ReadWsFrame(const WsReader& reader, WsFrame* f) {
    // Bytes behind the payload are therefore zero. The HB, CW and CF handlers read fixed offsets
    // without checking the length, and after a short frame they find zeros there, not the remains
    // of the previous frame.
    std::memset(f->b, 0, sizeof f->b);
    std::uint8_t* b = f->b;
    // The two header bytes first: the length byte says how many more
    // belong to this frame, and no byte of the next one is taken.
    if (!ReadStage(reader, b, 2, true, "TCP read Error 1a %d", "TCP read Error 2a %d")) return WsReadResult::Failed;
    if (b[1] <= 125) {
        f->form = WsForm::Short;
        f->n = b[1];
        // The client's text frames carry their key without the mask bit;
        // an unmasked ping or close has none.
        const bool keyed = (b[0] & 0x0F) == 0x01;
        const std::size_t rest = f->n + (keyed ? 4 : 0);
        if (rest > 0 && !ReadStage(reader, b + 2, rest, false, "TCP read Error 3a %d", "TCP read Error 3b %d"))
            return WsReadResult::Failed;
        return WsReadResult::Frame;
    }
    if (b[1] == 126) {
        f->form = WsForm::Medium;
        if (!ReadStage(reader, b + 2, 2, true, "TCP read Error 1a %d", "TCP read Error 2a %d"))
            return WsReadResult::Failed;
        // A 16-bit big-endian length: the bytes 1 and 4 give 260.
        f->n = (std::uint32_t{b[2]} << 8) | b[3];
        if (4 + f->n > kWsBufferSize) {
            LogError("frame of %u bytes is longer than the buffer, dropped", 4 + f->n);
            return SkipBytes(reader, f->n, "TCP read Error 4a %d", "TCP read Error 4b %d") ? WsReadResult::Dropped
                                                                                           : WsReadResult::Failed;
        }
        if (f->n > 0 && !ReadStage(reader, b + 4, f->n, true, "TCP read Error 4a %d", "TCP read Error 4b %d"))
            return WsReadResult::Failed;
        return WsReadResult::Frame;
    }
    f->form = WsForm::Long;
    // These four bytes serve twice in a text frame: here they are a number to be checked, and
    // DispatchWsFrame uses the same bytes as the XOR key.
    if (!ReadStage(reader, b + 2, 4, true, "TCP read Error 1b %d", "TCP read Error 1b %d")) return WsReadResult::Failed;
    f->n = Be32(b + 2);
    // A text frame of the wrong length is refused at once: its body (as
    // long as the field says) is never waited for.
    if (b[0] == 0x81 && f->n != static_cast<std::uint32_t>(b[1] & 0x7F) + 4) return WsReadResult::BadTextLength;
    // Guards the subtraction, which would wrap for 0 or 1. Being 64 bits wide, rest also keeps 6 +
    // rest from wrapping when the field holds its largest value.
    const std::uint64_t rest = f->n >= 2 ? f->n - 2 : 0;
    if (6 + rest > kWsBufferSize) {
        LogError("frame of %llu bytes is longer than the buffer, dropped", static_cast<unsigned long long>(6 + rest));
        return SkipBytes(reader, rest, "TCP read Error 5a %d", "TCP read Error 5b %d") ? WsReadResult::Dropped
                                                                                       : WsReadResult::Failed;
    }
    if (rest > 0 &&
        !ReadStage(reader, b + 6, static_cast<std::size_t>(rest), true, "TCP read Error 5a %d", "TCP read Error 5b %d"))
        return WsReadResult::Failed;
    return WsReadResult::Frame;
}

// Acts on one frame of a TCP client; false ends the connection. Log-in, close and ping are handled
// here because they need the session, and the rest goes to DispatchOperatorFrame.
bool DispatchWsFrame(Works* works, WsSession& session, const WsFrame& f) {
    const std::uint8_t* b = f.b;
    if (b[0] == 0x81) {
        if (f.form == WsForm::Medium) return true;
        // At most 127 in either form, so the text fits its 128 bytes.
        const std::size_t n = f.form == WsForm::Short ? b[1] : (b[1] & 0x7F);
        std::uint8_t text[128];
        // The key is in b[2] to b[5] and the text starts at b[6]. Character 5 is thus b[11] XOR
        // b[3].
        for (std::size_t i = 0; i < n; ++i) text[i] = b[6 + i] ^ b[2 + i % 4];
        if (session.isFirst == 1) {
            // Set before the check, so a connection gets one attempt; later text frames are read
            // and ignored.
            session.isFirst = 2;
            const bool ok = Authenticate(works, session, text, n);
            OPENSSL_cleanse(text, sizeof text);
            return ok;
        }
        return true;
    }
    // A close is answered with its code, and the connection ends.
    if (b[0] == 0x88) {
        // The two code bytes are at b + 2 only in the short form. A close in another form, or one
        // without a code, gets an empty close back.
        const bool coded = f.form == WsForm::Short && f.n >= 2;
        WriteControlFrame(works, session.fd, 0x88, b + 2, coded ? 2 : 0);
        LogInfo("WebSocket client %s closed the connection", session.peer.c_str());
        return false;
    }
    // Nothing but the passphrase counts before it has been accepted, and
    // nothing while the web page is the operator.
    if (works->wsAuthorized.load() == 0 || PageIsOperator(works)) return true;

    // A pong has to carry the ping's payload, so f.n bytes go back unchanged.
    if (b[0] == 0x89 && f.form == WsForm::Short) {
        WriteControlFrame(works, session.fd, 0x8A, b + 2, f.n);
        return true;
    }
    return DispatchOperatorFrame(works, f);
}

// Builds, from a bare message, the frame that ReadWsFrame would have left for the same payload, so
// DispatchOperatorFrame can serve messages that did not come over this socket. False means the
// message does not fit and f is untouched.
bool WsFrameOfMessage(const std::uint8_t* payload, std::size_t n, WsFrame* f) {
    // DispatchOperatorFrame looks for "SO" and "SP" only in the medium form, so audio gets that
    // header even when it is short. A message of "SO" and 80 data bytes has n = 82 and is stored
    // with the bytes 126, 0, 82 behind 0x82.
    const bool audio = n >= 2 && payload[0] == 'S' && (payload[1] == 'O' || payload[1] == 'P');
    const bool shortForm = n <= 125 && !audio;
    const std::size_t header = shortForm ? 2 : 4;
    if (header + n > kWsBufferSize) {
        LogError("frame of %zu bytes is longer than the buffer, dropped", header + n);
        return false;
    }
    std::memset(f->b, 0, sizeof f->b);
    f->b[0] = 0x82;
    f->n = static_cast<std::uint32_t>(n);
    if (shortForm) {
        f->form = WsForm::Short;
        f->b[1] = static_cast<std::uint8_t>(n);
    } else {
        f->form = WsForm::Medium;
        f->b[1] = 126;
        f->b[2] = static_cast<std::uint8_t>(n >> 8);
        f->b[3] = static_cast<std::uint8_t>(n & 0xFF);
    }
    if (n > 0) std::memcpy(f->b + header, payload, n);
    return true;
}

// Carries out one binary frame of the operator by its two-letter type. False comes only from a
// failed serial link; a failed CAT write calls ExitCAT, and an unknown type is logged, but both
// return true. It checks no authorisation itself: DispatchWsFrame does so before calling.
bool DispatchOperatorFrame(Works* works, const WsFrame& f) {
    const std::uint8_t* b = f.b;
    if (b[0] == 0x82 && f.form == WsForm::Short && f.n >= 2) {
        const std::uint8_t* data = b + 4;
        const int len = static_cast<int>(f.n) - 2;
        const std::string_view type(reinterpret_cast<const char*>(b + 2), 2);
        if (type == "CA") {
            std::uint8_t text[200];
            const int n = std::min(len, static_cast<int>(sizeof text));
            std::memcpy(text, data, static_cast<std::size_t>(n));
            // A text starting with "XX;" is swallowed and not passed to the CAT port.
            if (n > 0 && !(n >= 3 && std::memcmp(text, "XX;", 3) == 0)) {
                bool failed = false;
                {
                    // The shared lock is held across both the load of the descriptor and the
                    // write, so whoever changes catFD under the exclusive lock cannot do so in
                    // between. ExitCAT is called only after the lock has been released, which is
                    // why the result is kept in failed.
                    std::shared_lock<std::shared_mutex> lock(works->catLock);
                    const int cat = works->catFD.load();
                    failed = cat > 0 && ::write(cat, text, static_cast<std::size_t>(n)) != n;
                }
                if (failed) {
                    LogInfo("TCP read Error 7a %d", errno);
                    ExitCAT(works);
                }
            }
            return true;
        }
        if (type == "ST") {
            std::memset(works->wsCommand, 0, sizeof works->wsCommand);
            // One byte less than the array is copied, so the zero from the memset ends the string
            // that dispStat parses.
            std::memcpy(works->wsCommand, data, static_cast<std::size_t>(std::min(len, kWsCommandSize - 1)));
            dispStat(works);
            return true;
        }
        if (type == "HB") {
            sendWebSockHebFrame(works, data, 8);
            return true;
        }
        if (type == "CW") {
            StoreCwEvent(works, data);
            return true;
        }
        if (type == "CF") {
            ApplyAudioConfig(works, data);
            return true;
        }
        if (type == "SC") return WriteSerialLink(works, data, len, "TCP read Error 7a %d");
        if (type == "PA") return WriteSerialLink(works, data, len, "TCP read Error 8a %d");
    } else if (b[0] == 0x82 && f.form == WsForm::Medium && f.n >= 2) {
        const std::string_view type(reinterpret_cast<const char*>(b + 4), 2);
        if (type == "SP") return true;
        if (type == "SO") {
            StoreClientAudio(works, b + 6, static_cast<int>(f.n) - 2);
            return true;
        }
    }
    LogError("wrong message type: %x", b[0]);
    return true;
}

namespace {

// The log-in deadline passed: say so once, beside the read's own line.
void NoteLateLogin(const WsReader& reader, const char* peer) {
    if (reader.loginDeadline && *reader.loginDeadline > 0 && NowMs() >= *reader.loginDeadline)
        LogError("WebSocket client %s did not log in in time", peer);
}

}  // namespace

// Serves one client from the handshake to the close, and closes fd on every path. The result tells
// the accept loop what to do next: Pause after a failed handshake, EndThread when the CAT port
// failed, otherwise Next.
WsClientEnd ServeWsClient(Works* works, int fd, const char* peer, const WsReader& reader, WsLoginThrottle* throttle) {
    if (!peer) peer = "";
    std::string key;
    if (!WsHandshake(works, reader, fd, &key)) {
        NoteLateLogin(reader, peer);
        ::close(fd);
        return WsClientEnd::Pause;
    }
    WsSession session;
    session.fd = fd;
    session.peer = peer;
    session.throttle = throttle;
    // The descriptor is published as not yet authorised, so the senders stay silent until the
    // log-in.
    SetConnection(works, fd, 0);
    session.isFirst = 1;

    WsFrame frame;
    for (;;) {
        const WsReadResult r = ReadWsFrame(reader, &frame);
        if (r == WsReadResult::Failed) break;
        if (r == WsReadResult::Dropped) continue;
        if (r == WsReadResult::BadTextLength) {
            LogError("wrong message length: is %u instead of %d", frame.n, (frame.b[1] & 0x7F) + 4);
            SetConnection(works, 0, 0);
            break;
        }
        if (!DispatchWsFrame(works, session, frame)) break;
        // Logged in: from now on only each read's own time-out applies.
        if (reader.loginDeadline && works->wsAuthorized.load() == 1) *reader.loginDeadline = 0;
    }
    if (works->wsAuthorized.load() == 0) NoteLateLogin(reader, peer);

    LogInfo("TCP exiting");
    // Has to come before the close: once the descriptor is closed, the system may give its number
    // to another file, and a sender would write there.
    SetConnection(works, 0, 0);
    ::close(fd);
    LogInfo("TCP closed");
    // The page's transmission is not this client's to end.
    if (!session.operatorRole && PageIsOperator(works)) return WsClientEnd::Next;
    // Back to receive; with no CAT port open (local mode) there is no one to tell.
    bool failed = false;
    {
        std::shared_lock<std::shared_mutex> lock(works->catLock);
        const int cat = works->catFD.load();
        // Sent also for a client that never logged in, as long as the page is not the operator.
        // Anything but three bytes written counts as a failed port.
        failed = cat > 0 && ::write(cat, "RX;", 3) != 3;
    }
    // Given up only after "RX;" was written, so this client still holds the role while the
    // transceiver is sent back to receive.
    if (session.operatorRole) works->remoteOperator.release(RemoteHolder::Port);
    if (failed) {
        LogError("TCP CAT RX error %d", errno);
        ExitCAT(works);
        return WsClientEnd::EndThread;
    }
    return WsClientEnd::Next;
}

// Carries out one panel command from wsCommand. Keywords are compared as prefixes, so whatever
// follows them is ignored unless it is read as the number. An unknown command does nothing.
void dispStat(Works* works) {
    const char* cmd = works->wsCommand;
    ErrPrint("BUFFER Wsocket : %s\n", cmd);
    const auto is = [cmd](const char* keyword) { return std::strncmp(cmd, keyword, std::strlen(keyword)) == 0; };
    // The number follows a six-letter keyword: "KEVOAN2" gives 2 and "KEVOFD04" gives 4. Without
    // digits it is 0, which the antenna command refuses but the attenuator command takes as its
    // value.
    const int n = std::strlen(cmd) > 6 ? std::atoi(cmd + 6) : 0;
    SetupRecord* s = works->setup;

    if (is("KEVOBANK")) {
        ErrPrint("ChangeBanco\n");
        ChangeBanco(works);
        return;
    }
    if (is("KEVOFT00")) {
        s->FFTactive.store('0');
        return;
    }
    if (is("KEVOFT01") || is("KEVOFT02")) {
        s->FFTactive.store('1');
        s->Enable1600.store(is("KEVOFT02") ? '1' : '0');
        // Switching the display on also lifts a Divide of 0 or 1 to 2; larger values stay.
        if (works->Divide.load() <= 1) works->Divide.store(2);
        return;
    }
    if (is("KEVOFD")) {
        works->Divide.store(n);
        return;
    }
    if (is("KEVORB")) {
        {
            // tinyCmdRequest holds one request at a time, with 0 meaning free. The lock keeps
            // other writers that take it from filling the slot between the wait and the store. The
            // wait also ends when running goes to 0, so a shutdown cannot hang here.
            std::lock_guard<std::mutex> lock(works->tinyCmdWriters);
            while (works->tinyCmdRequest.load() != 0 && works->running.load() != 0) SleepMs(1);
            works->tinyCmdRequest.store(197);
        }
        // The calling thread sleeps through these 4 seconds before it asks for the reboot, and
        // reads no frames meanwhile.
        SleepMs(4000);
        if (works->platform) works->platform->runCommand("reboot");
        return;
    }
    // Antennas are 1 to 3; another number would reach the board and the bank.
    if (is("KEVOAN") && n >= 1 && n <= 3) {
        // The client counts from 1 and the index from 0, so "KEVOAN2" stores 1. The index is set
        // first, since SetAnt is given nothing but works.
        works->antennaIdx.store(n - 1);
        SetAnt(works);
    }
    if (is("KEVOAT") && n >= 0) {
        // Capped before the cast, as 256 would turn into 0 in eight bits.
        works->attenuatorShown.store(static_cast<std::uint8_t>(std::min(n, 255)));
        SetAtt(works);
    }
    if (is("KEVORE")) GPIO_Errori(works);
    if (is("KEVOTU0")) {
        works->atuBypassed.store(1);
        // The two tuner commands change atuBypassed first, then act on the tuner, and last save
        // the state under the current bank and antenna.
        IncPNTIn_CMDLinear(CMD_MT_BYPASS, works);
        SaveToBank(works, works->NumBanco.load(), works->antennaIdx.load());
    }
    if (is("KEVOTU1")) {
        works->atuBypassed.store(0);
        GestioneLoadTuneVal(works, 1);
        SaveToBank(works, works->NumBanco.load(), works->antennaIdx.load());
    }
}

namespace {

// Said once at start; the text itself never goes to the log.
void WarnOfAWeakPassphrase(Works* works) {
    std::size_t len;
    {
        std::lock_guard<std::mutex> lock(works->passphraseLock);
        // strnlen stops at the end of the array even if no zero is found there.
        len = strnlen(works->Passphrase, sizeof works->Passphrase);
    }
    if (len == 0)
        LogError("Passphrase is empty: no remote client can log in");
    else if (len < static_cast<std::size_t>(kWsShortPassphrase))
        LogError("Passphrase has %zu characters: one of at least %d is harder to guess", len, kWsShortPassphrase);
}

}  // namespace

void Wsocket(Works* works) { WsocketWithTimes(works, WsServerTimes{}); }

// The server thread's body: opens the listening socket, then accepts and serves clients one at a
// time until the server is switched off, accept fails or a client ends with EndThread. A failure
// to open, bind or listen is logged and ends the thread without another try.
void WsocketWithTimes(Works* works, WsServerTimes times) {
    const int port = works->TcpPort.load();
    LogInfo("Wsocket on port %d mode %c", port, works->setup ? works->setup->WebSocket.load() : '?');
    WarnOfAWeakPassphrase(works);
    PauseMs(works, 2000);
    if (!WsServing(works)) return;

    // SOCK_CLOEXEC, here and on the accepted socket, keeps the descriptors out of programs that
    // the process starts; an inherited one could hold the port or the connection open.
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0) {
        LogError("Socket open error %d", errno);
        return;
    }
    // Lets the server bind again soon after a restart, while old connections on the port are still
    // in TIME_WAIT.
    const int one = 1;
    ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const std::string bindAddress = works->platform ? works->platform->webSocketBindAddress() : "0.0.0.0";
    // A bind address that is not a valid dotted IPv4 address falls back to all interfaces.
    if (::inet_pton(AF_INET, bindAddress.c_str(), &addr.sin_addr) != 1) addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        LogError("Binding error %d", errno);
        ::close(server);
        return;
    }
    if (::listen(server, 1) < 0) {
        LogError("Listening error %d", errno);
        ::close(server);
        return;
    }
    LogInfo("Listening on port %d", port);

    // Lives as long as the server and is used by this thread alone, so it needs no lock. The
    // failure counts start empty whenever the server starts.
    WsLoginThrottle throttle;
    while (WsServing(works)) {
        {
            // Not while the web page is served.
            auto lock = LockWsMutex(works);
            // Between clients nobody is authorised on this port, and playback waits for its buffer
            // to fill again.
            if (!PageIsOperator(works)) {
                works->wsAuthorized.store(0);
                works->playStarted.store(0);
            }
        }
        // Wait for a client without blocking the shutdown.
        pollfd p{server, POLLIN, 0};
        const int ready = ::poll(&p, 1, kPollSliceMs);
        // Covers the time-out and an interrupted poll alike: the loop goes back to test WsServing.
        if (ready <= 0) continue;
        sockaddr_in peer{};
        socklen_t peerLen = sizeof peer;
        const int fd = ::accept4(server, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
        // Taken once and used for both the throttle and the log-in deadline, so the time for the
        // handshake counts towards the log-in.
        const std::int64_t acceptedMs = NowMs();
        if (fd < 0) {
            // A client that gave up while queued is not the server's failure.
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            LogError("Accept-ing error %d", errno);
            break;
        }
        // Splits milliseconds into seconds and microseconds: 2500 becomes 2 and 500000. The send
        // time-out keeps a client that does not read from blocking the handshake answers forever.
        timeval tv{times.readMs / 1000, (times.readMs % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        char dotted[INET_ADDRSTRLEN] = {};
        if (!::inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted)) {
            LogError("inet_ntoa error %d", errno);
            ::close(fd);
            break;
        }
        // An address still waiting after wrong passphrases is turned away at
        // once: the slot is free for the next connection.
        if (const std::int64_t wait = throttle.waitMs(dotted, acceptedMs); wait > 0) {
            if (throttle.firstRefusal(dotted))
                LogError("WebSocket client %s refused: wrong passphrases, next attempt in %lld ms", dotted,
                         static_cast<long long>(wait));
            ::close(fd);
            continue;
        }
        LogInfo("Connected by %s", dotted);
        // source and throttle are both used inside the call only, so handing over their addresses
        // is enough.
        WsSocketSource source{works, fd, times.readMs, acceptedMs + times.loginMs};
        const WsClientEnd end = ServeWsClient(works, fd, dotted, SocketReader(&source), &throttle);
        if (end == WsClientEnd::EndThread) break;
        // A failed handshake is followed by a second's pause, so a peer that keeps failing it
        // cannot make the loop spin.
        if (end == WsClientEnd::Pause) PauseMs(works, 1000);
    }
    ::close(server);
}

}  // namespace hfamp
