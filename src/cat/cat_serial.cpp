#include "cat/cat_serial.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "core/clock.h"
#include "core/log.h"
#include "core/serial_port.h"
#include "core/thread_handles.h"
#include "core/threads.h"
#include "core/works.h"
#include "platform/platform.h"

namespace hfamp {

std::atomic<int> catProcessStatus{3};
std::atomic<int> lastCommandSent{0};
std::atomic<int> counterimeoutCAT{0};

namespace {

constexpr std::uint8_t kPoll[kCatAnswerSize] = {0x00, 0x00, 0x00, 0x00, kCatReadFreqMode};

constexpr int kStatusSend = 3;
constexpr int kStatusCollect = 2;
constexpr int kStatusDecode = 1;

// A write that makes no progress is retried this long before the poll is given up.
constexpr int kWriteStallLimitMs = 500;

// An answer and the bytes seen to follow it.
constexpr int kAnswerBufferSize = 16;

// One poller at a time: a start while the previous thread is still in its
// loop would have two threads share the port and the state above.
std::mutex g_pollerLock;
bool g_pollerActive = false;

bool ShouldRun(Works* works) {
    return works->setup->catSerialOn.load() == '1' && works->running.load() != 0;
}

// Leaves the loop unless a new start came in meanwhile (then keeps polling).
bool ConfirmStop(Works* works) {
    std::lock_guard<std::mutex> lock(g_pollerLock);
    if (ShouldRun(works)) return false;
    g_pollerActive = false;
    return true;
}

void PollerEnded() {
    std::lock_guard<std::mutex> lock(g_pollerLock);
    g_pollerActive = false;
}

// Sleeps up to ms, in short slices, so that a stop is seen promptly.
void PauseMs(Works* works, int ms) {
    const std::int64_t end = NowMs() + ms;
    while (ShouldRun(works)) {
        const std::int64_t left = end - NowMs();
        if (left <= 0) break;
        SleepMs(left < 10 ? left : 10);
    }
}

// Waits up to kCatAnswerQuietMs for a byte after a whole answer. Reads what
// came into buf (at most room bytes), drops the rest and returns the count;
// 0 when the line stayed quiet.
int ReadTrailingBytes(int fd, std::uint8_t* buf, int room) {
    pollfd pfd{fd, POLLIN, 0};
    int pr;
    do {
        pr = ::poll(&pfd, 1, kCatAnswerQuietMs);
    } while (pr < 0 && errno == EINTR);
    if (pr <= 0 || !(pfd.revents & POLLIN)) return 0;
    ssize_t r;
    do {
        r = ::read(fd, buf, static_cast<std::size_t>(room));
    } while (r < 0 && errno == EINTR);
    ::tcflush(fd, TCIFLUSH);
    return r > 0 ? static_cast<int>(r) : 0;
}

std::string ConfiguredPort(Works* works) {
    std::lock_guard<std::mutex> lock(works->setup->lock);
    const char* p = works->setup->CatSerialPort;
    return std::string(p, strnlen(p, sizeof works->setup->CatSerialPort));
}

void ReportStartupError(Works* works, const char* text, const std::string& path) {
    works->startupErrorText.set(Format("CAT: %s %s", text, path.c_str()));
    works->startupError.store(2, std::memory_order_release);
}

}  // namespace

bool VerifyByteFreq(std::uint8_t byte) { return (byte & 0x0F) > 9 || byte >= 0xA0; }

bool CatAnswerFrequency(const std::uint8_t* answer, int n, std::uint32_t* hz) {
    if (answer == nullptr || n < kCatAnswerSize) return false;
    for (int i = 0; i < 4; ++i)
        if (VerifyByteFreq(answer[i])) return false;
    auto digits = [](std::uint8_t b) { return static_cast<std::uint32_t>((b >> 4) * 10 + (b & 0x0F)); };
    *hz = digits(answer[0]) * 10000000u + digits(answer[1]) * 100000u + digits(answer[2]) * 1000u +
          digits(answer[3]) * 10u;
    return true;
}

void DecodeCatSerialCmd(Works* works, const std::uint8_t* answer, int n) {
    if (lastCommandSent.load() == kCatReadFreqMode) {
        std::uint32_t hz = 0;
        if (answer != nullptr && n > kCatAnswerSize) {
            ErrPrint("CAT FT817 answer too long, not used: %d bytes %02x %02x %02x %02x %02x ...\n", n,
                     answer[0], answer[1], answer[2], answer[3], answer[4]);
        } else if (CatAnswerFrequency(answer, n, &hz)) {
            works->catFrequency.store(hz);
        } else if (answer != nullptr && n >= kCatAnswerSize) {
            ErrPrint("CAT FT817 freq not decoded :  %02x %02x %02x %02x %02x\n", answer[0], answer[1],
                     answer[2], answer[3], answer[4]);
        } else {
            ErrPrint("CAT FT817 answer too short: %d bytes\n", n < 0 ? 0 : n);
        }
    }
    SleepMs(kCatAnswerPauseMs);
    lastCommandSent.store(0);
}

int writeSerialCatPort(int fd, const std::uint8_t* data, int n, Works* /*works*/) {
    int done = 0;
    int stalledMs = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, data + done, static_cast<std::size_t>(n - done));
        if (w > 0) {
            done += static_cast<int>(w);
            stalledMs = 0;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        if (stalledMs >= kWriteStallLimitMs) break;
        SleepMs(1);
        ++stalledMs;
    }
    counterimeoutCAT.store(0);
    return done == n ? n : -1;
}

