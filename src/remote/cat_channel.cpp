/*
 * Finds the transceiver among the USB serial ports by sending "DT;" to them in turn until one
 * gives the expected answer, then passes what it sends to the remote client. Cat waits, lets
 * VerifyCAT publish the open descriptor in works->catFD, then polls it and feeds the bytes through
 * CatAnswerSplitter to SendAnswer. catFD is shared with other threads: it is replaced or closed
 * here with catLock held exclusively and read from with the lock shared. Find_Remote_Settings runs
 * the same search as a readiness check.
 */
#include "remote/cat_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "amp/alarms.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/serial_port.h"
#include "core/setup_state.h"
#include "core/works.h"
#include "platform/platform.h"
#include "remote/ws_frames.h"

namespace hfamp {

std::atomic<int> status_cat{0};

namespace {

constexpr const char* kCatPattern = "/dev/ttyUSB*";
constexpr int kAnswerBytes = 5;  // "DT001"

// Copies CatPort under the set-up's lock. strnlen stops at the field's size, so a name that fills
// the field without a final zero is not read past its end.
std::string ConfiguredCatPort(Works* works) {
    if (!works->setup) return {};
    std::lock_guard<std::mutex> lock(works->setup->lock);
    const char* p = works->setup->CatPort;
    return std::string(p, strnlen(p, sizeof works->setup->CatPort));
}

bool CatWanted(Works* works) {
    return works->running.load() != 0 && works->setup && works->setup->EnableCAT.load() == '1';
}

// Modem lines cannot be changed on every device (a pseudo-terminal has
// none): that does not make the port unusable.
void ClearModemLines(int fd, int lines) {
    int state = 0;
    if (::ioctl(fd, TIOCMGET, &state) != 0) return;
    state &= ~lines;
    ::ioctl(fd, TIOCMSET, &state);
}

// Opens without waiting for a carrier, then blocks again so that the
// answer's reads wait for their time-out.
int OpenCatPort(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd == 0) {
        // catFD 0 means "closed": the port must not live on descriptor 0.
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
        ::close(fd);
        fd = moved;
    }
    if (fd < 0) return -1;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool SetAnswerTimeout(int fd) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return false;
    // VTIME counts tenths of a second: with VMIN 0 a read returns as soon as a byte is there, or
    // with 0 bytes after 1 s of silence. Both apply only outside canonical mode, hence ICANON is
    // cleared.
    tio.c_lflag &= static_cast<tcflag_t>(~ICANON);
    tio.c_cc[VTIME] = 10;
    tio.c_cc[VMIN] = 0;
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

// One try of one port: the open port when the transceiver answered, else -1.
int TryCatPort(Works* works, const std::string& name) {
    const std::string path = works->platform ? works->platform->devicePath(name) : name;
    const int fd = OpenCatPort(path);
    if (fd < 0) {
        const int err = errno;
        LogError("Cannot open %s, error %d -%s", name.c_str(), err, std::strerror(err));
        return -1;
    }
    LogInfo("Opened  %s", name.c_str());
    ErrPrint("Opened %s---------------------------------------------\n", name.c_str());
    ClearModemLines(fd, TIOCM_DTR);

    if (!SetRawSerialPort(fd, B115200, 0, 0)) {
        const int err = errno;
        LogError("Cannot set %s, error %d -%s", name.c_str(), err, std::strerror(err));
        ::close(fd);
        return -1;
    }
    LogInfo("Set %s", name.c_str());
    ErrPrint("set %s---------------------------------------------\n", name.c_str());

    LogInfo("Send \"DT;\" %s", name.c_str());
    if (::write(fd, "DT;", 3) != 3) LogError("Cannot write %s, error %d", name.c_str(), errno);
    LogInfo("Sent \"DT;\" %s", name.c_str());
    ErrPrint("sent %s---------------------------------------------\n", name.c_str());

    if (!SetAnswerTimeout(fd)) {
        const int err = errno;
        LogError("Cannot set %s, error %d -%s", name.c_str(), err, std::strerror(err));
        ::close(fd);  // without the time-out the answer's read would wait for ever
        return -1;
    }
    SleepMs(100);
    ClearModemLines(fd, TIOCM_DTR | TIOCM_RTS);

    char answer[kAnswerBytes + 1] = {};
    int got = 0;
    // The time-out restarts with each byte, so a silent port costs about a second, and "DT0"
    // followed by silence ends the loop with got at 3. answer has one byte more than is read and
    // starts as zeros, so it is a terminated string at each log line.
    while (got < kAnswerBytes) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) break;  // a second without a byte, or the port failed
        answer[got++] = c;
        LogInfo("Received %d \"%s\" %s", got, answer, name.c_str());
    }
    LogInfo("Received \"%s\" %s", answer, name.c_str());
    if (got < kAnswerBytes || std::memcmp(answer, "DT001", kAnswerBytes) != 0) {
        ::close(fd);
        LogInfo("Cannot connect QUV using %s", name.c_str());
        return -1;
    }
    ErrPrint("received DT001; %s---------------------------------------------\n", name.c_str());
    // The rest of the answer (its ';') would reach the client as an answer
    // of its own; nothing the client asked can be pending yet.
    ::tcflush(fd, TCIFLUSH);
    return fd;
}

