// The simulator's sound card: an ALSA external I/O plugin (PCM type
// "hfamp_sim"), the card seen from the hardware's side.
//
// A real card has a clock: it takes or delivers one frame every 1/48000 s
// whatever the application does, and it reports an underrun or overrun
// when the application falls a whole buffer behind. This card is paced by
// the monotonic clock: its poll descriptor is a timerfd that ticks once a
// period, and its hardware position is the time since the stream started,
// in frames. It takes S16_LE, 1 or 2 channels, 48000 Hz; playback periods
// of 192 frames, capture periods of 480 frames.
//
// Capture delivers a signal chosen in its configuration; playback is
// thrown away (wrap the card in ALSA's `file` plugin to record it).
//
//   pcm.card {
//       type hfamp_sim
//       tone_hz 1000            # a sine; 0: none (default 0)
//       tone_dbfs -20           # its peak level (default -20; 0 dBFS = full-scale sine)
//       tone_delay_ms 300       # silence (or noise) before the tone starts (default 0)
//       noise_dbfs -50          # band-limited noise (300-3000 Hz), RMS level
//                               # on the same scale as the tone; absent: none
//       signal_file "/x.raw"    # looped raw S16_LE stereo instead of tone and noise
//       onset_file "/x.onset"   # written when the tone's first frame is delivered:
//                               # "<adc_ns> <delivered_ns>" on CLOCK_MONOTONIC
//       xrun_after_ms 500       # once, the card's clock jumps a buffer ahead
//                               # (the application is late: an xrun)
//       fail_after_ms 500       # the device is gone from then on (-ENODEV)
//       stall_after_ms 500      # the clock stops: no more frames come or go
//       capture_period 480      # frames of a capture period (default 480)
//   }
//
// The ALSA configuration names the library:
//   pcm_type.hfamp_sim { lib "/abs/path/libasound_module_pcm_hfamp_sim.so" }
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <fcntl.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr unsigned kRate = 48000;
constexpr unsigned kPlaybackPeriod = 192;
constexpr unsigned kCapturePeriod = 480;
constexpr unsigned kMaxPlaybackPeriods = 1024;
constexpr unsigned kMaxCapturePeriods = 32;
constexpr std::size_t kMaxSignalFileBytes = 64u << 20;
constexpr double kPi = 3.14159265358979323846;

std::int64_t MonotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One second-order section (RBJ cookbook), for the noise band.
struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    static Biquad Make(bool highPass, double hz) {
        const double w = 2 * kPi * hz / kRate;
        const double alpha = std::sin(w) / (2 * 0.7071067811865476);
        const double c = std::cos(w);
        const double a0 = 1 + alpha;
        Biquad q;
        if (highPass) {
            q.b0 = (1 + c) / 2 / a0;
            q.b1 = -(1 + c) / a0;
        } else {
            q.b0 = (1 - c) / 2 / a0;
            q.b1 = (1 - c) / a0;
        }
        q.b2 = q.b0;
        q.a1 = -2 * c / a0;
        q.a2 = (1 - alpha) / a0;
        return q;
    }
    double run(double x) {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Receiver-like noise: white Gaussian noise through a 300-3000 Hz band.
struct BandNoise {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    Biquad hp = Biquad::Make(true, 300), lp = Biquad::Make(false, 3000);
    double gain = 1;  // makes the band's RMS 1
    double uniform() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
    }
    double white() { return std::sqrt(-2 * std::log(uniform())) * std::cos(2 * kPi * uniform()); }
    double next() { return gain * lp.run(hp.run(white())); }
    void calibrate() {
        BandNoise probe;
        double sum = 0;
        const int n = 4 * static_cast<int>(kRate);
        for (int i = 0; i < n; ++i) {
            const double v = probe.next();
            sum += v * v;
        }
        gain = 1 / std::sqrt(sum / n);
    }
};

struct SimCard {
    snd_pcm_ioplug_t io{};
    int timerFd = -1;

    // Configuration.
    double toneHz = 0;
    double toneDbfs = -20;
    double toneDelayMs = 0;
    bool noise = false;
    double noiseDbfs = -50;
    std::vector<std::int16_t> signalFile;  // interleaved stereo
    std::string onsetFile;
    double xrunAfterMs = -1;
    double failAfterMs = -1;
    double stallAfterMs = -1;
    double capturePeriod = kCapturePeriod;

