/*
 * Simulates a USB I/Q device whose samples are computed only when a host reads them, from the time
 * elapsed since the stream was started. Control requests answer identity and calibration values
 * and start, stop or flush the stream; bulkReadyInUs tells a caller how long a transfer needs to
 * fill, and bulkIn delivers what is due. All of them work on one sample counter, read_, compared
 * with the number the clock says exist by now, so no thread or stored FIFO is needed. The stream
 * state and counters are guarded by lock_, and bulk reads yield nothing until a start request has
 * arrived.
 */
#include "sim/iq_stream.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include "sim/band_stations.h"

namespace hfamp::sim {

namespace {

std::int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr double kNoiseDbm = -95.0;  // over the whole 192 kHz
// Stations this far from the centre are out of its filters.
constexpr double kPassbandHz = 0.45 * IqStream::kSampleRate;
constexpr int kNoiseTable = 1 << 16;

void PutLe32(std::uint8_t* p, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    p[0] = static_cast<std::uint8_t>(u);
    p[1] = static_cast<std::uint8_t>(u >> 8);
    p[2] = static_cast<std::uint8_t>(u >> 16);
    p[3] = static_cast<std::uint8_t>(u >> 24);
}

// Clipped as the converter clips; rounded after (a long is 32 bits on armhf).
std::int32_t FullScale(double v) {
    return static_cast<std::int32_t>(std::lround(std::clamp(v, -2147483647.0, 2147483647.0)));
}

int Answer(const void* bytes, int size, std::uint8_t* data, std::uint16_t length) {
    const int n = std::min<int>(size, length);
    if (n > 0) std::memcpy(data, bytes, static_cast<std::size_t>(n));
    return n;
}

// Copies the float's bits into an integer and shifts them out, so the answer is little-endian
// whatever the host's byte order.
int AnswerFloat(float f, std::uint8_t* data, std::uint16_t length) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                               static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
    return Answer(b, 4, data, length);
}

}  // namespace

// The seed's lowest bit is forced to 1 because the xorshift in synthesize would stay at 0 for ever
// from a zero state.
IqStream::IqStream(IqStreamOptions options) : options_(std::move(options)), rng_(options_.seed | 1u) {
    std::mt19937 gen(options_.seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    noise_.resize(kNoiseTable);
    for (float& v : noise_) v = normal(gen);
}

// An empty function brings back the default Radio. A bulkIn that has already copied the old source
// may still call it once after this returns.
void IqStream::follow(std::function<Radio()> radio) {
    std::lock_guard<std::mutex> lock(lock_);
    radio_ = std::move(radio);
}

int IqStream::control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                      std::uint8_t* data, std::uint16_t length) {
    if (requestType != 0xC0) return LIBUSB_ERROR_PIPE;
    std::lock_guard<std::mutex> lock(lock_);
    if (request == 0xFF && value == 0 && index == 0) return Answer(options_.driverVersion, 2, data, length);
    if (request == 0xA2 && index == 0x0151) {
        switch (value) {
            case 0x404C: return Answer(options_.hardwareVersion, 2, data, length);
            case 0x4000: {
                std::uint8_t serial[32] = {};
                // At most 31 bytes are copied into the zeroed buffer, so the text always ends with
                // a NUL.
                std::memcpy(serial, options_.serial.data(), std::min<std::size_t>(options_.serial.size(), 31));
                return Answer(serial, 32, data, length);
            }
            case 0x4028: return AnswerFloat(options_.globalOffset, data, length);
            case 0x402C: return AnswerFloat(options_.lpOffset, data, length);
            case 0x4030: return AnswerFloat(options_.attOffset, data, length);
            default: return LIBUSB_ERROR_PIPE;
        }
    }
    if (request == 0xE1 && index == 0xE900 && (value == 0 || value == 1)) {
        std::uint8_t b = 0x00;
        if (value == 1) {
            streaming_ = true;
            // A start, even while already streaming, makes now sample 0. The sent and lost totals
            // are not cleared and run on across streams.
            startUs_ = NowUs();
            read_ = 0;
            b = 0xE9;
        } else {
            streaming_ = false;
        }
        return Answer(&b, 1, data, length);
    }
    if (request == 0xE1 && index == 0xE800 && value == 0) {
        // Flushing moves the read position up to the present; the samples skipped here are not
        // counted as lost.
        if (streaming_) read_ = static_cast<std::uint64_t>(producedNow());
        const std::uint8_t b = 0xE8;
        return Answer(&b, 1, data, length);
    }
    return LIBUSB_ERROR_PIPE;
}

std::int64_t IqStream::producedNow() const {
    return (NowUs() - startUs_) * kSampleRate / 1000000;
}

std::int64_t IqStream::bulkReadyInUs(std::uint8_t endpoint, int bytes) {
    if (endpoint != kEndpoint) return -1;
    std::lock_guard<std::mutex> lock(lock_);
    if (!streaming_) return -1;
    // Bytes are rounded up to whole samples, and the wait is capped at a full FIFO because more
    // than that is never held for the host.
    const std::int64_t want = (std::max(bytes, 0) + 7) / 8;
    const std::int64_t due = static_cast<std::int64_t>(read_) + std::min<std::int64_t>(want, kFifoSamples);
    if (producedNow() >= due) return 0;
    // When sample number `due` has been made (rounded up to the next µs).
    const std::int64_t at = startUs_ + (due * 1000000 + kSampleRate - 1) / kSampleRate;
    // 0 means ready, so a wait is at least 1 even if the moment passed since the check above. For
    // 32768 bytes from the start, due is 4096 and the time rounds up to 21334 µs; at 21333 only
    // 4095 samples would exist.
    return std::max<std::int64_t>(at - NowUs(), 1);
}