void SendAnswer(void* ctx, const std::uint8_t* answer, int len) {
    sendWebSockCatFrame(static_cast<Works*>(ctx), answer, len);
}

}  // namespace

// Collects one answer in buf_. len_ is below kCatRemoteAnswerSize on entry, because reaching it
// resets len_ to 0, so the store stays inside the buffer. The ';' is tested first: an answer whose
// 200th byte is ';' is still passed on, while a 200th byte of another kind starts the discarding.
void CatAnswerSplitter::feed(std::uint8_t byte, Emit emit, void* ctx) {
    if (discarding_) {
        discarding_ = byte != ';';
        return;
    }
    buf_[len_++] = byte;
    if (byte == ';') {
        // emit gets the splitter's own buffer, which is cleared right after the call, so it must
        // use or copy the bytes before it returns.
        if (emit) emit(ctx, buf_, len_);
        len_ = 0;
    } else if (len_ == kCatRemoteAnswerSize) {
        len_ = 0;  // no answer is this long
        discarding_ = true;
    }
    if (len_ == 0) std::memset(buf_, 0, sizeof buf_);
}

// The state outlives the call, so an answer may be split over reads: "FA00" and then "1;" give one
// emit of the 6 bytes "FA001;".
void CatAnswerSplitter::feed(const std::uint8_t* bytes, std::size_t n, Emit emit, void* ctx) {
    if (!bytes) return;
    for (std::size_t i = 0; i < n; ++i) feed(bytes[i], emit, ctx);
}

int VerifyCAT(Works* works) {
    ErrPrint("CAT serial search...\n");
    std::vector<std::string> ports;
    if (works->platform) ports = works->platform->listDevices(kCatPattern);
    if (ports.empty()) {
        ErrPrint("No CAT serial port found\n");
        return -1;
    }
    int found = -1;
    std::string foundName;
    for (auto it = ports.rbegin(); it != ports.rend(); ++it) {
        if (it != ports.rbegin()) SleepMs(2);
        found = TryCatPort(works, *it);
        if (found >= 0) {
            foundName = *it;
            break;
        }
    }
    if (found < 0) {
        const std::string configured = ConfiguredCatPort(works);
        LogError("Unable to open device %s", configured.c_str());
        ErrPrint("CAT: Unable to open device %s\n", configured.c_str());
        return -1;
    }
    // A port found by an earlier search (the readiness check) is replaced.
    {
        // The exclusive lock waits until threads using the old descriptor under the shared lock
        // are done. Closing it earlier could let the system give the same number to another file
        // while they still read or write it.
        std::unique_lock<std::shared_mutex> lock(works->catLock);
        const int old = works->catFD.exchange(found);
        if (old > 0 && old != found) ::close(old);
    }
    ErrPrint("CAT serial found:  %s---------------------------------------------\n", foundName.c_str());
    return 0;
}