    // The stream.
    bool running = false;
    std::int64_t startNs = 0;
    std::uint64_t applFrames = 0;   // frames the application wrote or read since prepare
    std::uint64_t jumpFrames = 0;   // how far the clock jumped (xrun_after_ms)
    bool jumped = false;
    bool failed = false;
    bool onsetDone = false;
    snd_pcm_sframes_t lastPointer = 0;
    snd_pcm_uframes_t availMin = 0;
    BandNoise noiseGen;
    double toneAmp = 0, noiseAmp = 0;
};

double ElapsedMs(const SimCard* c, std::int64_t now) {
    return c->running ? static_cast<double>(now - c->startNs) / 1e6 : 0.0;
}

// Frames the card's clock has gone through since the start.
std::uint64_t HwFrames(SimCard* c, std::int64_t now) {
    if (!c->running) return 0;
    std::int64_t elapsed = now - c->startNs;
    if (c->stallAfterMs >= 0 && elapsed > static_cast<std::int64_t>(c->stallAfterMs * 1e6))
        elapsed = static_cast<std::int64_t>(c->stallAfterMs * 1e6);
    if (elapsed < 0) elapsed = 0;
    if (c->xrunAfterMs >= 0 && !c->jumped && ElapsedMs(c, now) >= c->xrunAfterMs) {
        c->jumped = true;
        c->jumpFrames = c->io.buffer_size + c->io.period_size;
    }
    // Whole seconds apart so the product fits 64 bits on 32-bit targets too.
    const auto ns = static_cast<std::uint64_t>(elapsed);
    const std::uint64_t frames = ns / 1000000000u * kRate + ns % 1000000000u * kRate / 1000000000u;
    return frames + c->jumpFrames;
}

bool CheckFailed(SimCard* c, std::int64_t now) {
    if (!c->failed && c->failAfterMs >= 0 && c->running && ElapsedMs(c, now) >= c->failAfterMs) c->failed = true;
    return c->failed;
}

// True when the application has fallen a whole buffer behind the clock.
bool Xrun(SimCard* c, std::uint64_t hw) {
    if (c->io.stream == SND_PCM_STREAM_PLAYBACK) return hw >= c->applFrames;
    return hw >= c->applFrames + c->io.buffer_size;
}

void ArmTimer(SimCard* c, std::int64_t firstNs) {
    if (c->timerFd < 0 || c->io.period_size == 0) return;
    const std::int64_t periodNs = static_cast<std::int64_t>(c->io.period_size) * 1000000000 / kRate;
    itimerspec timer{};
    timer.it_interval.tv_sec = periodNs / 1000000000;
    timer.it_interval.tv_nsec = periodNs % 1000000000;
    timer.it_value.tv_sec = firstNs / 1000000000;
    timer.it_value.tv_nsec = firstNs % 1000000000;
    ::timerfd_settime(c->timerFd, TFD_TIMER_ABSTIME, &timer, nullptr);
}

void DisarmTimer(SimCard* c) {
    if (c->timerFd < 0) return;
    itimerspec timer{};
    ::timerfd_settime(c->timerFd, 0, &timer, nullptr);
}

int Start(snd_pcm_ioplug_t* io) {
    auto* c = static_cast<SimCard*>(io->private_data);
    c->startNs = MonotonicNs();
    c->running = true;
    // The first tick at once (a playback buffer has room from the start),
    // then one a period.
    ArmTimer(c, c->startNs);
    return 0;
}

int Stop(snd_pcm_ioplug_t* io) {
    auto* c = static_cast<SimCard*>(io->private_data);
    c->running = false;
    return 0;
}

snd_pcm_sframes_t Pointer(snd_pcm_ioplug_t* io) {
    auto* c = static_cast<SimCard*>(io->private_data);
    const std::int64_t now = MonotonicNs();
    if (CheckFailed(c, now)) {
        // Gone, not late: an error here would read as an xrun.
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_DISCONNECTED);
        return c->lastPointer;
    }
    std::uint64_t hw = HwFrames(c, now);
    if (io->stream == SND_PCM_STREAM_PLAYBACK && io->state == SND_PCM_STATE_DRAINING) {
        if (hw > c->applFrames) hw = c->applFrames;  // drained: ALSA stops it
    } else if (c->running && Xrun(c, hw)) {
        return -EPIPE;
    }
    c->lastPointer = static_cast<snd_pcm_sframes_t>(hw % io->buffer_size);
    return c->lastPointer;
}

