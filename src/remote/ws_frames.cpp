#include "remote/ws_frames.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <opus.h>

#include "core/clock.h"
#include "core/log.h"
#include "core/works.h"
#include "remote/bounded_lock.h"
#include "remote/remote_operator.h"

namespace hfamp {
namespace {

void PutBe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

void TimeOfDay(std::uint32_t* sec, std::uint32_t* usec) {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    *sec = static_cast<std::uint32_t>(tv.tv_sec);
    *usec = static_cast<std::uint32_t>(tv.tv_usec);
}

// Where a frame goes, read under wsMutex: the remote port's client, else
// the web page while it is the operator.
struct Target {
    int fd = 0;
    WsPageSink* page = nullptr;
    explicit operator bool() const { return fd > 0 || page; }
};

Target TargetOf(Works* works) {
    Target t;
    t.fd = works->wsClientFd.load();
    if (t.fd <= 0) t.page = works->wsPage.load();
    return t;
}

// One whole frame: to the client's socket as it is, to the page as one
// message of its payload. Returns what a write of it returned (the
// frame's size when the page's queue took it, or dropped it).
long SendFrame(const Target& t, const std::uint8_t* frame, std::size_t size) {
    if (t.fd > 0) return WriteClientFrame(t.fd, frame, size);
    if (!t.page || size < 2) return -1;
    const std::size_t header = frame[1] == 126 ? 4 : 2;
    if (size < header) return -1;
    t.page->send(frame + header, size - header);
    return static_cast<long>(size);
}

// The common start of every sender: nothing without an authorised client,
// a short pause, then the bounded try-lock.
std::unique_lock<std::mutex> LockForFrame(Works* works) {
    // The returned lock owns nothing here, just as after a failed try-lock, so callers that log a
    // dropped frame have to look at wsAuthorized as well.
    if (works->wsAuthorized.load() == 0) return {};
    SleepUs(10);
    return TryLockBounded(works->wsMutex);
}

// "PA" and "CA": data longer than one 7-bit frame goes as several frames,
// written together.
void SendShortFrames(Works* works, const char type[2], const std::uint8_t* data, int len, const char* dropText) {
    if (works->wsAuthorized.load() == 0) return;
    if (len < 0) len = 0;
    if (!data) len = 0;
    auto lock = LockForFrame(works);
    if (!lock.owns_lock()) {
        LogError("%s", dropText);
        return;
    }
    const Target target = TargetOf(works);
    if (!target) return;
    static std::uint8_t frames[4096];  // under wsMutex
    int at = 0;
    int done = 0;
    do {
        const int n = std::min(len - done, kWsShortPayload);
        // The page takes each frame as a message of its own.
        if (at > 0 && (target.page || at + 4 + n > static_cast<int>(sizeof frames))) {
            SendFrame(target, frames, static_cast<std::size_t>(at));
            at = 0;
        }
        at += BuildShortFrame(type, data ? data + done : nullptr, n, frames + at);
        done += n;
    } while (done < len);
    SendFrame(target, frames, static_cast<std::size_t>(at));
}

}  // namespace

long WriteClientFrame(int fd, const std::uint8_t* frame, std::size_t size) {
    if (fd <= 0 || size == 0) return -1;
    const long rc = ::send(fd, frame, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    // shutdown leaves the descriptor open for ServeWsClient to close. Closing it here would let
    // its number be reused while the server thread still reads from it.
    if (rc >= 0 && static_cast<std::size_t>(rc) < size) {
        // Part of a frame went out: the client cannot find the next one.
        LogError("WebSocket client took %ld of %zu bytes, closing", rc, size);
        ::shutdown(fd, SHUT_RDWR);
    } else if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        LogError("WebSocket client not reading, frame of %zu bytes dropped", size);
    }
    return rc;
}

int BuildSpectrumChunk(const std::uint8_t* bytes, int len, int offset, std::uint8_t* out) {
    out[0] = 0x82;
    out[1] = 126;
    // The length counts what follows the 4 header bytes: 2 for the type, 8 for the two numbers and
    // 512 of spectrum, 522 in all, sent as 02 0A.
    out[2] = (kWsSpectrumFrame - 4) >> 8;
    out[3] = (kWsSpectrumFrame - 4) & 0xFF;
    out[4] = 'S';
    out[5] = 'P';
    PutBe32(out + 6, static_cast<std::uint32_t>(len));
    PutBe32(out + 10, static_cast<std::uint32_t>(offset));
    // For len 1300 the chunk at offset 1024 holds 276 bytes and 236 zeros; an offset at or past
    // len gives zeros only. The frame size stays the same, and the len field shows where the data
    // ends.
    const int n = std::max(0, std::min(kWsSpectrumChunk, len - offset));
    if (n > 0) std::memcpy(out + 14, bytes + offset, static_cast<std::size_t>(n));
    std::memset(out + 14 + n, 0, static_cast<std::size_t>(kWsSpectrumChunk - n));
    return kWsSpectrumFrame;
}

int BuildShortFrame(const char type[2], const std::uint8_t* data, int n, std::uint8_t* out) {
    // 123 data bytes and the 2 type letters make 125, the largest length the 7-bit form can carry;
    // 126 would announce a 16-bit length.
    n = std::max(0, std::min(n, kWsShortPayload));
    out[0] = 0x82;
    out[1] = static_cast<std::uint8_t>(n + 2);
    out[2] = static_cast<std::uint8_t>(type[0]);
    out[3] = static_cast<std::uint8_t>(type[1]);
    if (n > 0 && data) std::memcpy(out + 4, data, static_cast<std::size_t>(n));
    else if (n > 0) std::memset(out + 4, 0, static_cast<std::size_t>(n));
    return n + 4;
}

int BuildHeartbeatFrame(const std::uint8_t* echo, int len, std::uint32_t sec, std::uint32_t usec,
                        std::uint8_t* out) {
    out[0] = 0x82;
    out[1] = 18;
    out[2] = 'H';
    out[3] = 'B';
    PutBe32(out + 4, sec);
    PutBe32(out + 8, usec);
    std::memset(out + 12, 0, 8);
    const int n = echo ? std::max(0, std::min(len, 8)) : 0;
    if (n > 0) std::memcpy(out + 12, echo, static_cast<std::size_t>(n));
    return kWsHeartbeatFrame;
}

void sendWebSockSerSpectrFrame(Works* works, const std::uint8_t* bytes, int len) {
    if (works->wsAuthorized.load() == 0 || !bytes || len <= 0) return;
    std::uint8_t frame[kWsSpectrumFrame];
    for (int offset = 0; offset < len; offset += kWsSpectrumChunk) {
        auto lock = LockForFrame(works);
        if (!lock.owns_lock()) {
            if (works->wsAuthorized.load() == 0) return;
            LogError("mutex cannot be locked a");
            continue;
        }
        const Target target = TargetOf(works);
        if (!target) return;
        BuildSpectrumChunk(bytes, len, offset, frame);
        if (SendFrame(target, frame, sizeof frame) < 0) return;
    }
}

void sendWebSockSerParFrame(Works* works, const std::uint8_t* block, int len) {
    SendShortFrames(works, "PA", block, len, "mutex cannot be locked c");
}

void sendWebSockStatusFrame(Works* works, const std::uint8_t* record, int len) {
    auto lock = LockForFrame(works);
    if (!lock.owns_lock()) {
        if (works->wsAuthorized.load() != 0) LogError("mutex cannot be locked d");
        return;
    }
    const Target target = TargetOf(works);
    if (!target) return;
    std::uint8_t frame[kWsStatusFrame] = {0x82, 60, 'S', 'T'};
    if (record) std::memcpy(frame + 4, record, static_cast<std::size_t>(std::max(0, std::min(len, 58))));
    SendFrame(target, frame, sizeof frame);
}

void sendWebSockCatFrame(Works* works, const std::uint8_t* text, int len) {
    SendShortFrames(works, "CA", text, len, "mutex cannot be locked e");
}

void sendWebSockAudioFrame(Works* works, const std::int16_t* pcm) {
    sendWebSockAudioFrame(works, pcm, works->captureFrames.load());
}

void sendWebSockAudioFrame(Works* works, const std::int16_t* pcm, int frames) {
    auto lock = LockForFrame(works);
    if (!lock.owns_lock()) {
        if (works->wsAuthorized.load() != 0) LogError("mutex cannot be locked h");
        return;
    }
    const Target target = TargetOf(works);
    if (!target || !pcm || frames <= 0) return;
    const long limit = static_cast<long>(frames) * kAudioSampleBits * 2 / 8;
    if (limit > kWsMaxAudioBytes) {
        LogError("audio packet of %d frames does not fit a frame", frames);
        return;
    }
    static std::uint8_t frame[6 + kWsMaxAudioBytes];  // under wsMutex
    int n;
    if (works->audioBitrate.load() != 0) {
        n = works->opusEncoder
                ? opus_encode(works->opusEncoder, pcm, frames, frame + 6, static_cast<opus_int32>(limit))
                : OPUS_INVALID_STATE;
        if (n < 0) {
            ErrPrint("encode failed: %s\n", opus_strerror(n));
            return;
        }
    } else {
        n = static_cast<int>(limit);
        std::memcpy(frame + 6, pcm, static_cast<std::size_t>(n));
    }
    frame[0] = 0x82;
    frame[1] = 126;
    frame[2] = static_cast<std::uint8_t>((n + 2) >> 8);
    frame[3] = static_cast<std::uint8_t>((n + 2) & 0xFF);
    frame[4] = 'S';
    frame[5] = 'O';
    const long rc = SendFrame(target, frame, static_cast<std::size_t>(n + 6));
    if (rc != n + 6) LogError("rc(%ld) != length+6(%d)", rc, n + 6);
}

void sendWebSockHebFrame(Works* works, const std::uint8_t* echo, int len) {
    auto lock = LockForFrame(works);
    if (!lock.owns_lock()) {
        if (works->wsAuthorized.load() != 0) LogError("mutex cannot be locked hebframe %d %d", EBUSY, 10);
        return;
    }
    const Target target = TargetOf(works);
    if (!target) return;
    std::uint32_t sec, usec;
    TimeOfDay(&sec, &usec);
    std::uint8_t frame[kWsHeartbeatFrame];
    BuildHeartbeatFrame(echo, len, sec, usec, frame);
    SendFrame(target, frame, sizeof frame);
}

void sendWebSockCfgFrame(Works* works, const std::uint8_t* data, int len) {
    auto lock = LockForFrame(works);
    if (!lock.owns_lock()) {
        if (works->wsAuthorized.load() != 0) LogError("mutex cannot be locked cfgframe %d %d", EBUSY, 10);
        return;
    }
    const Target target = TargetOf(works);
    if (!target) return;
    std::uint8_t frame[4 + kWsShortPayload];
    const int size = BuildShortFrame("CF", data, len, frame);
    SendFrame(target, frame, static_cast<std::size_t>(size));
}

}  // namespace hfamp