int OpenCatSerial(Works* works) {
    const std::string configured = ConfiguredPort(works);
    LogInfo("Init CATSerial Port %s", configured.c_str());
    const std::string path = works->platform ? works->platform->devicePath(configured) : configured;

    // Non-blocking: the loop reads only what FIONREAD reports, and a port
    // whose output no longer drains must not hold the thread in write().
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        LogError("Unable to open device %s", configured.c_str());
        ReportStartupError(works, "Unable to open device", configured);
        return -1;
    }

    // Two stop bits.
    if (!SetRawSerialPort(fd, B38400, CSTOPB, 0)) {
        ::close(fd);
        LogError("Unable to set comm port %s", configured.c_str());
        ReportStartupError(works, "Unable to set comm port", configured);
        return -1;
    }

    LogInfo("OK works->catSerFD=%d (%s)", fd, configured.c_str());
    ErrPrint("---------------- OK works->catSerFD=%d (%s)\n", fd, configured.c_str());
    return fd;
}

void CatSerial(Works* works) {
    const int fd = OpenCatSerial(works);
    if (fd < 0) {
        PollerEnded();
        return;
    }
    works->catSerFD.store(fd);
    lastCommandSent.store(0);
    catProcessStatus.store(kStatusSend);

    std::uint8_t answer[kAnswerBufferSize] = {};
    int received = 0;

    for (;;) {
        if (!ShouldRun(works) && ConfirmStop(works)) break;
        switch (catProcessStatus.load()) {
        case kStatusSend:
            // Whatever came since the last answer (a stray byte, the rest of
            // a long answer) must not become the start of the next one.
            ::tcflush(fd, TCIFLUSH);
            writeSerialCatPort(fd, kPoll, kCatAnswerSize, works);
            lastCommandSent.store(kCatReadFreqMode);
            catProcessStatus.store(kStatusCollect);
            break;

        case kStatusCollect: {
            int pending = 0;
            if (::ioctl(fd, FIONREAD, &pending) != 0) pending = 0;
            if (pending <= 0) {
                const int empty = counterimeoutCAT.fetch_add(1) + 1;
                SleepMs(1);
                if (empty >= kCatTimeoutPolls) {
                    ErrPrint("<<<<<<<<<<<<<<<<<<<<TIMEOUT SERIAL CAT!!!!\n");
                    received = 0;
                    catProcessStatus.store(kStatusSend);
                    PauseMs(works, 1000);
                }
                break;
            }
            std::uint8_t byte = 0;
            ssize_t r;
            do {
                r = ::read(fd, &byte, 1);
            } while (r < 0 && errno == EINTR);
            if (r != 1) {
                LogError("timeout %d\n", static_cast<int>(r));
                SleepMs(20);
                break;
            }
            answer[received++] = byte;
            if (received >= kCatAnswerSize) {
                received += ReadTrailingBytes(fd, answer + received, kAnswerBufferSize - received);
                catProcessStatus.store(kStatusDecode);
            }
            break;
        }

        case kStatusDecode:
            DecodeCatSerialCmd(works, answer, received);
            received = 0;
            catProcessStatus.store(kStatusSend);
            break;

        default:
            catProcessStatus.store(kStatusSend);
            break;
        }
    }

    works->catSerFD.store(-1);
    ::close(fd);
}

int StartThreadCATserial(Works* works) {
    if (works->setup->catSerialOn.load() != '1') return 0;
    std::lock_guard<std::mutex> lock(g_pollerLock);
    if (g_pollerActive) return 0;  // still polling: it sees catSerialOn '1' and carries on
    // A poller that ended (stopped or failed) is reaped before its handle is reused.
    JoinIfStarted(&thrCatSer);
    const int rc = StartNamedThread(&thrCatSer, "CATSerial", CatSerial, works);
    if (rc == 0) g_pollerActive = true;
    return rc;
}

}  // namespace hfamp
