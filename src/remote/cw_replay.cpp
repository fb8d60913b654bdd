#include "remote/cw_replay.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <shared_mutex>

#include "core/clock.h"
#include "core/log.h"
#include "core/works.h"

namespace hfamp {
namespace {

constexpr std::int64_t kIdleUs = 10000;
constexpr std::int64_t kStepUs = 1000;
constexpr std::int64_t kAfterKeyDownUs = 10000;
constexpr std::int64_t kAfterKeyUpUs = 1000;

// The clock of the arrival stamps (monotonic, see StoreCwEvent).
std::int64_t MonotonicUs(void*) {
    const std::int64_t now = NowUs();
    return CwMicros(static_cast<std::int32_t>(now / 1000000), static_cast<std::int32_t>(now % 1000000));
}

void RealSleepUs(void*, std::int64_t us) { SleepUs(us); }

// Read-modify-write of the DTR line; a device without modem lines (a
// pseudo-terminal) keeps its keying by CAT command only.
void SetDtr(int fd, bool on) {
    if (fd <= 0) return;
    int lines = 0;
    if (::ioctl(fd, TIOCMGET, &lines) != 0) return;
    lines = on ? (lines | TIOCM_DTR) : (lines & ~TIOCM_DTR);
    ::ioctl(fd, TIOCMSET, &lines);
}

enum class KeyWrite { Written, NoPort, Failed };

// With no port open (it is being found again after a failure) the command
// is dropped, as the server drops the client's CAT text then.
KeyWrite WriteKey(Works* works, bool down) {
    {
        std::shared_lock<std::shared_mutex> lock(works->catLock);
        const int fd = works->catFD.load();
        if (fd <= 0) return KeyWrite::NoPort;
        if (::write(fd, down ? "CI2;" : "CI0;", 4) == 4) return KeyWrite::Written;
    }
    if (down)
        LogError("TCP CAT TX cw error %d", errno);
    else
        LogError("TCP CAT RX cw error %d", errno);
    return KeyWrite::Failed;
}

// The key as this thread left it on the transceiver.
class Key {
public:
    explicit Key(Works* works) : works_(works) {}

    // false when the port failed.
    bool set(bool down) {
        const KeyWrite w = WriteKey(works_, down);
        if (w == KeyWrite::Written) down_ = down;
        if (w == KeyWrite::Failed) down_ = false;  // nothing more can be done on that port
        return w != KeyWrite::Failed;
    }
    bool release() { return !down_ || set(false); }

private:
    Works* works_;
    bool down_ = false;
};

// Whether the client whose events are queued is still there: false while
// none is authorised (the remote port's client or the web page), and once
// when another has taken the place of the one seen at the last look (a
// leave and a login between two looks).
class ClientWatch {
public:
    bool stays(Works* works) {
        if (works->wsAuthorized.load() == 0) {
            fd_ = -1;
            return false;
        }
        const int fd = works->wsClientFd.load();
        const std::uint32_t generation = works->remoteOperator.generation();
        const bool replaced = fd_ != -1 && (fd != fd_ || generation != generation_);
        fd_ = fd;
        generation_ = generation;
        return !replaced;
    }

private:
    int fd_ = -1;  // -1: no client at the last look
    std::uint32_t generation_ = 0;
};

// When an event is carried out: at its client time plus the delay of the
// last key-down, but never later than its own arrival plus the pre-buffer
// and the margin, so a key-up always releases in time.
std::int64_t DueUs(const CwRecord& event, std::int64_t delay, std::int64_t preBuffer) {
    const std::int64_t wanted = CwMicros(event.clientSec, event.clientUsec) + delay;
    const std::int64_t latest = CwMicros(event.rxSec, event.rxUsec) + preBuffer + kCwLateMarginUs;
    return std::min(wanted, latest);
}

}  // namespace

CwTiming CwRealTiming() {
    CwTiming t;
    t.nowUs = MonotonicUs;
    t.sleepUs = RealSleepUs;
    return t;
}

std::int64_t CwMicros(std::int32_t sec, std::int32_t usec) {
    return static_cast<std::int64_t>(static_cast<std::uint32_t>(sec)) * 1000000 + usec;
}

std::int64_t CwPreBuffer(std::int32_t bufferingPackets, std::int32_t captureFrames) {
    // The product of two 32-bit values fits; times 2500 it may not.
    constexpr std::int64_t kMaxFrames = std::numeric_limits<std::int64_t>::max() / 2500 / 4;
    const std::int64_t frames =
        std::clamp<std::int64_t>(std::int64_t{bufferingPackets} * captureFrames, -kMaxFrames, kMaxFrames);
    return frames * 2500 / 120;
}

std::int64_t CwKeyDownDelay(const CwRecord& keyDown, std::int32_t bufferingPackets, std::int32_t captureFrames) {
    const std::int64_t offset = CwMicros(keyDown.rxSec, keyDown.rxUsec) - CwMicros(keyDown.clientSec, keyDown.clientUsec);
    return offset + CwPreBuffer(bufferingPackets, captureFrames);
}

void CwReplay(Works* works, const CwTiming& timing) {
    // Events that came before this thread are not keyed any more (a thread
    // started again after a failed write would key the whole ring).
    std::int32_t readIdx = works->cwWriteIdx.load(std::memory_order_acquire);
    LogInfo("CW function entered");
    const auto serving = [works] { return works->running.load() != 0; };
    Key key(works);
    ClientWatch client;
    std::int64_t delay = 0;
    while (serving()) {
        const std::int32_t written = works->cwWriteIdx.load(std::memory_order_acquire);
        if (!client.stays(works)) {
            // Nothing is keyed for a client that has gone, its queue included.
            readIdx = written;
            if (!key.release()) return;
        }
        if (readIdx == written) {
            timing.sleepUs(timing.ctx, kIdleUs);
            continue;
        }
        const CwRecord event = works->cwRing[static_cast<std::size_t>(readIdx) % kCwRingSize];
        const std::int32_t packets = works->bufferingPackets.load();
        const std::int32_t frames = works->captureFrames.load();
        if (event.event == 'T') delay = CwKeyDownDelay(event, packets, frames);
        const std::int64_t due = DueUs(event, delay, CwPreBuffer(packets, frames));
        bool gone = false;
        while (!gone && timing.nowUs(timing.ctx) < due) {
            if (!serving()) {
                key.release();
                return;
            }
            gone = !client.stays(works);
            if (!gone) timing.sleepUs(timing.ctx, kStepUs);
        }
        if (gone) {
            readIdx = works->cwWriteIdx.load(std::memory_order_acquire);
            if (!key.release()) return;
            continue;
        }
        // Behind the schedule the events follow each other at these pauses,
        // so no key-down or key-up is shorter than they are.
        std::int64_t pause = 0;
        if (event.event == 'T') {
            if (!key.set(true)) return;
            pause = kAfterKeyDownUs;
        } else if (event.event == 'R') {
            if (!key.set(false)) return;
            pause = kAfterKeyUpUs;
        } else {
            std::shared_lock<std::shared_mutex> lock(works->catLock);
            SetDtr(works->catFD.load(), event.event == '+');
        }
        if (timing.executed) timing.executed(timing.ctx, event, timing.nowUs(timing.ctx));
        if (pause > 0) timing.sleepUs(timing.ctx, pause);
        readIdx = (readIdx + 1) % kCwRingSize;
    }
    key.release();
}

void CW(Works* works) { CwReplay(works, CwRealTiming()); }

}  // namespace hfamp
