// The board's serial port: opening, settings, sending frames.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "amp/link.h"
#include "amp/link_frame.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/serial_port.h"
#include "core/works.h"
#include "platform/platform.h"

namespace hfamp {
namespace {

// Failed writes in a row before a frame is given up.
constexpr int kMaxWriteFailures = 5;
// Set while writes fail, so a dead port is logged once, not every frame.
std::atomic<bool> g_writeFailing{false};

// The text is set before the flag, so code that sees the flag finds the message already there.
void PortFailed(Works* works, const char* what, const std::string& path) {
    LogError("%s %s", what, path.c_str());
    ErrPrint("%s %s\n", what, path.c_str());
    works->startupErrorText.set(Format("Linear: %s %s", what, path.c_str()));
    works->startupError.store(1);
}

}  // namespace

int OpenLinear(Works* works) {
    std::string configured;
    {
        // The name is copied so that the setup lock is not held while the port opens; strnlen
        // bounds the copy if the field has no terminator.
        std::lock_guard<std::mutex> lock(works->setup->lock);
        configured.assign(works->setup->LinPort, strnlen(works->setup->LinPort, sizeof works->setup->LinPort));
    }
    if (configured.empty()) configured = "/dev/ttyAMA0";
    LogInfo("Init Linear Port %s", configured.c_str());
    const std::string path = works->platform ? works->platform->devicePath(configured) : configured;

    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        PortFailed(works, "Unable to open device", configured);
        return -1;
    }
    if (!SetRawSerialPort(fd, B115200, HUPCL, 5)) {
        ::close(fd);
        PortFailed(works, "Unable to set comm port", configured);
        return -1;
    }
    // The new descriptor is published before the old one is closed, so linFD does not name a
    // closed port in between. A failed open returns earlier and leaves linFD as it was.
    const int old = works->linFD.exchange(fd);
    if (old >= 0) ::close(old);
    ErrPrint("OK works->linFD=%d (%s) stato:%d\n", fd, configured.c_str(), linearProcessStatus.load());
    LogInfo("OK works->linFD=%d (%s)", fd, configured.c_str());
    return fd;
}

int writeLinearPort(int fd, const char* text, int length, Works* works) {
    (void)works;
    char frame[kLinkTextMax + 2];
    const int total = FormatLinkFrame(text, length, frame, sizeof frame);
    // Started before the length check too, so a frame that does not fit still runs into the answer
    // time-out, which drives the retry.
    LinkAnswerTimerStart();
    if (total < 0) return -1;
    int done = 0;
    int failures = 0;
    while (done < total) {
        // A write may take only part of the frame: if 6 of 10 bytes go out, the next pass sends 4
        // from offset 6. Progress also resets the failure count.
        const ssize_t n = fd >= 0 ? ::write(fd, frame + done, static_cast<size_t>(total - done)) : -1;
        if (n > 0) {
            done += static_cast<int>(n);
            failures = 0;
            continue;
        }
        const int err = fd >= 0 ? errno : EBADF;
        // A bad descriptor cannot recover by waiting, so it gives up at once; other errors get
        // four 1 ms pauses and end at the fifth failure in a row.
        if (++failures >= kMaxWriteFailures || err == EBADF) {
            if (!g_writeFailing.exchange(true))
                LogError("Linear: write error %d, frame %.*s dropped", err, length, text);
            LinkAnswerTimerStart();
            return -1;
        }
        SleepMs(1);
    }
    g_writeFailing.store(false);
    // Restarted after the last byte, so time spent on write retries is not taken from the wait for
    // the answer.
    LinkAnswerTimerStart();
    return 0;
}

}  // namespace hfamp
