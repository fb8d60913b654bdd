/*
 * Simulates a radio on two pseudo-terminals: one streams parameter and spectrum blocks and takes
 * commands ending in ';', the other is a CAT port that answers queries. start() runs one thread
 * per line and stop() joins both. The threads and the public setters share the radio's state under
 * lock_, and the next block or answer is built from it. A carrier change is noted under lock_ but
 * reported after its release through carrierChanged(), which takes listenerLock_ first and lock_
 * second. Writes have their own locks, so a slow reader does not hold up the state.
 */
#include "sim/transceiver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <numbers>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "sim/band_stations.h"

namespace hfamp::sim {
namespace {

// 1024 bins of 187.5 Hz span 192 kHz. Bin 512 lies on the operating frequency, so bin 0 is 96 kHz
// below it.
constexpr int kBins = 1024;
constexpr double kBinHz = 187.5;
constexpr int kStateBytes = 31;
constexpr std::size_t kLongestCommand = 64;
// A unit that does not read its port gets no more blocks once this much
// waits for it: a half-written block would be all it found later.
constexpr int kBacklogLimit = 8192;

// The steady clock keeps the block schedule and the send time limit unaffected when the system
// time is set.
std::int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A nibble goes out as '0' plus its value, so 10 to 15 become the characters ':' to '?', not
// letters: 0xF is sent as 0x3F.
std::uint8_t Digit(unsigned nibble) { return static_cast<std::uint8_t>('0' + (nibble & 0x0F)); }

// The length follows the two type bytes as four nibbles, lowest first: 31 is 0x001F and goes out
// as '?', '1', '0', '0'. Four nibbles carry at most 0xFFFF. The digits in the parameter block run
// the other way, highest first.
void PutHeader(std::vector<std::uint8_t>& out, std::uint8_t type, std::uint8_t subType, int length) {
    out.push_back(type);
    out.push_back(subType);
    for (int i = 0; i < 4; ++i) out.push_back(Digit(static_cast<unsigned>(length) >> (4 * i)));
}

// Level of a signal `bins` bins from its centre: a flat top `halfWidth`
// bins either side, then skirts falling 8 dB a bin for three bins.
double SignalAt(double peakDbm, double bins, double halfWidth) {
    // With a half width of 6, a bin 7.5 away is 1.5 outside the flat top and so 12 dB down. From 3
    // bins outside, the level is so low that it loses against any noise.
    const double outside = std::max(0.0, bins - halfWidth);
    return outside < 3 ? peakDbm - outside * 8.0 : -1e9;
}

// Drifting signals stay this close to the operating frequency; one that
// drifts out comes back in at the other edge as a new station.
constexpr double kDriftSpanHz = 75000;

// A pseudo-terminal for one of its lines: the master side is ours (non-
// blocking); the slave side is kept open, raw at 115 200 Bd, so the line
// stays up while the unit closes and reopens it.
void OpenPty(const char* what, int& master, int& slaveKeep, std::string& slave) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // On failure the master is closed here, before the throw, so the caller has nothing to release
    // for this line.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        if (master >= 0) ::close(master);
        throw std::runtime_error(std::string(what) + ": no pseudo-terminal");
    }
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) {
        ::close(master);
        throw std::runtime_error(std::string(what) + ": no pseudo-terminal name");
    }
    slave = name;
    // A slave that cannot be opened is not an error: slaveKeep stays negative, and the code that
    // uses it tests for that.
    slaveKeep = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    // Raw mode matters for binary blocks: a terminal in its default mode would echo what the
    // master writes back to the master as input, and would translate some control bytes.
    termios tio{};
    if (slaveKeep >= 0 && ::tcgetattr(slaveKeep, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, B115200);
        ::cfsetospeed(&tio, B115200);
        ::tcsetattr(slaveKeep, TCSANOW, &tio);
    }
    // Non-blocking writes let the send loops notice a stop or a time limit instead of hanging in
    // write() when the line is full.
    const int flags = ::fcntl(master, F_GETFL);
    if (flags >= 0) ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
}

