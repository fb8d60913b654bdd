/*
 * Gives tests scratch folders, pseudo-terminals, captured log lines and child processes. Both ways
 * of running a program start in SpawnWithPipe, which puts the child's output and errors on one
 * pipe. RunProcess then drains that pipe in its own loop until the child ends, while
 * BackgroundProcess leaves it to a reader thread, and DecodeStatus turns either one's wait status
 * into a single number. Captured log lines and the reader thread's output sit behind a mutex,
 * since they can grow while a test looks at them.
 */
#include "test_support.h"

#include <cstdlib>
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <termios.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/clock.h"

namespace hfamp::test {

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/hfamp-test-XXXXXX";
    char* p = ::mkdtemp(tmpl);
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
}

TempDir::~TempDir() {
    // With an error_code a failed removal is ignored; the throwing form would end the program from
    // inside a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(std::string_view name, std::string_view content) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out << content;
}

// The source is opened first, so an unreadable one leaves an existing `name` untouched.
bool TempDir::copyIn(const std::string& source, std::string_view name) const {
    std::ifstream in(source, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    write(name, ss.str());
    return true;
}

std::string TempDir::read(std::string_view name) const {
    std::ifstream in(file(name), std::ios::binary);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool TempDir::exists(std::string_view name) const { return std::filesystem::exists(file(name)); }

// Settings and assets share the one folder. `dir` is declared before `platform`, so its path
// exists here and the folder outlives the platform.
SimFixture::SimFixture() {
    SimPlatformOptions opts;
    opts.settingsDir = dir.path();
    opts.assetDir = dir.path();
    opts.logToStderr = false;
    platform = std::make_unique<SimPlatform>(opts);
}

PtyPair::PtyPair() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
        throw std::runtime_error("no pseudo-terminal");
    slave_ = ::ptsname(master_);
    slaveKeep_ = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Raw mode turns off echo, line buffering and line-feed translation, so bytes cross the pair
    // unchanged in both directions.
    termios tio{};
    if (slaveKeep_ >= 0 && ::tcgetattr(slaveKeep_, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(slaveKeep_, TCSANOW, &tio);
    }
}

PtyPair::~PtyPair() {
    if (slaveKeep_ >= 0) ::close(slaveKeep_);
    if (master_ >= 0) ::close(master_);
}

// Does a single read of at most 4096 bytes; anything beyond that waits for the next call. Empty on
// time-out.
std::string PtyPair::readSome(int timeoutMs) {
    std::string out;
    pollfd pfd{master_, POLLIN, 0};
    if (::poll(&pfd, 1, timeoutMs) > 0 && (pfd.revents & POLLIN)) {
        char buf[4096];
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) out.assign(buf, static_cast<std::size_t>(n));
    }
    return out;
}

void PtyPair::write(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

// The observer holds `this`, so the destructor has to clear it before the lock and the lines go
// away.
LogCapture::LogCapture() {
    SetLogObserver([this](LogStream, std::string_view line) {
        std::lock_guard<std::mutex> lock(lock_);
        lines_.emplace_back(line);
    });
}

LogCapture::~LogCapture() { SetLogObserver({}); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(lock_);
    return lines_;
}

// Takes no lock itself: count() does, and locking a std::mutex twice on one thread is undefined.
bool LogCapture::contains(std::string_view text) const { return count(text) > 0; }

// Counts lines, not occurrences: a line holding `text` twice adds one.
std::size_t LogCapture::count(std::string_view text) const {
    std::lock_guard<std::mutex> lock(lock_);
    std::size_t n = 0;
    for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

namespace {

// Starts argv with standard output and error on one pipe; the read end in
// readFd. The child's pid, or -1.
pid_t SpawnWithPipe(const std::vector<std::string>& argv, const std::string& workingDir, int& readFd) {
    int pipeFds[2];
    // Both ends close on exec, but the dup2 copies on 1 and 2 do not inherit that flag, so the new
    // program holds the pipe only there. The parent closes its own write end below, otherwise end
    // of file would never arrive.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return -1;
    }
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        // 126 reports a failed chdir and 127 a failed exec. _exit avoids flushing stdio buffers
        // copied from the parent.
        if (!workingDir.empty() && ::chdir(workingDir.c_str()) != 0) ::_exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    readFd = pipeFds[0];
    return pid;
}

// Exit code 3 gives 3; death by SIGTERM (15) gives 143, by SIGKILL (9) gives 137.
int DecodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv) {
    pid_ = SpawnWithPipe(argv, {}, readFd_);
    if (pid_ > 0) reader_ = std::thread([this] { collect(); });
}

BackgroundProcess::~BackgroundProcess() { stop(); }

void BackgroundProcess::collect() {
    while (!stopReader_.load()) {
        pollfd pfd{readFd_, POLLIN, 0};
        // The short poll lets the loop notice stopReader_ even while a silent program keeps the
        // pipe open.
        if (::poll(&pfd, 1, 50) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(readFd_, buf, sizeof buf);
        if (n <= 0) {
            if (n == 0) return;  // every writer closed it
            if (errno != EINTR) return;
            continue;
        }
        std::lock_guard<std::mutex> g(lock_);
        output_.append(buf, static_cast<std::size_t>(n));
    }
}

std::string BackgroundProcess::output() const {
    std::lock_guard<std::mutex> g(lock_);
    return output_;
}

std::optional<std::string> BackgroundProcess::waitForOutput(std::string_view text, int timeoutMs) const {
    std::optional<std::string> found;
    WaitFor(
        [&] {
            // Searches everything collected so far, so text that came before the call also
            // matches.
            std::lock_guard<std::mutex> g(lock_);
            const auto at = output_.find(text);
            if (at == std::string::npos) return false;
            found = output_.substr(at);
            return true;
        },
        timeoutMs, 10);
    return found;
}

// Reaps the child once it has ended and forgets its pid, so later calls neither wait for nor
// signal a number the system may reuse. started() is false from then on.
bool BackgroundProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exitStatus_ = DecodeStatus(status);
        pid_ = -1;
        return false;
    }
    return true;
}

// Can be repeated: a second call finds no pid, thread or descriptor left and returns the stored
// status.
int BackgroundProcess::stop() {
    if (running()) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        if (!WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 1000, 10)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        exitStatus_ = DecodeStatus(status);
        pid_ = -1;
    }
    if (reader_.joinable()) {
        // The reader is joined before the descriptor closes, or it could poll a number already
        // reused. The flag is needed because a grandchild may still hold the pipe open.
        stopReader_.store(true);
        reader_.join();
    }
    if (readFd_ >= 0) {
        ::close(readFd_);
        readFd_ = -1;
    }
    return exitStatus_;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, int timeoutMs, const std::string& workingDir) {
    ProcessResult result;
    int readFd = -1;
    const pid_t pid = SpawnWithPipe(argv, workingDir, readFd);
    if (pid < 0) return result;
    const auto start = NowMs();
    bool termSent = false, killSent = false;
    int status = 0;
    for (;;) {
        // Reading goes on while waiting, since a child that fills the pipe would block and never
        // exit.
        pollfd pfd{readFd, POLLIN, 0};
        if (::poll(&pfd, 1, 50) > 0) {
            char buf[4096];
            ssize_t n = ::read(readFd, buf, sizeof buf);
            if (n > 0) result.output.append(buf, static_cast<std::size_t>(n));
        }
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        const auto elapsed = NowMs() - start;
        // With timeoutMs 10000, SIGTERM goes out after 10 s and SIGKILL after 11 s.
        if (!termSent && elapsed > timeoutMs) {
            result.timedOut = true;
            ::kill(pid, SIGTERM);
            termSent = true;
        } else if (termSent && !killSent && elapsed > timeoutMs + 1000) {
            ::kill(pid, SIGKILL);
            killSent = true;
        }
    }
    // What is still in the pipe.
    for (;;) {
        pollfd pfd{readFd, POLLIN, 0};
        // A zero time-out takes what is already there without waiting for descendants that still
        // hold the pipe.
        if (::poll(&pfd, 1, 0) <= 0) break;
        char buf[4096];
        ssize_t n = ::read(readFd, buf, sizeof buf);
        if (n <= 0) break;
        result.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(readFd);
    result.exitStatus = DecodeStatus(status);
    return result;
}

int FreeTcpPort(int spread) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Ports fall in 20000 to 31999. Within one millisecond each attempt moves the offset by
        // 104729 % 12000 = 8729, so 20100 is followed by 28829 and then 25558.
        const int port =
            20000 + static_cast<int>((NowMs() * spread + ::getpid() * 31337LL + attempt * 104729LL) % 12000);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) continue;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        // The bind is only a trial: closing the socket gives the port up again, so another process
        // can take it before the caller does.
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return port;
    }
    return 0;
}

std::string NonLoopbackAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::string found;
    for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
    }
    ::freeifaddrs(list);
    return found;
}

std::string WhyNoPrivateMounts() {
    if (::geteuid() != 0) return "needs root for a private mount namespace";
    // Being root is not enough where the system forbids new namespaces, so one is really tried.
    ProcessResult probe = RunProcess({"unshare", "--mount", "true"}, 10000);
    if (probe.exitStatus != 0) return "no mount namespaces here: " + probe.output;
    return {};
}

std::string PrivateSettingsMountScript(const std::string& setupText) {
    // The tmpfs on /opt lets mkdir work without touching the real folder. setup.txt must be
    // written before the remount, and setupText must not hold a single quote, which would end the
    // shell string.
    return "mount -t tmpfs tmpfs /opt\n"
           "mkdir -p /opt/set\n"
           "mount -t tmpfs tmpfs /opt/set\n"
           "printf '" + setupText + "' > /opt/set/setup.txt\n"
           "mount -o remount,ro /opt/set\n";
}

// "a\n\nb\n" gives "a", "" and "b": empty lines are kept, but a final line feed adds none. Empty
// text gives no lines.
std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

}  // namespace hfamp::test
