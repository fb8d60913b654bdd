/*
 * Emulates a radio on a pseudo-terminal. The constructor opens both ends, and start() launches a
 * thread whose run() gathers bytes into 5-byte commands for handle(), which updates the VFO state
 * or builds an answer and writes it to the master side. Setters and test faults come from other
 * threads: lock_ guards the VFO, the queued faults and the command log, sendLock_ keeps writes on
 * the line apart, and the remaining switches are atomics.
 */
#include "sim/ft817.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <algorithm>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace hfamp::sim {
namespace {

constexpr int kCommandSize = 5;
constexpr int kResyncMs = 200;

// Two decimal digits per byte: 42 becomes 0x42. Values above 99 do not fit, so callers reduce
// modulo 100 first.
std::uint8_t ToBcd(unsigned v) { return static_cast<std::uint8_t>(((v / 10) << 4) | (v % 10)); }
unsigned FromBcd(std::uint8_t b) { return (b >> 4) * 10u + (b & 0x0Fu); }

std::int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Ft817::Ft817() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        // The destructor does not run when a constructor throws, so the descriptor is closed by
        // hand here and below.
        if (master_ >= 0) ::close(master_);
        throw std::runtime_error("FT-817: no pseudo-terminal");
    }
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) {
        ::close(master_);
        throw std::runtime_error("FT-817: no pseudo-terminal name");
    }
    slave_ = name;
    slaveKeep_ = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    // Raw mode matters even without a real port: in the default mode the terminal would echo the
    // radio's answers back to it as commands, hold input until a line end and translate some
    // bytes.
    if (slaveKeep_ >= 0 && ::tcgetattr(slaveKeep_, &tio) == 0) {
        ::cfmakeraw(&tio);
        tio.c_cflag |= CSTOPB;
        ::cfsetispeed(&tio, B38400);
        ::cfsetospeed(&tio, B38400);
        ::tcsetattr(slaveKeep_, TCSANOW, &tio);
    }
}

Ft817::~Ft817() {
    // The thread must be joined before the descriptors it polls are closed.
    stop();
    if (slaveKeep_ >= 0) ::close(slaveKeep_);
    if (master_ >= 0) ::close(master_);
}

void Ft817::start() {
    // A second start() while running is a no-op; assigning over a joinable std::thread would
    // terminate the program.
    if (running_.exchange(true)) return;
    thread_ = std::thread([this] { run(); });
}

void Ft817::stop() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
}

void Ft817::setFrequency(std::uint32_t hz) {
    std::lock_guard<std::mutex> lock(lock_);
    tenHz_ = (hz / 10) % 100000000u;  // eight BCD digits
}

std::uint32_t Ft817::frequency() const {
    std::lock_guard<std::mutex> lock(lock_);
    return tenHz_ * 10;
}

void Ft817::setMode(std::uint8_t mode) {
    std::lock_guard<std::mutex> lock(lock_);
    mode_ = mode;
}

std::vector<std::uint8_t> Ft817::frequencyAnswerLocked() const {
    // 14 234 560 Hz is held as 1423456 and goes out as 01 42 34 56, followed by the mode.
    return {ToBcd(tenHz_ / 1000000 % 100), ToBcd(tenHz_ / 10000 % 100), ToBcd(tenHz_ / 100 % 100),
            ToBcd(tenHz_ % 100), mode_};
}

std::vector<std::uint8_t> Ft817::frequencyAnswer() const {
    std::lock_guard<std::mutex> lock(lock_);
    return frequencyAnswerLocked();
}

std::uint8_t Ft817::mode() const {
    std::lock_guard<std::mutex> lock(lock_);
    return mode_;
}

void Ft817::setRawAnswer(std::vector<std::uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(lock_);
    if (bytes.empty())
        raw_.reset();
    else
        raw_ = std::move(bytes);
}

void Ft817::appendToNextAnswer(std::vector<std::uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(lock_);
    // Replaces bytes still waiting from an earlier call rather than adding to them.
    appendNext_ = std::move(bytes);
}

void Ft817::prependToNextAnswer(std::vector<std::uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(lock_);
    prependNext_ = std::move(bytes);
}

bool Ft817::badAnswerPending() const {
    std::lock_guard<std::mutex> lock(lock_);
    return !appendNext_.empty() || !prependNext_.empty();
}

void Ft817::sendStray(const std::vector<std::uint8_t>& bytes) {
    // Shares sendLock_ with the answers, so stray bytes cannot land inside one send(), but they
    // can fall into the gap of a split answer.
    std::lock_guard<std::mutex> lock(sendLock_);
    sendLocked(bytes.data(), bytes.size());
}

