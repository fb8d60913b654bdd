// The USB spectrum reader: the spectrum of one transfer (levels against a
// plain DFT, the centre, the decimation, the switch of size), the
// completion handler on transfers made here (conversion, the spectrum
// every Divide-th full transfer, short transfers, failures, resubmission,
// bad lengths), and the reader thread's device path against a fake USB
// library (discovery and its refusals, calibration, stream start, the four
// transfers, their teardown, a device that is unplugged).
#include "remote/usb_spectrum.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "amp/alarms.h"
#include "core/setup_state.h"
#include "core/log.h"
#include "core/works.h"
#include "platform/sim/sim_platform.h"
#include "remote/trx_params.h"
#include "remote/ws_frames.h"
#include "level_log.h"
#include "stub_platform.h"
#include "test_support.h"

namespace hfamp {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Spectrum = int (*)(const float*, int, char, std::uint8_t*);

// Pairs an implementation of the transform with the name SCOPED_TRACE prints, so one loop can hold
// both to the same expectations and a failure still says which of them broke.
struct Engine {
    const char* name;
    Spectrum run;
};
const Engine kEngines[] = {{"fftCalc's transform", FftSpectrum}, {"radix-2", FftSpectrumRadix2}};

// One output format. Output byte c shows centred bin first + 2·c: for 2048 points byte 427 is bin
// 170 + 854 = 1024, the centre. For 4096 points 341 + 2·c is odd while the centre 2048 is even, so
// no byte shows the centre itself.
struct Size {
    char enable1600;
    int n;
    int bytes;
    int first;  // first centred bin taken
};
const Size kSizes[] = {{'0', 2048, kFftNormalBytes, 170}, {'1', 4096, kFftWideBytes, 341}};

// A complex tone of amplitude a at transform bin `bin` (may be negative).
std::vector<float> Tone(int n, double bin, double a = 1.0) {
    // The vector has the full transfer length whatever n is. With n = 2048 the second half of the
    // 4096 complex samples stays zero, and it plays no part in a 2048-point transform.
    std::vector<float> s(kQuvSamples);
    for (int k = 0; k < n; ++k) {
        // Samples are interleaved, real part at 2k and imaginary part at 2k + 1. The sign of the
        // sine decides the direction of rotation, so a negative bin lands left of the centre.
        s[2 * static_cast<std::size_t>(k)] = static_cast<float>(a * std::cos(2 * M_PI * bin * k / n));
        s[2 * static_cast<std::size_t>(k) + 1] = static_cast<float>(a * std::sin(2 * M_PI * bin * k / n));
    }
    return s;
}

// Runs one implementation and cuts the output to the length it reports; a negative result becomes
// an empty vector, which the size checks then catch. The 0xEE fill makes a byte that was counted
// but not written show up as 238 where zeros are expected.
Bytes Transform(Spectrum f, const std::vector<float>& s, char e1600, int count = kQuvSamples) {
    Bytes out(kFftMaxSize, 0xEE);
    const int n = f(s.data(), count, e1600, out.data());
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
}

// Gives the lowest index when several bytes tie for the maximum. The 4096-point centre tone relies
// on that: bytes 853 and 854 are equal and 853 is the answer expected.
int FirstMax(const Bytes& b) { return static_cast<int>(std::max_element(b.begin(), b.end()) - b.begin()); }

// The output written out plainly: Blackman-Harris window, DFT, magnitude
// over n/2, 20·log10 truncated, -192 at least, 242 from 51 dB, centred,
// every second bin from the first.
Bytes PlainSpectrum(const std::vector<float>& s, const Size& z) {
    const int n = z.n;
    std::vector<double> w(static_cast<std::size_t>(n)), co(static_cast<std::size_t>(n)), si(static_cast<std::size_t>(n));
    // Starts at 1, so w[0] stays exactly 0, where the formula would give 0.00006. Any change to
    // the window's first point has to be made here as well as in the transforms.
    for (int i = 1; i < n; ++i)
        w[static_cast<std::size_t>(i)] = 0.35875 - 0.48829 * std::cos(2 * M_PI * i / (n - 1)) +
                                         0.14128 * std::cos(4 * M_PI * i / (n - 1)) -
                                         0.01168 * std::cos(6 * M_PI * i / (n - 1));
    for (int i = 0; i < n; ++i) {
        // One period of the forward DFT's factor, cos and -sin. Bin j at sample k needs angle j·k,
        // which is reduced modulo n below, so n entries are enough and no large angle goes through
        // cos.
        co[static_cast<std::size_t>(i)] = std::cos(2 * M_PI * i / n);
        si[static_cast<std::size_t>(i)] = -std::sin(2 * M_PI * i / n);
    }
    Bytes out(static_cast<std::size_t>(z.bytes));
    for (int c = 0; c < z.bytes; ++c) {
        // Turns a centred bin into a transform bin, where negative frequencies sit in the upper
        // half. With n = 2048, byte 0 is 170 - 1024 + 2048 = 1194 and byte 427 is 2048 % 2048 = 0.
        const int j = ((z.first + 2 * c) - n / 2 + n) % n;
        // Summed in long double so that the reference's own rounding stays small beside that of
        // the implementations it judges.
        long double re = 0, im = 0;
        for (int k = 0; k < n; ++k) {
            const std::size_t t = static_cast<std::size_t>((static_cast<long long>(j) * k) % n);
            const double xr = s[2 * static_cast<std::size_t>(k)] * w[static_cast<std::size_t>(k)];
            const double xi = s[2 * static_cast<std::size_t>(k) + 1] * w[static_cast<std::size_t>(k)];
            // The complex product of the windowed sample (xr, xi) and the factor (co, si), split
            // into its real and imaginary parts.
            re += xr * co[t] - xi * si[t];
            im += xr * si[t] + xi * co[t];
        }
        const double mag = std::sqrt(static_cast<double>(re * re + im * im)) / (n / 2);
        // A magnitude of zero has no logarithm, so it gets a value far under the floor and the
        // next line lifts it to -192. The truncation is towards zero: -2.9 dB becomes -2 and 50.9
        // dB becomes 50.
        double h = mag > 0 ? std::trunc(20 * std::log10(mag)) : -1000;
        if (h < -192) h = -192;
        // Levels are stored with 192 added: -192 dB is byte 0, -2 dB is 190 and 50 dB is 242. From
        // 51 dB up the byte stays 242, so the scale has no higher value.
        out[static_cast<std::size_t>(c)] = h >= 51 ? 242 : static_cast<std::uint8_t>(std::min(h, 50.0) + 192);
    }
    return out;
}

// ------------------------------------------------------------ the spectrum

TEST(FftSpectrum, AFullScaleCentreToneLandsInTheMiddle) {
    for (const Engine& e : kEngines) {
        SCOPED_TRACE(e.name);
        // Bin 0 is the centre once the spectrum is centred: 170 + 2·427 = 1024 = n/2, hence byte
        // 427.
        const Bytes a = Transform(e.run, Tone(2048, 0), '0');
        ASSERT_EQ(a.size(), 854u);
        EXPECT_EQ(FirstMax(a), 427);
        // Window gain 0.35875 over n/2: -2.9 dB, truncated to -2.
        EXPECT_EQ(a[427], 190);
        // 4096 points: the centre bin 2048 falls between bytes 853 (bin
        // 2047) and 854 (bin 2049), which are equal.
        const Bytes b = Transform(e.run, Tone(4096, 0), '1');
        ASSERT_EQ(b.size(), 1706u);
        EXPECT_EQ(FirstMax(b), 853);
        EXPECT_EQ(b[853], b[854]);
        // From 51 dB up every level is 242.
        const Bytes top = Transform(e.run, Tone(2048, 0, 1000.0), '0');
        // An amplitude of 1000 is 60 dB, some 57 dB after the window's loss. That is above the 51
        // dB limit, so the byte is the cap and not 57 + 192 = 249.
        EXPECT_EQ(top[427], 242);
        EXPECT_EQ(*std::max_element(top.begin(), top.end()), 242);
    }
}

// Silence must come out as byte 0, the -192 dB floor, in every position. The transforms have to
// handle a magnitude of zero, and because Transform fills its buffer with 0xEE these zeros must
// have been written.
TEST(FftSpectrum, NothingGivesTheLowestLevelEverywhere) {
    const std::vector<float> zero(kQuvSamples, 0.0f);
    for (const Engine& e : kEngines)
        for (const Size& z : kSizes) {
            SCOPED_TRACE(std::string(e.name) + " " + z.enable1600);
            EXPECT_EQ(Transform(e.run, zero, z.enable1600), Bytes(static_cast<std::size_t>(z.bytes), 0));
        }
}

TEST(FftSpectrum, LevelsAreWithinOneStepOfAPlainDft) {
    // The seed is fixed, so the noise and the number of bytes that differ repeat from run to run
    // on one build.
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (const Size& z : kSizes) {
        // Noise at a few levels and a carrier, so bytes from the floor to
        // the top are covered.
        std::vector<float> s(kQuvSamples);
        for (int k = 0; k < kQuvSamples / 2; ++k) {
            const float scale = k < 1000 ? 1e-6f : 1e-2f;
            // The carrier turns by 0.3 rad per sample, about bin 97.8 of 2048. Falling between
            // bins, it leaks into its neighbours, and that gives many different levels to compare.
            s[2 * static_cast<std::size_t>(k)] = scale * u(rng) + static_cast<float>(20 * std::cos(0.3 * k));
            s[2 * static_cast<std::size_t>(k) + 1] = scale * u(rng) + static_cast<float>(20 * std::sin(0.3 * k));
        }
        const Bytes plain = PlainSpectrum(s, z);
        for (const Engine& e : kEngines) {
            SCOPED_TRACE(std::string(e.name) + " " + z.enable1600);
            const Bytes got = Transform(e.run, s, z.enable1600);
            ASSERT_EQ(got.size(), plain.size());
            int off = 0;
            for (std::size_t c = 0; c < got.size(); ++c) {
                // One step of difference has to be allowed because levels are truncated: 9.9999 dB
                // and 10.0001 dB are the same level to within rounding but give 9 and 10.
                EXPECT_LE(std::abs(int{got[c]} - int{plain[c]}), 1) << "byte " << c;
                off += got[c] != plain[c];
            }
            // Rounding at a step boundary is rare, so fewer than one byte in twenty may differ: at
            // most 41 of 854, or 84 of 1706. A constant bias of one step would pass the check
            // above and fail here.
            EXPECT_LT(off, static_cast<int>(got.size()) / 20) << "differences beyond rounding at a step";
        }
    }
}

// Single precision has some 140 dB of range: beside a carrier of 57 dB
// alone (no noise), levels keep within a step down to 130 dB below it; the
// double-precision transform keeps them all.
TEST(FftSpectrum, SinglePrecisionHoldsTheLevelsWithinItsRange) {
    std::vector<float> s(kQuvSamples);
    for (int k = 0; k < kQuvSamples / 2; ++k) {
        s[2 * static_cast<std::size_t>(k)] = static_cast<float>(1000 * std::cos(0.3 * k));
        s[2 * static_cast<std::size_t>(k) + 1] = static_cast<float>(1000 * std::sin(0.3 * k));
    }
    for (const Size& z : kSizes) {
        SCOPED_TRACE(z.enable1600);
        const Bytes plain = PlainSpectrum(s, z);
        const Bytes single = Transform(FftSpectrum, s, z.enable1600);
        const Bytes twice = Transform(FftSpectrumRadix2, s, z.enable1600);
        for (std::size_t c = 0; c < plain.size(); ++c) {
            EXPECT_LE(std::abs(int{twice[c]} - int{plain[c]}), 1) << "byte " << c;
            // 249 is the carrier's byte if it were not capped, 57 + 192, so the limit is 119, or
            // -73 dB. Below that the reference level is too far under the carrier for single
            // precision, and only the other transform is checked.
            if (plain[c] >= 249 - 130) {
                EXPECT_LE(std::abs(int{single[c]} - int{plain[c]}), 1) << "byte " << c;
            }
        }
    }
}

// Puts a tone on the bin of a chosen output byte, then one bin higher. The bytes tested include
// both ends, where a wrong first bin or a wrong count shows at once.
TEST(FftSpectrum, DecimationTakesEverySecondCentredBinFromTheFirst) {
    for (const Engine& e : kEngines)
        for (const Size& z : kSizes)
            for (const int c0 : {0, 1, 100, z.bytes / 2, z.bytes - 1}) {
                SCOPED_TRACE(std::string(e.name) + " " + z.enable1600 + " byte " + std::to_string(c0));
                // Centred bin first + 2·c0 is transform bin first + 2·c0 - n/2.
                const int bin = z.first + 2 * c0 - z.n / 2;
                const Bytes taken = Transform(e.run, Tone(z.n, bin, 0.5), z.enable1600);
                EXPECT_EQ(FirstMax(taken), c0);
                // The centred bin between two output bytes is not taken: the
                // two around it show the same skirt, below the tone's level.
                const Bytes between = Transform(e.run, Tone(z.n, bin + 1, 0.5), z.enable1600);
                // The last byte has no right-hand neighbour to compare with.
                if (c0 + 1 < z.bytes) {
                    // The tone is one bin away from both neighbours, so they see the same skirt.
                    // At amplitude 0.5 a byte on the tone reads 184 and the two beside it about
                    // 180.
                    EXPECT_EQ(between[static_cast<std::size_t>(c0)], between[static_cast<std::size_t>(c0) + 1]);
                    EXPECT_LT(between[static_cast<std::size_t>(c0)], taken[static_cast<std::size_t>(c0)]);
                }
            }
}

TEST(FftSpectrum, SwitchingSizeRebuildsTheTablesBeforeTheNextTransform) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> s(kQuvSamples);
    for (float& v : s) v = u(rng);
    // The references are worked out once, outside the loops, because the plain DFT is slow: 1706
    // bins of 4096 samples is about 7 million complex products.
    const Bytes plain0 = PlainSpectrum(s, kSizes[0]), plain1 = PlainSpectrum(s, kSizes[1]);
    for (const Engine& e : kEngines) {
        SCOPED_TRACE(e.name);
        // The sequence has changes in both directions and one repeat. Tables kept from the
        // previous size would give wrong levels straight after a change, and a rebuild wrongly
        // skipped would show at one of these steps.
        for (const char c : {'0', '1', '1', '0', '1', '0'}) {
            const Bytes got = Transform(e.run, s, c);
            const Bytes& plain = c == '0' ? plain0 : plain1;
            ASSERT_EQ(got.size(), plain.size()) << c;
            int worst = 0;
            // Keeps the largest difference and checks it once, so a transform run with the wrong
            // tables gives one failure line and not hundreds.
            for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(int{got[i]} - int{plain[i]}));
            EXPECT_LE(worst, 1) << "Enable1600 " << c;
        }
        // Any value but '0' is the wide transform.
        EXPECT_EQ(Transform(e.run, s, 'x').size(), 1706u);
    }
}

