/*
 * Plays the controller board on the master side of a pseudo-terminal: a thread collects framed
 * commands byte by byte, runs them against a simulated state and writes framed answers back,
 * spoiled on the way by any faults queued for them. The same thread feeds elapsed real time into
 * the thermal model. Changes to drive, load or frequency are followed by evaluate(), which
 * recomputes the readings and latches protections that trip. One mutex guards state, faults and
 * counters; it is not recursive, so the model and fault helpers expect it held, and it is released
 * before the thread sleeps or writes.
 */
#include "sim/controller_board.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace hfamp::sim {
namespace {

constexpr double kRfSenseW = 0.1;
constexpr double kPassThrough = 0.977;  // 0.1 dB of relays in stand-by
constexpr double kHighSwrMinW = 2.0;
constexpr double kHighSwrShareOfRated = 0.25;  // reflected power the stage takes
constexpr double kSensorFaultMinA = 2.0;
constexpr int kBusyAfterResetMs = 300;
constexpr int kPollMs = 50;
constexpr int kWriteTimeoutMs = 1000;

// Band edges the board knows, for the band-change stand-by: a frequency
// falls into a band or into the gap below one.
struct Band {
    std::uint32_t lo, hi;
};
constexpr std::array<Band, 11> kBands = {{{1700000, 2100000},
                                          {3400000, 4100000},
                                          {5200000, 5500000},
                                          {6900000, 7400000},
                                          {10000000, 10200000},
                                          {13900000, 14450000},
                                          {17900000, 18250000},
                                          {20900000, 21550000},
                                          {24800000, 25100000},
                                          {27900000, 29800000},
                                          {49900000, 54100000}}};

int BandBin(std::uint32_t hz) {
    // Relies on kBands being in ascending order. Odd results are bands and even ones the gaps
    // below them: 14.2 MHz gives 11, 12 MHz gives 10, and anything above the last band gives 22.
    for (std::size_t i = 0; i < kBands.size(); ++i) {
        if (hz < kBands[i].lo) return static_cast<int>(2 * i);
        if (hz <= kBands[i].hi) return static_cast<int>(2 * i + 1);
    }
    return static_cast<int>(2 * kBands.size());
}

// n decimal digits at the start of t.
bool Digits(std::string_view t, std::size_t n, std::uint64_t& out) {
    if (t.size() < n) return false;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(t[i] - '0');
    }
    out = v;
    return true;
}

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool HexDigits(std::string_view t, std::size_t n, std::uint32_t& out) {
    if (t.size() < n) return false;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int h = Hex(t[i]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    out = v;
    return true;
}

template <typename... Args>
std::string Format(const char* fmt, Args... args) {
    char buf[128];
    const int n = std::snprintf(buf, sizeof buf, fmt, args...);
    if (n < 0) return {};
    // snprintf returns the length the full text would have had, which can exceed the buffer; the
    // cap at 127 keeps the copy inside it when the text was cut.
    return std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

// The two letters of a refused command, made printable.
std::string Refusal(std::string_view text, char kind) {
    std::string r;
    for (std::size_t i = 0; i < 2; ++i) {
        const char c = i < text.size() ? text[i] : '?';
        // A ';' or control character here would end or garble the answer early, so it becomes '?',
        // as does a missing letter. "SA5;" refused with '!' gives "SA!;".
        r += (c > ' ' && c < 0x7F && c != ';') ? c : '?';
    }
    r += kind;
    r += ';';
    return r;
}

std::string FixedText(const std::string& s, std::size_t n, char pad) {
    std::string r = s.substr(0, n);
    r.resize(n, pad);
    return r;
}

}  // namespace

ControllerBoard::ControllerBoard(ControllerBoardOptions options) : options_(std::move(options)) {
    auto load = parseLoad(options_.load);
    if (!load) {
        // The fallback gives the model a load to work with, so the object stays usable without a
        // line; start() sees loadOk_ and refuses to run, and lastError() tells why.
        loadOk_ = false;
        error_ = "unknown load \"" + options_.load + "\"";
        load = parseLoad("50");
    }
    loads_.fill(*load);
    network_ = TunerNetwork(options_.tuner);
    driveW_ = std::max(0.0, options_.driveWatts);
    ambientC_ = options_.ambientC;
    frequencyHz_ = options_.frequencyHz;
    state_.variant = options_.variant == '1' ? '1' : '0';
    stage_ = AmpStage::forVariant(state_.variant, options_.ratedDriveW);
    thermal_.reset(ambientC_);
    // powerOnReset() keeps the variant set above and also counts a reset and starts the busy time.
    // The two lines after it undo those, as construction is not a reset the unit has seen.
    // evaluate() comes last because it needs the loads, network and stage in place.
    powerOnReset();
    counters_.resets = 0;
    busyUntil_ = {};  // the unit connects long after power-on
    evaluate();
}

ControllerBoard::~ControllerBoard() { stop(); }

bool ControllerBoard::start() {
    if (running()) return true;
    std::lock_guard<std::mutex> g(lock_);
    if (!loadOk_) return false;
    auto fail = [&](const char* what) {
        // errno is read before the closes below, which could overwrite it. Setting each descriptor
        // to -1 leaves the object ready for another start().
        error_ = std::string(what) + ": " + std::strerror(errno);
        for (int* fd : {&master_, &slaveKeep_, &wakeRead_, &wakeWrite_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        return false;
    };
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) return fail("posix_openpt");
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return fail("unlockpt");
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) return fail("ptsname");
    slaveName_ = name;
    // Holding the slave open keeps the line up while the unit reopens it.
    slaveKeep_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slaveKeep_ < 0) return fail("open slave");
    termios tio{};
    if (::tcgetattr(slaveKeep_, &tio) != 0) return fail("tcgetattr");
    ::cfmakeraw(&tio);
    // These settings belong to the terminal, not to this one descriptor, so they also hold for
    // whoever opens slaveName() until they are changed. Raw mode matters because a terminal's
    // usual echo and line-end translation would send the board its own answers or alter the bytes.
    tio.c_cflag |= CREAD | CLOCAL;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    if (::tcsetattr(slaveKeep_, TCSANOW, &tio) != 0) return fail("tcsetattr");
    const int fl = ::fcntl(master_, F_GETFL);
    // With a blocking master, a write into a full line could hang the thread; non-blocking,
    // writeAll() gets EAGAIN and can apply its time limit and notice a stop.
    if (fl < 0 || ::fcntl(master_, F_SETFL, fl | O_NONBLOCK) != 0) return fail("fcntl");
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe");
    wakeRead_ = p[0];
    wakeWrite_ = p[1];
    error_.clear();
    // Drops a half-received frame from an earlier run. The stop flag must be cleared before the
    // thread exists, or run() could see the old value and leave at once.
    reader_.reset();
    stopping_.store(false);
    thread_ = std::thread([this] { run(); });
    return true;
}

