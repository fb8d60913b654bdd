// Logging: the system log (info and error levels) and the error stream.
//
// The texts the Parts quote are passed here verbatim; the sink is the
// platform's system log. Tests install a capture to read what was logged.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace hfamp {

// Where syslog lines go; set once by start-up (nullptr: standard error).
void SetLogPlatform(Platform* platform);

// printf-style. A trailing line feed in the format is kept as written.
void LogInfo(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LogError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes to the error stream (standard error), as the program's diagnostics.
void ErrPrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Sees every line logged or printed (for tests); empty function removes it.
enum class LogStream { SyslogInfo, SyslogError, Stderr };
using LogObserver = std::function<void(LogStream, std::string_view)>;
void SetLogObserver(LogObserver observer);

// Formats like snprintf into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace hfamp