// NaN and infinity have no right level, so the first part asks only for the full length and no
// byte above 242. The second part checks how the count argument limits what is read.
TEST(FftSpectrum, BadSamplesAndShortBuffersStayInBounds) {
    std::vector<float> s(kQuvSamples, 0.25f);
    // All four bad values lie in the first 2048 complex samples, so both sizes take them in. Each
    // bin sums over all samples, so one NaN can reach every output byte.
    s[10] = NAN;
    s[11] = INFINITY;
    s[200] = -INFINITY;
    s[301] = 3e38f;
    for (const Engine& e : kEngines)
        for (const Size& z : kSizes) {
            SCOPED_TRACE(std::string(e.name) + " " + z.enable1600);
            for (const Bytes& b : {Transform(e.run, s, z.enable1600)}) {
                ASSERT_EQ(b.size(), static_cast<std::size_t>(z.bytes));
                for (const std::uint8_t v : b) EXPECT_LE(v, 242);
            }
            // Fewer samples than the transform takes: the rest are zeros.
            const std::vector<float> tone = Tone(z.n, 0);
            // 2·n/4 floats are n/4 complex samples, 512 of the 2048 in the narrow case. The vector
            // ends where the count does, so a transform that read on would leave its memory.
            const std::vector<float> head(tone.begin(), tone.begin() + 2 * z.n / 4);
            std::vector<float> padded(head);
            padded.resize(kQuvSamples, 0.0f);
            EXPECT_EQ(Transform(e.run, head, z.enable1600, static_cast<int>(head.size())), Transform(e.run, padded, z.enable1600));
            // A negative count is taken as no samples at all. The result is the silent spectrum
            // although s holds NaN and infinities, which shows that s was not read.
            EXPECT_EQ(Transform(e.run, s, z.enable1600, -5), Bytes(static_cast<std::size_t>(z.bytes), 0));
            EXPECT_EQ(Transform(e.run, s, z.enable1600, 1), Bytes(static_cast<std::size_t>(z.bytes), 0));  // half a sample
        }
}

// ------------------------------------------------------------ a fake USB library

using test::LevelLog;

// The same IDs go into FakeUsb's device list and into the record ReaderWorks fills, and discovery
// works only while the two agree. kT1 and kT2 are products the reader recognises and refuses.
constexpr std::uint16_t kVendor = 0xf0f0, kQuv = 0x0001, kT1 = 0x0002, kT2 = 0x0003;

// Gives the four bytes lowest first by shifting, so the result is little-endian on any host. The
// calibration answers are made this way.
Bytes LeFloat(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u >> 16),
            static_cast<std::uint8_t>(u >> 24)};
}

