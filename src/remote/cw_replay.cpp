#include "remote/cw_replay.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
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

// Writes a key command; false when the port failed. With no port open (it
// is being found again after a failure) the event is dropped, as the
// server drops the client's CAT text then.
bool WriteKey(Works* works, bool down) {
    {
        std::shared_lock<std::shared_mutex> lock(works->catLock);
        const int fd = works->catFD.load();
        if (fd <= 0) return true;
        if (::write(fd, down ? "CI2;" : "CI0;", 4) == 4) return true;
    }
    if (down)
        LogError("TCP CAT TX cw error %d", errno);
    else
        LogError("TCP CAT RX cw error %d", errno);
    return false;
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

std::int64_t CwKeyDownDelay(const CwRecord& keyDown, std::int32_t bufferingPackets, std::int32_t captureFrames) {
    const std::int64_t offset = CwMicros(keyDown.rxSec, keyDown.rxUsec) - CwMicros(keyDown.clientSec, keyDown.clientUsec);
    return offset + static_cast<std::int64_t>(bufferingPackets) * captureFrames * 2500 / 120;
}

void CwReplay(Works* works, const CwTiming& timing) {
    // Events that came before this thread are not keyed any more (a thread
    // started again after a failed write would key the whole ring).
    std::int32_t readIdx = works->cwWriteIdx.load(std::memory_order_acquire);
    LogInfo("CW function entered");
    const auto serving = [works] { return works->running.load() != 0; };
    std::int64_t delay = 0;
    while (serving()) {
        if (readIdx == works->cwWriteIdx.load(std::memory_order_acquire)) {
            timing.sleepUs(timing.ctx, kIdleUs);
            continue;
        }
        const CwRecord event = works->cwRing[static_cast<std::size_t>(readIdx) % kCwRingSize];
        if (event.event == 'T')
            delay = CwKeyDownDelay(event, works->bufferingPackets.load(), works->captureFrames.load());
        const std::int64_t client = CwMicros(event.clientSec, event.clientUsec);
        while (timing.nowUs(timing.ctx) - client < delay) {
            if (!serving()) return;
            timing.sleepUs(timing.ctx, kStepUs);
        }
        std::int64_t pause = 0;
        if (event.event == 'T') {
            if (!WriteKey(works, true)) return;
            pause = kAfterKeyDownUs;
        } else if (event.event == 'R') {
            if (!WriteKey(works, false)) return;
            pause = kAfterKeyUpUs;
        } else {
            std::shared_lock<std::shared_mutex> lock(works->catLock);
            SetDtr(works->catFD.load(), event.event == '+');
        }
        if (timing.executed) timing.executed(timing.ctx, event, timing.nowUs(timing.ctx));
        if (pause > 0) timing.sleepUs(timing.ctx, pause);
        readIdx = (readIdx + 1) % kCwRingSize;
    }
}

void CW(Works* works) { CwReplay(works, CwRealTiming()); }

}  // namespace hfamp
