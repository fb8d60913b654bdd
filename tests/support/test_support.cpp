#include "test_support.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace ampctl::test {

TempDir::TempDir() {
    char tmpl[] = "/tmp/ampctl-test-XXXXXX";
    char* p = ::mkdtemp(tmpl);
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(std::string_view name, std::string_view content) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out << content;
}

std::string TempDir::read(std::string_view name) const {
    std::ifstream in(file(name), std::ios::binary);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool TempDir::exists(std::string_view name) const { return std::filesystem::exists(file(name)); }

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

bool LogCapture::contains(std::string_view text) const { return count(text) > 0; }

std::size_t LogCapture::count(std::string_view text) const {
    std::lock_guard<std::mutex> lock(lock_);
    std::size_t n = 0;
    for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

}  // namespace ampctl::test