void Cat(Works* works) {
    status_cat.store(0);
    // The delay is cut into 10 ms steps, 300 for 3000 ms, so that a stop is noticed within about
    // one step.
    for (int waited = 0; waited < kCatStartDelayMs; waited += 10) {
        if (!CatWanted(works)) return;  // stopped before it began: nothing to close
        SleepMs(10);
    }
    if (VerifyCAT(works) != 0) {
        const std::string configured = ConfiguredCatPort(works);
        LogError("Unable to open device %s", configured.c_str());
        ErrPrint("CAT: Unable to open device %s\n", configured.c_str());
        ExitCAT(works);
        return;
    }
    LogInfo("OK works->catFD=%d (%s)", works->catFD.load(), ConfiguredCatPort(works).c_str());
    status_cat.store(1);

    CatAnswerSplitter splitter;
    std::uint8_t buf[64];
    while (CatWanted(works)) {
        const int fd = works->catFD.load();
        if (fd <= 0) break;  // closed by the server's ExitCAT
        pollfd p{fd, POLLIN, 0};
        // Polling happens without catLock, so a thread that wants to close the port need not wait
        // for it. The short time-out bounds how long a cleared EnableCAT goes unnoticed on a
        // silent port.
        const int pr = ::poll(&p, 1, kCatPollMs);
        if (pr < 0) {
            if (errno == EINTR) continue;
            LogError("CAT poll error %d", errno);
            break;
        }
        if (pr == 0) continue;
        if (p.revents & POLLIN) {
            ssize_t n;
            {
                std::shared_lock<std::shared_mutex> lock(works->catLock);
                // With the shared lock held, the descriptor compared here cannot be closed by
                // ExitCAT or VerifyCAT before the read ends.
                if (works->catFD.load() != fd) continue;  // closed or replaced meanwhile
                n = ::read(fd, buf, sizeof buf);
            }
            if (n > 0) {
                // The lock is already released here, so sending to the client does not keep
                // ExitCAT waiting for it.
                splitter.feed(buf, static_cast<std::size_t>(n), SendAnswer, works);
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // Readable but nothing to read: the device has gone.
            if (n == 0)
                LogError("CAT port closed");
            else
                LogError("CAT read error %d", errno);
            break;
        }
        LogError("CAT port hung up");  // POLLHUP, POLLERR or POLLNVAL without data
        break;
    }
    status_cat.store(0);
    ExitCAT(works);
}

// May run twice for one failure: when the server calls it, Cat finds catFD at 0 and calls it
// again. The exchange then yields 0, so the descriptor is closed once.
void ExitCAT(Works* works) {
    ErrPrint("CAT: EXIT!!\n");
    {
        std::unique_lock<std::shared_mutex> lock(works->catLock);
        const int fd = works->catFD.exchange(0);
        if (fd > 0) ::close(fd);
    }
    works->remoteRestart.store(1);
    if (works->setup) works->setup->EnableCAT.store('0');
    AddErrore(works, ERR_REMOTE_CAT);
}

int VerifyAudioQUV(Works* works) {
    std::string out;
    if (!works->platform || !works->platform->runCommandOutput("lsusb|grep 0d8c:01af |wc -l", out)) {
        ErrPrint("Error opening pipe.\n");
        return 0;
    }
    return std::atoi(out.c_str());
}

int Get_AudioQUV(Works* works) {
    std::string out;
    if (!works->platform || !works->platform->runCommandOutput("lsusb | grep 0d8c", out)) {
        ErrPrint("Error opening pipe.\n");
        return 0;
    }
    int lines = 0;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        ErrPrint("----------------- %s\n", out.substr(at, end - at).c_str());
        ++lines;
        at = end + 1;
    }
    return lines;
}

// The checks run in order and the first that fails gives the code. The USB look-up comes first, so
// no serial port is written to unless the transceiver is there. With code 3 the CAT port stays
// open in catFD, where a later VerifyCAT replaces it.
int Find_Remote_Settings(Works* works) {
    std::vector<UsbDeviceId> devices;
    if (!works->platform || !works->platform->listUsbDevices(devices)) return 1;
    const std::uint16_t vendor = works->hxrVendorId.load();
    const std::uint16_t product = works->hxrQuvProductId.load();
    bool present = false;
    // 0000:0000 is an installation without the transceiver's IDs: nothing matches.
    if (vendor != 0 || product != 0)
        for (const UsbDeviceId& d : devices) present = present || (d.vendor == vendor && d.product == product);
    if (!present) {
        LogInfo("HXR transceiver %04x:%04x not found on USB", vendor, product);
        return 1;
    }
    if (VerifyCAT(works) != 0) {
        ErrPrint("---CAT: Unable to open device %s\n", ConfiguredCatPort(works).c_str());
        return 2;
    }
    if (VerifyAudioQUV(works) == 0) return 3;
    return 0;
}

}  // namespace hfamp