std::int64_t NowUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Eleven digits of Hz, as the CAT frequency answers carry them.
std::string Hz11(std::uint32_t hz) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%011u", static_cast<unsigned>(hz));
    return buf;
}

}  // namespace

Transceiver::Transceiver(std::uint32_t seed) {
    // The drifting signals must exist before a spectrum is built, and nextSpectrumBlock() can be
    // called without start().
    seedSpectrum(seed);
    OpenPty("transceiver", master_, slaveKeep_, slave_);
    try {
        OpenPty("transceiver CAT port", catMaster_, catSlaveKeep_, catSlave_);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the first line's descriptors
        // are closed by hand.
        if (slaveKeep_ >= 0) ::close(slaveKeep_);
        ::close(master_);
        throw;
    }
}

Transceiver::~Transceiver() {
    // The threads poll and write these descriptors, so they must have ended before the first
    // close; otherwise a reused descriptor number could receive their data.
    stop();
    if (catSlaveKeep_ >= 0) ::close(catSlaveKeep_);
    if (catMaster_ >= 0) ::close(catMaster_);
    if (slaveKeep_ >= 0) ::close(slaveKeep_);
    if (master_ >= 0) ::close(master_);
}

void Transceiver::start() {
    // The exchange makes a second start() do nothing while running; assigning to a thread that is
    // still joinable would terminate the program.
    if (running_.exchange(true)) return;
    thread_ = std::thread([this] { run(); });
    catThread_ = std::thread([this] { runCat(); });
}

void Transceiver::stop() {
    // The flag goes down before the joins, since both loops test it. Their polls last 20 ms at
    // most, and sendAll() gives up on a full line once it is down. Calling stop() twice is
    // harmless because of the joinable() tests.
    running_.store(false);
    if (thread_.joinable()) thread_.join();
    if (catThread_.joinable()) catThread_.join();
}

void Transceiver::setFrequency(std::uint32_t hz) {
    std::lock_guard<std::mutex> g(lock_);
    // Applies to the VFO in use; setVfoFrequency() reaches either one whatever is selected.
    vfo_[vfoB_ ? 1 : 0].hz = hz;
}

void Transceiver::setVfoFrequency(int vfo, std::uint32_t hz) {
    std::lock_guard<std::mutex> g(lock_);
    vfo_[vfo == 1 ? 1 : 0].hz = hz;
}

void Transceiver::useVfoB(bool b) {
    std::lock_guard<std::mutex> g(lock_);
    vfoB_ = b;
}

void Transceiver::setMode(int mode) {
    std::lock_guard<std::mutex> g(lock_);
    // The mode has four bits in the parameter block, so higher bits are dropped here: 0x13 is
    // stored as 3.
    vfo_[vfoB_ ? 1 : 0].mode = mode & 0x0F;
}

void Transceiver::setTransmitting(bool on) {
    {
        std::lock_guard<std::mutex> g(lock_);
        // Setting the state it already has sends no event to the listener.
        if (transmitting_ == on) return;
        transmitting_ = on;
        if (!on) tuneMode_ = false;
    }
    // Called after the block above has released lock_, because carrierChanged() takes it again and
    // std::mutex is not recursive.
    carrierChanged();
}

void Transceiver::setDrivePower(double watts) {
    bool on = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        // NaN and infinities become 0 W, as do negative values, so the logarithm in
        // spectrumBlock() gets a finite power.
        driveW_ = std::isfinite(watts) ? std::max(0.0, watts) : 0.0;
        on = transmitting_;
    }
    // While receiving, the new power is just stored; the listener learns it when transmission
    // starts.
    if (on) carrierChanged();
}

void Transceiver::setPitch(int hz) {
    std::lock_guard<std::mutex> g(lock_);
    // 0xFFF is the most that the three nibbles of the parameter block can carry.
    pitch_ = std::clamp(hz, 0, 0xFFF);
}