std::int16_t Clip(double v) {
    if (v > 32767) return 32767;
    if (v < -32768) return -32768;
    return static_cast<std::int16_t>(std::lround(v));
}

void WriteOnset(SimCard* c, std::uint64_t onsetFrame) {
    c->onsetDone = true;
    if (c->onsetFile.empty()) return;
    const std::int64_t adc = c->startNs + static_cast<std::int64_t>(onsetFrame * 1000000000ull / kRate);
    const std::string tmp = c->onsetFile + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return;
    std::fprintf(f, "%lld %lld\n", static_cast<long long>(adc), static_cast<long long>(MonotonicNs()));
    const bool ok = std::fclose(f) == 0;
    if (ok) std::rename(tmp.c_str(), c->onsetFile.c_str());
}

std::int16_t* Sample(const snd_pcm_channel_area_t* areas, unsigned ch, snd_pcm_uframes_t frame) {
    const snd_pcm_channel_area_t& a = areas[ch];
    return reinterpret_cast<std::int16_t*>(static_cast<char*>(a.addr) + (a.first + frame * a.step) / 8);
}

snd_pcm_sframes_t Transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                           snd_pcm_uframes_t size) {
    auto* c = static_cast<SimCard*>(io->private_data);
    if (CheckFailed(c, MonotonicNs())) {
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_DISCONNECTED);
        return -ENODEV;
    }
    if (io->stream == SND_PCM_STREAM_CAPTURE) {
        const auto delay = static_cast<std::uint64_t>(c->toneDelayMs * kRate / 1000.0);
        const std::size_t fileFrames = c->signalFile.size() / 2;
        for (snd_pcm_uframes_t f = 0; f < size; ++f) {
            const std::uint64_t k = c->applFrames + f;
            if (fileFrames > 0) {
                const std::size_t at = static_cast<std::size_t>(k % fileFrames) * 2;
                for (unsigned ch = 0; ch < io->channels; ++ch) *Sample(areas, ch, offset + f) = c->signalFile[at + (ch & 1)];
                continue;
            }
            double v = 0;
            if (c->toneHz > 0 && k >= delay) {
                const double cycles = std::fmod(c->toneHz * static_cast<double>(k - delay) / kRate, 1.0);
                v += c->toneAmp * std::sin(2 * kPi * cycles);
            }
            if (c->noise) v += c->noiseAmp * c->noiseGen.next();
            const std::int16_t s = Clip(v);
            for (unsigned ch = 0; ch < io->channels; ++ch) *Sample(areas, ch, offset + f) = s;
        }
        if (c->toneHz > 0 && fileFrames == 0 && !c->onsetDone && c->applFrames + size > delay)
            WriteOnset(c, delay);
    }
    c->applFrames += size;
    return static_cast<snd_pcm_sframes_t>(size);
}

int Prepare(snd_pcm_ioplug_t* io) {
    auto* c = static_cast<SimCard*>(io->private_data);
    if (c->failed) return -ENODEV;
    c->running = false;
    c->applFrames = 0;
    c->jumpFrames = 0;  // the jump happens once per opening
    c->lastPointer = 0;
    // A prepared card's poll descriptor ticks too: a playback application
    // waits on it for room before the start.
    const std::int64_t periodNs = static_cast<std::int64_t>(io->period_size) * 1000000000 / kRate;
    ArmTimer(c, MonotonicNs() + periodNs);
    return 0;
}

int HwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*) {
    const auto* c = static_cast<SimCard*>(io->private_data);
    const unsigned want =
        io->stream == SND_PCM_STREAM_PLAYBACK ? kPlaybackPeriod : static_cast<unsigned>(c->capturePeriod);
    if (io->period_size != want || io->rate != kRate || io->format != SND_PCM_FORMAT_S16_LE) return -EINVAL;
    return 0;
}

