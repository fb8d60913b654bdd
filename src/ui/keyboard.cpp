// The keyb thread: service keys of a USB keyboard.
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <string>

#include "core/clock.h"
#include "core/log.h"
#include "core/setup_file.h"
#include "core/works.h"
#include "net/update.h"
#include "platform/platform.h"
#include "ui/framebuffer.h"
#include "ui/front_panel.h"

namespace hfamp {
namespace {

// Pause between two searches for a keyboard. SleepWhileRunning cuts it into 200 slices of
// kRunCheckMs, so the long wait does not hold up the end of the program.
constexpr int kLookAgainMs = 20000;
constexpr int kRunCheckMs = 100;  // how soon a cleared run flag is seen

bool Running(Works* works) { return works->running.load() != 0; }

// Waits before the next search, never busily: a device that opens but
// fails every read is tried again only after the pause.
void LookAgainLater(Works* works) { keybLookAgain.load()(works, kLookAgainMs); }

int OpenKeyboard(Works* works, std::string& path) {
    while (Running(works)) {
        path = works->platform->findKeyboardDevice();
        if (!path.empty()) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) return fd;
            const int err = errno;
            LogError("Cannot open %s, error %d -%s", path.c_str(), err, std::strerror(err));
            ErrPrint("Cannot open %s, error %d -%s\n", path.c_str(), err, std::strerror(err));
        }
        LookAgainLater(works);
    }
    return -1;
}

enum class KeyAction { Continue, Exit };

// F1..F4: DTR or RTS of the transceiver's CAT port, for the service.
void SetCatModemLine(Works* works, const char* name, int line, bool on) {
    ErrPrint("Activated %s\n", name);
    LogInfo("Activated %s", name);
    // Held over the descriptor's load and both ioctls, so no holder of the exclusive lock can swap
    // the port in between.
    std::shared_lock<std::shared_mutex> lock(works->catLock);
    const int fd = works->catFD.load();
    // Descriptor 0 means no CAT port: never the program's own input.
    if (fd <= 0) {
        LogError("%s: no CAT port is open", name);
        return;
    }
    // TIOCMSET writes the whole set of modem lines, so the present state is read first and only
    // the wanted bit changes. Without this, setting DTR would also drop RTS.
    int lines = 0;
    if (::ioctl(fd, TIOCMGET, &lines) != 0) {
        LogError("%s: cannot read the CAT port's modem lines, error %d", name, errno);
        return;
    }
    lines = on ? (lines | line) : (lines & ~line);
    if (::ioctl(fd, TIOCMSET, &lines) != 0) LogError("%s: cannot set the CAT port's modem lines, error %d", name, errno);
}

// Runs one key press on the keyb thread. Only F12 returns Exit; an unknown key is ignored, and a
// slow action delays the next key.
KeyAction ServiceKey(Works* works, int code) {
    Platform& platform = *works->platform;
    switch (code) {
        case KEY_SYSRQ:
            ErrPrint("launching screenshot\n");
            LogInfo("launching screenshot");
            // The redirections keep the tool's output off the console and stop it from reading the
            // program's input.
            platform.runCommand("/usr/bin/fbgrab /tmp/screen.png >/dev/null 2>&1 </dev/null");
            LogInfo("launched screenshot");
            ErrPrint("launched screenshot\n");
            break;
        case KEY_F12:
            LogInfo("Exited by KEY_F12");
            works->running.store(0);
            return KeyAction::Exit;
        case KEY_F11:
            LogInfo("Save setup");
            writeSetup(works);
            break;
        case KEY_F1: SetCatModemLine(works, "KEY_F1", TIOCM_DTR, false); break;
        case KEY_F2: SetCatModemLine(works, "KEY_F2", TIOCM_DTR, true); break;
        case KEY_F3: SetCatModemLine(works, "KEY_F3", TIOCM_RTS, false); break;
        case KEY_F4: SetCatModemLine(works, "KEY_F4", TIOCM_RTS, true); break;
        case KEY_F10:
            RemoteConnection(works);
            // Sets one bit atomically, leaving the other service flags as they are.
            works->serviceFlags.fetch_or(kServiceRemoteOn);
            break;
        case KEY_F5:
        case KEY_F6:
        case KEY_F7:
        case KEY_F8:
        case KEY_F9:
            if (works->fb) fbRealize(works->fb);
            break;
        default:
            break;
    }
    return KeyAction::Continue;
}

enum class ReadEnd { Stopped, Gone, Exit };

// Reads events until the program stops, F12 or the device fails.
ReadEnd ReadKeys(Works* works, int fd, const std::string& path) {
    input_event ev{};
    std::size_t have = 0;
    while (Running(works)) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kRunCheckMs);
        if (ready == 0) continue;
        if (ready < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            LogError("error reading %s, error %d -%s", path.c_str(), err, std::strerror(err));
            return ReadEnd::Gone;
        }
        const ssize_t n = ::read(fd, reinterpret_cast<char*>(&ev) + have, sizeof ev - have);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            const int err = errno;
            LogError("error reading %s, error %d -%s", path.c_str(), err, std::strerror(err));
            return ReadEnd::Gone;  // unplugged, most likely
        }
        if (n == 0) return ReadEnd::Gone;  // end of the event stream
        have += static_cast<std::size_t>(n);
        if (have < sizeof ev) continue;
        have = 0;
        if (ev.type != EV_KEY || ev.value != 1) continue;
        if (ServiceKey(works, ev.code) == KeyAction::Exit) return ReadEnd::Exit;
    }
    return ReadEnd::Stopped;
}

}  // namespace

void KeybWaitWhileRunning(Works* works, int ms) {
    for (int t = 0; t < ms && Running(works); t += kRunCheckMs) SleepMs(std::min(kRunCheckMs, ms - t));
}

std::atomic<KeybWaitFn> keybLookAgain{&KeybWaitWhileRunning};

void keyb(Works* works) {
    ErrPrint("keyb open..\n");
    ErrPrint("****************************************\n");
    LogInfo("Keyboard function entered");
    // A keyboard that goes away is looked for again, as at the start: the
    // service keys come back when it is plugged in again.
    while (Running(works)) {
        std::string path;
        const int fd = OpenKeyboard(works, path);
        if (fd < 0) break;
        LogInfo("Keyboard opened");
        ::ioctl(fd, EVIOCGRAB, 1);  // a device that cannot be grabbed is still read
        works->platform->runCommand("stty -echo");
        LogInfo("Continuous keyboard loop started, please end using Control C\n");
        const ReadEnd end = ReadKeys(works, fd, path);
        ::close(fd);
        if (end == ReadEnd::Exit) {
            works->platform->runCommand("/bin/stty sane");
            works->platform->runCommand("/usr/bin/tput clear");
            return;
        }
        if (end == ReadEnd::Stopped) break;
        works->platform->runCommand("stty sane");  // no keyboard grabbed: the console echoes again
        LookAgainLater(works);
    }
    works->platform->runCommand("stty sane");
}

}  // namespace hfamp
