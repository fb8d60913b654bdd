#include "remote/usb_spectrum.h"

#include <fftw3.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "amp/alarms.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/setup_state.h"
#include "core/works.h"
#include "platform/platform.h"
#include "remote/trx_link.h"
#include "remote/trx_params.h"
#include "remote/ws_frames.h"

namespace hfamp {

libusb_device_handle* dev_handle = nullptr;
int status_usb_open = 0;
int err_counter = 0;
float globalOffset = 0.0f;
float lpOffset = 0.0f;
float attOffset = 0.0f;
float recalc = 1.0f;
int divide = 1;
std::atomic<int> quvStop{0};
std::atomic<std::uint64_t> quvShortTransfers{0};

namespace {

constexpr const char* kModuleName = "kevo-comms";
constexpr const char* kSourceName = "usb_spectrum.cpp";
constexpr std::uint8_t kVendorIn = 0xC0;
constexpr int kUsbLogLevel = 3;
constexpr int kEventSliceMs = 100;   // one wait for USB events
constexpr int kDrainLimitMs = 3000;  // cancelled transfers must have completed by then

constexpr std::int64_t kShortLogEveryMs = 10000;  // one line about short transfers at most this often

// One reader at a time: a restart waits here until the last reader has
// given its device and transfers back.
std::mutex readerLock;

UsbHost* usb = nullptr;        // the run's USB library
bool usbInitialised = false;
bool listHeld = false;         // the device list is taken
bool interfaceClaimed = false;
bool drainGivenUp = false;     // transfers did not come back from their cancel
bool shortLogged = false;      // a line about short transfers went out ...
std::int64_t shortLogAtMs = 0; // ... then
int cbDepth = 0;    // >0 while a completion handler runs
int lastLp = 0;     // the transceiver's lp when its record could not be had

struct Slot {
    alignas(64) unsigned char buffer[kQuvTransferBytes];
    alignas(64) float samples[kQuvSamples];
    QuvTransfer ctx;
};
Slot slots[kQuvTransfers];

// ---- Vectors ---------------------------------------------------------------

// Four floats or two doubles at a time (SSE2 on the PC, NEON on the Pi).
typedef float V4f __attribute__((vector_size(16)));
typedef double V2d __attribute__((vector_size(16)));

template <typename V, typename T>
inline V Load(const T* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename V, typename T>
inline void Store(T* p, V v) {
    std::memcpy(p, &v, sizeof v);
}

// ---- Levels -------------------------------------------------------------

// The level byte of a bin of power p (magnitude squared): h = 20·log10 of
// the magnitude truncated toward zero, at least -192; 242 from 51 dB up,
// else h + 192. h changes only at the powers 10^(k/10), so the byte is
// looked up by p's exponent and top five mantissa bits (a bucket of 0.1 dB
// holds one such power at most), and one comparison with the power in its
// bucket. A non-negative float orders as its bits do, so that comparison
// is on the bits.
struct LevelTable {
    static constexpr int kShift = 18;             // five mantissa bits stay
    static constexpr int kBuckets = 1 << 13;      // every non-negative float
    std::uint8_t below[kBuckets];                 // byte of the bucket's lowest power
    std::uint32_t step[kBuckets];                 // from these bits up, one more (none: all ones)
};

float FloatOfBits(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

std::uint32_t BitsOfFloat(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

const LevelTable& Levels() {
    static const LevelTable table = [] {
        LevelTable t{};
        // The float powers from which h is k (k = -191..50): above
        // 10^((k-1)/10) below 0 dB (toward zero), from 10^(k/10) above.
        float from[242];
        for (int k = -191; k <= 50; ++k) {
            const double edge = std::pow(10.0, (k <= 0 ? k - 1 : k) / 10.0);
            float f = static_cast<float>(edge);
            if (k <= 0 ? !(f > edge) : f < edge) f = std::nextafter(f, INFINITY);
            from[k + 191] = f;
        }
        const std::uint32_t infBucket = BitsOfFloat(INFINITY) >> LevelTable::kShift;
        int next = 0;  // first edge above the current bucket's lowest power
        for (std::uint32_t i = 0; i < LevelTable::kBuckets; ++i) {
            t.step[i] = 0xFFFFFFFFu;
            if (i > infBucket) {  // NaN: the lowest level
                t.below[i] = 0;
                continue;
            }
            const float lo = FloatOfBits(i << LevelTable::kShift);
            const float hi = FloatOfBits((i + 1) << LevelTable::kShift);
            while (next < 242 && from[next] <= lo) ++next;
            t.below[i] = static_cast<std::uint8_t>(next);  // one byte up per edge passed
            if (next < 242 && from[next] < hi) t.step[i] = BitsOfFloat(from[next]);
        }
        return t;
    }();
    return table;
}

// p >= 0 (a NaN of the lowest payloads reads as 242, the others as 0).
inline std::uint8_t LevelByte(float p, const LevelTable& t) {
    const std::uint32_t bits = BitsOfFloat(p) & 0x7FFFFFFFu;
    const std::uint32_t i = bits >> LevelTable::kShift;
    return static_cast<std::uint8_t>(t.below[i] + (bits >= t.step[i]));
}

// ---- Tables shared by both transforms ---------------------------------------

int SizeFor(char enable1600) { return enable1600 == '0' ? 2048 : 4096; }
int OutputBytesFor(int n) { return n == 2048 ? kFftNormalBytes : kFftWideBytes; }
int FirstBinFor(int n) { return n == 2048 ? 170 : 341; }

// 4-term Blackman-Harris, w[0] = 0.
void BuildWindow(int n, double* w) {
    w[0] = 0.0;
    const double d = n - 1;
    for (int i = 1; i < n; ++i)
        w[i] = 0.35875 - 0.48829 * std::cos(2.0 * M_PI * i / d) + 0.14128 * std::cos(4.0 * M_PI * i / d) -
               0.01168 * std::cos(6.0 * M_PI * i / d);
}

// The transform bin of output byte c: every second bin of the centred
// spectrum (bin j at (j + n/2) mod n) from the first one on.
int BinOfOutput(int n, int c) { return (FirstBinFor(n) + 2 * c - n / 2 + n) % n; }

// Complex samples (I real, Q imaginary) of `count` floats the transform
// takes; the rest of its n are zeros.
int WholeSamples(int count, int n) {
    const int have = count < 0 ? 0 : count / 2;
    return have < n ? have : n;
}

// ---- The radix-2 transform on doubles -------------------------------------

struct Radix2State {
    char oldEnable1600 = 2;  // matches neither '0' nor '1'
    int n = 0;
    alignas(64) double fftr[kFftMaxSize];
    alignas(64) double ffti[kFftMaxSize];
    alignas(64) double coeff[kFftMaxSize];
    alignas(64) double co[kFftMaxSize / 2];
    alignas(64) double si[kFftMaxSize / 2];
    // The twiddles of each stage one after the other (n - 1 of them), so
    // every butterfly loop reads them in order.
    alignas(64) double stageCo[kFftMaxSize];
    alignas(64) double stageSi[kFftMaxSize];
    // Where the transform leaves each output byte's bin (bit reversal).
    std::uint16_t outIndex[kFftWideBytes];
};

// Static storage of the largest size, kept for the program's life.
Radix2State& Radix2() {
    static Radix2State state;
    return state;
}

int BitReverse(int v, int bits) {
    int r = 0;
    for (int b = 0; b < bits; ++b) r |= ((v >> b) & 1) << (bits - 1 - b);
    return r;
}

void BuildRadix2(Radix2State& s, int n) {
    s.n = n;
    BuildWindow(n, s.coeff);
    // Twiddles by repeated rotation through -pi/(n/2).
    const double c = std::cos(M_PI / (n / 2));
    const double sn = -std::sin(M_PI / (n / 2));
    s.co[0] = 1.0;
    s.si[0] = 0.0;
    for (int k = 1; k < n / 2; ++k) {
        s.co[k] = s.co[k - 1] * c - s.si[k - 1] * sn;
        s.si[k] = s.si[k - 1] * c + s.co[k - 1] * sn;
    }
    int off = 0;
    for (int h = n / 2; h >= 1; h >>= 1) {
        const int stride = (n / 2) / h;
        for (int j = 0; j < h; ++j) {
            s.stageCo[off + j] = s.co[j * stride];
            s.stageSi[off + j] = s.si[j * stride];
        }
        off += h;
    }
    int bits = 0;
    while ((1 << bits) < n) ++bits;
    for (int c2 = 0; c2 < OutputBytesFor(n); ++c2)
        s.outIndex[c2] = static_cast<std::uint16_t>(BitReverse(BinOfOutput(n, c2), bits));
}

// In place, decimation in frequency: spans n/2 down to 1, two butterflies
// at a time while the span allows; the result is in bit-reversed order.
void Radix2Dif(Radix2State& s) {
    const int n = s.n;
    double* re = s.fftr;
    double* im = s.ffti;
    int off = 0;
    for (int h = n / 2; h > 1; h >>= 1) {
        const double* wr = s.stageCo + off;
        const double* wi = s.stageSi + off;
        for (int g = 0; g < n; g += 2 * h) {
            double* ar = re + g;
            double* ai = im + g;
            double* br = re + g + h;
            double* bi = im + g + h;
            for (int j = 0; j < h; j += 2) {
                const V2d a_r = Load<V2d>(ar + j), a_i = Load<V2d>(ai + j);
                const V2d b_r = Load<V2d>(br + j), b_i = Load<V2d>(bi + j);
                const V2d w_r = Load<V2d>(wr + j), w_i = Load<V2d>(wi + j);
                const V2d xr = a_r - b_r, xi = a_i - b_i;
                Store(ar + j, a_r + b_r);
                Store(ai + j, a_i + b_i);
                Store(br + j, xr * w_r - xi * w_i);
                Store(bi + j, xr * w_i + xi * w_r);
            }
        }
        off += h;
    }
    for (int i = 0; i < n; i += 2) {  // span 1: the twiddle is 1
        const double xr = re[i] - re[i + 1];
        const double xi = im[i] - im[i + 1];
        re[i] += re[i + 1];
        im[i] += im[i + 1];
        re[i + 1] = xr;
        im[i + 1] = xi;
    }
}

// ---- The transform through FFTW --------------------------------------------

// Only every second bin of the n-point transform is kept, all of one
// parity (even ones for 2048 points, odd ones for 4096), and those are the
// n/2-point transform of the folded samples:
//   X[2m]   = DFT(n/2) of w[k]x[k] + w[k+n/2]x[k+n/2]
//   X[2m+1] = DFT(n/2) of (w[k]x[k] - w[k+n/2]x[k+n/2])·e^(-2πik/n)
// so FFTW does the half-size transform. FFTW's planner is not
// thread-safe; the reader thread is its only user in the program.
struct FftwState {
    char oldEnable1600 = 2;
    int n = 0;
    bool odd = false;
    fftwf_plan plan1024 = nullptr;
    fftwf_plan plan2048 = nullptr;
    bool planFailed = false;
    // Fold coefficients, interleaved like the samples (for k < n/2):
    // first half c1 = w[k]·t[k], second c2 = ±w[k+n/2]·t[k] (t = 1 for the
    // even bins), each as the real part twice and the imaginary part
    // signed for the swapped product.
    alignas(64) float c1r[kFftMaxSize], c1i[kFftMaxSize], c2r[kFftMaxSize], c2i[kFftMaxSize];
    alignas(64) fftwf_complex buf[kFftMaxSize / 2];
    alignas(64) float padded[2 * kFftMaxSize];  // a short transfer, zero-filled
    // The kept bins lie in buf in two runs: from firstBin to the end, then
    // from 0; their powers in output order.
    int firstBin = 0;
    alignas(64) float power[kFftWideBytes];
};

FftwState& Fftw() {
    static FftwState state;
    return state;
}

void BuildFftw(FftwState& s, int n) {
    s.n = n;
    s.odd = (BinOfOutput(n, 0) & 1) != 0;
    double w[kFftMaxSize];
    BuildWindow(n, w);
    const int half = n / 2;
    for (int k = 0; k < half; ++k) {
        const double tr = s.odd ? std::cos(2.0 * M_PI * k / n) : 1.0;
        const double ti = s.odd ? -std::sin(2.0 * M_PI * k / n) : 0.0;
        const double sign = s.odd ? -1.0 : 1.0;
        const double a = w[k], b = sign * w[k + half];
        s.c1r[2 * k] = s.c1r[2 * k + 1] = static_cast<float>(a * tr);
        s.c1i[2 * k] = static_cast<float>(-a * ti);
        s.c1i[2 * k + 1] = static_cast<float>(a * ti);
        s.c2r[2 * k] = s.c2r[2 * k + 1] = static_cast<float>(b * tr);
        s.c2i[2 * k] = static_cast<float>(-b * ti);
        s.c2i[2 * k + 1] = static_cast<float>(b * ti);
    }
    s.firstBin = BinOfOutput(n, 0) >> 1;  // output byte c is buf[(firstBin + c) mod n/2]
    // Estimated plans: as fast here as measured ones, and made at once.
    fftwf_plan& plan = n == 2048 ? s.plan1024 : s.plan2048;
    if (!plan) plan = fftwf_plan_dft_1d(half, s.buf, s.buf, FFTW_FORWARD, FFTW_ESTIMATE);
    if (!plan && !s.planFailed) {
        s.planFailed = true;
        LogError("FFT plan of %d points failed, the radix-2 transform stands in\n", half);
    }
}

// (re, im) pairs swapped to (im, re).
inline V4f SwapPairs(V4f v) {
    typedef std::uint64_t V2u __attribute__((vector_size(16)));
    const V2u u = reinterpret_cast<V2u>(v);
    return reinterpret_cast<V4f>((u << 32) | (u >> 32));
}

// |z|²·scale of `count` interleaved complex values, four at a time.
void Powers(const float* z, int count, float scale, float* out) {
    int c = 0;
    for (; c + 4 <= count; c += 4) {
        const V4f a = Load<V4f>(z + 2 * c), b = Load<V4f>(z + 2 * c + 4);
        const V4f a2 = a * a + SwapPairs(a * a), b2 = b * b + SwapPairs(b * b);  // (p0, p0, p1, p1)
        const V4f p = {a2[0], a2[2], b2[0], b2[2]};
        Store(out + c, p * scale);
    }
    for (; c < count; ++c) out[c] = (z[2 * c] * z[2 * c] + z[2 * c + 1] * z[2 * c + 1]) * scale;
}

// Windows, folds and twists the samples into buf, two complex values at a time.
void Fold(FftwState& s, const float* x) {
    const int half = s.n / 2;
    float* out = &s.buf[0][0];
    const float* y = x + s.n;  // sample k + n/2
    if (!s.odd) {
        for (int i = 0; i < 2 * half; i += 4)
            Store(out + i, Load<V4f>(x + i) * Load<V4f>(s.c1r + i) + Load<V4f>(y + i) * Load<V4f>(s.c2r + i));
        return;
    }
    for (int i = 0; i < 2 * half; i += 4) {
        const V4f a = Load<V4f>(x + i), b = Load<V4f>(y + i);
        Store(out + i, a * Load<V4f>(s.c1r + i) + SwapPairs(a) * Load<V4f>(s.c1i + i) + b * Load<V4f>(s.c2r + i) +
                           SwapPairs(b) * Load<V4f>(s.c2i + i));
    }
}

}  // namespace

// ---- Spectrum -------------------------------------------------------------

int FftSpectrumRadix2(const float* samples, int count, char enable1600, std::uint8_t* out) {
    Radix2State& s = Radix2();
    if (enable1600 != s.oldEnable1600) {
        BuildRadix2(s, SizeFor(enable1600));
        s.oldEnable1600 = enable1600;
    }
    const int n = s.n;
    const int k1 = WholeSamples(count, n);
    for (int k = 0; k < k1; ++k) {
        s.fftr[k] = static_cast<double>(samples[2 * k]) * s.coeff[k];
        s.ffti[k] = static_cast<double>(samples[2 * k + 1]) * s.coeff[k];
    }
    for (int k = k1; k < n; ++k) s.fftr[k] = s.ffti[k] = 0.0;
    Radix2Dif(s);
    // Dividing by n/2 is exact (a power of two); so is squaring its inverse.
    const double scale = (2.0 / n) * (2.0 / n);
    const LevelTable& levels = Levels();
    const int bytes = OutputBytesFor(n);
    for (int c = 0; c < bytes; ++c) {
        const int at = s.outIndex[c];
        out[c] = LevelByte(static_cast<float>((s.fftr[at] * s.fftr[at] + s.ffti[at] * s.ffti[at]) * scale), levels);
    }
    return bytes;
}

int FftSpectrum(const float* samples, int count, char enable1600, std::uint8_t* out) {
    FftwState& s = Fftw();
    if (enable1600 != s.oldEnable1600) {
        BuildFftw(s, SizeFor(enable1600));
        s.oldEnable1600 = enable1600;
    }
    const int n = s.n;
    fftwf_plan plan = n == 2048 ? s.plan1024 : s.plan2048;
    if (!plan) return FftSpectrumRadix2(samples, count, enable1600, out);
    const int taken = 2 * WholeSamples(count, n);  // floats
    if (taken < 2 * n) {
        std::memcpy(s.padded, samples, static_cast<std::size_t>(taken) * sizeof(float));
        std::memset(s.padded + taken, 0, static_cast<std::size_t>(2 * n - taken) * sizeof(float));
        samples = s.padded;
    }
    Fold(s, samples);
    fftwf_execute(plan);
    const float scale = (2.0f / static_cast<float>(n)) * (2.0f / static_cast<float>(n));
    const int bytes = OutputBytesFor(n);
    const int half = n / 2;
    const int run1 = half - s.firstBin < bytes ? half - s.firstBin : bytes;
    Powers(&s.buf[s.firstBin][0], run1, scale, s.power);
    Powers(&s.buf[0][0], bytes - run1, scale, s.power + run1);
    const LevelTable& levels = Levels();
    for (int c = 0; c < bytes; ++c) out[c] = LevelByte(s.power[c], levels);
    return bytes;
}

namespace {

// A transfer too short for the transform in use: counted, and said at
// once and then at most every 10 s (a device that sends short transfers
// sends them by the hundred a second).
void SkipShort(int complexSamples, int needed) {
    const std::uint64_t total = quvShortTransfers.fetch_add(1) + 1;
    const std::int64_t now = NowMs();
    if (shortLogged && now - shortLogAtMs < kShortLogEveryMs) return;
    shortLogged = true;
    shortLogAtMs = now;
    LogError("USB transfer of %d complex samples, %d needed: not transformed (%llu short so far)\n", complexSamples,
             needed, static_cast<unsigned long long>(total));
}

}  // namespace

void fftCalc(const float* samples, int count, Works* works) {
    static std::uint8_t fftoutdec[kFftMaxSize];
    const char enable1600 = works->setup ? works->setup->Enable1600.load() : '1';
    // Zeros in place of missing samples would be a spectrum of the gap.
    const int have = samples && count > 0 ? count / 2 : 0;
    const int n = SizeFor(enable1600);
    if (have < n) {
        SkipShort(have, n);
        return;
    }
    const int bytes = FftSpectrum(samples, count, enable1600, fftoutdec);
    if (bytes <= 0) {
        ExitQuvread(works);
        return;
    }
    if (works->wsAuthorized.load() != 0) sendWebSockSerSpectrFrame(works, fftoutdec, bytes);
}

// ---- Transfers ---------------------------------------------------------------

void libusb_fill_bulk_transfer(libusb_transfer* transfer, libusb_device_handle* handle, unsigned char endpoint,
                               unsigned char* buffer, int length, libusb_transfer_cb_fn callback,
                               void* user_data, unsigned int timeout) {
    transfer->dev_handle = handle;
    transfer->endpoint = endpoint;
    transfer->type = LIBUSB_TRANSFER_TYPE_BULK;
    transfer->timeout = timeout;
    transfer->buffer = buffer;
    transfer->length = length;
    transfer->user_data = user_data;
    transfer->callback = callback;
}

namespace {

// The samples of a completed transfer, scaled: only whole samples of the
// bytes that arrived, the rest of the buffer zeros. Returns the floats
// converted.
int ConvertSamples(const libusb_transfer* transfer, QuvTransfer* ctx) {
    int bytes = transfer->actual_length;
    if (bytes < 0 || !transfer->buffer) bytes = 0;
    if (bytes > transfer->length) bytes = transfer->length < 0 ? 0 : transfer->length;
    int got = bytes / 4;
    if (got > ctx->count) got = ctx->count;
    const float gain = recalc / 2147483648.0f;
    const unsigned char* p = transfer->buffer;
    for (int i = 0; i < got; ++i, p += 4) {
        const std::int32_t s = static_cast<std::int32_t>(std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
                                                          (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24));
        ctx->samples[i] = static_cast<float>(s) * gain;
    }
    for (int i = got; i < ctx->count; ++i) ctx->samples[i] = 0.0f;
    return got;
}

int TransceiverLp(Works* works) {
    TrxParams params;
    if (getParameters(&params, works) == 0) lastLp = params.lp;
    return lastLp;
}

void TransferDone(libusb_transfer* transfer, QuvTransfer* ctx) {
    Works* works = ctx->works;
    err_counter = 0;
    if (works->setup->FFTactive.load() == '0') return;
    const float lp = TransceiverLp(works) > 0 ? lpOffset : 0.0f;
    recalc = std::pow(10.0f, (21.4f - globalOffset + lp) / 20.0f);
    const int complexSamples = ConvertSamples(transfer, ctx) / 2;
    // A short transfer is skipped before the countdown: Divide counts the
    // transfers a spectrum can be made of, so a short one costs no spectrum.
    const int n = SizeFor(works->setup->Enable1600.load());
    if (complexSamples < n) {
        SkipShort(complexSamples, n);
        return;
    }
    if (--divide <= 0) {
        const std::int32_t every = ctx->divide ? ctx->divide->load() : 1;
        divide = every > 0 ? every : 1;
        if (works->wsAuthorized.load() != 0) fftCalc(ctx->samples, 2 * complexSamples, works);
    }
}

void TransferFailed(const libusb_transfer* transfer, const QuvTransfer* ctx) {
    switch (transfer->status) {
        case LIBUSB_TRANSFER_ERROR:
            LogError("CB result: Error %d\n", ctx->index);
            break;
        case LIBUSB_TRANSFER_TIMED_OUT:
            LogError("CB result: Timedout %d\n", ctx->index);
            break;
        case LIBUSB_TRANSFER_CANCELLED:
            LogError("CB result: Cancelled %d\n", ctx->index);
            break;
        case LIBUSB_TRANSFER_STALL:
            LogError("CB result: Stalled %d\n", ctx->index);
            break;
        case LIBUSB_TRANSFER_NO_DEVICE:
            LogError("CB result: Nodevice %d\n", ctx->index);
            break;
        case LIBUSB_TRANSFER_OVERFLOW:
            LogError("CB result: Overflowed %d\n", ctx->index);
            break;
        default:
            LogError("CB result: Error %d\n", ctx->index);
            break;
    }
    ++err_counter;
}

}  // namespace

void cb_in(libusb_transfer* transfer) {
    if (!transfer || !transfer->user_data) return;
    auto* ctx = static_cast<QuvTransfer*>(transfer->user_data);
    ctx->inFlight = false;
    ++cbDepth;
    if (transfer->status == LIBUSB_TRANSFER_COMPLETED)
        TransferDone(transfer, ctx);
    else
        TransferFailed(transfer, ctx);

    if (ctx->stop && ctx->stop->load() != 0) {
        // Ending: the transfer rests.
    } else if (err_counter >= kQuvMaxErrors) {
        LogError("libusb_err_counter (%d), %s:%d\n", err_counter, kSourceName, __LINE__);
    } else {
        const int r = ctx->usb ? ctx->usb->submitTransfer(transfer) : LIBUSB_ERROR_NO_DEVICE;
        if (r < 0) {
            LogError("libusb_submit_transfer failed (%d)  %s:%d\n", r, kSourceName, __LINE__);
            ExitQuvread(ctx->works);
        } else {
            ctx->inFlight = true;
        }
    }
    --cbDepth;
}

// ---- Set-up and end ---------------------------------------------------------

namespace {

bool AnyInFlight() {
    for (const Slot& s : slots)
        if (s.ctx.transfer && s.ctx.inFlight) return true;
    return false;
}

// Cancels what is in flight and lets the handlers run until everything
// has come back, then frees the transfers. Returns false when some did
// not come back in time: those stay allocated (and the device open), as
// the library may still write into them.
bool ReleaseTransfers() {
    // Once given up, the run does not wait for them again.
    if (usb && usbInitialised && AnyInFlight() && !drainGivenUp) {
        for (Slot& s : slots)
            if (s.ctx.transfer && s.ctx.inFlight) usb->cancelTransfer(s.ctx.transfer);
        const std::int64_t end = NowMs() + kDrainLimitMs;
        while (AnyInFlight() && NowMs() < end) usb->handleEvents(kEventSliceMs);
    }
    bool all = true;
    for (Slot& s : slots) {
        if (!s.ctx.transfer) continue;
        if (s.ctx.inFlight) {
            all = false;
            continue;
        }
        if (usb) usb->freeTransfer(s.ctx.transfer);
        s.ctx.transfer = nullptr;
    }
    if (!all && !drainGivenUp) LogError("USB transfers did not come back after their cancel\n");
    drainGivenUp = !all;
    return all;
}

void CloseDevice() {
    if (!ReleaseTransfers()) return;
    if (status_usb_open == 1 && dev_handle && usb) {
        if (interfaceClaimed) usb->releaseInterface(dev_handle, 0);
        usb->close(dev_handle);
    }
    interfaceClaimed = false;
    dev_handle = nullptr;
    status_usb_open = 0;
}

void FreeDeviceList() {
    if (listHeld && usb) usb->freeDeviceList();
    listHeld = false;
}

// A vendor IN control request; what the library returns. Bounded in time:
// a device that never answers must not hold the reader (and the shutdown
// that joins it) for ever.
constexpr unsigned kControlTimeoutMs = 2000;
int VendorIn(std::uint8_t request, std::uint16_t value, std::uint16_t index, unsigned char* data,
             std::uint16_t length) {
    return usb->controlTransfer(dev_handle, kVendorIn, request, value, index, data, length, kControlTimeoutMs);
}

float LittleEndianFloat(const unsigned char* p) {
    const std::uint32_t u = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                            (std::uint32_t{p[3]} << 24);
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// Discovery: the first device with the maker's vendor ID decides.
bool FindDevice(Works* works) {
    const long cnt = usb->getDeviceList();
    if (cnt < 0) {
        LogError("Get Device Error\n");
        return false;
    }
    listHeld = true;
    const unsigned vendor = works->hxrVendorId.load();
    for (long i = 0; i < cnt; ++i) {
        UsbDescriptor desc;
        const int r = usb->getDeviceDescriptor(i, desc);
        if (r < 0) {
            LogError("Get Device Descriptor %d %d\n", static_cast<int>(i), r);
            return false;
        }
        LogInfo("%d vid %04x pid %04x %d\n", static_cast<int>(i), desc.vendor, desc.product, desc.bus);
        if (vendor == 0 || desc.vendor != vendor) continue;

        libusb_device_handle* handle = nullptr;
        if (usb->open(i, &handle) != 0 || !handle) {
            LogError("Cannot open HXR Device\n");
            return false;
        }
        dev_handle = handle;
        LogInfo("HXR Device Opened\n");
        status_usb_open = 1;
        if (usb->kernelDriverActive(dev_handle, 0) == 1) {
            LogInfo("Kernel Driver Active\n");
            if (usb->detachKernelDriver(dev_handle, 0) == 0) LogInfo("Kernel Driver Detached\n");
        }
        if (usb->claimInterface(dev_handle, 0) < 0) {
            LogError("Cannot claim Interface\n");
            return false;
        }
        interfaceClaimed = true;
        LogInfo("Interface claimed\n");

        unsigned char data[32] = {};
        if (VendorIn(0xFF, 0, 0, data, 2) == 2)
            LogInfo("USB Driver Version: %d.%d\n", data[0], data[1]);
        else
            LogError("USB Driver Version read failed\n");
        if (VendorIn(0xA2, 0x404C, 0x0151, data, 2) == 2)
            LogInfo("HW Version: %d.%d\n", data[0], data[1]);
        else
            LogError("HW Version read failed\n");
        unsigned char serial[33] = {};
        const int got = VendorIn(0xA2, 0x4000, 0x0151, serial, 32);
        if (got < 32) {
            LogError("Serial read failed (%d)\n", got);
            return false;
        }
        serial[32] = '\0';

        const unsigned product = desc.product;
        const unsigned quv = works->hxrQuvProductId.load();
        const unsigned t1 = works->hxrT1ProductId.load();
        const unsigned t2 = works->hxrT2ProductId.load();
        if (quv != 0 && product == quv) {
            LogInfo("HXR QUV ");
        } else if (t1 != 0 && product == t1) {
            LogError("HXR T1 ");
            return false;
        } else if (t2 != 0 && product == t2) {
            LogError("HXR T2 ");
            return false;
        }
        LogInfo("Serial: %-s\n", reinterpret_cast<const char*>(serial));
        LogInfo("Device caught\n");
        FreeDeviceList();
        return true;
    }
    LogError("Cannot find HXR Device\n");
    return false;
}

// One calibration value: 4 bytes, a little-endian float.
bool ReadOffset(std::uint16_t value, float* out, const char* name) {
    unsigned char data[4] = {};
    const int r = VendorIn(0xA2, value, 0x0151, data, 4);
    if (r != 4) {
        LogError("%s Offset failed (%d)\n", name, r);
        return false;
    }
    *out = LittleEndianFloat(data);
    LogInfo("%s Offset: %f\n", name, static_cast<double>(*out));
    return true;
}

bool StartStream(Works* works) {
    if (!ReadOffset(0x4028, &globalOffset, "Global") || !ReadOffset(0x402C, &lpOffset, "LP") ||
        !ReadOffset(0x4030, &attOffset, "ATT"))
        return false;

    unsigned char b[1] = {};
    int r = VendorIn(0xE1, 0, 0xE900, b, 1);
    if (r == 1)
        LogInfo("Stop FIFO\n");
    else
        LogError("Stop FIFO failed (%d)\n", r);
    r = VendorIn(0xE1, 0, 0xE800, b, 1);
    if (r == 1)
        LogInfo("Init FIFO\n");
    else
        LogError("Init FIFO failed (%d)\n", r);
    b[0] = 0;
    r = VendorIn(0xE1, 1, 0xE900, b, 1);
    if (r != 1 || b[0] != 0xE9) LogError("Enable SYN failed (%d %02X)\n", r, b[0]);
    LogInfo("SYN Enabled\n");

    for (int i = 0; i < kQuvTransfers; ++i) {
        Slot& s = slots[i];
        s.ctx.transfer = usb->allocTransfer();
        if (!s.ctx.transfer) {
            LogError("libusb_alloc_transfer failed\n");
            return false;
        }
        s.ctx.index = i;
        s.ctx.samples = s.samples;
        s.ctx.count = kQuvSamples;
        s.ctx.stop = &quvStop;
        s.ctx.divide = &works->Divide;
        s.ctx.works = works;
        s.ctx.usb = usb;
        s.ctx.inFlight = false;
        hfamp::libusb_fill_bulk_transfer(s.ctx.transfer, dev_handle, kQuvEndpoint, s.buffer, kQuvTransferBytes,
                                         cb_in, &s.ctx, kQuvTimeoutMs);
    }
    LogInfo("libusb_alloc_transfer succedeed\n");
    for (Slot& s : slots) {
        r = usb->submitTransfer(s.ctx.transfer);
        if (r < 0) {
            LogError("libusb_submit_transfer failed (%d)\n", r);
            return false;
        }
        s.ctx.inFlight = true;
    }
    LogInfo("libusb_submit_transfer succedeed\n");
    LogInfo("SYN transfer starting\n");
    return true;
}

bool Streaming(Works* works) {
    return works->setup->EnableFFT.load() == '1' && err_counter < kQuvMaxErrors && quvStop.load() == 0;
}

// Gives back whatever the run still holds, in the order the library needs.
void Teardown() {
    CloseDevice();
    FreeDeviceList();
    if (usb && usbInitialised && status_usb_open == 0 && !AnyInFlight()) {
        usb->exit();
        usbInitialised = false;
    }
}

}  // namespace

void QuvResetState() {
    dev_handle = nullptr;
    status_usb_open = 0;
    err_counter = 0;
    globalOffset = lpOffset = attOffset = 0.0f;
    recalc = 1.0f;
    divide = 1;
    quvStop.store(0);
    quvShortTransfers.store(0);
    shortLogged = false;
    shortLogAtMs = 0;
    usb = nullptr;
    usbInitialised = false;
    listHeld = false;
    interfaceClaimed = false;
    drainGivenUp = false;
    lastLp = 0;
    for (Slot& s : slots) s.ctx = QuvTransfer{};
}

void ExitQuvread(Works* works) {
    AddErrore(works, ERR_REMOTE_USB);
    works->setup->EnableFFT.store('0');
    works->remoteRestart.store(1);
    quvStop.store(1);
    // A handler runs inside the thread's event handling: the thread closes
    // the device once it has left it.
    if (cbDepth == 0) CloseDevice();
}

void QUVRead(Works* works) {
    std::lock_guard<std::mutex> reader(readerLock);
    LogInfo("Operations init kevo-comms version 1.0\n");
    ErrPrint("Operations init kevo-comms version 1.0\n");
    QuvResetState();

    usb = works->platform ? works->platform->usb() : nullptr;
    int r = usb ? usb->init(kUsbLogLevel) : LIBUSB_ERROR_NOT_SUPPORTED;
    if (r < 0) {
        LogError("Init Error %d\n", r);
        ExitQuvread(works);
        usb = nullptr;
        return;
    }
    usbInitialised = true;

    if (!FindDevice(works) || !StartStream(works)) {
        ExitQuvread(works);
        Teardown();
        return;
    }

    r = 0;
    while (Streaming(works)) {
        r = usb->handleEvents(kEventSliceMs);
        if (r != LIBUSB_SUCCESS && r != LIBUSB_ERROR_INTERRUPTED) {
            std::printf("libusb_handle_events %s (%d)\n", libusb_error_name(r), r);
            std::fflush(stdout);
        }
        SleepMs(1);
    }
    LogInfo("libusb_handle events completed (%d)\n", r);
    LogInfo("%s Operations end\n", kModuleName);
    // A failed resubmission went through ExitQuvread already.
    if (quvStop.load() == 0) ExitQuvread(works);
    Teardown();
}

}  // namespace hfamp
