// The USB spectrum reader: the spectrum of one transfer (levels against a
// plain DFT, the centre, the decimation, the switch of size) and the
// completion handler on transfers made here (conversion, the spectrum
// every Divide-th transfer, failures, resubmission, bad lengths).
#include "remote/usb_spectrum.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "amp/alarms.h"
#include "core/setup_state.h"
#include "core/works.h"
#include "remote/trx_params.h"
#include "remote/ws_frames.h"
#include "test_support.h"

namespace hfamp {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Spectrum = int (*)(const float*, int, char, std::uint8_t*);

// A transform under test. Both share one signature and one output format, so the tests run the
// same checks on each.
struct Engine {
    const char* name;
    Spectrum run;
};
const Engine kEngines[] = {{"fftCalc's transform", FftSpectrum}, {"radix-2", FftSpectrumRadix2}};

struct Size {
    char enable1600;
    int n;
    // Number of output bytes, which is also what the transform returns: 854 and 1706.
    int bytes;
    int first;  // first centred bin taken
};
// Bins are centred, with zero frequency at n / 2. For 2048 points byte 427 is bin 170 + 2 * 427 =
// 1024, the exact centre. For 4096 points the first bin is odd, so 2048 falls between two bytes.
const Size kSizes[] = {{'0', 2048, kFftNormalBytes, 170}, {'1', 4096, kFftWideBytes, 341}};

// A complex tone of amplitude a at transform bin `bin` (may be negative).
std::vector<float> Tone(int n, double bin, double a = 1.0) {
    // Pairs of real and imaginary parts. Pairs beyond n stay 0, so the vector can be handed over
    // with its full count for either size.
    std::vector<float> s(kQuvSamples);
    for (int k = 0; k < n; ++k) {
        s[2 * static_cast<std::size_t>(k)] = static_cast<float>(a * std::cos(2 * M_PI * bin * k / n));
        s[2 * static_cast<std::size_t>(k) + 1] = static_cast<float>(a * std::sin(2 * M_PI * bin * k / n));
    }
    return s;
}

// Runs one transform and returns a vector as long as the count it reported, so comparing vectors
// compares the length as well. A negative return becomes an empty result.
Bytes Transform(Spectrum f, const std::vector<float>& s, char e1600, int count = kQuvSamples) {
    Bytes out(kFftMaxSize, 0xEE);
    const int n = f(s.data(), count, e1600, out.data());
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
}

// With equal maxima this is the first of them, which matters where the centre lies between two
// bytes.
int FirstMax(const Bytes& b) { return static_cast<int>(std::max_element(b.begin(), b.end()) - b.begin()); }

// The output written out plainly: Blackman-Harris window, DFT, magnitude
// over n/2, 20·log10 truncated, -192 at least, 242 from 51 dB, centred,
// every second bin from the first.
Bytes PlainSpectrum(const std::vector<float>& s, const Size& z) {
    const int n = z.n;
    std::vector<double> w(static_cast<std::size_t>(n)), co(static_cast<std::size_t>(n)), si(static_cast<std::size_t>(n));
    // The loop starts at 1, so the first window value stays 0 and the first sample does not count.
    for (int i = 1; i < n; ++i)
        w[static_cast<std::size_t>(i)] = 0.35875 - 0.48829 * std::cos(2 * M_PI * i / (n - 1)) +
                                         0.14128 * std::cos(4 * M_PI * i / (n - 1)) -
                                         0.01168 * std::cos(6 * M_PI * i / (n - 1));
    for (int i = 0; i < n; ++i) {
        co[static_cast<std::size_t>(i)] = std::cos(2 * M_PI * i / n);
        si[static_cast<std::size_t>(i)] = -std::sin(2 * M_PI * i / n);
    }
    Bytes out(static_cast<std::size_t>(z.bytes));
    for (int c = 0; c < z.bytes; ++c) {
        // From centred bin back to transform bin. For 2048 points byte 0 is 170 - 1024 + 2048 =
        // 1194, the negative half, and byte 427 comes out as bin 0.
        const int j = ((z.first + 2 * c) - n / 2 + n) % n;
        long double re = 0, im = 0;
        for (int k = 0; k < n; ++k) {
            // The angle repeats every n steps, so the remainder picks it from the tables without
            // calling sine and cosine in the inner loop.
            const std::size_t t = static_cast<std::size_t>((static_cast<long long>(j) * k) % n);
            const double xr = s[2 * static_cast<std::size_t>(k)] * w[static_cast<std::size_t>(k)];
            const double xi = s[2 * static_cast<std::size_t>(k) + 1] * w[static_cast<std::size_t>(k)];
            re += xr * co[t] - xi * si[t];
            im += xr * si[t] + xi * co[t];
        }
        const double mag = std::sqrt(static_cast<double>(re * re + im * im)) / (n / 2);
        // Zero has no logarithm; -1000 stands for it and is raised to -192 just below. Truncation
        // is toward zero, so -2.9 becomes -2.
        double h = mag > 0 ? std::trunc(20 * std::log10(mag)) : -1000;
        if (h < -192) h = -192;
        // Level plus 192: -192 is byte 0 and 50 is byte 242, which is also the ceiling for
        // everything louder.
        out[static_cast<std::size_t>(c)] = h >= 51 ? 242 : static_cast<std::uint8_t>(std::min(h, 50.0) + 192);
    }
    return out;
}

// ------------------------------------------------------------ the spectrum

TEST(FftSpectrum, AFullScaleCentreToneLandsInTheMiddle) {
    for (const Engine& e : kEngines) {
        SCOPED_TRACE(e.name);
        const Bytes a = Transform(e.run, Tone(2048, 0), '0');
        ASSERT_EQ(a.size(), 854u);
        // The centre bin is 1024, and (1024 - 170) / 2 = 427.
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
        // An amplitude of 1000 is 60 dB, some 57 after the window, well past the ceiling.
        EXPECT_EQ(top[427], 242);
        EXPECT_EQ(*std::max_element(top.begin(), top.end()), 242);
    }
}

// Silence is the case where the magnitude is 0. The output must be filled with 0 bytes, not left
// with the 0xEE that Transform puts there.
TEST(FftSpectrum, NothingGivesTheLowestLevelEverywhere) {
    const std::vector<float> zero(kQuvSamples, 0.0f);
    for (const Engine& e : kEngines)
        for (const Size& z : kSizes) {
            SCOPED_TRACE(std::string(e.name) + " " + z.enable1600);
            EXPECT_EQ(Transform(e.run, zero, z.enable1600), Bytes(static_cast<std::size_t>(z.bytes), 0));
        }
}

TEST(FftSpectrum, LevelsAreWithinOneStepOfAPlainDft) {
    // A fixed seed, so a failure can be repeated with the same noise.
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (const Size& z : kSizes) {
        // Noise at a few levels and a carrier, so bytes from the floor to
        // the top are covered.
        std::vector<float> s(kQuvSamples);
        for (int k = 0; k < kQuvSamples / 2; ++k) {
            const float scale = k < 1000 ? 1e-6f : 1e-2f;
            // The carrier turns 0.3 radians per sample, which is about bin 97.8 of 2048. It lies
            // between two bins, so its skirt spreads over many levels.
            s[2 * static_cast<std::size_t>(k)] = scale * u(rng) + static_cast<float>(20 * std::cos(0.3 * k));
            s[2 * static_cast<std::size_t>(k) + 1] = scale * u(rng) + static_cast<float>(20 * std::sin(0.3 * k));
        }
        // The plain DFT costs n steps per output byte, so it is computed once per size and used
        // for both engines.
        const Bytes plain = PlainSpectrum(s, z);
        for (const Engine& e : kEngines) {
            SCOPED_TRACE(std::string(e.name) + " " + z.enable1600);
            const Bytes got = Transform(e.run, s, z.enable1600);
            ASSERT_EQ(got.size(), plain.size());
            int off = 0;
            for (std::size_t c = 0; c < got.size(); ++c) {
                // Truncation turns a tiny rounding difference at a whole dB into a full step, so
                // one step is allowed.
                EXPECT_LE(std::abs(int{got[c]} - int{plain[c]}), 1) << "byte " << c;
                off += got[c] != plain[c];
            }
            // Such steps must stay rare: fewer than 42 bytes of 854. A constant shift by one step
            // would pass the check above but not this one.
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
            // 249 is the carrier's 57 dB plus 192, before the ceiling of 242. Bytes from 119 up
            // lie within 130 dB of it; below that the single-precision engine is not judged.
            if (plain[c] >= 249 - 130) {
                EXPECT_LE(std::abs(int{single[c]} - int{plain[c]}), 1) << "byte " << c;
            }
        }
    }
}

// A tone is placed on the bin that belongs to one byte and must peak there, at both ends of the
// output, in the middle and near the start.
TEST(FftSpectrum, DecimationTakesEverySecondCentredBinFromTheFirst) {
    for (const Engine& e : kEngines)
        for (const Size& z : kSizes)
            for (const int c0 : {0, 1, 100, z.bytes / 2, z.bytes - 1}) {
                SCOPED_TRACE(std::string(e.name) + " " + z.enable1600 + " byte " + std::to_string(c0));
                // Centred bin first + 2·c0 is transform bin first + 2·c0 - n/2.
                const int bin = z.first + 2 * c0 - z.n / 2;
                // For 2048 points byte 0 needs bin 170 - 1024 = -854 and byte 427 needs bin 0.
                const Bytes taken = Transform(e.run, Tone(z.n, bin, 0.5), z.enable1600);
                EXPECT_EQ(FirstMax(taken), c0);
                // The centred bin between two output bytes is not taken: the
                // two around it show the same skirt, below the tone's level.
                const Bytes between = Transform(e.run, Tone(z.n, bin + 1, 0.5), z.enable1600);
                // The last byte has no right-hand neighbour to compare with.
                if (c0 + 1 < z.bytes) {
                    EXPECT_EQ(between[static_cast<std::size_t>(c0)], between[static_cast<std::size_t>(c0) + 1]);
                    EXPECT_LT(between[static_cast<std::size_t>(c0)], taken[static_cast<std::size_t>(c0)]);
                }
            }
}

// The tables depend on the size, so a transform that used those of the previous size would give
// wrong levels. One noise signal is used throughout, and only the size changes.
TEST(FftSpectrum, SwitchingSizeRebuildsTheTablesBeforeTheNextTransform) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> s(kQuvSamples);
    for (float& v : s) v = u(rng);
    const Bytes plain0 = PlainSpectrum(s, kSizes[0]), plain1 = PlainSpectrum(s, kSizes[1]);
    for (const Engine& e : kEngines) {
        SCOPED_TRACE(e.name);
        // Covers the change in both directions and a repeat of the same size, where the tables
        // must still be right.
        for (const char c : {'0', '1', '1', '0', '1', '0'}) {
            const Bytes got = Transform(e.run, s, c);
            const Bytes& plain = c == '0' ? plain0 : plain1;
            ASSERT_EQ(got.size(), plain.size()) << c;
            int worst = 0;
            for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(int{got[i]} - int{plain[i]}));
            EXPECT_LE(worst, 1) << "Enable1600 " << c;
        }
        // Any value but '0' is the wide transform.
        EXPECT_EQ(Transform(e.run, s, 'x').size(), 1706u);
    }
}