void Transceiver::setOffset(int hz) {
    std::lock_guard<std::mutex> g(lock_);
    // This is the range of a 20-bit signed number, -524288 to 524287, which the block sends as
    // five nibbles.
    offset_ = std::clamp(hz, -0x80000, 0x7FFFF);
}

void Transceiver::setPttOutRequest(bool on) {
    std::lock_guard<std::mutex> g(lock_);
    pttOut_ = on;
}

void Transceiver::setAmplifierInput(int input) {
    std::lock_guard<std::mutex> g(lock_);
    ampInput_ = input ? 1 : 0;
}

void Transceiver::setSquelch(int level) {
    std::lock_guard<std::mutex> g(lock_);
    squelch_ = std::clamp(level, 0, 15);
}

void Transceiver::setClientAudio(bool allowed) {
    std::lock_guard<std::mutex> g(lock_);
    clientAudio_ = allowed;
}

std::uint32_t Transceiver::frequency() const {
    std::lock_guard<std::mutex> g(lock_);
    return vfo_[vfoB_ ? 1 : 0].hz;
}

bool Transceiver::transmitting() const {
    std::lock_guard<std::mutex> g(lock_);
    return transmitting_;
}

double Transceiver::drivePower() const {
    std::lock_guard<std::mutex> g(lock_);
    return driveW_;
}

bool Transceiver::pttOutRequest() const {
    std::lock_guard<std::mutex> g(lock_);
    return pttOut_;
}

void Transceiver::onCarrier(std::function<void(bool, double)> listener) {
    std::lock_guard<std::mutex> g(listenerLock_);
    carrierListener_ = std::move(listener);
}

void Transceiver::injectGarbage(std::vector<std::uint8_t> bytes) {
    std::lock_guard<std::mutex> g(lock_);
    // Queued bytes go out in front of the next block built, whether parameters or spectrum, and
    // are then gone. Several calls add up in order.
    garbage_.insert(garbage_.end(), bytes.begin(), bytes.end());
}

void Transceiver::injectOversizedLength(int length) {
    std::lock_guard<std::mutex> g(lock_);
    // Applies to one parameter block, which resets it; 0 asks for the normal length. The upper
    // limit is what the four length nibbles can hold.
    oversized_ = std::clamp(length, 0, 0xFFFF);
}

void Transceiver::setShortSpectrum(int bytes) {
    std::lock_guard<std::mutex> g(lock_);
    // Unlike the one-shot injections this stays in force until it is set again; 0 brings back the
    // full 1024 bins.
    shortSpectrum_ = std::clamp(bytes, 0, kBins);
}

void Transceiver::injectHighTypes(int count) {
    std::lock_guard<std::mutex> g(lock_);
    highTypes_ += std::max(0, count);
}

void Transceiver::sendRaw(const std::vector<std::uint8_t>& bytes) {
    // The lock keeps these bytes from landing in the middle of a block that the streaming thread
    // is writing.
    std::lock_guard<std::mutex> g(sendLock_);
    sendAll(bytes.data(), bytes.size());
}

std::vector<std::string> Transceiver::commands() const { return commandLog_.all(); }

std::size_t Transceiver::commandCount() const { return commandLog_.count(); }

std::optional<std::size_t> Transceiver::waitForCommand(std::string_view prefix, int timeoutMs,
                                                       std::size_t from) const {
    return commandLog_.waitFor(prefix, timeoutMs, from);
}

void Transceiver::clearCommands() { commandLog_.clear(); }

std::vector<std::string> Transceiver::catCommands() const { return catLog_.all(); }

std::optional<std::size_t> Transceiver::waitForCatCommand(std::string_view prefix, int timeoutMs,
                                                          std::size_t from) const {
    return catLog_.waitFor(prefix, timeoutMs, from);
}