int HwFree(snd_pcm_ioplug_t* io) {
    DisarmTimer(static_cast<SimCard*>(io->private_data));
    return 0;
}

int SwParams(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
    auto* c = static_cast<SimCard*>(io->private_data);
    snd_pcm_uframes_t v = 0;
    if (snd_pcm_sw_params_get_avail_min(params, &v) == 0) c->availMin = v;
    return 0;
}

int PollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
    auto* c = static_cast<SimCard*>(io->private_data);
    std::uint64_t ticks;
    while (c->timerFd >= 0 && ::read(c->timerFd, &ticks, sizeof ticks) == sizeof ticks) {
    }
    (void)pfd;
    (void)nfds;
    const unsigned short ready = io->stream == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN;
    *revents = 0;
    const std::int64_t now = MonotonicNs();
    if (CheckFailed(c, now)) snd_pcm_ioplug_set_state(io, SND_PCM_STATE_DISCONNECTED);
    switch (io->state) {
        case SND_PCM_STATE_XRUN:
        case SND_PCM_STATE_DISCONNECTED:
        case SND_PCM_STATE_SUSPENDED:
            *revents = ready | POLLERR;
            return 0;
        case SND_PCM_STATE_PREPARED:
        case SND_PCM_STATE_RUNNING:
        case SND_PCM_STATE_DRAINING:
            break;
        default:
            return 0;
    }
    // A stalled card has no more period interrupts.
    if (c->running && c->stallAfterMs >= 0 && ElapsedMs(c, now) > c->stallAfterMs) DisarmTimer(c);
    const std::uint64_t hw = HwFrames(c, now);
    if (c->running && io->state != SND_PCM_STATE_DRAINING && Xrun(c, hw)) {
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
        *revents = ready | POLLERR;
        return 0;
    }
    std::uint64_t avail;
    if (io->stream == SND_PCM_STREAM_PLAYBACK) {
        const std::uint64_t queued = c->applFrames > hw ? c->applFrames - hw : 0;
        avail = queued >= io->buffer_size ? 0 : io->buffer_size - queued;
    } else {
        avail = hw > c->applFrames ? hw - c->applFrames : 0;
    }
    const snd_pcm_uframes_t need = c->availMin ? c->availMin : io->period_size;
    if (avail >= need || io->state == SND_PCM_STATE_DRAINING) *revents = ready;
    return 0;
}

int Close(snd_pcm_ioplug_t* io) {
    auto* c = static_cast<SimCard*>(io->private_data);
    if (c->timerFd >= 0) ::close(c->timerFd);
    delete c;
    return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
    snd_pcm_ioplug_callback_t cb{};
    cb.start = Start;
    cb.stop = Stop;
    cb.pointer = Pointer;
    cb.transfer = Transfer;
    cb.close = Close;
    cb.hw_params = HwParams;
    cb.hw_free = HwFree;
    cb.sw_params = SwParams;
    cb.prepare = Prepare;
    cb.poll_revents = PollRevents;
    return cb;
}();

int SetConstraints(snd_pcm_ioplug_t* io, unsigned capturePeriod) {
    static const unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    static const unsigned formats[] = {SND_PCM_FORMAT_S16_LE};
    const bool playback = io->stream == SND_PCM_STREAM_PLAYBACK;
    const unsigned period = playback ? kPlaybackPeriod : capturePeriod;
    // Bytes of one period with one and with two channels.
    const unsigned periodBytes[] = {period * 2, period * 4};
    const unsigned maxPeriods = playback ? kMaxPlaybackPeriods : kMaxCapturePeriods;
    int err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, kRate, kRate)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 2, periodBytes)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, maxPeriods)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, period * 2 * 2,
                                               period * 4 * maxPeriods)) < 0)
        return err;
    return 0;
}