// Levels cannot be predicted for NaN or infinite input. What must hold is the number of bytes and
// that none exceeds 242.
TEST(FftSpectrum, BadSamplesAndShortBuffersStayInBounds) {
    std::vector<float> s(kQuvSamples, 0.25f);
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
            // The first quarter of the tone: n / 2 floats are n / 4 pairs.
            const std::vector<float> head(tone.begin(), tone.begin() + 2 * z.n / 4);
            std::vector<float> padded(head);
            // The same samples with zeros written out behind them. A short count must give the
            // same spectrum as this, without reading past the end of the short vector.
            padded.resize(kQuvSamples, 0.0f);
            EXPECT_EQ(Transform(e.run, head, z.enable1600, static_cast<int>(head.size())), Transform(e.run, padded, z.enable1600));
            // A negative count is treated as no samples, which gives silence. The same is expected
            // for a single float, as a sample needs both parts.
            EXPECT_EQ(Transform(e.run, s, z.enable1600, -5), Bytes(static_cast<std::size_t>(z.bytes), 0));
            EXPECT_EQ(Transform(e.run, s, z.enable1600, 1), Bytes(static_cast<std::size_t>(z.bytes), 0));  // half a sample
        }
}

// ------------------------------------------------------------ the handler

int g_submits = 0;
// What the next submissions return: 0 for success or a libusb error code.
int g_submitResult = 0;
// Takes the place of the real submission, so no device is needed. It counts the calls and does not
// complete anything; the tests call the handler themselves.
int CountingSubmit(libusb_transfer*) {
    ++g_submits;
    return g_submitResult;
}