std::vector<Transceiver::KeyEvent> Transceiver::keyEvents() const {
    std::lock_guard<std::mutex> g(lock_);
    return keyEvents_;
}

bool Transceiver::keyDown() const {
    std::lock_guard<std::mutex> g(lock_);
    return keyDown_;
}

void Transceiver::catSendRaw(std::string_view bytes) { sendCat(bytes); }

void Transceiver::carrierChanged() {
    // The carrier as it is now, not as it was when the change was made: two
    // changes from two threads reach the listener in the order they end.
    std::lock_guard<std::mutex> g(listenerLock_);
    bool on = false;
    double watts = 0;
    {
        std::lock_guard<std::mutex> state(lock_);
        on = transmitting_;
        watts = on ? driveW_ : 0.0;
    }
    // The listener runs with listenerLock_ held but lock_ free: it may read the state, but a call
    // that changes the carrier or replaces the listener would deadlock on the same thread.
    if (carrierListener_) carrierListener_(on, watts);
}

void Transceiver::run() {
    // Holds a command that arrives in pieces over several reads until its ';' comes.
    std::string pending;
    std::int64_t nextParameters = NowMs();
    // The first spectrum starts 50 ms after the first parameter block, so the two do not fall due
    // together at the outset.
    std::int64_t nextSpectrum = NowMs() + 50;
    while (running_.load()) {
        const std::int64_t now = NowMs();
        const std::int64_t due = std::min(nextParameters, nextSpectrum);
        pollfd pfd{master_, POLLIN, 0};
        // Sleeps until the next block is due, but no more than 20 ms, so that stop() is noticed
        // soon even with long intervals.
        const int wait = static_cast<int>(std::clamp<std::int64_t>(due - now, 0, 20));
        const int pr = ::poll(&pfd, 1, wait);
        if (pr > 0 && (pfd.revents & POLLIN)) {
            char buf[256];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            // A failed read gives -1 and the loop body is skipped.
            for (ssize_t i = 0; i < n; ++i) {
                pending.push_back(buf[i]);
                if (buf[i] == ';') {
                    handle(pending);
                    pending.clear();
                } else if (pending.size() > kLongestCommand) {
                    pending.clear();  // no command is this long: start again
                }
            }
        } else if (pr > 0) {
            ::usleep(5000);  // POLLHUP while nobody has the line open
        }
        if (NowMs() >= nextParameters) {
            // Adding the interval to the due time, not to the current time, keeps small delays
            // from adding up.
            nextParameters += std::max(parameterMs_.load(), 10);
            // After a long delay the schedule starts afresh instead of sending the missed blocks
            // in a burst: with a 100 ms interval, due at 1000 and now 1250, the next is 1350.
            if (nextParameters < NowMs()) nextParameters = NowMs() + parameterMs_.load();
            // When silent, the block is not even built, so the VFO alternation and queued
            // injections stay as they are. In the same way a silent spectrum does not advance the
            // drifting signals.
            if (!silent_.load() && sendBlock(parameterBlock())) parameterBlocks_.fetch_add(1);
        }
        if (NowMs() >= nextSpectrum) {
            nextSpectrum += std::max(spectrumMs_.load(), 10);
            if (nextSpectrum < NowMs()) nextSpectrum = NowMs() + spectrumMs_.load();
            if (!silent_.load() && sendBlock(spectrumBlock())) spectrumBlocks_.fetch_add(1);
        }
    }
}