// One USB library with a scripted device list and a device that answers as
// the transceiver does unless a case says otherwise. Transfers complete
// only when a test completes them (onEvents runs at every handleEvents), a
// cancelled one after `cancelDelay` more calls, or never (ignoreCancel).
// What the library forbids (freeing or closing under a transfer in
// flight, ending with the device open) is recorded in `faults`.
class FakeUsb final : public UsbHost {
public:
    using Key = std::tuple<std::uint8_t, std::uint16_t, std::uint16_t>;  // request, value, index
    // The number of bytes is what the request returns, so shortening the vector makes a short
    // read: a 31-byte serial is reported as (31). A negative error wins over the bytes.
    struct Answer {
        Bytes bytes;
        int error = 0;  // < 0: the request fails so
    };
    // One control request as the reader made it. The comparison covers all fields, so a test can
    // compare the whole sequence of requests with an expected list in one step.
    struct Control {
        std::uint8_t type, request;
        std::uint16_t value, index, length;
        bool operator==(const Control&) const = default;
    };

    FakeUsb() {
        // The transceiver stands second, behind a device of another vendor, so discovery has to
        // look past the first entry. The third number of each entry is the one that ends its line
        // in the log.
        devices = {{0x1d6b, 0x0002, 1}, {kVendor, kQuv, 2}};
        // Ten characters are copied without a terminator into 32 zero bytes, so the text ends at
        // the first zero of the padding.
        Bytes serial(32, 0);
        std::memcpy(serial.data(), "QUV-000123", 10);
        // The requests this device knows. A request that is not in the map fails with
        // LIBUSB_ERROR_PIPE, so a test can take one away to have it refused.
        answers = {
            {{0xFF, 0, 0}, {{1, 4}}},
            {{0xA2, 0x404C, 0x0151}, {{2, 1}}},
            {{0xA2, 0x4000, 0x0151}, {serial}},
            {{0xA2, 0x4028, 0x0151}, {LeFloat(18.4f)}},
            {{0xA2, 0x402C, 0x0151}, {LeFloat(1.5f)}},
            {{0xA2, 0x4030, 0x0151}, {LeFloat(-12.25f)}},
            {{0xE1, 0, 0xE900}, {{0x00}}},
            {{0xE1, 0, 0xE800}, {{0xE8}}},
            {{0xE1, 1, 0xE900}, {{0xE9}}},
        };
    }
    ~FakeUsb() override {
        // Frees what the reader deliberately left, as when a transfer never came back from its
        // cancel. It calls libusb directly, because freeTransfer would refuse transfers still in
        // flight and record a fault.
        for (libusb_transfer* t : allocated) libusb_free_transfer(t);
    }

    // The script.
    std::vector<UsbDescriptor> devices;
    // A negative value is a failed start, after which the reader is expected not to call exit() at
    // all.
    int initResult = 0;
    long listResult = 0;        // < 0: the list fails so
    // Index in the device list whose descriptor cannot be read; -1 means that all can.
    long descriptorFailAt = -1;
    int openResult = 0;
    int kernelDriver = 0;       // 1: a kernel driver has the interface
    int claimResult = 0;
    int allocFailAt = -1;       // that allocation (from 0) finds no memory
    int submitFailAt = -1;      // that submission (from 0) and all after it fail
    // The default is -4, the number that appears in the expected "libusb_submit_transfer failed
    // (-4)" lines.
    int submitError = LIBUSB_ERROR_NO_DEVICE;
    std::map<Key, Answer> answers;
    std::set<int> ignoreCancelOf;  // transfers (by allocation order) that never come back
    // With 0 a cancelled transfer comes back at the very next handleEvents. With 3 it comes back
    // at the fourth, because the count is tested before it is lowered.
    int cancelDelay = 0;
    // Runs at the end of each handleEvents, after the cancelled transfers have come back. The
    // event counter is already raised, so the first call sees events == 1.
    std::function<void(FakeUsb&)> onEvents;

    // The record.
    std::vector<Control> controls;
    std::vector<libusb_transfer*> submissions;  // resubmissions too
    std::vector<libusb_transfer*> inFlight;     // oldest first
    std::vector<libusb_transfer*> order;        // by allocation
    std::set<libusb_transfer*> allocated;
    std::vector<std::string> faults;
    // Attempts are counted even when the script makes them fail, except for lists, where only
    // those handed out count. That is why a refused open gives opens == 1 and closes == 0.
    int inits = 0, exits = 0, listsTaken = 0, listsFreed = 0, opens = 0, closes = 0, claims = 0, releases = 0,
        detaches = 0, events = 0;
    bool opened = false, claimed = false;

    // A unique address that stands for the open device. It is compared but never read through as a
    // libusb handle.
    libusb_device_handle* handle() { return reinterpret_cast<libusb_device_handle*>(&token_); }
    bool isInFlight(libusb_transfer* t) const { return std::find(inFlight.begin(), inFlight.end(), t) != inFlight.end(); }

    // A transfer comes back, and its handler runs.
    void complete(libusb_transfer* t, libusb_transfer_status status, int bytes) {
        // The transfer must leave inFlight before its handler runs: the handler may submit it
        // again, and submitTransfer would then record it as submitted while in flight.
        inFlight.erase(std::remove(inFlight.begin(), inFlight.end(), t), inFlight.end());
        cancels_.erase(t);
        t->status = status;
        t->actual_length = bytes;
        // The handler may resubmit, which puts the transfer at the back of inFlight. Repeated
        // calls to completeOldest therefore go round the transfers in turn.
        t->callback(t);
    }
    bool completeOldest(libusb_transfer_status status, int bytes) {
        for (libusb_transfer* t : inFlight)
            if (!cancels_.count(t)) {
                // The loop must end right here. The handler run by complete() changes inFlight, so
                // the loop's iterators are no longer valid.
                complete(t, status, bytes);
                return true;
            }
        return false;
    }

    int init(int) override {
        ++inits;
        return initResult;
    }
    void exit() override {
        ++exits;
        if (!inFlight.empty()) faults.push_back("exit with transfers in flight");
        if (opened) faults.push_back("exit with the device open");
    }
    long getDeviceList() override {
        if (listResult < 0) return listResult;
        ++listsTaken;
        return static_cast<long>(devices.size());
    }
    void freeDeviceList() override { ++listsFreed; }
    int getDeviceDescriptor(long i, UsbDescriptor& d) override {
        // More lists taken than freed means one is held now. Equal counts mean the descriptor is
        // being read from a list already given back.
        if (listsTaken == listsFreed) faults.push_back("descriptor read without the list");
        if (i == descriptorFailAt) return LIBUSB_ERROR_IO;
        // at() throws for an index outside the list, so a reader that counted too far fails the
        // test instead of reading stray memory.
        d = devices.at(static_cast<std::size_t>(i));
        return 0;
    }
    int open(long i, libusb_device_handle** h) override {
        ++opens;
        openedIndex = i;
        if (openResult != 0) return openResult;
        opened = true;
        *h = handle();
        return 0;
    }
    void close(libusb_device_handle* h) override {
        ++closes;
        if (h != handle() || !opened) faults.push_back("close of a device not open");
        if (!inFlight.empty()) faults.push_back("close with transfers in flight");
        opened = false;
    }
    int kernelDriverActive(libusb_device_handle*, int) override { return kernelDriver; }
    int detachKernelDriver(libusb_device_handle*, int) override {
        ++detaches;
        return 0;
    }
    int claimInterface(libusb_device_handle*, int interface) override {
        ++claims;
        if (interface != 0) faults.push_back("claim of another interface");
        // A refused claim is counted but leaves claimed false, so a release after it is recorded
        // as a fault.
        if (claimResult != 0) return claimResult;
        claimed = true;
        return 0;
    }
    int releaseInterface(libusb_device_handle*, int) override {
        ++releases;
        if (!claimed) faults.push_back("release of an interface not claimed");
        claimed = false;
        return 0;
    }
    int controlTransfer(libusb_device_handle* h, std::uint8_t type, std::uint8_t request, std::uint16_t value,
                        std::uint16_t index, unsigned char* data, std::uint16_t length, unsigned) override {
        // Recorded before anything can fail, so the list also holds requests that were refused.
        controls.push_back({type, request, value, index, length});
        if (h != handle() || !opened) faults.push_back("control request without the device");
        const auto it = answers.find({request, value, index});
        if (it == answers.end()) return LIBUSB_ERROR_PIPE;
        if (it->second.error < 0) return it->second.error;
        // Like a real device, it returns no more than the length asked for, so a long answer
        // cannot overrun the reader's buffer.
        const int n = std::min<int>(static_cast<int>(it->second.bytes.size()), length);
        std::memcpy(data, it->second.bytes.data(), static_cast<std::size_t>(n));
        return n;
    }
    libusb_transfer* allocTransfer() override {
        // The counter is compared before it is raised, so allocFailAt = 2 makes the third
        // allocation fail. The failed one gets no entry in order or allocated.
        if (allocs_++ == allocFailAt) return nullptr;
        libusb_transfer* t = libusb_alloc_transfer(0);
        allocated.insert(t);
        order.push_back(t);
        return t;
    }
    void freeTransfer(libusb_transfer* t) override {
        if (isInFlight(t)) {
            faults.push_back("a transfer in flight freed");
            return;  // kept: the library would still write into it
        }
        // erase() returns 0 for a transfer that is no longer in the set, which means it was
        // already given back.
        if (!allocated.erase(t)) faults.push_back("a transfer freed twice");
        libusb_free_transfer(t);
    }
    int submitTransfer(libusb_transfer* t) override {
        const int n = static_cast<int>(submissions.size());
        // Failed submissions are recorded too, and the index counts all of them. With submitFailAt
        // = 2, submissions 0 and 1 go in flight and number 2 is the first refused.
        submissions.push_back(t);
        if (submitFailAt >= 0 && n >= submitFailAt) return submitError;
        if (isInFlight(t)) faults.push_back("a transfer in flight submitted");
        inFlight.push_back(t);
        return 0;
    }
    int cancelTransfer(libusb_transfer* t) override {
        // As in libusb, cancelling a transfer that is not in flight, or is already being
        // cancelled, gives NOT_FOUND. A repeated cancel therefore cannot restart the countdown.
        if (!isInFlight(t) || cancels_.count(t)) return LIBUSB_ERROR_NOT_FOUND;
        // A cancel is only a request: the transfer stays in flight until a later handleEvents runs
        // its handler. Freeing it straight after the cancel is what freeTransfer records as a
        // fault.
        cancels_[t] = cancelDelay;
        return 0;
    }
    int handleEvents(int) override {
        ++events;
        // The transfers due are collected first and completed afterwards, because complete()
        // erases from cancels_, the map this loop is walking.
        std::vector<libusb_transfer*> back;
        for (auto& [t, left] : cancels_) {
            // Translates the pointer into its position by allocation, the numbering that
            // ignoreCancelOf uses.
            const int at = static_cast<int>(std::find(order.begin(), order.end(), t) - order.begin());
            if (ignoreCancelOf.count(at)) continue;
            if (left-- <= 0) back.push_back(t);
        }
        for (libusb_transfer* t : back) complete(t, LIBUSB_TRANSFER_CANCELLED, 0);
        if (onEvents) onEvents(*this);
        // A library waits here for the next event.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return 0;
    }