bool ReadSignalFile(const char* path, std::vector<std::int16_t>& out) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    std::vector<std::int16_t> data;
    std::int16_t buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, sizeof buf[0], sizeof buf / sizeof buf[0], f)) > 0) {
        data.insert(data.end(), buf, buf + n);
        if (data.size() * 2 > kMaxSignalFileBytes) break;
    }
    std::fclose(f);
    data.resize(data.size() / 2 * 2);  // whole stereo frames
    for (auto& s : data) {
        const auto u = static_cast<std::uint16_t>(s);
        const std::uint8_t* b = reinterpret_cast<const std::uint8_t*>(&u);
        s = static_cast<std::int16_t>(b[0] | (b[1] << 8));  // little-endian on any host
    }
    if (data.empty()) return false;
    out = std::move(data);
    return true;
}

int ReadConfig(SimCard* c, snd_config_t* conf) {
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(n, &id) < 0 || !id) continue;
        const std::string key = id;
        if (key == "comment" || key == "type" || key == "hint") continue;
        double* real = nullptr;
        if (key == "tone_hz") real = &c->toneHz;
        else if (key == "tone_dbfs") real = &c->toneDbfs;
        else if (key == "tone_delay_ms") real = &c->toneDelayMs;
        else if (key == "noise_dbfs") real = &c->noiseDbfs;
        else if (key == "xrun_after_ms") real = &c->xrunAfterMs;
        else if (key == "fail_after_ms") real = &c->failAfterMs;
        else if (key == "stall_after_ms") real = &c->stallAfterMs;
        else if (key == "capture_period") real = &c->capturePeriod;
        if (real) {
            if (snd_config_get_ireal(n, real) < 0) {
                SNDERR("hfamp_sim: %s must be a number", id);
                return -EINVAL;
            }
            if (key == "noise_dbfs") c->noise = true;
            continue;
        }
        const char* text = nullptr;
        if (key == "signal_file" || key == "onset_file") {
            if (snd_config_get_string(n, &text) < 0 || !text) {
                SNDERR("hfamp_sim: %s must be a string", id);
                return -EINVAL;
            }
            if (key == "onset_file") {
                c->onsetFile = text;
            } else if (!ReadSignalFile(text, c->signalFile)) {
                SNDERR("hfamp_sim: cannot read signal_file %s", text);
                return -ENOENT;
            }
            continue;
        }
        SNDERR("hfamp_sim: unknown field %s", id);
        return -EINVAL;
    }
    if (c->toneHz < 0 || c->toneHz >= kRate / 2.0 || c->toneDelayMs < 0 || c->capturePeriod < 16 ||
        c->capturePeriod > 16384 || c->capturePeriod != std::floor(c->capturePeriod)) {
        SNDERR("hfamp_sim: tone_hz must be in 0..24000, tone_delay_ms not negative, capture_period in 16..16384");
        return -EINVAL;
    }
    c->toneAmp = 32767.0 * std::pow(10.0, c->toneDbfs / 20.0);
    // Noise RMS on the tone's scale: a full-scale sine has an RMS of FS/sqrt(2).
    c->noiseAmp = 32767.0 / std::sqrt(2.0) * std::pow(10.0, c->noiseDbfs / 20.0);
    if (c->noise) c->noiseGen.calibrate();
    return 0;
}

}  // namespace

extern "C" SND_PCM_PLUGIN_DEFINE_FUNC(hfamp_sim) {
    (void)root;
    auto* c = new (std::nothrow) SimCard;
    if (!c) return -ENOMEM;
    int err = ReadConfig(c, conf);
    if (err < 0) {
        delete c;
        return err;
    }
    c->timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (c->timerFd < 0) {
        err = -errno;
        delete c;
        return err;
    }
    c->io.version = SND_PCM_IOPLUG_VERSION;
    c->io.name = "hfamp simulated sound card";
    c->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC;
    c->io.poll_fd = c->timerFd;
    c->io.poll_events = POLLIN;
    c->io.mmap_rw = 0;
    c->io.callback = &kCallbacks;
    c->io.private_data = c;
    err = snd_pcm_ioplug_create(&c->io, name, stream, mode);
    if (err < 0) {
        ::close(c->timerFd);
        delete c;
        return err;
    }
    err = SetConstraints(&c->io, static_cast<unsigned>(c->capturePeriod));
    if (err < 0) {
        snd_pcm_ioplug_delete(&c->io);  // calls Close
        return err;
    }
    *pcmp = c->io.pcm;
    return 0;
}

extern "C" {
SND_PCM_PLUGIN_SYMBOL(hfamp_sim);
}