void Transceiver::handle(const std::string& command) {
    bool carrier = false;  // it changed
    {
        std::lock_guard<std::mutex> g(lock_);
        // Logged while lock_ is held: whoever sees the command in the log and then asks for the
        // state waits for the lock and so finds the command carried out. The listener is called
        // later, after the release.
        commandLog_.add(command);
        if (command == "RX;") {
            carrier = transmitting_;
            transmitting_ = false;
            tuneMode_ = false;
        } else if (command.rfind("TU", 0) == 0) {
            tuneMode_ = true;
        } else if (command.rfind("TX", 0) == 0) {
            // A refused command is still logged, but changes no state and raises no carrier event.
            if (refuseTransmit_.load()) return;
            // A repeated TX command while already transmitting is no change, so the listener is
            // not called again.
            carrier = !transmitting_;
            transmitting_ = true;
        } else if (command == "PT00;") {
            // The unit withdraws the request that setPttOutRequest() raised.
            pttOut_ = false;
        } else if (command.size() > 3 && command.rfind("TQ", 0) == 0) {
            // The value is in milliwatts: "TQ5000;" gives 5.0 W, since atoi stops at the ';'. The
            // size test above drops a bare "TQ;", and negative values become 0.
            const int value = std::atoi(command.c_str() + 2);
            driveW_ = std::max(0, value) / 1000.0;
            carrier = transmitting_;
        }
    }
    if (carrier) carrierChanged();
}

// The CAT port has a thread of its own: the streaming line may wait for a
// unit that does not read it, the CAT port must answer all the same.
void Transceiver::runCat() {
    std::string pending;
    while (running_.load()) {
        pollfd pfd{catMaster_, POLLIN, 0};
        const int pr = ::poll(&pfd, 1, 20);
        // A timeout or an interrupted poll leads back to the test of running_.
        if (pr <= 0) continue;
        if (!(pfd.revents & POLLIN)) {
            ::usleep(5000);  // POLLHUP while nobody has the line open
            continue;
        }
        char buf[256];
        const ssize_t n = ::read(catMaster_, buf, sizeof buf);
        for (ssize_t i = 0; i < n; ++i) {
            pending.push_back(buf[i]);
            if (buf[i] == ';') {
                handleCat(pending);
                pending.clear();
            } else if (pending.size() > kLongestCommand) {
                pending.clear();
            }
        }
    }
}

void Transceiver::handleCat(const std::string& command) {
    // Taken before waiting for lock_, so contention does not shift the time of a key event.
    const std::int64_t at = NowUs();
    std::string answer;
    bool carrier = false;  // it changed
    {
        std::lock_guard<std::mutex> g(lock_);
        catLog_.add(command);
        const std::string_view c(command);
        // Two letters, eleven digits and ';' make 14 characters, as in "FA00014200000;". With a
        // digit test on the middle part, anything else of that length ends up as unknown.
        const bool setFrequency = c.size() == 14 && (c.starts_with("FA") || c.starts_with("FB")) &&
                                  std::all_of(c.begin() + 2, c.end() - 1, [](char d) { return d >= '0' && d <= '9'; });
        if (c == "DT;") {
            answer = "DT001;";
        } else if (c == "FA;" || c == "FB;") {
            answer = command.substr(0, 2) + Hz11(vfo_[c[1] == 'B' ? 1 : 0].hz) + ";";
        } else if (setFrequency) {
            const unsigned long long hz = std::strtoull(command.c_str() + 2, nullptr, 10);
            // Eleven digits can exceed 32 bits; such a frequency is ignored without an answer and
            // the old one stays.
            if (hz <= 0xFFFFFFFFull) vfo_[c[1] == 'B' ? 1 : 0].hz = static_cast<std::uint32_t>(hz);
        } else if (c == "IF;") {
            answer = "IF" + Hz11(vfo_[vfoB_ ? 1 : 0].hz) + (transmitting_ ? "1;" : "0;");
        } else if (c == "MD;") {
            answer = "MD" + std::to_string(vfo_[vfoB_ ? 1 : 0].mode) + ";";
        } else if (c == "RX;") {
            carrier = transmitting_;
            transmitting_ = false;
            tuneMode_ = false;
        } else if (c == "TX;") {
            if (!refuseTransmit_.load()) {
                carrier = !transmitting_;
                transmitting_ = true;
            }
        } else if (c == "CI2;" || c == "CI0;") {
            // An event is recorded for every key command, even one that repeats the present key
            // state.
            keyDown_ = c == "CI2;";
            keyEvents_.push_back({keyDown_, at});
        } else {
            answer = "?;";
        }
    }
    // Sent after lock_ is released, because sendCat() may wait up to 200 ms for a reader. Commands
    // that set something leave the answer empty, and a silent port still carries them out.
    if (!answer.empty() && !catSilent_.load()) sendCat(answer);
    if (carrier) carrierChanged();
}