    long openedIndex = -1;

private:
    int token_ = 0;
    int allocs_ = 0;
    std::map<libusb_transfer*, int> cancels_;  // calls left before it comes back
};

// A machine with that USB library and nothing else the reader uses.
class UsbOnlyPlatform final : public test::StubPlatform {
public:
    // The pointer may be null, which stands for a machine without a USB library. The host is not
    // owned here and must outlive the platform.
    explicit UsbOnlyPlatform(UsbHost* usb) : usb_(usb) {}
    UsbHost* usb() override { return usb_; }

private:
    UsbHost* usb_;
};

// A record for the reader: the transceiver's IDs, the USB source selected,
// a client on a socket pair.
struct ReaderWorks {
    ReaderWorks(Platform* platform) {
        works = std::make_unique<Works>();
        // Works gets plain pointers into this same object, to the setup, the mutexes and the
        // parameters. It is usable only while this ReaderWorks lives.
        works->setup = &setup;
        works->wsMutex = &wsMutex;
        works->serMut = &serMut;
        works->trxParams = &params;
        works->alarmsMuted = 0;
        works->platform = platform;
        works->hxrVendorId.store(kVendor);
        works->hxrQuvProductId.store(kQuv);
        works->hxrT1ProductId.store(kT1);
        works->hxrT2ProductId.store(kT2);
        // '1' lets the stream run; the tests later store '0' here to end it. FFTactive '1' selects
        // USB as the source, and '0' the serial one.
        setup.EnableFFT.store('1');
        setup.FFTactive.store('1');
        setup.Enable1600.store('0');
        works->Divide.store(1);
        int sv[2];
        // If no socket pair can be had, both descriptors stay -1. The fixtures assert on server
        // before they go on.
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            server = sv[0];
            client = sv[1];
        }
        // The code under test writes spectrum frames to this end and the tests read them at the
        // other, so a frame can be counted without a network.
        works->wsClientFd = server;
        works->wsAuthorized = 1;
    }
    ~ReaderWorks() {
        ::close(server);
        ::close(client);
    }
    // Declared before works, so it is destroyed after it and the pointers held there never outlive
    // what they point to.
    SetupRecord setup;
    std::mutex wsMutex, serMut;
    TrxParams params;
    std::unique_ptr<Works> works;
    int server = -1, client = -1;
};

// Reads and counts bytes until none arrive for 20 ms, which also empties the socket for the next
// count. Each call that finds nothing more costs that wait.
std::size_t Drain(int fd) {
    std::size_t total = 0;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 20) > 0) {
        std::uint8_t buf[65536];
        const long n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    return total;
}

// ------------------------------------------------------------ the handler

class CbIn : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler keeps its failure count, countdown, stop flag and calibration in globals.
        // They are reset before and after each test so that no result depends on the order of the
        // tests.
        QuvResetState();
        ASSERT_GE(rig.server, 0);
        globalOffset = 21.4f;  // gain 1
        transfer = libusb_alloc_transfer(0);
        ASSERT_NE(transfer, nullptr);
        // Any index but 0 will do; this one is the number at the end of the expected "CB result"
        // lines.
        ctx.index = 2;
        ctx.transfer = transfer;
        ctx.samples = samples.data();
        ctx.count = kQuvSamples;
        // The context points to the same stop flag and Divide the reader uses, so a value stored
        // by a test takes effect at the next completion.
        ctx.stop = &quvStop;
        ctx.divide = &rig.works->Divide;
        ctx.works = rig.works.get();
        ctx.usb = &usb;
        // The namespace is spelled out because libusb has a function of the same name in the
        // global one, which the argument types would bring in as well. The device handle may be
        // null, since the fake does not look at it on submission.
        hfamp::libusb_fill_bulk_transfer(transfer, nullptr, kQuvEndpoint, buffer.data(), kQuvTransferBytes, cb_in,
                                         &ctx, kQuvTimeoutMs);
    }
    void TearDown() override {
        // This transfer came straight from libusb and not from the fake, so it is not in the
        // fake's allocated set and has to be freed here.
        libusb_free_transfer(transfer);
        QuvResetState();
    }

    // One completion with `status` and `bytes` received.
    void Complete(libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED, int bytes = kQuvTransferBytes) {
        // The first call completes a transfer that was never submitted, which complete() accepts.
        // From then on the handler's own resubmission puts it back in flight, so repeated calls
        // act like a running stream.
        usb.complete(transfer, status, bytes);
    }
    int Submits() const { return static_cast<int>(usb.submissions.size()); }
    // Index i counts single values, not complex samples: pair k is at 2k and 2k + 1. The bytes are
    // written lowest first.
    void PutSample(int i, std::int32_t v) {
        const auto u = static_cast<std::uint32_t>(v);
        for (int b = 0; b < 4; ++b) buffer[static_cast<std::size_t>(4 * i + b)] = static_cast<std::uint8_t>(u >> (8 * b));
    }
    // A carrier at transform bin 30 of the 4096 points, at -60 dB.
    void PutCarrier() {
        for (int k = 0; k < kQuvSamples / 2; ++k) {
            PutSample(2 * k, static_cast<std::int32_t>(2147483647.0 * 1e-3 * std::cos(2 * M_PI * 30 * k / 4096)));
            PutSample(2 * k + 1, static_cast<std::int32_t>(2147483647.0 * 1e-3 * std::sin(2 * M_PI * 30 * k / 4096)));
        }
    }
    // Spectra that reached the client: 854 bytes are two 526-byte frames,
    // 1706 four.
    int Spectra() {
        // The format is read now, not when the spectrum was made, so Enable1600 must not change
        // between a completion and this call. A narrow spectrum counts 2·526 = 1052 bytes and a
        // wide one 2104.
        const int frames = rig.setup.Enable1600.load() == '0' ? 2 : 4;
        return static_cast<int>(Drain(rig.client) / (static_cast<std::size_t>(frames) * kWsSpectrumFrame));
    }

    // The order of these members matters: the platform takes the address of usb, the record that
    // of the platform, and setup and params are references into the record.
    FakeUsb usb;
    UsbOnlyPlatform platform{&usb};
    ReaderWorks rig{&platform};
    SetupRecord& setup = rig.setup;
    TrxParams& params = rig.params;
    Works* works() { return rig.works.get(); }
    libusb_transfer* transfer = nullptr;
    QuvTransfer ctx;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kQuvTransferBytes, 0);
    std::vector<float> samples = std::vector<float>(kQuvSamples, 0.0f);
    test::LogCapture log;
};

TEST_F(CbIn, WithDivideTwoEverySecondTransferIsASpectrumForAnAuthorisedClient) {
    works()->Divide.store(2);
    int spectra[6];
    for (int& s : spectra) {
        Complete();
        s = Spectra();
    }
    // The first transfer after a reset gives a spectrum at once, and then every second one does.
    EXPECT_EQ(std::vector<int>(spectra, spectra + 6), (std::vector<int>{1, 0, 1, 0, 1, 0}));
    EXPECT_EQ(Submits(), 6);

    // Without an authorised client nothing is sent, but the transfers must still go back to the
    // device; otherwise the stream would dry up before the next client comes.
    works()->wsAuthorized = 0;
    for (int i = 0; i < 4; ++i) Complete();
    EXPECT_EQ(Spectra(), 0);
    EXPECT_EQ(Submits(), 10);

    // A Divide of 0 or less is every transfer.
    works()->wsAuthorized = 1;
    works()->Divide.store(0);
    for (int i = 0; i < 3; ++i) Complete();
    // Two of the three are enough here, because the countdown left from Divide 2 may still hold
    // back the first.
    EXPECT_GE(Spectra(), 2);
}

