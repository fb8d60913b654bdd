// Log lines with the stream each went to (system log info or error,
// standard error), collected while alive.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.h"

namespace hfamp::test {

class LevelLog {
public:
    using Line = std::pair<LogStream, std::string>;

    LevelLog() {
        SetLogObserver([this](LogStream s, std::string_view line) {
            std::lock_guard<std::mutex> lock(lock_);
            lines_.emplace_back(s, std::string(line));
        });
    }
    ~LevelLog() { SetLogObserver({}); }
    LevelLog(const LevelLog&) = delete;
    LevelLog& operator=(const LevelLog&) = delete;

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(lock_);
        return lines_;
    }
    std::vector<std::string> errors() const { return on(LogStream::SyslogError); }
    std::vector<std::string> infos() const { return on(LogStream::SyslogInfo); }
    // The system log's lines in order (standard error left out).
    std::vector<std::string> syslog() const {
        std::vector<std::string> out;
        for (auto& [s, l] : lines())
            if (s != LogStream::Stderr) out.push_back(l);
        return out;
    }
    // Lines that are exactly `text`, on that stream.
    std::size_t count(std::string_view text, LogStream stream) const {
        std::size_t n = 0;
        for (auto& [s, l] : lines()) n += s == stream && l == text;
        return n;
    }
    // System log lines holding `text`.
    std::size_t countContaining(std::string_view text) const {
        std::size_t n = 0;
        for (auto& [s, l] : lines()) n += s != LogStream::Stderr && l.find(text) != std::string::npos;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(lock_);
        lines_.clear();
    }

private:
    std::vector<std::string> on(LogStream stream) const {
        std::vector<std::string> out;
        for (auto& [s, l] : lines())
            if (s == stream) out.push_back(l);
        return out;
    }

    mutable std::mutex lock_;
    std::vector<Line> lines_;
};

}  // namespace hfamp::test