// Counts what has arrived on the socket and returns once nothing has come for 20 ms, so data that
// follows shortly after is still included.
std::size_t Drain(int fd) {
    std::size_t total = 0;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 20) > 0) {
        std::uint8_t buf[65536];
        // Does not wait, because poll has already reported data.
        const long n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    return total;
}

// Plays the part of libusb for cb_in: a transfer with its context and buffer is prepared once, and
// each Complete is one completion. A socket pair stands for the client, so spectra can be counted
// at the far end.
class CbIn : public ::testing::Test {
protected:
    void SetUp() override {
        // The reader keeps its counters and its stop flag in globals. Resetting them before and
        // after each test keeps one test's failures out of the next.
        QuvResetState();
        // The function in place before is kept, and TearDown puts it back.
        previous = SetQuvSubmit(CountingSubmit);
        g_submits = 0;
        g_submitResult = 0;
        works = std::make_unique<Works>();
        works->setup = &setup;
        works->wsMutex = &wsMutex;
        works->serMut = &serMut;
        works->trxParams = &params;
        works->alarmsMuted = 0;
        setup.EnableFFT.store('1');
        setup.FFTactive.store('1');
        setup.Enable1600.store('0');
        // Each transfer gives a spectrum unless a test sets another value.
        works->Divide.store(1);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        server = sv[0];
        client = sv[1];
        // The handler writes to this end; the test reads from the other one.
        works->wsClientFd = server;
        works->wsAuthorized = 1;
        // The gain is 21.4 less this offset in dB, so 0 dB here.
        globalOffset = 21.4f;  // gain 1
        transfer = libusb_alloc_transfer(0);
        ASSERT_NE(transfer, nullptr);
        // Appears in the log lines as the number of the transfer, which is why the texts expected
        // below end in 2.
        ctx.index = 2;
        ctx.transfer = transfer;
        ctx.samples = samples.data();
        ctx.count = kQuvSamples;
        ctx.stop = &quvStop;
        // A pointer to the live setting, so a test can change Divide after the set-up and the
        // handler sees it.
        ctx.divide = &works->Divide;
        ctx.works = works.get();
        // The device handle is null, which is enough because submissions go to CountingSubmit. The
        // namespace is written out because libusb has a function of the same name.
        hfamp::libusb_fill_bulk_transfer(transfer, nullptr, kQuvEndpoint, buffer.data(), kQuvTransferBytes, cb_in,
                                         &ctx, kQuvTimeoutMs);
    }
    void TearDown() override {
        libusb_free_transfer(transfer);
        SetQuvSubmit(previous);
        ::close(server);
        ::close(client);
        QuvResetState();
    }