void Ft817::setSplitAnswer(int firstBytes, int gapMs) {
    // The gap is stored first because handle() reads splitFirst_ before splitGapMs_: once it sees
    // the new split, it sees the matching gap too.
    splitGapMs_.store(gapMs);
    splitFirst_.store(firstBytes);
}

std::vector<std::vector<std::uint8_t>> Ft817::commands() const {
    std::lock_guard<std::mutex> lock(lock_);
    return commands_;
}

void Ft817::run() {
    std::uint8_t cmd[kCommandSize];
    int have = 0;
    std::int64_t lastByte = 0;
    while (running_.load()) {
        pollfd pfd{master_, POLLIN, 0};
        // The 20 ms timeout lets the loop notice stop() on a quiet line.
        const int pr = ::poll(&pfd, 1, 20);
        if (pr <= 0 || !(pfd.revents & POLLIN)) {
            // POLLHUP without a reader open is no reason to spin.
            if (pr > 0) ::usleep(5000);
            continue;
        }
        std::uint8_t buf[64];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) {
            ::usleep(5000);
            continue;
        }
        const std::int64_t now = NowMs();
        // After three bytes and a 250 ms pause, the three are discarded and the next byte counts
        // as the first of a new command.
        if (have > 0 && now - lastByte > kResyncMs) have = 0;
        lastByte = now;
        // One read may hold several commands or end inside one; have carries the remainder into
        // the next read.
        for (ssize_t i = 0; i < n; ++i) {
            cmd[have++] = buf[i];
            if (have == kCommandSize) {
                handle(cmd);
                have = 0;
            }
        }
    }
}

void Ft817::handle(const std::uint8_t* cmd) {
    std::vector<std::uint8_t> answer;
    {
        // Held while the answer is built, but not while it is sent, so the split gap or a blocking
        // write does not stall the setters.
        std::lock_guard<std::mutex> lock(lock_);
        commands_.emplace_back(cmd, cmd + kCommandSize);
        switch (cmd[4]) {
        case 0x03:
            readCommands_.fetch_add(1);
            if (raw_) {
                answer = *raw_;
            } else {
                answer = frequencyAnswerLocked();
            }
            // The cut comes before the extra bytes are added: length 4 with one appended byte
            // yields 5 bytes. Raw answers are cut as well, and a negative length counts as 0.
            if (answerLength_.load() < static_cast<int>(answer.size()))
                answer.resize(static_cast<std::size_t>(std::max(0, answerLength_.load())));
            answer.insert(answer.begin(), prependNext_.begin(), prependNext_.end());
            answer.insert(answer.end(), appendNext_.begin(), appendNext_.end());
            // One-shot faults are used up here, even if silent_ then suppresses the answer.
            prependNext_.clear();
            appendNext_.clear();
            break;
        case 0x01: {
            // Both nibbles of the four bytes must be 0 to 9; otherwise the frequency stays as it
            // was.
            bool bcd = true;
            for (int i = 0; i < 4; ++i)
                if ((cmd[i] & 0x0F) > 9 || cmd[i] >= 0xA0) bcd = false;
            if (bcd)
                tenHz_ = FromBcd(cmd[0]) * 1000000u + FromBcd(cmd[1]) * 10000u + FromBcd(cmd[2]) * 100u +
                         FromBcd(cmd[3]);
            break;
        }
        case 0x07:
            mode_ = cmd[0];
            break;
        case 0xE7:
            answer = {0x00};  // squelch open, no discriminator offset, S0
            break;
        case 0xF7:
            answer = {0xFF};  // not transmitting
            break;
        default:
            break;
        }
    }
    // Tested after the command has been logged and applied, so a silent radio still follows set
    // commands.
    if (silent_.load() || answer.empty()) return;
    const std::size_t first = static_cast<std::size_t>(std::max(0, splitFirst_.load()));
    // Other answers are not split, and a first piece as long as the answer or longer means a
    // single write.
    if (cmd[4] == 0x03 && first > 0 && first < answer.size()) {
        send(answer.data(), first);
        ::usleep(static_cast<useconds_t>(std::max(0, splitGapMs_.load())) * 1000u);
        send(answer.data() + first, answer.size() - first);
        return;
    }
    send(answer.data(), answer.size());
}

void Ft817::send(const std::uint8_t* bytes, std::size_t n) {
    std::lock_guard<std::mutex> lock(sendLock_);
    sendLocked(bytes, n);
}

// The caller holds sendLock_. A short write continues where it stopped and an interrupted one is
// retried; on other failures the rest is dropped without a report.
void Ft817::sendLocked(const std::uint8_t* bytes, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(master_, bytes + done, n - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

}  // namespace hfamp::sim