void ControllerBoard::stop() {
    if (!thread_.joinable()) return;
    // The flag goes up before the byte is written, so a thread woken by the byte finds it set. The
    // join happens without the lock because the thread may need it to finish, and the descriptors
    // are closed only afterwards since the thread uses them unlocked.
    stopping_.store(true);
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeWrite_, &b, 1);
    thread_.join();
    std::lock_guard<std::mutex> g(lock_);
    for (int* fd : {&master_, &slaveKeep_, &wakeRead_, &wakeWrite_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

std::string ControllerBoard::slaveName() const {
    std::lock_guard<std::mutex> g(lock_);
    return slaveName_;
}

std::string ControllerBoard::lastError() const {
    std::lock_guard<std::mutex> g(lock_);
    return error_;
}

// ---- the thread -----------------------------------------------------------

void ControllerBoard::run() {
    auto last = Clock::now();
    char buf[256];
    while (!stopping_.load()) {
        pollfd fds[2] = {{master_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        // The time limit lets the thermal model move on when no bytes arrive. The step is the time
        // really elapsed, not the nominal 50 ms, so a long answer delay is caught up on the next
        // pass.
        const int pr = ::poll(fds, 2, kPollMs);
        const auto now = Clock::now();
        {
            std::lock_guard<std::mutex> g(lock_);
            advance(std::chrono::duration<double>(now - last).count());
        }
        last = now;
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) {
            while (::read(wakeRead_, buf, sizeof buf) > 0) {
            }
        }
        if (stopping_.load()) break;
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            // One read may hold several frames or only part of one; reader_ keeps the partial
            // frame between reads. The lock covers each byte separately and is released before
            // handleFrame(), which takes it again itself.
            for (ssize_t i = 0; i < n && !stopping_.load(); ++i) {
                ReceivedFrame frame;
                bool done;
                {
                    std::lock_guard<std::mutex> g(lock_);
                    done = reader_.feed(buf[i], frame);
                    counters_.overflows = reader_.overflows();
                }
                if (done) handleFrame(frame);
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            // No reader on the other side: do not spin on the hang-up.
            waitOrStop(kPollMs);
        }
    }
}

// Waits out the given time and returns true, or returns false as soon as a stop is asked for. The
// wake byte is left in the pipe, so later polls return at once as well.
bool ControllerBoard::waitOrStop(int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!stopping_.load()) {
        // Rounding up keeps the wait from ending early: with 0.4 ms left, truncation would give 0
        // and count as finished.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return true;
        pollfd p{wakeRead_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
    return false;
}

void ControllerBoard::writeAll(const std::string& bytes) {
    std::size_t done = 0;
    const auto end = Clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
    while (done < bytes.size() && !stopping_.load()) {
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // A full line or an interrupted call is worth another try; other errors end the write. The
        // limit of 1000 ms covers the whole text, not each piece, and the polls in between last at
        // most 50 ms.
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        pollfd p[2] = {{master_, POLLOUT, 0}, {wakeRead_, POLLIN, 0}};
        ::poll(p, 2, static_cast<int>(std::min<long long>(left, kPollMs)));
    }
    // Counts an answer cut short by the time limit, an error or a stop, even when part of it went
    // out. handleFrame() has counted the same answer in answers already.
    if (done < bytes.size()) {
        std::lock_guard<std::mutex> g(lock_);
        ++counters_.droppedAnswers;
    }
}

void ControllerBoard::handleFrame(const ReceivedFrame& frame) {
    std::string out;
    int delay = 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        ++counters_.frames;
        // A frame with a wrong checksum is counted but neither logged nor answered, so the command
        // log holds only texts that arrived intact.
        if (!frame.crcOk) {
            ++counters_.badCrcFrames;
            return;
        }
        if (frame.upperCaseDigits) ++counters_.upperCaseCrcFrames;
        commandLog_.add(frame.text);
        // Silence and refusal faults act before execute(), so the command is logged but changes
        // nothing. The faults further down spoil the answer to a command that has already taken
        // effect, which matters when the unit repeats it.
        if (takeFault(FaultKind::Silence, frame.text)) {
            ++counters_.silenced;
            return;
        }
        std::string answer;
        if (auto f = takeFault(FaultKind::Refusal, frame.text); f && !state_.inReset) {
            answer = Refusal(frame.text, f->refusal);
        } else {
            answer = execute(frame.text);
        }
        // An empty answer means the board is held in reset. Returning here leaves the faults that
        // spoil answers unspent for a later command.
        if (answer.empty()) return;
        const bool lower = takeFault(FaultKind::LowerCase, frame.text).has_value();
        out = FrameAnswer(answer, lower);
        if (takeFault(FaultKind::BadCrc, frame.text)) {
            // Flipping one bit of the true checksum guarantees a wrong one. It overwrites the
            // first two characters, so it has to happen before garbage is put in front of them.
            const std::uint8_t wrong = BoardCrc8(answer) ^ 0x01;
            const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
            out[0] = digits[wrong >> 4];
            out[1] = digits[wrong & 0xF];
        }
        if (auto f = takeFault(FaultKind::Garbage, frame.text)) out = f->garbage + out;
        // The cut comes after the garbage, so keep counts those bytes too: with garbage "xy" and
        // keep 3, "xy" and the first checksum digit go out.
        if (auto f = takeFault(FaultKind::Partial, frame.text)) out.resize(std::min(out.size(), f->keep));
        delay = answerDelayMs_;
        ++counters_.answers;
    }
    // The lock is free during the delay, so tests can go on reading state and queueing faults. A
    // stop in the meantime drops the answer unsent.
    if (delay > 0 && !waitOrStop(delay)) return;
    writeAll(out);
}

// ---- faults ---------------------------------------------------------------

void ControllerBoard::addFault(Fault f) {
    // A count of 0 asks for nothing and is ignored. A negative count never runs down in
    // takeFault(), so such a fault lasts until clearFaults().
    if (f.remaining == 0) return;
    faults_.push_back(std::move(f));
}

std::optional<ControllerBoard::Fault> ControllerBoard::takeFault(FaultKind kind, std::string_view text) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        // The oldest fault of this kind whose prefix fits is used, so several queued ones run in
        // turn. With a count of 2 for "ST", two status requests are hit and the third is answered
        // normally.
        if (it->kind != kind || !text.starts_with(it->onlyFor)) continue;
        // Copied first because the erase below would leave a reference dangling.
        Fault f = *it;
        if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
        return f;
    }
    return std::nullopt;
}

void ControllerBoard::injectSilence(int count, std::string onlyFor) {
    std::lock_guard<std::mutex> g(lock_);
    addFault({FaultKind::Silence, count, std::move(onlyFor), '?', {}});
}

void ControllerBoard::injectBadCrc(int count, std::string onlyFor) {
    std::lock_guard<std::mutex> g(lock_);
    addFault({FaultKind::BadCrc, count, std::move(onlyFor), '?', {}});
}

void ControllerBoard::injectLowerCaseCrc(int count, std::string onlyFor) {
    std::lock_guard<std::mutex> g(lock_);
    addFault({FaultKind::LowerCase, count, std::move(onlyFor), '?', {}});
}

void ControllerBoard::injectRefusal(char kind, int count, std::string onlyFor) {
    if (kind != '?' && kind != '!' && kind != '&') kind = '?';
    std::lock_guard<std::mutex> g(lock_);
    addFault({FaultKind::Refusal, count, std::move(onlyFor), kind, {}});
}

void ControllerBoard::injectGarbage(std::string bytes, int count, std::string onlyFor) {
    std::lock_guard<std::mutex> g(lock_);
    addFault({FaultKind::Garbage, count, std::move(onlyFor), '?', std::move(bytes)});
}

void ControllerBoard::injectPartialAnswer(std::size_t bytes, int count, std::string onlyFor) {
    std::lock_guard<std::mutex> g(lock_);
    Fault f{FaultKind::Partial, count, std::move(onlyFor), '?', {}};
    f.keep = bytes;
    addFault(std::move(f));
}

void ControllerBoard::setAnswerDelayMs(int ms) {
    std::lock_guard<std::mutex> g(lock_);
    answerDelayMs_ = std::clamp(ms, 0, 60000);
}

void ControllerBoard::injectMicroReset() {
    std::lock_guard<std::mutex> g(lock_);
    powerOnReset();
    evaluate();
}

void ControllerBoard::tripProtection(std::uint8_t bits) {
    std::lock_guard<std::mutex> g(lock_);
    state_.latches |= bits;
    evaluate();
}

void ControllerBoard::setPowerSensorFault(bool on) {
    std::lock_guard<std::mutex> g(lock_);
    sensorFault_ = on;
    evaluate();
}

void ControllerBoard::setBusy(bool on) {
    std::lock_guard<std::mutex> g(lock_);
    forcedBusy_ = on;
}

void ControllerBoard::clearFaults() {
    std::lock_guard<std::mutex> g(lock_);
    faults_.clear();
    answerDelayMs_ = 0;
    sensorFault_ = false;
    forcedBusy_ = false;
    evaluate();
}

// ---- the world ------------------------------------------------------------

void ControllerBoard::setDrivePower(double watts) {
    std::lock_guard<std::mutex> g(lock_);
    // A NaN or infinite drive would spread through every power and temperature in the model, so it
    // counts as no drive.
    driveW_ = std::isfinite(watts) ? std::max(0.0, watts) : 0.0;
    evaluate();
}

bool ControllerBoard::setLoad(std::string_view name) {
    auto load = parseLoad(name);
    if (!load) return false;
    // Called before this function takes the lock: the overload locks for itself, and locking twice
    // in one thread would hang.
    setLoad(*load);
    return true;
}

void ControllerBoard::setLoad(const Load& load) {
    std::lock_guard<std::mutex> g(lock_);
    loads_.fill(load);
    evaluate();
}

bool ControllerBoard::setAntennaLoad(int antenna, std::string_view name) {
    auto load = parseLoad(name);
    if (!load || antenna < 1 || antenna > 3) return false;
    std::lock_guard<std::mutex> g(lock_);
    loads_[static_cast<std::size_t>(antenna - 1)] = *load;
    evaluate();
    return true;
}

void ControllerBoard::setFrequency(std::uint32_t hz) {
    std::lock_guard<std::mutex> g(lock_);
    frequencyHz_ = hz;
    evaluate();
}

void ControllerBoard::setAmbient(double celsius) {
    std::lock_guard<std::mutex> g(lock_);
    // No evaluate() is needed: the ambient temperature has no direct effect on readings and works
    // through the heat flows of the next advance().
    if (std::isfinite(celsius)) ambientC_ = std::clamp(celsius, -40.0, 85.0);
}

void ControllerBoard::setVariant(char variant) {
    std::lock_guard<std::mutex> g(lock_);
    state_.variant = variant == '1' ? '1' : '0';
    stage_ = AmpStage::forVariant(state_.variant, options_.ratedDriveW);
    evaluate();
}

// Moves the thermal model at once by the given time. The busy time after a reset runs on the real
// clock and is not shortened by this.
void ControllerBoard::advanceTime(double seconds) {
    if (!(seconds > 0)) return;
    std::lock_guard<std::mutex> g(lock_);
    advance(seconds);
}

// ---- observation ----------------------------------------------------------

std::vector<std::string> ControllerBoard::commands() const { return commandLog_.all(); }

std::vector<std::string> ControllerBoard::commandsFrom(std::size_t from) const { return commandLog_.from(from); }

std::size_t ControllerBoard::commandCount() const { return commandLog_.count(); }

std::optional<std::size_t> ControllerBoard::waitForCommand(std::string_view prefix, int timeoutMs,
                                                           std::size_t from) const {
    return commandLog_.waitFor(prefix, timeoutMs, from);
}

void ControllerBoard::clearCommands() { commandLog_.clear(); }

BoardState ControllerBoard::state() const {
    std::lock_guard<std::mutex> g(lock_);
    return state_;
}

BoardCounters ControllerBoard::counters() const {
    std::lock_guard<std::mutex> g(lock_);
    return counters_;
}

BoardReadings ControllerBoard::readings() {
    std::lock_guard<std::mutex> g(lock_);
    evaluate();
    return readings_;
}

std::uint32_t ControllerBoard::meterReading() {
    std::lock_guard<std::mutex> g(lock_);
    return meterNow();
}

// Runs a command directly, without the line, checksums, faults or delay, so it also works when the
// thread is not running. The text is logged like a received one, and the result is empty while the
// board is held in reset.
std::string ControllerBoard::answerFor(std::string_view text) {
    std::lock_guard<std::mutex> g(lock_);
    commandLog_.add(std::string(text));
    return execute(text);
}

// ---- the model ------------------------------------------------------------

void ControllerBoard::powerOnReset() {
    const BoardState old = state_;
    // Everything commanded falls back to its defaults, thresholds and tuner included. The
    // temperatures are kept outside state_, so a hot board stays hot through a reset.
    state_ = BoardState{};
    // The general settings live in the EEPROM.
    state_.generalSettings = old.generalSettings;
    state_.variant = old.variant;
    state_.tuner = DecodeTunerWord(state_.tunerWord).value_or(TunerSetting{});
    // This bit only marks that a reset took place: the 0x7F masks elsewhere leave it out, so it
    // shows in the status without forcing stand-by. CP clears it.
    state_.latches = 0x80;
    busyUntil_ = Clock::now() + std::chrono::milliseconds(kBusyAfterResetMs);
    peakW_ = 0;
    ++counters_.resets;
}

bool ControllerBoard::busy() const { return forcedBusy_ || Clock::now() < busyUntil_; }

BoardReadings ControllerBoard::compute() const {
    BoardReadings r;
    r.transmitting = driveW_ >= kRfSenseW;
    // Compares the real frequency with the one told by FA. Told 7.1 MHz while 14.2 MHz is on the
    // air, the bins are 7 and 11 and the stage stays in stand-by; a told frequency of 0 turns the
    // check off. This is derived anew each time, so it ends by itself once the bins agree.
    r.bandStandby = r.transmitting && state_.toldFrequency != 0 &&
                    BandBin(frequencyHz_) != BandBin(state_.toldFrequency);
    const bool forcedStandby = (state_.latches & 0x7F) != 0 || state_.highSwr || r.bandStandby;
    r.amplifying = r.transmitting && !state_.bypass && !forcedStandby;
    r.inputW = driveW_;
    double out = 0;
    if (r.amplifying) {
        // The two pads add in dB: both on make 5 dB, so 5 W of drive reaches the transistors as
        // 1.58 W.
        const double padsDb = ((state_.attenuator & 1) ? 2.0 : 0.0) + ((state_.attenuator & 2) ? 3.0 : 0.0);
        out = stage_.output(driveW_ * std::pow(10.0, -padsDb / 10.0), state_.protectionMode);
        r.currentA = stage_.current(out);
    } else {
        out = driveW_ * kPassThrough;
    }
    const Load& load = loads_[static_cast<std::size_t>(std::clamp(state_.antenna, 1, 3) - 1)];
    r.tunerInput = network_.inputImpedance(state_.tuner, frequencyHz_, load.at(frequencyHz_));
    const double g2 = ReflectionSquared(r.tunerInput);
    r.forwardW = out;
    r.reflectedW = g2 * out;
    r.swr = std::min(SwrOf(r.tunerInput), 999.0);
    // The loss is the supply power less what leaves towards the antenna; reflected power counts as
    // heat. At 60 W out with nothing reflected, the 13.8 V stage draws 8.9 A and turns about 63 W
    // into heat. Passing through in stand-by it loses nothing.
    r.lossW = r.amplifying ? stage_.supplyV * r.currentA - (r.forwardW - r.reflectedW) : 0.0;
    r.boardC = thermal_.boardC;
    r.heatsinkC = thermal_.heatsinkC;
    r.adcInput = kInputDetector.adc(r.inputW);
    r.adcForward = sensorFault_ ? 0 : kForwardDetector.adc(r.forwardW);
    // The leakage makes the detector read even on a perfect match: 60 W forward leaks 0.42 W,
    // which reads 255.
    r.adcReflected = kReflectedDetector.adc(r.reflectedW + kReflectedLeakage * r.forwardW);
    r.adcCurrent = CurrentAdc(r.currentA);
    r.adcBoard = NtcAdc(r.boardC);
    r.adcHeatsink = NtcAdc(r.heatsinkC);
    return r;
}

void ControllerBoard::evaluate() {
    BoardReadings r = compute();
    const auto& ts = state_.thresholds;
    // Reflected power the stage cannot take: from a mismatch it is the
    // high-SWR trip, otherwise (too much forward power) the reflected latch.
    const bool tooMuchBack = r.adcReflected > ts[2] || r.reflectedW > kHighSwrShareOfRated * stage_.ratedW;
    // Runs before the latch tests and recomputes, because the trip takes the stage out of circuit.
    // The tests below then see the pass-through power, so a mismatch normally sets highSwr alone
    // and not the reflected latch as well. For the 60 W stage the second limit is 15 W reflected.
    if (r.amplifying && r.forwardW >= kHighSwrMinW && r.swr > options_.swrTrip && tooMuchBack) {
        state_.highSwr = true;
        r = compute();
    }
    std::uint8_t trip = 0;
    // The thresholds are in the order of the TS command: input, forward, reflected, current. The
    // comparison is strict and readings end at 4095, so a threshold of 4095 never trips.
    if (r.adcCurrent > ts[3]) trip |= 0x01;
    if (r.adcReflected > ts[2]) trip |= 0x02;
    if (r.adcForward > ts[1]) trip |= 0x04;
    if (sensorFault_ && r.amplifying && r.currentA > kSensorFaultMinA) trip |= 0x08;
    if (r.transmitting && std::popcount(state_.filterRelays & 0xFFu) > 1) trip |= 0x10;
    if (r.adcInput > ts[0]) trip |= 0x20;
    // Only a newly set bit changes the outcome and needs another compute(), which then shows the
    // stage in stand-by. Nothing here clears a latch, so it outlasts its cause until CP or a
    // reset.
    if (trip & ~state_.latches) {
        state_.latches |= trip;
        r = compute();
    }
    readings_ = r;
    peakW_ = std::max(peakW_, r.forwardW);
}

void ControllerBoard::advance(double seconds) {
    if (!(seconds > 0)) return;
    // The first call brings the loss up to date, since it is what heats the sink over this
    // interval; the second turns the new temperatures into readings.
    evaluate();
    thermal_.advance(seconds, readings_.lossW, state_.fanPercent, ambientC_);
    evaluate();
}

std::uint32_t ControllerBoard::meterNow() const {
    if (options_.meterNeedsCarrier && driveW_ < kRfSenseW) return 0;
    const double raw = frequencyHz_ * (1.0 + options_.meterErrorPpm * 1e-6) * state_.meterMultiplier;
    // The gate period counts in steps of 10 ms: 100 gives 1 Hz steps, 10 gives 10 Hz, and 0 is
    // taken as 1 for 100 Hz. With a gate period of 10, a raw 14200007 Hz reads 14200000.
    const double resolution = 100.0 / std::max(state_.gatePeriod, 1);  // 1 / gate time
    const double v = std::floor(raw / resolution) * resolution;
    if (!(v > 0)) return 0;
    return static_cast<std::uint32_t>(std::min(v, 4294967295.0));
}

// ---- the command table ----------------------------------------------------

std::string ControllerBoard::statusAnswer() {
    evaluate();
    const BoardReadings& r = readings_;
    const unsigned n0 = ((state_.attenuator & 1) ? 0x4u : 0u) | ((state_.attenuator & 2) ? 0x8u : 0u) |
                        (state_.input != 0 ? 0x1u : 0u);
    // The band stand-by is mixed in only for display and never stored, so CP cannot clear it. The
    // answer sends the low half of this byte first: after a reset 0x80 goes out as "08".
    const std::uint8_t prot = state_.latches | (r.bandStandby ? 0x40 : 0);
    const bool active = (prot & 0x7F) != 0 || state_.highSwr;
    const unsigned n1 = (r.transmitting ? 0x1u : 0u) | (state_.highSwr ? 0x2u : 0u) | (active ? 0x4u : 0u) |
                        (state_.bypass ? 0x8u : 0u);
    const unsigned n3 = busy() ? 0x8u : 0u;
    const unsigned peak = sensorFault_ ? 0u : PeakAdc(std::max(peakW_, r.forwardW));
    // The peak covers the time since the previous status request, so each request starts a new
    // one. A short burst between two requests is still reported, once.
    peakW_ = 0;
    return Format("ST%X%X%04u%04u%04u%04u%04u%04u%X%X%X0%04u;", n0, n1, unsigned{r.adcInput},
                  unsigned{r.adcForward}, unsigned{r.adcReflected}, unsigned{r.adcCurrent}, unsigned{r.adcBoard},
                  unsigned{r.adcHeatsink}, prot & 0xFu, prot >> 4, n3, peak);
}

std::string ControllerBoard::eepromAnswer(int page) const {
    std::array<std::uint8_t, 32> bytes;
    bytes.fill(0xFF);
    auto put = [&](std::size_t at, const std::string& text) {
        for (std::size_t i = 0; i < text.size() && at + i < bytes.size(); ++i) {
            bytes[at + i] = static_cast<std::uint8_t>(text[i]);
        }
    };
    switch (page) {
        case 0: put(0, FixedText(options_.serialNumber, 31, '\0') + '\0'); break;
        case 1: put(0, FixedText(options_.maker, 31, '\0') + '\0'); break;
        case 2:
            bytes[0] = static_cast<std::uint8_t>(options_.type);
            bytes[1] = static_cast<std::uint8_t>(state_.variant);
            put(2, FixedText(options_.hardwareVersion, 5, '\0') + '\0');
            break;
        case 3: {
            // The reciprocal of the error factor in meterNow(), so sending it back with CM cancels
            // the meter's error. An error of 10 ppm gives "0.999990000", exactly the 11 characters
            // stored.
            const double m = 1.0 / (1.0 + options_.meterErrorPpm * 1e-6);
            put(0, FixedText(Format("%01.09f", m), 11, '0'));
            break;
        }
        default: break;
    }
    std::string out = Format("ER%04d", page);
    for (std::uint8_t b : bytes) out += Format("%02X", unsigned{b});
    out += ';';
    return out;
}

std::string ControllerBoard::execute(std::string_view text) {
    // Held in reset, the board answers nothing but "MR0;", not even with a refusal. Leaving reset
    // restores the defaults and starts the 300 ms busy time.
    if (state_.inReset) {
        if (text != "MR0;") return {};
        powerOnReset();
        evaluate();
        return "MR0;";
    }
    auto unknown = [&] {
        ++counters_.unknownCommands;
        return Refusal(text, '?');
    };
    if (text.size() < 3 || text.back() != ';') return unknown();
    const std::string_view cmd = text.substr(0, 2);
    const std::string_view arg = text.substr(2, text.size() - 3);  // between the letters and ';'
    const bool relay = cmd == "SA" || cmd == "AT" || cmd == "AB" || cmd == "AN" || cmd == "SF" ||
                       (cmd == "MT" && !arg.empty());
    // Checked before the arguments, so while the board is busy even a malformed relay command gets
    // '&'. A bare MT only asks for the tuner word and is let through. Elsewhere '?' means unknown
    // or malformed, and '!' a well-formed value out of range.
    if (relay && busy()) return Refusal(text, '&');
    std::uint64_t v = 0;
    std::uint32_t h = 0;

    if (cmd == "VS") {
        if (arg != "M") return unknown();
        return "VSM" + FixedText(options_.firmwareVersion, 7, ' ') + ";";
    }
    if (cmd == "ST") {
        if (!arg.empty()) return unknown();
        return statusAnswer();
    }
    if (cmd == "SA") {
        if (arg.size() != 1 || !Digits(arg, 1, v)) return unknown();
        if (v < 1 || v > 3) return Refusal(text, '!');
        state_.antenna = static_cast<int>(v);
        evaluate();
        return Format("SA%d;", state_.antenna);
    }
    if (cmd == "FM") {
        if (!arg.empty()) return unknown();
        return Format("FM%d%011lu;", state_.sensorInput, static_cast<unsigned long>(meterNow()));
    }
    if (cmd == "FA") {
        if (arg.size() != 11 || !Digits(arg, 11, v)) return unknown();
        // Eleven digits can exceed 32 bits; without this check the conversion below would wrap to
        // a wrong frequency.
        if (v > 0xFFFFFFFFull) return Refusal(text, '!');
        state_.toldFrequency = static_cast<std::uint32_t>(v);
        evaluate();
        return Format("FA%011lu;", static_cast<unsigned long>(v));
    }
    if (cmd == "MT") {
        if (arg.empty()) return Format("MT1%08X;", state_.tunerWord);
        if (arg.size() != 9 || arg[0] != '1' || !HexDigits(arg.substr(1), 8, h)) return unknown();
        // Decoded before anything is stored, so a refused word leaves both the old word and the
        // old setting, which must stay a matching pair.
        auto setting = DecodeTunerWord(h);
        if (!setting) return Refusal(text, '!');
        state_.tunerWord = h;
        state_.tuner = *setting;
        evaluate();
        return Format("MT1%08X;", h);
    }
    if (cmd == "FS") {
        if (arg.size() != 5 || !Digits(arg, 5, v)) return unknown();
        // The first digit selects the input and the other four are the gate period: "FS10100;"
        // gives input 1 and period 100.
        state_.sensorInput = static_cast<int>(v / 10000);
        state_.gatePeriod = static_cast<int>(v % 10000);
        return Format("FS%01d%04d;", state_.sensorInput, state_.gatePeriod);
    }
    if (cmd == "CP") {
        std::uint32_t mask = 0xFFFF;
        if (!arg.empty() && (arg.size() != 4 || !HexDigits(arg, 4, mask))) return unknown();
        // The low byte selects latches and 0x100 the high-SWR trip: "CP0102;" clears that trip and
        // the reflected latch, and a bare CP clears everything. evaluate() follows at once, so a
        // protection whose cause persists trips again before the answer goes out.
        state_.latches &= static_cast<std::uint8_t>(~(mask & 0xFF));
        if (mask & 0x100) state_.highSwr = false;
        evaluate();
        return Format("CP%04X;", mask);
    }
    if (cmd == "AT") {
        if (arg.size() != 2 || (arg[0] != '0' && arg[0] != '1') || (arg[1] != '0' && arg[1] != '1')) {
            return unknown();
        }
        // The first digit switches the 3 dB pad and the second the 2 dB one, so "AT10;" stores 2.
        state_.attenuator = (arg[0] == '1' ? 2 : 0) | (arg[1] == '1' ? 1 : 0);
        evaluate();
        return Format("AT%c%c;", arg[0], arg[1]);
    }
    if (cmd == "MP" || cmd == "AB") {
        if (arg.size() != 1 || (arg[0] != '0' && arg[0] != '1')) return unknown();
        (cmd == "MP" ? state_.protectionMode : state_.bypass) = arg[0] == '1';
        evaluate();
        return Format("%c%c%c;", cmd[0], cmd[1], arg[0]);
    }
    if (cmd == "AN") {
        if (arg.size() != 1 || !Digits(arg, 1, v)) return unknown();
        if (v > 1) return Refusal(text, '!');
        state_.input = static_cast<int>(v);
        return Format("AN%d;", state_.input);
    }
    if (cmd == "TS" || cmd == "PS") {
        if (arg.size() != 16 || !Digits(arg, 16, v)) return unknown();
        std::array<int, 4> vals{};
        for (std::size_t i = 0; i < 4; ++i) {
            Digits(arg.substr(4 * i), 4, v);
            vals[i] = static_cast<int>(v);
        }
        if (cmd == "TS") {
            // All four values are checked before any is stored, so a refused TS leaves the old
            // thresholds whole. PS takes any four digits.
            if (std::any_of(vals.begin(), vals.end(), [](int x) { return x > 4095; })) return Refusal(text, '!');
            state_.thresholds = vals;
            evaluate();
        } else {
            state_.protectionParams = vals;
        }
        return Format("%c%c%04d%04d%04d%04d;", cmd[0], cmd[1], vals[0], vals[1], vals[2], vals[3]);
    }
    if (cmd == "FN") {
        if (arg.size() != 4 || (arg[0] != '1' && arg[0] != '2') || !Digits(arg.substr(1), 3, v)) return unknown();
        if (v > 100) return Refusal(text, '!');
        state_.fanMode = arg[0] - '0';
        // The new speed needs no evaluate(), as it acts through the cooling in the next advance().
        state_.fanPercent = static_cast<int>(v);
        return Format("FN%d%03d;", state_.fanMode, state_.fanPercent);
    }
    if (cmd == "SF") {
        if (arg.size() != 7 || arg[0] != '3' || !HexDigits(arg.substr(1), 6, h)) return unknown();
        // evaluate() counts the relays set in the low eight bits: 000003 trips protection while
        // transmitting, 000101 does not.
        state_.filterRelays = h;
        evaluate();
        return Format("SF3%06X;", h);
    }
    if (cmd == "MR") {
        if (arg.size() != 1 || (arg[0] != '0' && arg[0] != '1')) return unknown();
        // The request itself is still answered; silence starts with the next command. Outside
        // reset, "MR0;" is echoed and changes nothing.
        if (arg[0] == '1') state_.inReset = true;
        return Format("MR%c;", arg[0]);
    }
    if (cmd == "GM") {
        if (arg.size() != 8 || !Digits(arg, 8, v)) return unknown();
        state_.genericParams = {static_cast<int>(v / 10000), static_cast<int>(v % 10000)};
        return Format("GM%04d%04d;", state_.genericParams[0], state_.genericParams[1]);
    }
    if (cmd == "GS") {
        if (arg.empty()) return "GS" + state_.generalSettings + ";";
        if (arg.size() != 10) return unknown();
        for (char c : arg) {
            if (c < ' ' || c > '~') return Refusal(text, '!');
        }
        state_.generalSettings = std::string(arg);
        return "GS" + state_.generalSettings + ";";
    }
    if (cmd == "ER") {
        if (arg.size() != 4 || !Digits(arg, 4, v)) return unknown();
        if (v > 3) return Refusal(text, '!');
        return eepromAnswer(static_cast<int>(v));
    }
    if (cmd == "CM") {
        // A plain decimal number: digits, one point.
        if (arg.empty() || arg.size() > 20) return unknown();
        if (std::count(arg.begin(), arg.end(), '.') > 1) return unknown();
        for (char c : arg) {
            if (c != '.' && (c < '0' || c > '9')) return unknown();
        }
        // The copy supplies the terminator strtod needs, which a string_view lacks. A lone "."
        // passes the checks above, reads as 0 and is refused with '!'.
        const double m = std::strtod(std::string(arg).c_str(), nullptr);
        if (!(m > 0 && m < 2)) return Refusal(text, '!');
        state_.meterMultiplier = m;
        return Format("CM%01.09f;", m);
    }
    if (cmd == "TU" || cmd == "SE") return std::string(text);  // the board's own service commands
    return unknown();
}

}  // namespace hfamp::sim