// Only a transfer that holds the transform's samples (2048 complex ones
// with Enable1600 '0', 4096 otherwise) becomes a spectrum; zeros in place
// of the rest would be a spectrum of the gap (a half-full 4096-point one
// lifts the skirts 30 bins from a carrier by some 100 dB).
TEST_F(CbIn, OnlyATransferHoldingTheTransformsSamplesIsTransformed) {
    PutCarrier();
    // A complex sample is 8 bytes. Half a transfer is 16384 bytes, exactly the 2048 samples of the
    // narrow transform, and one byte less leaves 2047 whole ones. The wide transform needs the
    // full 32768 bytes, so 8 bytes less is already too short.
    const struct {
        char enable1600;
        int bytes;
        bool transformed;
    } cases[] = {
        {'1', kQuvTransferBytes, true},  {'1', kQuvTransferBytes - 8, false}, {'1', kQuvTransferBytes / 2, false},
        {'1', 7, false},                 {'1', 0, false},                     {'0', kQuvTransferBytes, true},
        {'0', kQuvTransferBytes / 2, true}, {'0', kQuvTransferBytes / 2 - 1, false}, {'0', 0, false},
    };
    std::uint64_t skipped = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(1, c.enable1600) + " " + std::to_string(c.bytes) + " bytes");
        setup.Enable1600.store(c.enable1600);
        Complete(LIBUSB_TRANSFER_COMPLETED, c.bytes);
        skipped += c.transformed ? 0 : 1;
        EXPECT_EQ(Spectra(), c.transformed ? 1 : 0);
        // The counter runs on over all cases, so it is compared with the running total of short
        // transfers and not with 0 or 1.
        EXPECT_EQ(quvShortTransfers.load(), skipped);
        EXPECT_EQ(err_counter, 0) << "a short transfer is no failure";
    }
    EXPECT_EQ(Submits(), static_cast<int>(std::size(cases))) << "every transfer goes back to the device";
}

TEST_F(CbIn, ShortTransfersAreLoggedOnceAWhileNotOneLineEach) {
    for (int i = 0; i < 50; ++i) Complete(LIBUSB_TRANSFER_COMPLETED, 4096);
    // Each short transfer is counted although only the first is logged. In the line expected, 4096
    // bytes are 512 complex samples of 8 bytes.
    EXPECT_EQ(quvShortTransfers.load(), 50u);
    EXPECT_EQ(log.count("not transformed"), 1u);
    EXPECT_TRUE(log.contains("USB transfer of 512 complex samples, 2048 needed: not transformed (1 short so far)\n"));
    EXPECT_EQ(Spectra(), 0);
}

// The countdown counts the transfers a spectrum can be made of: a short one
// between them costs no spectrum.
TEST_F(CbIn, DivideCountsOnlyTransformableTransfers) {
    works()->Divide.store(2);
    const int sizes[] = {kQuvTransferBytes, 100, kQuvTransferBytes, kQuvTransferBytes, 0, kQuvTransferBytes};
    std::vector<int> spectra;
    for (const int bytes : sizes) {
        Complete(LIBUSB_TRANSFER_COMPLETED, bytes);
        spectra.push_back(Spectra());
    }
    // The full transfers are at places 0, 2, 3 and 5, and the first and third of them give a
    // spectrum. A countdown that included the short ones would fall on places 0, 2 and 4, and 4 is
    // empty.
    EXPECT_EQ(spectra, (std::vector<int>{1, 0, 0, 1, 0, 0}));
    EXPECT_EQ(quvShortTransfers.load(), 2u);
}

// Calls fftCalc directly, without the handler. Its count is in floats, two to a complex sample, so
// the narrow transform needs 4096 and the wide one 8192. Each refusal, that of the negative count
// included, raises the counter of short transfers.
TEST_F(CbIn, FftCalcGivesNoSpectrumOfTooFewSamples) {
    const std::vector<float> s(kQuvSamples, 0.01f);
    const struct {
        char enable1600;
        int count;
        bool sent;
    } cases[] = {{'0', 4096, true}, {'0', 4095, false}, {'1', 8192, true}, {'1', 4096, false}, {'1', -3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(1, c.enable1600) + " " + std::to_string(c.count));
        setup.Enable1600.store(c.enable1600);
        fftCalc(s.data(), c.count, works());
        EXPECT_EQ(Spectra(), c.sent ? 1 : 0);
    }
    EXPECT_EQ(quvShortTransfers.load(), 3u);
}

TEST_F(CbIn, SamplesAreScaledByTheCalibratedGain) {
    const struct {
        std::int32_t lp;
        float expectedDb;  // 21.4 - globalOffset (+ lpOffset with lp > 0)
    } cases[] = {{1, 21.4f - 1.4f + 6.0f}, {0, 21.4f - 1.4f}, {-1, 21.4f - 1.4f}};
    // The gain follows lp at each completion. Without the offset it is 21.4 - 1.4 = 20 dB, a
    // factor of 10; with lp > 0 the 6 dB make it 26 dB, about 19.95. Zero and negative values of
    // lp are alike.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lp);
        globalOffset = 1.4f;
        lpOffset = 6.0f;
        params.lp = c.lp;
        // Conversion does not depend on a client. With none authorised no frames pile up in the
        // socket.
        works()->wsAuthorized = 0;
        // Full scale is 2^31, so 1 << 30 is 0.5, INT32_MIN is exactly -1 and -(1 << 29) is -0.25,
        // each times the gain. The last place of the buffer is used too, to show that conversion
        // reaches the end.
        PutSample(0, 1 << 30);
        PutSample(1, INT32_MIN);
        PutSample(2, INT32_MAX);
        PutSample(kQuvSamples - 1, -(1 << 29));
        Complete();
        const float gain = std::pow(10.0f, c.expectedDb / 20.0f);
        EXPECT_FLOAT_EQ(recalc, gain);
        EXPECT_FLOAT_EQ(samples[0], 0.5f * gain);
        EXPECT_FLOAT_EQ(samples[1], -gain);
        EXPECT_NEAR(samples[2], gain, gain * 1e-6f);
        EXPECT_FLOAT_EQ(samples[kQuvSamples - 1], -0.25f * gain);
        EXPECT_EQ(samples[3], 0.0f);
    }
}

TEST_F(CbIn, TheSerialSourceLeavesTheSamplesAloneButKeepsTheStream) {
    setup.FFTactive.store('0');
    // A value the conversion would not produce from this buffer, so samples[0] still being 7 shows
    // that the data was left alone.
    std::fill(samples.begin(), samples.end(), 7.0f);
    PutSample(0, 1 << 30);
    for (int i = 0; i < 3; ++i) Complete();
    Complete(LIBUSB_TRANSFER_COMPLETED, 0);
    EXPECT_EQ(samples[0], 7.0f);
    EXPECT_EQ(divide, 1);
    EXPECT_EQ(Spectra(), 0);
    // Even the empty transfer is not counted as short, because with the other source selected the
    // data is not looked at.
    EXPECT_EQ(quvShortTransfers.load(), 0u);
    EXPECT_EQ(Submits(), 4);
}

TEST_F(CbIn, EachFailureIsLoggedWithTheTransferAndCounted) {
    const struct {
        libusb_transfer_status status;
        const char* text;
    } cases[] = {
        {LIBUSB_TRANSFER_ERROR, "CB result: Error 2\n"},       {LIBUSB_TRANSFER_TIMED_OUT, "CB result: Timedout 2\n"},
        {LIBUSB_TRANSFER_CANCELLED, "CB result: Cancelled 2\n"}, {LIBUSB_TRANSFER_STALL, "CB result: Stalled 2\n"},
        {LIBUSB_TRANSFER_NO_DEVICE, "CB result: Nodevice 2\n"},  {LIBUSB_TRANSFER_OVERFLOW, "CB result: Overflowed 2\n"},
    };
    // The count is not reset between cases. Six failures in a row stay below the limit of eleven,
    // so each transfer is still resubmitted.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Complete(c.status, 0);
        ++n;
        EXPECT_EQ(log.count(c.text), 1u);
        EXPECT_EQ(err_counter, n);
        EXPECT_EQ(Submits(), n) << "resubmitted";
    }
    EXPECT_EQ(Spectra(), 0);
    EXPECT_EQ(quvShortTransfers.load(), 0u) << "a failed transfer is not a short one";
    Complete();
    EXPECT_EQ(err_counter, 0) << "a good transfer ends the run of failures";
}

