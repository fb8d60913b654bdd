#include "core/settings_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "platform/platform.h"

namespace hfamp {
namespace {

// One settings write at a time, from remount to remount.
std::recursive_mutex g_writeLock;

bool RemountRw(Platform& platform) {
    if (platform.remountReadWrite() != 0) {
        // On the error stream too: on the unit the system log is not the
        // console, and the Parts report this failure on both.
        const int err = errno;
        LogError("can't mount rw /opt/set/ error %d", err);
        ErrPrint("can't mount rw /opt/set/ error %d\n", err);
        return false;
    }
    return true;
}

bool RemountRo(Platform& platform) {
    if (platform.remountReadOnly() != 0) {
        LogError("can't mount ro /opt/set/ error %d", errno);
        return false;
    }
    return true;
}

bool WriteAll(int fd, std::string_view content) {
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

void SyncDir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The line loop of both readers; true when it ended on a read error.
bool ReadLinesOf(std::FILE* f, std::size_t maxChars, const std::function<bool(std::string_view line)>& onLine) {
    std::string line;
    line.reserve(maxChars + 2);
    bool skipping = false;  // inside the cut-off tail of an over-long line
    bool pending = false;
    int c;
    auto emit = [&]() -> bool {
        std::string_view v(line);
        if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
        bool go = onLine(v);
        line.clear();
        pending = false;
        return go;
    };
    while ((c = std::fgetc(f)) != EOF) {
        if (c == '\n') {
            if (skipping) {
                skipping = false;
                continue;
            }
            if (!emit()) break;
            continue;
        }
        if (skipping) continue;
        if (line.size() < maxChars) {
            line.push_back(static_cast<char>(c));
            pending = true;
        } else {
            // The buffer is full: this line ends here for the reader.
            if (!emit()) {
                pending = false;
                break;
            }
            skipping = true;
        }
    }
    if (pending && !line.empty()) emit();
    // fgetc gives EOF on a read error too (a folder in place of the file,
    // an I/O error); only the error flag tells them apart.
    return std::ferror(f) != 0;
}

}  // namespace

bool ReadTextLines(const std::string& path, std::size_t maxChars,
                   const std::function<bool(std::string_view line)>& onLine) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    ReadLinesOf(f, maxChars, onLine);
    std::fclose(f);
    return true;
}

ReadResult ReadTextFile(const std::string& path, std::size_t maxChars,
                        const std::function<bool(std::string_view line)>& onLine) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return errno == ENOENT ? ReadResult::Missing : ReadResult::Unreadable;
    const bool failed = ReadLinesOf(f, maxChars, onLine);
    std::fclose(f);
    return failed ? ReadResult::Unreadable : ReadResult::Read;
}

bool ReadSettingsLines(Platform& platform, std::string_view file, std::size_t maxChars,
                       const std::function<bool(std::string_view line)>& onLine) {
    return ReadTextLines(platform.settingsPath(file), maxChars, onLine);
}

ReadResult ReadSettingsFile(Platform& platform, std::string_view file, std::size_t maxChars,
                            const std::function<bool(std::string_view line)>& onLine) {
    return ReadTextFile(platform.settingsPath(file), maxChars, onLine);
}

bool WithSettingsWritable(Platform& platform, const std::function<void()>& work) {
    std::lock_guard<std::recursive_mutex> lock(g_writeLock);
    if (!RemountRw(platform)) return false;
    work();
    RemountRo(platform);
    return true;
}

WriteResult WriteSettingsFile(Platform& platform, std::string_view file, std::string_view content,
                              mode_t mode) {
    std::lock_guard<std::recursive_mutex> lock(g_writeLock);
    if (!RemountRw(platform)) return WriteResult::RemountRwFailed;

    const std::string target = platform.settingsPath(file);
    std::string tempName;
    tempName.reserve(file.size() + 5);
    tempName.append(".").append(file).append(".tmp");
    const std::string temp = platform.settingsPath(tempName);
    WriteResult result = WriteResult::Ok;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        LogError("can't open %s for writing: %s", target.c_str(), std::strerror(errno));
        result = WriteResult::WriteFailed;
    } else {
        // The mode of a new file, even where an old temporary was left behind.
        ::fchmod(fd, mode);
        bool ok = WriteAll(fd, content) && ::fsync(fd) == 0;
        int savedErrno = ok ? 0 : errno;
        if (::close(fd) != 0 && ok) {
            savedErrno = errno;  // a deferred write error shows only here
            ok = false;
        }
        if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
            savedErrno = errno;
            ok = false;
        }
        if (!ok) {
            LogError("can't write %s: %s", target.c_str(), std::strerror(savedErrno));
            ::unlink(temp.c_str());
            result = WriteResult::WriteFailed;
        } else {
            SyncDir(platform.settingsDir());
        }
    }
    if (!RemountRo(platform) && result == WriteResult::Ok) result = WriteResult::RemountRoFailed;
    return result;
}

WriteResult AppendSettingsFile(Platform& platform, std::string_view file, std::string_view content) {
    std::lock_guard<std::recursive_mutex> lock(g_writeLock);
    if (!RemountRw(platform)) return WriteResult::RemountRwFailed;
    const std::string target = platform.settingsPath(file);
    WriteResult result = WriteResult::Ok;
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    struct stat before {};
    const bool sized = fd >= 0 && ::fstat(fd, &before) == 0;
    if (fd < 0 || !WriteAll(fd, content)) {
        const int err = errno;
        // A full disk may take part of the entry: a torn last line would
        // stay in the file, so the file goes back to its old length.
        if (sized && ::ftruncate(fd, before.st_size) != 0)
            LogError("can't restore %s after a failed append: %s", target.c_str(), std::strerror(errno));
        LogError("can't append to %s: %s", target.c_str(), std::strerror(err));
        result = WriteResult::WriteFailed;
    }
    if (fd >= 0) ::close(fd);
    if (!RemountRo(platform) && result == WriteResult::Ok) result = WriteResult::RemountRoFailed;
    return result;
}

WriteResult RemoveSettingsFile(Platform& platform, std::string_view file) {
    std::lock_guard<std::recursive_mutex> lock(g_writeLock);
    if (!RemountRw(platform)) return WriteResult::RemountRwFailed;
    const std::string target = platform.settingsPath(file);
    WriteResult result = WriteResult::Ok;
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
        LogError("can't delete %s: %s", target.c_str(), std::strerror(errno));
        result = WriteResult::WriteFailed;
    }
    if (!RemountRo(platform) && result == WriteResult::Ok) result = WriteResult::RemountRoFailed;
    return result;
}

}  // namespace hfamp