void Transceiver::sendCat(std::string_view text) {
    // Answers from the CAT thread and bytes from catSendRaw() can come at the same time; the lock
    // keeps each text in one piece.
    std::lock_guard<std::mutex> g(catSendLock_);
    std::size_t done = 0;
    const std::int64_t end = NowMs() + 200;  // nobody reads the port: give up
    while (done < text.size() && NowMs() < end) {
        const ssize_t w = ::write(catMaster_, text.data() + done, text.size() - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{catMaster_, POLLOUT, 0};
            ::poll(&pfd, 1, 20);
        } else {
            return;
        }
    }
}

std::vector<std::uint8_t> Transceiver::parameterBlock() {
    std::lock_guard<std::mutex> g(lock_);
    // Blocks describe VFO A and VFO B in turn, whichever is in use, so a receiver needs two blocks
    // to know both. Building a block also uses up the queued injections.
    const bool blockVfoB = nextBlockVfoB_;
    nextBlockVfoB_ = !nextBlockVfoB_;
    const Vfo& v = vfo_[blockVfoB ? 1 : 0];
    std::uint8_t b[kStateBytes] = {};
    // 0x20 says that VFO B is in use, 0x10 that this block describes VFO B. With B in use the
    // blocks alternate between 0x20 and 0x30.
    b[0] = static_cast<std::uint8_t>((vfoB_ ? 0x20 : 0) | (blockVfoB ? 0x10 : 0));
    // Eight nibbles, highest first: 14200000 Hz is 0x00D8ACC0 and goes out as "00=8:<<0".
    for (int i = 0; i < 8; ++i) b[1 + i] = Digit(v.hz >> (4 * (7 - i)));
    // The mode is that of the VFO this block describes, the transmit bit that of the whole radio:
    // mode 2 while transmitting gives 0xC2.
    b[9] = static_cast<std::uint8_t>(0x80 | (transmitting_ ? 0x40 : 0) | (v.mode & 0x0F));
    b[10] = static_cast<std::uint8_t>(0x40 | (clientAudio_ ? 0x01 : 0));
    // Second amplifier input, PTT request and squelch 5 together give 0x75. The squelch has just
    // the low four bits, hence its limit of 15.
    b[11] = static_cast<std::uint8_t>(0x40 | (ampInput_ ? 0x20 : 0) | (pttOut_ ? 0x10 : 0) | (squelch_ & 0x0F));
    b[12] = 0x80 | (2 << 3) | 0x01;  // AGC and preamp settings
    b[13] = 0x40 | 0x03;
    b[14] = 0x30 | 4;                // noise reduction
    b[15] = 0x30 | 2;                // noise blanker
    b[16] = 0x60 | 3;
    b[17] = 0x60 | 5;
    b[18] = 0x30 | 2;
    b[19] = 0x60 | (1 << 2) | 1;
    b[20] = 0x40 | (1 << 3) | (1 << 1);  // low-pass on, antenna 1, no attenuator
    b[21] = static_cast<std::uint8_t>(211 + (transmitting_ ? 40 : 9));
    b[22] = 60;
    for (int i = 0; i < 3; ++i) b[23 + i] = Digit(static_cast<unsigned>(pitch_) >> (4 * (2 - i)));
    const unsigned offset = static_cast<unsigned>(offset_) & 0xFFFFFu;
    for (int i = 0; i < 5; ++i) b[26 + i] = Digit(offset >> (4 * (4 - i)));

    std::vector<std::uint8_t> out(garbage_.begin(), garbage_.end());
    garbage_.clear();
    // The values run from 15 to 255 and change from byte to byte: a count of 3 gives 126, 89, 52.
    for (; highTypes_ > 0; --highTypes_) out.push_back(static_cast<std::uint8_t>(15 + (highTypes_ * 37) % 241));
    const int length = oversized_ > 0 ? oversized_ : kStateBytes;
    PutHeader(out, 1, '1', length);
    // A requested length below 31 cuts the state short; one of 40 sends all 31 bytes and then 9
    // fillers, so the header always matches what follows.
    out.insert(out.end(), b, b + std::min(length, kStateBytes));
    // The rest of an oversized block: bytes no receiver takes for a header.
    for (int i = kStateBytes; i < length; ++i) out.push_back(0x80);
    oversized_ = 0;
    return out;
}

