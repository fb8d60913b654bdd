/*
 * Plays the far end of a bit-serial link by watching writes to the GPIO registers. attach() routes
 * them into onWrite, which follows the data pin's direction and the clock edges: eight bits in
 * make a command, answerFor turns it into a value, and later edges shift that value out through
 * driveData. lock_ guards the wire state, the callbacks and the command log, while the state byte
 * and the fault switches are atomics.
 */
#include "sim/front_panel_controller.h"

#include <cmath>

#include "platform/sim/sim_platform.h"

namespace hfamp::sim {
namespace {

// The wiring as the controller sees it on the processor's register file.
constexpr std::size_t kFunctionSelect0 = 0;
constexpr std::size_t kOutputSet = 7;
constexpr std::size_t kOutputClear = 10;
constexpr int kDataPin = 4;
constexpr int kClockPin = 6;
constexpr std::uint32_t kData = 1u << kDataPin;
constexpr std::uint32_t kClock = 1u << kClockPin;
constexpr int kFirstKeyPin = 22;
constexpr std::uint32_t kKeyMask = 0x3Fu << kFirstKeyPin;

constexpr double kEfficiency = 0.55;
constexpr double kIdleAmps = 0.6;

}  // namespace

FrontPanelController::FrontPanelController(SimGpio& gpio, bool variant120) : gpio_(gpio), variant120_(variant120) {
    gpio_.setLevelBits(kKeyMask | kData, kKeyMask | kData);
}

// The hook captures this, so it has to be gone before the object is.
FrontPanelController::~FrontPanelController() { detach(); }

void FrontPanelController::attach() {
    gpio_.setWriteHook([this](std::size_t word, std::uint32_t value) { onWrite(word, value); });
}

void FrontPanelController::detach() { gpio_.setWriteHook(nullptr); }

void FrontPanelController::setOutputPower(std::function<double()> watts) {
    std::lock_guard<std::mutex> lock(lock_);
    watts_ = std::move(watts);
}

void FrontPanelController::onPowerOff(std::function<void()> cut) {
    std::lock_guard<std::mutex> lock(lock_);
    cut_ = std::move(cut);
}

void FrontPanelController::setKey(int key, bool down) {
    if (key < 1 || key > 6) return;
    std::lock_guard<std::mutex> lock(lock_);
    const std::uint32_t bit = 1u << (kFirstKeyPin + key - 1);
    // Keys are active low: key 1 held down clears bit 22, releasing it sets the bit again.
    keyLevels_ = down ? (keyLevels_ & ~bit) : (keyLevels_ | bit);
    gpio_.setLevelBits(kKeyMask, keyLevels_);
}

std::vector<std::uint8_t> FrontPanelController::commands() const {
    std::lock_guard<std::mutex> lock(lock_);
    return commands_;
}

std::uint8_t FrontPanelController::toAdc(double volts) const {
    const double divider = variant120_ ? 348.0 : 118.0;
    // 15 V behind the 118:18 divider gives 15 * 255 * 18 / (3.3 * 118) = 176.8, rounded to 177.
    // Results outside 0..255 are clamped before the narrowing cast.
    const double counts = std::lround(volts * 255.0 * 18.0 / (3.3 * divider));
    return static_cast<std::uint8_t>(counts < 0 ? 0 : (counts > 255 ? 255 : counts));
}

double FrontPanelController::paSupplyVolts() const {
    const double nominal = variant120_ ? 48.0 : 13.8;
    const double ohms = variant120_ ? 0.08 : 0.02;
    double watts = 0;
    {
        // The callback runs with lock_ held, and the mutex is not recursive, so it must not call
        // setKey, commands or the readings of this object.
        std::lock_guard<std::mutex> lock(lock_);
        if (watts_) watts = watts_();
    }
    // Written as a negation so that NaN becomes 0 too.
    if (!(watts > 0)) watts = 0;
    // At 100 W on the 13.8 V supply this is 0.6 + 100 / 7.59 = 13.8 A, which pulls the supply down
    // by 0.28 V to about 13.5 V.
    const double amps = kIdleAmps + watts / (kEfficiency * nominal);
    return nominal - ohms * amps;
}

std::uint8_t FrontPanelController::adc12V() const { return toAdc(12.1 - (13.8 - paSupplyVolts()) * 0.05); }
std::uint8_t FrontPanelController::adc15V() const { return toAdc(15.0); }
std::uint8_t FrontPanelController::adcPa() const { return toAdc(paSupplyVolts()); }

std::uint16_t FrontPanelController::answerFor(std::uint8_t command) {
    // Called without lock_: the readings take it.
    switch (command) {
        case 0xD0: return version_.load();
        case 0xD1: return adc12V();
        case 0xD2: return adc15V();
        case 0xD3: return adcPa();
        default: break;
    }
    // The state changes before it is loaded below, so the answer to 0x95 already shows bit 0 set.
    if (command == 0x95) state_.fetch_or(0x01);
    if (command == 0xA5) state_.fetch_and(static_cast<std::uint8_t>(~0x01));
    return state_.load();
}

void FrontPanelController::driveData(bool high) { gpio_.setLevelBits(kData, high ? kData : 0); }

void FrontPanelController::onWrite(std::size_t word, std::uint32_t value) {
    std::uint8_t received = 0;
    bool complete = false;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (word == kFunctionSelect0) {
            // Three function bits per pin put GPIO4 at bits 12 to 14; the value 1 means output.
            const bool output = ((value >> (kDataPin * 3)) & 7u) == 1u;
            // A write that leaves GPIO4's direction alone must not restart the bit counters in the
            // middle of an exchange.
            if (output == dataFromProcessor_) return;
            dataFromProcessor_ = output;
            bitsOut_ = 0;
            // Turning to input keeps bitsIn_ at 8, which is what permits the answer bits below.
            if (output) {
                bitsIn_ = 0;
                command_ = 0;
            }
            driveData(true);  // released: the line idles high
            return;
        }
        if (word != kOutputSet && word != kOutputClear) return;
        const bool set = word == kOutputSet;
        // Data is taken before the clock is examined, so one write that clears both pins latches a
        // 0.
        if (value & kData) data_ = set;
        if (!(value & kClock)) return;
        const bool falling = clock_ && !set;
        clock_ = set;
        if (!falling) return;
        if (dataFromProcessor_) {
            if (bitsIn_ >= 8) return;  // extra clocks before the answer: ignored
            command_ = static_cast<std::uint8_t>((command_ << 1) | (data_ ? 1 : 0));
            if (++bitsIn_ == 8) {
                commands_.push_back(command_);
                received = command_;
                complete = true;
            }
        } else if (bitsIn_ == 8 && bitsOut_ < 12 && !silent_.load()) {
            bool bit;
            if (garbage_.load()) {
                // A xorshift generator with a fixed start value: the noise repeats from one
                // instance to the next.
                noise_ ^= noise_ << 13;
                noise_ ^= noise_ >> 17;
                noise_ ^= noise_ << 5;
                bit = (noise_ & 1u) != 0;
            } else {
                bit = ((answer_ >> (11 - bitsOut_)) & 1u) != 0;
            }
            ++bitsOut_;
            driveData(bit);
        }
    }
    if (!complete) return;
    // Computed during the eighth falling edge, so the answer is ready when the processor clocks
    // out its first bit.
    const std::uint16_t answer = answerFor(received) & 0x0FFF;
    std::function<void()> cut;
    {
        std::lock_guard<std::mutex> lock(lock_);
        answer_ = answer;
        if (received == 0x85) {
            powerOffs_.fetch_add(1);
            // Copied under the lock and called after its release, so the callback may use this
            // object's locking methods.
            cut = cut_;
        }
    }
    if (cut) cut();
}

}  // namespace hfamp::sim