// Ten failures in a row are tolerated and the eleventh is not resubmitted. Without this limit an
// unplugged device would have its transfers fail and go back without end.
TEST_F(CbIn, ElevenFailuresInARowLeaveTheTransferResting) {
    for (int i = 0; i < 10; ++i) Complete(LIBUSB_TRANSFER_NO_DEVICE, 0);
    EXPECT_EQ(Submits(), 10);
    EXPECT_FALSE(log.contains("libusb_err_counter"));
    Complete(LIBUSB_TRANSFER_NO_DEVICE, 0);
    EXPECT_EQ(err_counter, 11);
    EXPECT_EQ(Submits(), 10);
    EXPECT_TRUE(log.contains("libusb_err_counter (11), usb_spectrum.cpp:"));
    EXPECT_EQ(log.count("CB result: Nodevice 2\n"), 11u);
}

TEST_F(CbIn, AFailedResubmissionEndsTheReader) {
    // Makes every submission from the first one fail with -4, while the completion itself is good.
    // What follows is therefore caused by the resubmission alone.
    usb.submitFailAt = 0;
    Complete();
    EXPECT_TRUE(log.contains("libusb_submit_transfer failed (-4)  usb_spectrum.cpp:"));
    EXPECT_EQ(ExistError(works(), ERR_REMOTE_USB), 1);
    EXPECT_EQ(setup.EnableFFT.load(), '0');
    EXPECT_EQ(works()->remoteRestart.load(), 1);
    EXPECT_EQ(quvStop.load(), 1);
    // With the stop flag set a completed transfer is not submitted again.
    usb.submitFailAt = -1;
    const int before = Submits();
    Complete();
    EXPECT_EQ(Submits(), before);
}

TEST_F(CbIn, OnlyTheBytesReceivedAreConvertedTheRestIsZero) {
    works()->wsAuthorized = 0;
    std::mt19937 rng(9);
    for (auto& b : buffer) b = static_cast<std::uint8_t>(rng());  // any 32-bit values
    const struct {
        int actual;
        int whole;  // samples converted
    } cases[] = {{kQuvTransferBytes, kQuvSamples}, {10, 2}, {7, 1}, {3, 0}, {0, 0}, {-1, 0},
                 {kQuvTransferBytes + 4096, kQuvSamples}, {kQuvTransferBytes - 1, kQuvSamples - 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.actual);
        // 99 stands for samples of an earlier transfer. If the handler left the tail alone, old
        // data would show there in place of the zeros expected.
        std::fill(samples.begin(), samples.end(), 99.0f);
        Complete(LIBUSB_TRANSFER_COMPLETED, c.actual);
        for (int i = 0; i < kQuvSamples; ++i) {
            const float v = samples[static_cast<std::size_t>(i)];
            if (i < c.whole) {
                std::int32_t s;
                std::memcpy(&s, &buffer[static_cast<std::size_t>(4 * i)], 4);
                ASSERT_FLOAT_EQ(v, static_cast<float>(s) * recalc / 2147483648.0f) << i;
            } else {
                ASSERT_EQ(v, 0.0f) << i;
            }
        }
    }
    // A transfer shorter than its buffer tells the handler so.
    transfer->length = 16;
    std::fill(samples.begin(), samples.end(), 99.0f);
    Complete(LIBUSB_TRANSFER_COMPLETED, kQuvTransferBytes);
    EXPECT_NE(samples[3], 0.0f);
    EXPECT_EQ(samples[4], 0.0f);
}

TEST(ExitQuvread, RaisesTheAlarmAndAsksForARestart) {
    QuvResetState();
    SetupRecord setup;
    // No platform, sockets or USB host are set, so ending the reader must work with just the setup
    // record and the alarms.
    auto works = std::make_unique<Works>();
    works->setup = &setup;
    works->alarmsMuted = 0;
    setup.EnableFFT.store('1');
    ExitQuvread(works.get());
    EXPECT_EQ(ExistError(works.get(), ERR_REMOTE_USB), 1);
    EXPECT_EQ(setup.EnableFFT.load(), '0');
    EXPECT_EQ(works->remoteRestart.load(), 1);
    EXPECT_EQ(status_usb_open, 0);
    QuvResetState();
}

TEST(FillBulkTransfer, FillsLikeLibusbsOwn) {
    libusb_transfer* ours = libusb_alloc_transfer(0);
    libusb_transfer* theirs = libusb_alloc_transfer(0);
    unsigned char buf[64];
    int user = 0;
    // Both functions get the same arguments, and libusb's own serves as the reference. Each field
    // is compared separately, so a failure names the one that differs.
    hfamp::libusb_fill_bulk_transfer(ours, nullptr, 0x86, buf, 64, cb_in, &user, 2000);
    ::libusb_fill_bulk_transfer(theirs, nullptr, 0x86, buf, 64, cb_in, &user, 2000);
    EXPECT_EQ(ours->endpoint, theirs->endpoint);
    EXPECT_EQ(ours->type, theirs->type);
    EXPECT_EQ(ours->timeout, theirs->timeout);
    EXPECT_EQ(ours->buffer, theirs->buffer);
    EXPECT_EQ(ours->length, theirs->length);
    EXPECT_EQ(ours->user_data, theirs->user_data);
    EXPECT_EQ(ours->callback, theirs->callback);
    EXPECT_EQ(ours->dev_handle, theirs->dev_handle);
    libusb_free_transfer(ours);
    libusb_free_transfer(theirs);
}

// ------------------------------------------------------------ the device path

class Reader : public ::testing::Test {
protected:
    void SetUp() override {
        QuvResetState();
        ASSERT_GE(rig.server, 0);
    }
    void TearDown() override { QuvResetState(); }

    // The reader on this thread, until it ends. The stream, once started,
    // runs until handleEvents has been called `streamEvents` times.
    void Run(int streamEvents = 1) {
        // The test's script is copied before onEvents is replaced, so it runs first at every event
        // and still sees the stream in progress. It must be set before Run is called.
        auto script = usb.onEvents;
        usb.onEvents = [this, script, streamEvents](FakeUsb& u) {
            if (script) script(u);
            // The test on started lets this happen once. The teardown calls handleEvents as well,
            // and started must keep the number of the call that ended the stream.
            if (u.events >= streamEvents && started < 0) {
                started = u.events;
                rig.setup.EnableFFT.store('0');
            }
        };
        QUVRead(rig.works.get());
    }
    // The end every streaming run comes to: alarm, restart asked for,
    // every resource given back in the library's order.
    void ExpectEndedAndGivenBack() {
        EXPECT_EQ(ExistError(rig.works.get(), ERR_REMOTE_USB), 1);
        EXPECT_EQ(rig.setup.EnableFFT.load(), '0');
        EXPECT_EQ(rig.works->remoteRestart.load(), 1);
        // The order of the teardown is checked through this list: closing or ending the library
        // too early leaves an entry even when all the counts below are right.
        EXPECT_EQ(usb.faults, std::vector<std::string>{});
        EXPECT_TRUE(usb.inFlight.empty());
        EXPECT_TRUE(usb.allocated.empty()) << "transfers not freed";
        EXPECT_EQ(usb.listsFreed, usb.listsTaken);
        EXPECT_EQ(usb.opens, 1);
        EXPECT_EQ(usb.closes, 1);
        EXPECT_FALSE(usb.opened) << "device left open";
        EXPECT_EQ(usb.releases, 1);
        EXPECT_FALSE(usb.claimed) << "interface left claimed";
        EXPECT_EQ(usb.inits, 1);
        EXPECT_EQ(usb.exits, 1);
        EXPECT_EQ(status_usb_open, 0);
        EXPECT_EQ(dev_handle, nullptr);
    }

    FakeUsb usb;
    UsbOnlyPlatform platform{&usb};
    ReaderWorks rig{&platform};
    LevelLog log;
    int started = -1;  // the handleEvents call that ended the stream
};