void Transceiver::seedSpectrum(std::uint32_t seed) {
    std::lock_guard<std::mutex> g(lock_);
    noise_.seed(seed);
    // Drift has its own generator because the number of draws from noise_ depends on which
    // stations are in view. Sharing one would make the movement of the signals depend on the tuned
    // frequency.
    drift_.seed(seed ^ 0x9E3779B9u);
    spectrumSeconds_ = 0;
    // One Hz inside either edge, so that respawn() draws the direction instead of forcing it
    // inwards.
    std::uniform_real_distribution<double> anywhere(-kDriftSpanHz + 1, kDriftSpanHz - 1);
    for (Drifter& d : drifters_) respawn(d, anywhere(drift_));
}

// A new station at offsetHz: a carrier or a voice signal, drifting a few
// tens of Hz a second, fading in and out by some dB over
// seconds, and never as strong as the band's fixed stations.
void Transceiver::respawn(Drifter& d, double offsetHz) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    d.offsetHz = offsetHz;
    // Between 15 and 120 Hz a second. The draws from drift_ must keep their number and order, or
    // the same seed gives different signals. Both callers hold lock_, which guards the generator.
    const double speed = 15.0 + 105.0 * unit(drift_);
    const bool up = unit(drift_) < 0.5;
    // One that comes in at an edge drifts inwards.
    d.driftHzPerS = (offsetHz <= -kDriftSpanHz || (offsetHz < kDriftSpanHz && up)) ? speed : -speed;
    d.peakDbm = -112.0 + 24.0 * unit(drift_);
    d.fadeDepthDb = 4.0 + 14.0 * unit(drift_);
    d.fadePeriodS = 4.0 + 21.0 * unit(drift_);
    d.fadePhase = 2.0 * std::numbers::pi * unit(drift_);
    d.halfWidthBins = unit(drift_) < 0.6 ? 0.0 : 6.0;  // 2.4 kHz of voice
}

// Builds a block without sending it. It moves the same simulated time and generators on as the
// streaming thread does, so mixing the two changes what either one gets next.
std::vector<std::uint8_t> Transceiver::nextSpectrumBlock() { return spectrumBlock(); }

