/*
 * Formats printf-style messages and hands each line to its sink, then to an optional observer.
 * LogInfo and LogError go through ToSyslog to the platform, or to standard error while none is
 * set; ErrPrint writes to standard error directly. The observer runs on the logging thread with
 * g_observerLock held, so it must not log or call SetLogObserver itself: that would deadlock.
 */
#include "core/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace hfamp {
namespace {

// Not owned: the platform must outlive its use here or be reset to nullptr first.
std::atomic<Platform*> g_platform{nullptr};
std::mutex g_observerLock;
LogObserver g_observer;
// Lets Notify return without taking the mutex when nobody listens.
std::atomic<bool> g_hasObserver{false};

std::string VFormat(const char* fmt, va_list ap) {
    char small[512];
    va_list copy;
    // The first vsnprintf uses up its argument list; the second pass needs ap untouched.
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return {};
    // n excludes the terminator, so 511 characters still fit and 512 take the second pass.
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    big.resize(static_cast<size_t>(n));
    return big;
}

void Notify(LogStream stream, std::string_view line) {
    if (!g_hasObserver.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(g_observerLock);
    // Tested again, as the observer may have been removed since the flag was read.
    if (g_observer) g_observer(stream, line);
}

void ToSyslog(LogLevel level, const std::string& line) {
    Platform* p = g_platform.load(std::memory_order_acquire);
    if (p) {
        p->log(level, line);
    } else {
        std::fprintf(stderr, "%s%s", line.c_str(), (!line.empty() && line.back() == '\n') ? "" : "\n");
    }
    Notify(level == LogLevel::Info ? LogStream::SyslogInfo : LogStream::SyslogError, line);
}

}  // namespace

void SetLogPlatform(Platform* platform) { g_platform.store(platform, std::memory_order_release); }

void SetLogObserver(LogObserver observer) {
    // Waits for a running observer call, so once this returns the previous observer is no longer
    // called.
    std::lock_guard<std::mutex> lock(g_observerLock);
    g_observer = std::move(observer);
    g_hasObserver.store(static_cast<bool>(g_observer), std::memory_order_release);
}

void LogInfo(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = VFormat(fmt, ap);
    va_end(ap);
    ToSyslog(LogLevel::Info, line);
}

void LogError(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = VFormat(fmt, ap);
    va_end(ap);
    ToSyslog(LogLevel::Error, line);
}

void ErrPrint(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = VFormat(fmt, ap);
    va_end(ap);
    std::fputs(line.c_str(), stderr);
    Notify(LogStream::Stderr, line);
}

std::string Format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = VFormat(fmt, ap);
    va_end(ap);
    return s;
}

}  // namespace hfamp