int IqStream::bulkIn(std::uint8_t endpoint, std::uint8_t* data, int length) {
    if (endpoint != kEndpoint) return LIBUSB_ERROR_PIPE;
    std::function<Radio()> source;
    {
        std::lock_guard<std::mutex> lock(lock_);
        source = radio_;
    }
    // The radio is asked without our lock held: its owner may be the one
    // that keys it.
    const Radio radio = source ? source() : Radio{};
    std::lock_guard<std::mutex> lock(lock_);
    // The stream may have been stopped while the lock was released, so its state is checked only
    // now.
    if (!streaming_ || !data || length < 8) return 0;
    const std::uint64_t produced = static_cast<std::uint64_t>(producedNow());
    // Example: with 20000 samples produced and none read, 3616 are lost and reading resumes at
    // sample 3616. read_ never passes produced, so the unsigned difference cannot wrap.
    if (produced - read_ > static_cast<std::uint64_t>(kFifoSamples)) {
        lost_ += produced - read_ - kFifoSamples;
        read_ = produced - kFifoSamples;
    }
    const int n = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(length / 8), produced - read_));
    if (n <= 0) return 0;
    synthesize(read_, n, data, radio);
    read_ += static_cast<std::uint64_t>(n);
    sent_ += static_cast<std::uint64_t>(n);
    return n * 8;
}

void IqStream::synthesize(std::uint64_t first, int count, std::uint8_t* out, const Radio& radio) {
    constexpr double kFull = 2147483648.0;
    // The host's calibration: dBm = level against full scale + gainDb.
    const double gainDb = 21.4 - options_.globalOffset + options_.lpOffset;
    struct Tone {
        double re, im;      // now, in counts
        double stepRe, stepIm;
    };
    // One slot for each station and one for the radio's own carrier, which is why addTone needs no
    // bounds check.
    Tone tones[std::size(kBandStations) + 1];
    int tonesUsed = 0;
    auto addTone = [&](double offsetHz, double dbm) {
        // With the default offsets gainDb is 4.5, so a tone of -95.5 dBm lies 100 dB below full
        // scale, an amplitude of about 21475 counts.
        const double amplitude = kFull * std::pow(10.0, (dbm - gainDb) / 20.0);
        // The phase of sample `first`, from the cycles' fraction (exact for
        // days of samples).
        const double cycles = offsetHz * static_cast<double>(first) / kSampleRate;
        // Taking the phase from the absolute sample number lets consecutive batches join without a
        // jump while the tuning stays the same, also after lost samples.
        const double phase = 2.0 * std::numbers::pi * (cycles - std::floor(cycles));
        const double step = 2.0 * std::numbers::pi * offsetHz / kSampleRate;
        tones[tonesUsed++] = {amplitude * std::cos(phase), amplitude * std::sin(phase), std::cos(step), std::sin(step)};
    };
    for (const BandStation& s : kBandStations) {
        const double offset = s.hz - static_cast<double>(radio.hz);
        if (std::abs(offset) < kPassbandHz) addTone(offset, s.dbm);
    }
    // 100 W is 50 dBm and appears here as -10 dBm. The test for positive watts keeps log10 away
    // from zero.
    if (radio.transmitting && radio.watts > 0) addTone(0.0, 10.0 * std::log10(radio.watts * 1000.0) - 60.0);

    // Complex noise of that power: each of I and Q carries half.
    const double sigma = kFull * std::sqrt(std::pow(10.0, (kNoiseDbm - gainDb) / 10.0) / 2.0);
    // One xorshift step per batch picks where in the noise table to start, so batches don't all
    // repeat the same stretch.
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 17;
    rng_ ^= rng_ << 5;
    std::size_t at = rng_ % kNoiseTable;
    for (int k = 0; k < count; ++k) {
        double i = sigma * noise_[at];
        double q = sigma * noise_[(at + 1) % kNoiseTable];
        at = (at + 2) % kNoiseTable;
        for (int t = 0; t < tonesUsed; ++t) {
            Tone& w = tones[t];
            i += w.re;
            q += w.im;
            // Each tone is turned by one sample's angle with a complex multiplication instead of a
            // sine and cosine per sample. The new real part waits in re because the imaginary part
            // still needs the old one. Rounding errors can't build up beyond a batch, as each call
            // computes the starting phase afresh.
            const double re = w.re * w.stepRe - w.im * w.stepIm;
            w.im = w.re * w.stepIm + w.im * w.stepRe;
            w.re = re;
        }
        PutLe32(out + 8 * k, FullScale(i));
        PutLe32(out + 8 * k + 4, FullScale(q));
    }
}

bool IqStream::streaming() const {
    std::lock_guard<std::mutex> lock(lock_);
    return streaming_;
}

std::uint64_t IqStream::samplesSent() const {
    std::lock_guard<std::mutex> lock(lock_);
    return sent_;
}

// Losses are noticed only inside bulkIn, so this stays unchanged while a host isn't reading and
// catches up at its next read.
std::uint64_t IqStream::samplesLost() const {
    std::lock_guard<std::mutex> lock(lock_);
    return lost_;
}

}  // namespace hfamp::sim
