#include "net/update.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/log.h"
#include "core/settings_files.h"
#include "core/works.h"
#include "platform/platform.h"

namespace hfamp {
namespace {

constexpr std::size_t kScriptLineChars = 127;
constexpr std::size_t kErrorNumberAt = 10;
constexpr int kRunCheckMs = 100;  // how soon a stopping program is seen

bool Running(Works* works) { return works->running.load() != 0; }

// The decimal number at the start of `text`, read as atoi does (leading
// blanks, a sign, digits). False when there are no digits or the number
// does not fit an int.
bool LeadingNumber(std::string_view text, int& value) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long n = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        n = n * 10 + (text[i] - '0');
        if (n > static_cast<long long>(INT_MAX) + 1) return false;
    }
    if (digits == 0) return false;
    if (negative) n = -n;
    if (n < INT_MIN || n > INT_MAX) return false;
    value = static_cast<int>(n);
    return true;
}

void SetUpdateMessage(Works* works, std::string_view text) {
    std::lock_guard<std::mutex> lock(works->updateMessageLock);
    const std::size_t n = std::min(text.size(), sizeof works->updateMessage - 1);
    std::memcpy(works->updateMessage, text.data(), n);
    works->updateMessage[n] = '\0';
}

int RunGetpack(Works* works, const char* script) {
    SetUpdateMessage(works, "0");
    std::string output;
    if (!works->platform->runCommandOutput(script, output)) {
        LogError("%s cannot be started", script);
        ErrPrint("%s cannot be started\n", script);
        // Other threads still use works and the process-wide tables: leave
        // without running the static destructors under them.
        std::fflush(nullptr);
        ::_exit(1);
    }
    char message[sizeof works->updateMessage];
    {
        std::lock_guard<std::mutex> lock(works->updateMessageLock);
        std::memcpy(message, works->updateMessage, sizeof message);
    }
    const int result = ParseGetpackOutput(output, message, sizeof message);
    SetUpdateMessage(works, message);
    return result;
}

}  // namespace

int ParseGetpackOutput(std::string_view output, char* message, std::size_t size) {
    int result = -1;
    std::string_view previous;
    bool havePrevious = false;
    std::size_t at = 0;
    while (at < output.size()) {
        std::size_t end = output.find('\n', at);
        const bool last = end == std::string_view::npos;
        if (last) end = output.size();
        std::string_view line = output.substr(at, end - at);
        at = last ? output.size() : end + 1;
        // A line longer than the reader's buffer ends there; its tail is not
        // a line of its own.
        if (line.size() > kScriptLineChars) line = line.substr(0, kScriptLineChars);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        if (line.substr(0, 5) == "ALLOK") return 0;
        if (line.substr(0, 5) == "KEVOE") {
            int number = 0;
            // An error line whose number is missing or 0 is still an error:
            // 0 would read as success and restart the unit.
            const bool readable = line.size() > kErrorNumberAt && LeadingNumber(line.substr(kErrorNumberAt), number);
            result = readable && number != 0 ? number : -1;
            if (havePrevious && message && size > 0) {
                const std::size_t n = std::min(previous.size(), size - 1);
                std::memcpy(message, previous.data(), n);
                message[n] = '\0';
            }
        }
        previous = line;
        havePrevious = true;
    }
    return result;
}

int DeleteLastGoodLink(Works* works) {
    // The 30 s job and the menu may meet here: one root remount pair at a time.
    static std::mutex deleting;
    std::lock_guard<std::mutex> lock(deleting);
    Platform& platform = *works->platform;
    const std::string rootMarker = platform.systemPath("/opt/good");
    struct stat st {};
    if (!rootMarker.empty() && ::lstat(rootMarker.c_str(), &st) == 0) {
        ErrPrint("**** DELETE /OPT/GOOD EXIST !!\n");
        // Read-only again afterwards only where it was read-only before: a
        // unit whose root is writable (a stock system) must keep it so.
        struct statvfs rootFs {};
        const std::string root = platform.systemPath("/");
        const bool rootWasReadOnly = ::statvfs(root.c_str(), &rootFs) != 0 || (rootFs.f_flag & ST_RDONLY) != 0;
        const int rw = platform.runCommand("/bin/mount -o remount defaults,rw /");
        if (rw != 0) {
            LogError("can't remount / read-write, status %d errno %d", rw, errno);
            ErrPrint("can't remount / read-write, status %d\n", rw);
            return -1;
        }
        const bool deleted = ::unlink(rootMarker.c_str()) == 0 || errno == ENOENT;
        const int err = errno;
        SleepMs(10);
        if (!deleted) {
            LogError("can't delete /opt/good error %d", err);
            ErrPrint("can't delete /opt/good error %d\n", err);
        }
        // Read-only again even when the deletion failed: a read-only root
        // is never left writable.
        if (rootWasReadOnly) {
            const int ro = platform.runCommand("/bin/mount -o remount defaults,ro /");
            if (ro != 0) LogError("can't remount / read-only, status %d errno %d", ro, errno);
        }
        if (!deleted) return -1;
    }
    // Between the settings folder's own remounts, and never while another
    // settings write has it writable.
    int status = 0;
    const bool writable = WithSettingsWritable(platform, [&] {
        const std::string marker = platform.settingsPath("good");
        if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
            status = errno;
            LogError("can't delete /opt/set/good error %d", status);
            ErrPrint("can't delete /opt/set/good error %d\n", status);
        }
    });
    if (!writable) return -1;
    ErrPrint("END AGG FW %i..\n", status);
    return status;
}

bool AggFWJob(Works* works, int waitSeconds) {
    for (int s = 0; s < waitSeconds; ++s) {
        for (int t = 0; t < 1000; t += kRunCheckMs) {
            // Detached: it must be gone before shutdown frees works.
            if (!Running(works)) return false;
            SleepMs(kRunCheckMs);
        }
    }
    if (!Running(works)) return false;
    DeleteLastGoodLink(works);
    return true;
}

void AggFWThread(Works* works) { AggFWJob(works, 30); }

int ReadSystemGetpack(Works* works) { return RunGetpack(works, "/opt/QuvZef/getpack.sh"); }

int ReadSystemGetpack2(Works* works) { return RunGetpack(works, "/opt/QuvZef/getpack2.sh"); }

void RemoteConnection(Works* works) {
    ErrPrint("launching ssh\n");
    LogInfo("launching ssh");
    DeleteLastGoodLink(works);
    SleepMs(1000);
    works->platform->runCommand("/opt/sshshell");
    LogInfo("launched ssh");
}

}  // namespace hfamp