TEST_F(Reader, FindsOpensAndCalibratesTheTransceiverThenStreamsOnFourTransfers) {
    // The transfers as they are in flight (they are freed by the end).
    struct Seen {
        libusb_transfer* transfer;
        libusb_device_handle* handle;
        unsigned char type, endpoint;
        int length;
        unsigned timeout;
        libusb_transfer_cb_fn callback;
        int index;
        unsigned char* buffer;
    };
    std::vector<FakeUsb::Control> atStart;
    std::vector<Seen> inFlightAtStart;
    int listsFreedAtStart = -1;
    usb.onEvents = [&](FakeUsb& u) {
        // Looks only at the first event, when the stream has started and is not yet told to stop.
        // By the end of the run the transfers are freed, so their fields are copied here.
        if (u.events != 1) return;
        atStart = u.controls;
        for (libusb_transfer* t : u.inFlight)
            inFlightAtStart.push_back({t, t->dev_handle, t->type, t->endpoint, t->length, t->timeout, t->callback,
                                       t->user_data ? static_cast<const QuvTransfer*>(t->user_data)->index : -1,
                                       t->buffer});
        listsFreedAtStart = u.listsFreed;
    };
    Run();

    // Identity, calibration, FIFO and stream start: vendor IN requests.
    const std::vector<FakeUsb::Control> expected = {
        {0xC0, 0xFF, 0, 0, 2},           {0xC0, 0xA2, 0x404C, 0x0151, 2}, {0xC0, 0xA2, 0x4000, 0x0151, 32},
        {0xC0, 0xA2, 0x4028, 0x0151, 4}, {0xC0, 0xA2, 0x402C, 0x0151, 4}, {0xC0, 0xA2, 0x4030, 0x0151, 4},
        {0xC0, 0xE1, 0, 0xE900, 1},      {0xC0, 0xE1, 0, 0xE800, 1},      {0xC0, 0xE1, 1, 0xE900, 1},
    };
    EXPECT_EQ(atStart, expected);
    // The same list again after the end: the teardown itself sends no request to the device.
    EXPECT_EQ(usb.controls, expected) << "nothing asked after the start";
    EXPECT_FLOAT_EQ(globalOffset, 18.4f);
    EXPECT_FLOAT_EQ(lpOffset, 1.5f);
    EXPECT_FLOAT_EQ(attOffset, -12.25f);
    EXPECT_EQ(usb.openedIndex, 1);
    EXPECT_EQ(listsFreedAtStart, 1) << "the list is given back once the device is caught";

    // Four bulk IN transfers on endpoint 0x86, submitted in order.
    ASSERT_EQ(inFlightAtStart.size(), 4u);
    // Submission follows allocation, so place i in order is also the transfer with index i, which
    // the loop below relies on.
    EXPECT_EQ(std::vector<libusb_transfer*>(usb.submissions.begin(), usb.submissions.begin() + 4), usb.order);
    std::set<unsigned char*> buffers;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Seen& t = inFlightAtStart[static_cast<std::size_t>(i)];
        EXPECT_EQ(t.transfer, usb.order[static_cast<std::size_t>(i)]);
        EXPECT_EQ(t.handle, usb.handle());
        EXPECT_EQ(t.type, LIBUSB_TRANSFER_TYPE_BULK);
        EXPECT_EQ(t.endpoint, 0x86);
        EXPECT_EQ(t.length, 32768);
        EXPECT_EQ(t.timeout, 2000u);
        EXPECT_EQ(t.callback, &cb_in);
        EXPECT_EQ(t.index, i);
        buffers.insert(t.buffer);
    }
    EXPECT_EQ(buffers.size(), 4u) << "each transfer has its own buffer";

    const std::vector<std::string> lines = {
        "Operations init kevo-comms version 1.0\n",
        "0 vid 1d6b pid 0002 1\n",
        "1 vid f0f0 pid 0001 2\n",
        "HXR Device Opened\n",
        "Interface claimed\n",
        "USB Driver Version: 1.4\n",
        "HW Version: 2.1\n",
        "HXR QUV ",
        "Serial: QUV-000123\n",
        "Device caught\n",
        "Global Offset: 18.400000\n",
        "LP Offset: 1.500000\n",
        "ATT Offset: -12.250000\n",
        "Stop FIFO\n",
        "Init FIFO\n",
        "SYN Enabled\n",
        "libusb_alloc_transfer succedeed\n",
        "libusb_submit_transfer succedeed\n",
        "SYN transfer starting\n",
        "libusb_handle events completed (0)\n",
        "kevo-comms Operations end\n",
    };
    // The expected lines must appear in this order, but others may stand between them. Each find
    // starts from the previous match, and the count makes sure that no line is logged twice.
    const std::vector<std::string> got = log.syslog();
    auto at = got.begin();
    for (const std::string& l : lines) {
        at = std::find(at, got.end(), l);
        ASSERT_NE(at, got.end()) << "missing, or out of order: " << l;
        EXPECT_EQ(log.count(l, LogStream::SyslogInfo), 1u) << l;
    }
    EXPECT_EQ(usb.kernelDriver, 0);
    EXPECT_EQ(usb.detaches, 0);
    ExpectEndedAndGivenBack();
}