std::vector<std::uint8_t> Transceiver::spectrumBlock() {
    std::lock_guard<std::mutex> g(lock_);
    const Vfo& v = vfo_[vfoB_ ? 1 : 0];
    // As a double, so that bins below 0 Hz come out negative instead of wrapping round when tuned
    // low.
    const double centre = v.hz;
    std::normal_distribution<double> noise(0.0, 2.0);
    std::vector<std::uint8_t> out(garbage_.begin(), garbage_.end());
    garbage_.clear();
    for (; highTypes_ > 0; --highTypes_) out.push_back(static_cast<std::uint8_t>(15 + (highTypes_ * 37) % 241));
    const int length = shortSpectrum_ > 0 ? shortSpectrum_ : kBins;
    PutHeader(out, 0, '0', length);
    // The drifting signals move on by one block interval of simulated time,
    // so a seed gives the same spectra however the thread is scheduled.
    const double dt = std::max(spectrumMs_.load(), 10) / 1000.0;
    spectrumSeconds_ += dt;
    for (Drifter& d : drifters_) {
        d.offsetHz += d.driftHzPerS * dt;
        // A new signal starts exactly on the edge, which this strict comparison accepts, and then
        // moves inwards.
        if (std::abs(d.offsetHz) > kDriftSpanHz) respawn(d, d.offsetHz > 0 ? -kDriftSpanHz : kDriftSpanHz);
    }
    double driftLevel[kDrifters];
    for (int i = 0; i < kDrifters; ++i) {
        const Drifter& d = drifters_[static_cast<std::size_t>(i)];
        const double phase = 2.0 * std::numbers::pi * spectrumSeconds_ / d.fadePeriodS + d.fadePhase;
        // Runs from 0 to 1 and back once per fade period, so the level swings between the peak and
        // the peak less the fade depth.
        const double fade = 0.5 * (1.0 - std::cos(phase));
        driftLevel[i] = d.peakDbm - d.fadeDepthDb * fade;
    }
    for (int bin = 0; bin < length; ++bin) {
        // Offsets count from bin 512 even when the block is short, so a spectrum of 512 bins shows
        // just the part below the operating frequency.
        const double hz = centre + (bin - kBins / 2) * kBinHz;
        double dbm = -125.0 + noise(noise_);
        for (const BandStation& s : kBandStations) {
            const double bins = std::abs(hz - s.hz) / kBinHz;
            // Overlapping signals are not summed: the strongest one sets the bin. A station falls
            // 8 dB per bin, so 2 bins away it is 16 dB down.
            if (bins < 3) dbm = std::max(dbm, s.dbm - bins * 8.0 + noise(noise_));
        }
        for (int i = 0; i < kDrifters; ++i) {
            const Drifter& d = drifters_[static_cast<std::size_t>(i)];
            const double level = SignalAt(driftLevel[i], std::abs(hz - centre - d.offsetHz) / kBinHz, d.halfWidthBins);
            // Noise is drawn only for a signal that stands above the bin so far, and the outer max
            // keeps a negative draw from lowering it.
            if (level > dbm) dbm = std::max(dbm, level + noise(noise_));
        }
        if (transmitting_ && std::abs(bin - kBins / 2) < 3)
            dbm = std::max(dbm, 10.0 * std::log10(std::max(driveW_, 1e-3) * 1000.0) - 60.0);
        // One byte per bin, 1 dB a step from -192 dBm: the noise floor of -125 dBm is 67, and
        // levels above 63 dBm stay at 255.
        out.push_back(static_cast<std::uint8_t>(std::clamp(std::lround(dbm + 192.0), 0L, 255L)));
    }
    return out;
}

bool Transceiver::sendBlock(const std::vector<std::uint8_t>& bytes) {
    int backlog = 0;
    // Asked on the slave side, this counts the bytes the unit has yet to read. A block is skipped
    // as a whole before any of it is written, and the caller does not count it.
    if (slaveKeep_ >= 0 && ::ioctl(slaveKeep_, FIONREAD, &backlog) == 0 && backlog > kBacklogLimit) return false;
    std::lock_guard<std::mutex> g(sendLock_);
    sendAll(bytes.data(), bytes.size());
    return true;
}

// The caller holds sendLock_, since a block may take several partial writes with waits between
// them.
void Transceiver::sendAll(const std::uint8_t* bytes, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(master_, bytes + done, n - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // While running, a full line is waited for without a time limit; once stopped, the
            // rest is dropped so that stop() can join the thread.
            if (!running_.load()) return;
            pollfd pfd{master_, POLLOUT, 0};
            ::poll(&pfd, 1, 20);
        } else {
            return;
        }
    }
}

}  // namespace hfamp::sim