    // One completion with `status` and `bytes` received.
    void Complete(libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED, int bytes = kQuvTransferBytes) {
        // libusb fills in status and length before it calls the callback, so they are set first
        // here too.
        transfer->status = status;
        transfer->actual_length = bytes;
        cb_in(transfer);
    }
    // Writes sample i as four bytes, lowest first, whatever the byte order of the machine. Both
    // parts of a pair count as samples of their own.
    void PutSample(int i, std::int32_t v) {
        const auto u = static_cast<std::uint32_t>(v);
        for (int b = 0; b < 4; ++b) buffer[static_cast<std::size_t>(4 * i + b)] = static_cast<std::uint8_t>(u >> (8 * b));
    }
    // Spectra that reached the client (854 bytes: two 526-byte frames).
    int Spectra() { return static_cast<int>(Drain(client) / (2 * kWsSpectrumFrame)); }

    SetupRecord setup;
    std::mutex wsMutex, serMut;
    TrxParams params;
    std::unique_ptr<Works> works;
    int server = -1, client = -1;
    QuvSubmitFn previous = nullptr;
    libusb_transfer* transfer = nullptr;
    QuvTransfer ctx;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kQuvTransferBytes, 0);
    std::vector<float> samples = std::vector<float>(kQuvSamples, 0.0f);
    test::LogCapture log;
};

