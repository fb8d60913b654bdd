// Fixtures shared by the tests: a temporary settings folder with a
// simulated platform, a pseudo-terminal pair, and a log capture.
#pragma once

#include <sys/types.h>

#include <atomic>

#include <thread>

#include <optional>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "platform/sim/sim_platform.h"

namespace hfamp::test {

// A fresh folder under /tmp, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
    void write(std::string_view name, std::string_view content) const;
    std::string read(std::string_view name) const;  // empty when missing
    // Copies the file at `source` in as `name`; false when it cannot be read.
    bool copyIn(const std::string& source, std::string_view name) const;
    bool exists(std::string_view name) const;

private:
    std::string path_;
};

// A simulated platform on a temporary settings folder, logging nowhere.
struct SimFixture {
    TempDir dir;
    std::unique_ptr<SimPlatform> platform;
    SimFixture();
};

// A pseudo-terminal: the program opens slaveName(); the test (playing the
// device) reads and writes masterFd().
class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    int masterFd() const { return master_; }
    const std::string& slaveName() const { return slave_; }
    // Reads what arrived within timeoutMs (returns as soon as anything did).
    std::string readSome(int timeoutMs);
    void write(std::string_view bytes);

private:
    int master_ = -1;
    int slaveKeep_ = -1;  // keeps the line up while the program reopens it
    std::string slave_;
};

// Collects log lines while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(std::string_view text) const;
    std::size_t count(std::string_view text) const;

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

// Waits until pred() holds, or timeoutMs has passed; returns pred() then.
// Tests wait for the state they assert with it, never for a fixed time.
template <typename Pred>
bool WaitFor(Pred pred, int timeoutMs, int stepMs = 5) {
    const std::int64_t end = NowMs() + timeoutMs;
    while (NowMs() < end) {
        if (pred()) return true;
        SleepMs(stepMs);
    }
    return pred();
}

// Runs a program to its end or until timeoutMs has passed (then SIGTERM,
// and SIGKILL a second later). Standard output and error are collected.
struct ProcessResult {
    int exitStatus = -1;   // exit code; 128 + signal when killed by one
    bool timedOut = false;
    std::string output;    // standard output and standard error together
};
ProcessResult RunProcess(const std::vector<std::string>& argv, int timeoutMs,
                         const std::string& workingDir = {});

// A program running beside the test, its standard output and error
// collected as they come; stopped (SIGTERM, then SIGKILL) when destroyed.
class BackgroundProcess {
public:
    explicit BackgroundProcess(const std::vector<std::string>& argv);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    bool started() const { return pid_ > 0; }
    std::string output() const;
    // Waits until the output holds `text`; returns the output from it on.
    std::optional<std::string> waitForOutput(std::string_view text, int timeoutMs) const;
    bool running();
    // Ends it (SIGTERM, SIGKILL a second later); the exit status as in ProcessResult.
    int stop();

private:
    void collect();
    pid_t pid_ = -1;
    int readFd_ = -1;
    int exitStatus_ = -1;
    mutable std::mutex lock_;
    std::string output_;
    std::atomic<bool> stopReader_{false};
    std::thread reader_;
};


// The unit's program on a private /opt/set that is its own mount point, so
// the real remount commands run: empty when mount namespaces can be used
// here (root), else why not.
std::string WhyNoPrivateMounts();
// Shell lines, run under "unshare --mount", that lay tmpfs on /opt and on
// /opt/set, write setupText (printf format) as setup.txt and leave /opt/set
// read-only, as the unit finds it.
std::string PrivateSettingsMountScript(const std::string& setupText);

// A loopback TCP port free for binding now, below 32768 (TcpPort is a
// signed 16-bit setting). `spread` (a prime of the caller's own) keeps
// tests that run side by side from trying the same ports; 0 when none.
int FreeTcpPort(int spread);

// An IPv4 address of this machine other than loopback; empty when it has none.
std::string NonLoopbackAddress();

// Splits text into lines (without their line feeds).
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace hfamp::test