// Set-up failures end the reader with their line (an error); what was
// opened is closed, nothing is submitted.
TEST_F(Reader, ASetUpFailureEndsTheReaderWithItsLine) {
    // Each case breaks one thing in a machine that would otherwise stream, so the line logged can
    // be put down to that one change. The field opens says whether a close is due afterwards.
    const struct {
        const char* line;
        std::function<void(FakeUsb&, Works&)> make;
        bool opens;  // the device was opened before the failure
    } cases[] = {
        {"Init Error -99\n", [](FakeUsb& u, Works&) { u.initResult = LIBUSB_ERROR_OTHER; }, false},
        {"Get Device Error\n", [](FakeUsb& u, Works&) { u.listResult = LIBUSB_ERROR_NO_MEM; }, false},
        {"Get Device Descriptor 1 -1\n", [](FakeUsb& u, Works&) { u.descriptorFailAt = 1; }, false},
        {"Cannot find HXR Device\n", [](FakeUsb& u, Works&) { u.devices = {{0x1d6b, 0x0002, 1}, {0x0d8c, 0x01af, 1}}; },
         false},
        {"Cannot find HXR Device\n", [](FakeUsb&, Works& w) { w.hxrVendorId.store(0); }, false},
        {"Cannot find HXR Device\n", [](FakeUsb& u, Works&) { u.devices.clear(); }, false},
        {"Cannot open HXR Device\n", [](FakeUsb& u, Works&) { u.openResult = LIBUSB_ERROR_ACCESS; }, false},
        {"Cannot claim Interface\n", [](FakeUsb& u, Works&) { u.claimResult = LIBUSB_ERROR_BUSY; }, true},
        {"HXR T1 ", [](FakeUsb& u, Works&) { u.devices[1].product = kT1; }, true},
        {"HXR T2 ", [](FakeUsb& u, Works&) { u.devices[1].product = kT2; }, true},
        // The first device with the vendor ID decides, even a refused one.
        {"HXR T1 ", [](FakeUsb& u, Works&) { u.devices.insert(u.devices.begin(), {kVendor, kT1, 1}); }, true},
        {"Serial read failed (31)\n",
         [](FakeUsb& u, Works&) { u.answers[{0xA2, 0x4000, 0x0151}].bytes.resize(31); }, true},
        {"Serial read failed (-9)\n",
         [](FakeUsb& u, Works&) { u.answers[{0xA2, 0x4000, 0x0151}].error = LIBUSB_ERROR_PIPE; }, true},
        {"Global Offset failed (3)\n",
         [](FakeUsb& u, Works&) { u.answers[{0xA2, 0x4028, 0x0151}].bytes.resize(3); }, true},
        {"LP Offset failed (-7)\n",
         [](FakeUsb& u, Works&) { u.answers[{0xA2, 0x402C, 0x0151}].error = LIBUSB_ERROR_TIMEOUT; }, true},
        {"ATT Offset failed (-9)\n", [](FakeUsb& u, Works&) { u.answers.erase({0xA2, 0x4030, 0x0151}); }, true},
        {"libusb_alloc_transfer failed\n", [](FakeUsb& u, Works&) { u.allocFailAt = 2; }, true},
        // Two already in flight: cancelled, and freed once back.
        {"libusb_submit_transfer failed (-4)\n",
         [](FakeUsb& u, Works&) {
             // The third submission fails with two already in flight. With this delay they come
             // back only at the third handleEvents after their cancel, so the teardown has to keep
             // waiting before it may free them.
             u.submitFailAt = 2;
             u.cancelDelay = 2;
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The cases share the reader's globals, so each starts from a reset, with its own fake,
        // record and log. The fixture's own machine is not used here.
        QuvResetState();
        FakeUsb fresh;
        UsbOnlyPlatform machine(&fresh);
        ReaderWorks w(&machine);
        c.make(fresh, *w.works);
        // A stream that starts after all is ended at once, to be reported.
        fresh.onEvents = [&](FakeUsb&) { w.setup.EnableFFT.store('0'); };
        LevelLog lines;
        QUVRead(w.works.get());

        EXPECT_EQ(lines.count(c.line, LogStream::SyslogError), 1u);
        EXPECT_EQ(lines.countContaining("SYN transfer starting"), 0u);
        EXPECT_EQ(ExistError(w.works.get(), ERR_REMOTE_USB), 1);
        EXPECT_EQ(w.setup.EnableFFT.load(), '0');
        EXPECT_EQ(w.works->remoteRestart.load(), 1);
        EXPECT_EQ(fresh.faults, std::vector<std::string>{});
        EXPECT_LE(fresh.opens, 1);
        EXPECT_EQ(fresh.closes, c.opens ? 1 : 0);
        // Comes to the number of claims that succeeded: an interface is released once if it was
        // claimed, and not at all after a refused claim.
        EXPECT_EQ(fresh.releases, fresh.claims - (fresh.claimResult != 0 ? fresh.claims : 0));
        EXPECT_FALSE(fresh.opened) << "device left open";
        EXPECT_FALSE(fresh.claimed) << "interface left claimed";
        EXPECT_TRUE(fresh.inFlight.empty());
        EXPECT_TRUE(fresh.allocated.empty()) << "transfers not freed";
        EXPECT_EQ(fresh.listsFreed, fresh.listsTaken);
        // A library that failed to start must not be ended. After any later failure exit() is due
        // exactly once.
        EXPECT_EQ(fresh.exits, fresh.initResult < 0 ? 0 : 1);
        EXPECT_EQ(status_usb_open, 0);
        EXPECT_EQ(dev_handle, nullptr);
    }
    QuvResetState();
}

TEST_F(Reader, WithoutAUsbLibraryTheReaderEndsAtItsStart) {
    // Has no USB host at all. The reader reports this as an initialisation error, -12, which is
    // libusb's "not supported".
    UsbOnlyPlatform none(nullptr);
    rig.works->platform = &none;
    QUVRead(rig.works.get());
    EXPECT_EQ(log.count("Init Error -12\n", LogStream::SyslogError), 1u);
    EXPECT_EQ(ExistError(rig.works.get(), ERR_REMOTE_USB), 1);
    EXPECT_EQ(rig.setup.EnableFFT.load(), '0');
    EXPECT_EQ(rig.works->remoteRestart.load(), 1);
}

// Failures the reader logs and streams on from.
TEST_F(Reader, ANonFatalFailureIsLoggedAndTheStreamStarts) {
    const struct {
        const char* line;
        // Failures are logged as errors, while a detached driver and an unknown product are only
        // information. The level is checked along with the text.
        LogStream stream;
        std::function<void(FakeUsb&)> make;
    } cases[] = {
        {"USB Driver Version read failed\n", LogStream::SyslogError,
         [](FakeUsb& u) { u.answers[{0xFF, 0, 0}].error = LIBUSB_ERROR_PIPE; }},
        {"HW Version read failed\n", LogStream::SyslogError,
         [](FakeUsb& u) { u.answers[{0xA2, 0x404C, 0x0151}].bytes = {2}; }},
        {"Stop FIFO failed (-9)\n", LogStream::SyslogError,
         [](FakeUsb& u) { u.answers[{0xE1, 0, 0xE900}].error = LIBUSB_ERROR_PIPE; }},
        {"Init FIFO failed (0)\n", LogStream::SyslogError, [](FakeUsb& u) { u.answers[{0xE1, 0, 0xE800}].bytes = {}; }},
        {"Enable SYN failed (1 E8)\n", LogStream::SyslogError,
         [](FakeUsb& u) { u.answers[{0xE1, 1, 0xE900}].bytes = {0xE8}; }},
        {"Enable SYN failed (-7 00)\n", LogStream::SyslogError,
         [](FakeUsb& u) { u.answers[{0xE1, 1, 0xE900}].error = LIBUSB_ERROR_TIMEOUT; }},
        {"Kernel Driver Detached\n", LogStream::SyslogInfo, [](FakeUsb& u) { u.kernelDriver = 1; }},
        // Another of the maker's products is taken as it is.
        {"Device caught\n", LogStream::SyslogInfo, [](FakeUsb& u) { u.devices[1].product = 0x0042; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        QuvResetState();
        FakeUsb fresh;
        c.make(fresh);
        LevelLog lines;
        UsbOnlyPlatform machine(&fresh);
        ReaderWorks w(&machine);
        std::size_t inFlightAtStart = 0;
        fresh.onEvents = [&](FakeUsb& u) {
            if (u.events != 1) return;  // later ones drain the teardown
            inFlightAtStart = u.inFlight.size();
            w.setup.EnableFFT.store('0');
        };
        QUVRead(w.works.get());
        EXPECT_EQ(lines.count(c.line, c.stream), 1u);
        // This line is expected in every case, also after "Enable SYN failed", so it does not show
        // that the device accepted the request.
        EXPECT_EQ(lines.count("SYN Enabled\n", LogStream::SyslogInfo), 1u);
        EXPECT_EQ(lines.count("SYN transfer starting\n", LogStream::SyslogInfo), 1u);
        // All four transfers must be in flight in spite of the failure; a stream that started with
        // fewer would pass the log checks above.
        EXPECT_EQ(inFlightAtStart, 4u);
        EXPECT_EQ(fresh.faults, std::vector<std::string>{});
        EXPECT_TRUE(fresh.allocated.empty());
        EXPECT_EQ(fresh.closes, 1);
        EXPECT_EQ(fresh.exits, 1);
    }
    QuvResetState();
}

// The stream ends with its four transfers in flight: each is cancelled,
// and freed only once it has come back (its handler run, not resubmitted);
// the device is closed after them.
TEST_F(Reader, TeardownFreesTransfersOnlyOnceTheyHaveComeBack) {
    // A cancelled transfer now comes back at the fourth handleEvents after its cancel. A teardown
    // that freed at once or waited for a single event would be caught in faults.
    usb.cancelDelay = 3;
    Run(5);
    EXPECT_EQ(usb.submissions.size(), 4u) << "nothing resubmitted while ending";
    for (int i = 0; i < 4; ++i) EXPECT_EQ(log.count("CB result: Cancelled " + std::to_string(i) + "\n", LogStream::SyslogError), 1u);
    // The stream ended at event 5, and the cancelled transfers need four more calls, so at least
    // nine are made in all.
    EXPECT_GT(usb.events, started + 3) << "the teardown waited for the cancelled transfers";
    ExpectEndedAndGivenBack();
}

// Transfers that never come back from their cancel are neither freed nor
// is their device closed under them; those that came back are freed.
TEST_F(Reader, TransfersThatNeverComeBackAreNotFreed) {
    // Transfers 0 and 2 come back and are freed; 1 and 3 stay in flight for good. The teardown has
    // to give up waiting at some point, or this test would hang.
    usb.ignoreCancelOf = {1, 3};
    Run(2);
    ASSERT_EQ(usb.order.size(), 4u);
    EXPECT_EQ(usb.faults, std::vector<std::string>{});
    EXPECT_EQ(usb.allocated, (std::set<libusb_transfer*>{usb.order[1], usb.order[3]}));
    EXPECT_TRUE(usb.opened) << "closed under transfers in flight";
    // Ending the library would pull it away from the two transfers still in flight, so the reader
    // leaves both the device and the library as they are.
    EXPECT_EQ(usb.exits, 0);
    EXPECT_EQ(log.count("USB transfers did not come back after their cancel\n", LogStream::SyslogError), 1u);
    EXPECT_EQ(ExistError(rig.works.get(), ERR_REMOTE_USB), 1);
}

// The transceiver unplugged: every transfer comes back "no device"; the
// eleventh in a row ends the stream with the alarm.
TEST_F(Reader, ElevenNoDeviceCompletionsStopTheStreamAndRaiseTheAlarm) {
    int completed = 0;
    bool endedByTheTest = false;
    usb.onEvents = [&](FakeUsb& u) {
        // One transfer comes back per event, and each resubmitted one joins the back of the queue.
        // The failures are thus spread over all four transfers, yet they count as one run.
        if (completed < 11 && u.completeOldest(LIBUSB_TRANSFER_NO_DEVICE, 0)) ++completed;
        if (u.events > 1000 && !endedByTheTest) {  // a stream that does not stop
            endedByTheTest = true;
            rig.setup.EnableFFT.store('0');
        }
    };
    // Called directly and not through Run, which would switch the stream off itself and hide
    // whether the failures end it.
    QUVRead(rig.works.get());

    EXPECT_FALSE(endedByTheTest) << "the stream went on";
    EXPECT_EQ(completed, 11);
    EXPECT_EQ(log.countContaining("CB result: Nodevice "), 11u);
    EXPECT_EQ(log.countContaining("libusb_err_counter (11), usb_spectrum.cpp:"), 1u);
    // Four submissions at the start and one after each of the first ten failures make 14.
    EXPECT_EQ(usb.submissions.size(), 4u + 10u) << "the eleventh rests";
    EXPECT_EQ(log.count("libusb_handle events completed (0)\n", LogStream::SyslogInfo), 1u);
    ExpectEndedAndGivenBack();
}

// Data between failures ends the run of them: the stream goes on.
TEST_F(Reader, AGoodTransferBetweenFailuresKeepsTheStreamGoing) {
    int completed = 0;
    usb.onEvents = [&](FakeUsb& u) {
        if (completed >= 30) return;
        // Nine timeouts, then a good transfer, three times over. If the good ones did not reset
        // the count, it would reach eleven at the twelfth completion and end the stream.
        const bool good = completed % 10 == 9;
        if (u.completeOldest(good ? LIBUSB_TRANSFER_COMPLETED : LIBUSB_TRANSFER_TIMED_OUT, good ? 32768 : 0))
            ++completed;
    };
    Run(40);
    EXPECT_EQ(completed, 30);
    // The transfers are used up after 30 events and the stream idles until event 40. The end came
    // from the switch there and not from a failure.
    EXPECT_EQ(started, 40) << "the stream ran until it was switched off";
    EXPECT_EQ(log.countContaining("libusb_err_counter"), 0u);
    EXPECT_EQ(usb.submissions.size(), 4u + 30u);
    ExpectEndedAndGivenBack();
}

}  // namespace
}  // namespace hfamp