// Divide thins out the spectra, not the transfers: each completion must be submitted again, or the
// stream would run dry.
TEST_F(CbIn, WithDivideTwoEverySecondTransferIsASpectrumForAnAuthorisedClient) {
    works->Divide.store(2);
    int spectra[6];
    // The socket is emptied after each completion, so a spectrum is credited to the transfer that
    // caused it.
    for (int& s : spectra) {
        Complete();
        s = Spectra();
    }
    EXPECT_EQ(std::vector<int>(spectra, spectra + 6), (std::vector<int>{1, 0, 1, 0, 1, 0}));
    EXPECT_EQ(g_submits, 6);

    // Without authorisation nothing may be sent, but the four transfers still go back, which takes
    // the count from 6 to 10.
    works->wsAuthorized = 0;
    for (int i = 0; i < 4; ++i) Complete();
    EXPECT_EQ(Spectra(), 0);
    EXPECT_EQ(g_submits, 10);

    // A Divide of 0 or less is every transfer.
    works->wsAuthorized = 1;
    works->Divide.store(0);
    for (int i = 0; i < 3; ++i) Complete();
    EXPECT_GE(Spectra(), 2);
}

TEST_F(CbIn, SamplesAreScaledByTheCalibratedGain) {
    const struct {
        std::int32_t lp;
        // The first row gives 26 dB, a gain of about 20; the other two give 20 dB, a gain of 10.
        float expectedDb;  // 21.4 - globalOffset (+ lpOffset with lp > 0)
    } cases[] = {{1, 21.4f - 1.4f + 6.0f}, {0, 21.4f - 1.4f}, {-1, 21.4f - 1.4f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lp);
        globalOffset = 1.4f;
        lpOffset = 6.0f;
        params.lp = c.lp;
        // Conversion does not depend on a client, so the spectrum can be left out here.
        works->wsAuthorized = 0;
        // Samples are divided by 2^31: 2^30 is 0.5, the smallest integer exactly -1 and -2^29 is
        // -0.25.
        PutSample(0, 1 << 30);
        PutSample(1, INT32_MIN);
        PutSample(2, INT32_MAX);
        PutSample(kQuvSamples - 1, -(1 << 29));
        Complete();
        const float gain = std::pow(10.0f, c.expectedDb / 20.0f);
        EXPECT_FLOAT_EQ(recalc, gain);
        EXPECT_FLOAT_EQ(samples[0], 0.5f * gain);
        EXPECT_FLOAT_EQ(samples[1], -gain);
        // The largest integer is one below 2^31 and cannot be held exactly in a float, so this one
        // is compared with a tolerance.
        EXPECT_NEAR(samples[2], gain, gain * 1e-6f);
        EXPECT_FLOAT_EQ(samples[kQuvSamples - 1], -0.25f * gain);
        EXPECT_EQ(samples[3], 0.0f);
    }
}

// With FFTactive at '0' the USB samples are not used. The transfers still have to circulate, so
// that the stream is running when the source is changed back.
TEST_F(CbIn, TheSerialSourceLeavesTheSamplesAloneButKeepsTheStream) {
    setup.FFTactive.store('0');
    // A marker: neither converted data nor clearing would leave 7 in place.
    std::fill(samples.begin(), samples.end(), 7.0f);
    PutSample(0, 1 << 30);
    for (int i = 0; i < 3; ++i) Complete();
    EXPECT_EQ(samples[0], 7.0f);
    EXPECT_EQ(divide, 1);
    EXPECT_EQ(Spectra(), 0);
    EXPECT_EQ(g_submits, 3);
}

// The six failures stay below the limit for a run, so each is still followed by a submission.
TEST_F(CbIn, EachFailureIsLoggedWithTheTransferAndCounted) {
    const struct {
        libusb_transfer_status status;
        const char* text;
    } cases[] = {
        {LIBUSB_TRANSFER_ERROR, "CB result: Error 2\n"},       {LIBUSB_TRANSFER_TIMED_OUT, "CB result: Timedout 2\n"},
        {LIBUSB_TRANSFER_CANCELLED, "CB result: Cancelled 2\n"}, {LIBUSB_TRANSFER_STALL, "CB result: Stalled 2\n"},
        {LIBUSB_TRANSFER_NO_DEVICE, "CB result: Nodevice 2\n"},  {LIBUSB_TRANSFER_OVERFLOW, "CB result: Overflowed 2\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Complete(c.status, 0);
        ++n;
        EXPECT_EQ(log.count(c.text), 1u);
        EXPECT_EQ(err_counter, n);
        EXPECT_EQ(g_submits, n) << "resubmitted";
    }
    EXPECT_EQ(Spectra(), 0);
    // The counter measures failures in a row. One good transfer must bring it to 0.
    Complete();
    EXPECT_EQ(err_counter, 0) << "a good transfer ends the run of failures";
}

// Ten failures are tolerated. The eleventh is logged like the others but not submitted again, so
// the submissions stop at 10 while the counter reads 11.
TEST_F(CbIn, ElevenFailuresInARowLeaveTheTransferResting) {
    for (int i = 0; i < 10; ++i) Complete(LIBUSB_TRANSFER_NO_DEVICE, 0);
    EXPECT_EQ(g_submits, 10);
    EXPECT_FALSE(log.contains("libusb_err_counter"));
    Complete(LIBUSB_TRANSFER_NO_DEVICE, 0);
    EXPECT_EQ(err_counter, 11);
    EXPECT_EQ(g_submits, 10);
    EXPECT_TRUE(log.contains("libusb_err_counter (11), usb_spectrum.cpp:"));
    EXPECT_EQ(log.count("CB result: Nodevice 2\n"), 11u);
}

// When a submission itself fails the handler gives up the reader as a whole: alarm, spectrum
// switched off, restart requested and stop flag set. -4 in the text is the value of
// LIBUSB_ERROR_NO_DEVICE.
TEST_F(CbIn, AFailedResubmissionEndsTheReader) {
    g_submitResult = LIBUSB_ERROR_NO_DEVICE;
    Complete();
    EXPECT_TRUE(log.contains("libusb_submit_transfer failed (-4)  usb_spectrum.cpp:"));
    EXPECT_EQ(ExistError(works.get(), ERR_REMOTE_USB), 1);
    EXPECT_EQ(setup.EnableFFT.load(), '0');
    EXPECT_EQ(works->remoteRestart.load(), 1);
    EXPECT_EQ(quvStop.load(), 1);
    // With the stop flag set a completed transfer is not submitted again.
    g_submitResult = 0;
    // Submissions would succeed again from here, so a count that stays the same is due to the stop
    // flag.
    const int before = g_submits;
    Complete();
    EXPECT_EQ(g_submits, before);
}

// After a short transfer the buffer still holds older bytes behind the new ones. They must not be
// taken for samples, so the rest of the output is set to 0.
TEST_F(CbIn, OnlyTheBytesReceivedAreConvertedTheRestIsZero) {
    works->wsAuthorized = 0;
    std::mt19937 rng(9);
    for (auto& b : buffer) b = static_cast<std::uint8_t>(rng());  // any 32-bit values
    const struct {
        int actual;
        // Whole groups of four bytes: 10 bytes are 2 samples, and one byte less than a full
        // transfer loses the last sample. A negative length counts as 0, and one beyond the buffer
        // is limited to it.
        int whole;  // samples converted
    } cases[] = {{kQuvTransferBytes, kQuvSamples}, {10, 2}, {7, 1}, {3, 0}, {0, 0}, {-1, 0},
                 {kQuvTransferBytes + 4096, kQuvSamples}, {kQuvTransferBytes - 1, kQuvSamples - 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.actual);
        // Neither 0 nor a converted value, so a sample the handler skipped is found.
        std::fill(samples.begin(), samples.end(), 99.0f);
        Complete(LIBUSB_TRANSFER_COMPLETED, c.actual);
        for (int i = 0; i < kQuvSamples; ++i) {
            const float v = samples[static_cast<std::size_t>(i)];
            if (i < c.whole) {
                std::int32_t s;
                // Copied, not cast, since the byte buffer makes no promise of alignment for a
                // 32-bit integer.
                std::memcpy(&s, &buffer[static_cast<std::size_t>(4 * i)], 4);
                ASSERT_FLOAT_EQ(v, static_cast<float>(s) * recalc / 2147483648.0f) << i;
            } else {
                ASSERT_EQ(v, 0.0f) << i;
            }
        }
    }
    // A transfer shorter than its buffer tells the handler so.
    transfer->length = 16;
    // The length is now 16 bytes, four samples, while the completion reports far more. The smaller
    // of the two must decide, so sample 3 is converted and sample 4 is 0.
    std::fill(samples.begin(), samples.end(), 99.0f);
    Complete(LIBUSB_TRANSFER_COMPLETED, kQuvTransferBytes);
    EXPECT_NE(samples[3], 0.0f);
    EXPECT_EQ(samples[4], 0.0f);
}

// The shutdown path on its own, without a transfer: it needs no more than Works and the setup.
// EnableFFT starts at '1' so that its change can be seen.
TEST(ExitQuvread, RaisesTheAlarmAndAsksForARestart) {
    QuvResetState();
    SetupRecord setup;
    auto works = std::make_unique<Works>();
    works->setup = &setup;
    works->alarmsMuted = 0;
    setup.EnableFFT.store('1');
    ExitQuvread(works.get());
    EXPECT_EQ(ExistError(works.get(), ERR_REMOTE_USB), 1);
    EXPECT_EQ(setup.EnableFFT.load(), '0');
    EXPECT_EQ(works->remoteRestart.load(), 1);
    EXPECT_EQ(status_usb_open, 0);
    // The call changed the reader's globals, and there is no fixture here to restore them.
    QuvResetState();
}

// The project's function replaces the inline helper from libusb's header. Both fill a fresh
// transfer from the same arguments, and the fields are then compared one by one, so neither can
// drift from the other unnoticed.
TEST(FillBulkTransfer, FillsLikeLibusbsOwn) {
    libusb_transfer* ours = libusb_alloc_transfer(0);
    libusb_transfer* theirs = libusb_alloc_transfer(0);
    unsigned char buf[64];
    int user = 0;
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

}  // namespace
}  // namespace hfamp
