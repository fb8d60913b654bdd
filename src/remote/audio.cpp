#include "remote/audio.h"

#include <alsa/asoundlib.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "amp/alarms.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/setup_state.h"
#include "core/works.h"
#include "platform/platform.h"
#include "remote/ws_frames.h"

namespace hfamp {
namespace {

// Silence for the playback device. It is written in blocks of periodsize and of kPlayAlsaPeriod
// frames, and a stereo 16-bit frame takes 4 bytes, so it must hold at least four times the larger
// of the two: a 256-frame period needs 1024 bytes.
const std::uint8_t kZeroBuffer[kZeroBufferBytes] = {};
constexpr int kPollSliceMs = 10;
constexpr int kCaptureWaitMs = 100;
constexpr int kDrainLimitMs = 1000;

// The setup holds a character, so the test is against '1' and not the number 1. Any other
// character ends the thread's loops, as does clearing `running`.
bool CaptureWanted(Works* works) {
    return works->running.load() != 0 && works->setup->EnableRead.load() == '1';
}

bool PlaybackWanted(Works* works) {
    return works->running.load() != 0 && works->setup->EnableWrite.load() == '1';
}

// Sleeps ms in short steps while wanted(works) holds; returns it then.
bool PauseWhile(Works* works, int ms, bool (*wanted)(Works*)) {
    // The short steps let a thread in a long retry pause notice a stop within about kPollSliceMs.
    // The condition is asked again at the end, so true means the pause ran out and the thread is
    // still wanted.
    const std::int64_t end = NowMs() + ms;
    while (wanted(works) && NowMs() < end) SleepMs(std::min<std::int64_t>(kPollSliceMs, end - NowMs()));
    return wanted(works);
}

std::string SetupText(Works* works, const char* text, std::size_t width) {
    // The field may fill its whole width without a terminating zero, so strnlen bounds the copy:
    // "abcd" in a width of 4 gives four characters. Copying under the lock gives the caller a text
    // that later changes to the setup cannot disturb.
    std::lock_guard<std::mutex> lock(works->setup->lock);
    return std::string(text, strnlen(text, width));
}

// Opens a device, trying kAudioOpenTries times; 0 or the last error. The
// tries stop early (*tries 0) when the thread is to end.
int OpenDevice(Works* works, snd_pcm_t** pcm, const std::string& name, snd_pcm_stream_t stream,
               bool (*wanted)(Works*), int* tries) {
    int err = 0;
    for (*tries = 1; *tries <= kAudioOpenTries; ++*tries) {
        err = snd_pcm_open(pcm, name.c_str(), stream, 0);
        if (err >= 0) return 0;
        // Leaving before the pause keeps *tries at kAudioOpenTries; letting the loop run out would
        // leave it one higher. Callers tell a real failure from a stop by *tries being nonzero,
        // and th_leggi also logs the number.
        if (*tries == kAudioOpenTries) break;
        if (!PauseWhile(works, audioPauses().openRetryMs.load(), wanted)) {
            *tries = 0;
            return err;
        }
    }
    return err;
}

// Regular end of capture, reached when th_leggi's loop sees that it is no longer wanted. drop
// discards frames recorded but not yet read. The pointer in Works is cleared before the close so
// that it never names a closed pcm, and EnableRead becomes '0' only after the close, when the
// device is free again.
void EndCapture(Works* works, snd_pcm_t* pcm) {
    snd_pcm_nonblock(pcm, 0);
    int err = snd_pcm_drop(pcm);
    if (err < 0) {
        LogError("cannot drop capture pcm handler (%s)", snd_strerror(err));
        ExitAUDIOread(works);
        return;
    }
    err = snd_pcm_drain(pcm);
    if (err < 0) {
        LogError("cannot drain capture pcm handler (%s)", snd_strerror(err));
        ExitAUDIOread(works);
        return;
    }
    LogInfo("capture audio interface closed");
    works->capPcm.store(nullptr);
    snd_pcm_close(pcm);
    works->setup->EnableRead.store('0');
    ErrPrint("th_leggi END\n");
}

// Configures the capture device; false after the failure's exit.
bool ConfigureCapture(Works* works, snd_pcm_t* pcm, int channels) {
    // From here each failure only picks a text, so that the structure is freed at one place
    // whatever happened; logging and the exit follow after that. ExitAUDIOread closes the pcm
    // through capPcm, so the caller must not touch it after a false.
    snd_pcm_hw_params_t* hw = nullptr;
    int err = snd_pcm_hw_params_malloc(&hw);
    if (err < 0) {
        LogError("cannot allocate capture hardware parameter structure (%s)", snd_strerror(err));
        ExitAUDIOread(works);
        return false;
    }
    const char* failText = nullptr;
    unsigned rate = static_cast<unsigned>(works->sampleRate.load() > 0 ? works->sampleRate.load() : kAudioSampleRate);
    if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0) {
        failText = "cannot initialize capture hardware parameter structure (%s)";
    } else if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
        failText = "cannot set capture access type (%s)";
    } else if ((err = snd_pcm_hw_params_set_format(pcm, hw, static_cast<snd_pcm_format_t>(works->audioFormat.load()))) <
               0) {
        failText = "cannot set capture sample format (%s)";
    } else if ((err = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr)) < 0) {
        // ALSA writes the nearest rate the device can do back into `rate`. If 48000 is asked for
        // and 44100 is the nearest, 44100 is what gets logged and stored in sampleRate, and a
        // later configuration of either direction asks for that value first.
        failText = "cannot set capture sample rate (%s)";
    } else {
        LogInfo("capture hw_params rate set to %d", static_cast<int>(rate));
        works->sampleRate.store(static_cast<int>(rate));
        if ((err = snd_pcm_hw_params_set_channels(pcm, hw, static_cast<unsigned>(channels))) < 0)
            failText = "cannot set capture channel count (%s)";
        else if ((err = snd_pcm_hw_params(pcm, hw)) < 0)
            failText = "cannot set capture parameters (%s)";
    }
    snd_pcm_hw_params_free(hw);
    if (!failText && (err = snd_pcm_prepare(pcm)) < 0) failText = "cannot prepare capture audio interface for use (%s)";
    if (failText) {
        LogError(failText, snd_strerror(err));
        ExitAUDIOread(works);
        return false;
    }
    return true;
}

// Waits at most ms for the capture device: 1 with frames to read, 0
// without, or the device's error. Unlike snd_pcm_wait it returns when a
// wake-up brings nothing, so every wait stays bounded.
int WaitCapture(snd_pcm_t* pcm, std::vector<pollfd>& fds, int ms) {
    const int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), ms);
    // A timeout and a poll interrupted by a signal both count as nothing to read; the caller
    // checks its run character and comes back.
    if (n <= 0) return 0;
    unsigned short revents = 0;
    // ALSA has to translate the events, because a device's descriptors need not signal readable
    // frames with a plain POLLIN of their own.
    const int err = snd_pcm_poll_descriptors_revents(pcm, fds.data(), static_cast<unsigned>(fds.size()), &revents);
    if (err < 0) return err;
    // An error event carries no code, so the stream's state supplies one: an overrun becomes
    // -EPIPE, an unplugged device -ENODEV. The caller does not recover from any of them; the code
    // decides the text ReadError logs before the thread ends.
    if (revents & (POLLERR | POLLNVAL)) {
        switch (snd_pcm_state(pcm)) {
            case SND_PCM_STATE_XRUN:
                return -EPIPE;
            case SND_PCM_STATE_SUSPENDED:
                return -ESTRPIPE;
            case SND_PCM_STATE_DISCONNECTED:
                return -ENODEV;
            default:
                return -EIO;
        }
    }
    return (revents & POLLIN) ? 1 : 0;
}

// Frames written to the playback device and not yet heard.
long QueuedFrames(snd_pcm_t* pcm) {
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(pcm, &delay) < 0 || delay < 0) return 0;
    return static_cast<long>(delay);
}

void ReadError(Works* works, int err) {
    LogError("error reading pcm handler (%s)", snd_strerror(err));
    ExitAUDIOread(works);
}

// Playback: one device from its opening to its closing. Returns false
// when the thread has ended (through ExitAUDIOwrite or at its end).
bool PlayOneConnection(Works* works);

}  // namespace

// One set of pauses shared by both threads. The values are loaded at each use, so a change takes
// effect at the next pause or stall check.
AudioPauses& audioPauses() {
    static AudioPauses pauses;
    return pauses;
}

// Swallows the messages ALSA's library would otherwise print on standard error. th_leggi installs
// it for the whole process, so it covers playback as well; errors still arrive as return codes and
// are logged from there.
void MyError(const char*, int, const char*, int, const char*, ...) {}

void ExitAUDIOread(Works* works) {
    ErrPrint("th_leggi ERR\n");
    AddErrore(works, ERR_AUDIO_READ);
    // exchange takes the pointer out in one step, so the device is closed once even if this runs
    // again. When opening failed the pointer is null and there is nothing to close.
    if (snd_pcm_t* pcm = works->capPcm.exchange(nullptr)) snd_pcm_close(pcm);
    works->remoteRestart.store(1);
    works->setup->EnableRead.store('0');
}

void ExitAUDIOwrite(Works* works) {
    LogError("th_scrivi ERR");
    ErrPrint("th_scrivi ERR\n");
    AddErrore(works, ERR_AUDIO_WRITE);
    works->playReady.store(0);
    if (snd_pcm_t* pcm = works->playPcm.exchange(nullptr)) snd_pcm_close(pcm);
    works->remoteRestart.store(1);
    works->setup->EnableWrite.store('0');
}

// Capture thread: reads the settings once, opens and configures the device, then loops until it is
// no longer wanted. Changed device or channel settings therefore take effect only when the thread
// is started again, whereas captureFrames is read on every pass.
void th_leggi(Works* works) {
    const std::string configured = SetupText(works, works->setup->AudioIn, sizeof works->setup->AudioIn);
    const std::string channelText = SetupText(works, works->setup->InChannels, sizeof works->setup->InChannels);
    // atoi gives 0 for a text that does not start with a number. The std::max calls below keep the
    // buffer size and the division by frameSamples valid for such a value.
    const int channels = std::atoi(channelText.c_str());
    works->inChannels.store(channels);
    works->audioFormat.store(SND_PCM_FORMAT_S16_LE);
    const std::string device = works->platform ? works->platform->devicePath(configured) : configured;

    snd_lib_error_set_handler(MyError);
    if (works->platform) works->platform->runCommand("/usr/bin/myamixer");

    snd_pcm_t* pcm = nullptr;
    int tries = 0;
    int err = OpenDevice(works, &pcm, device, SND_PCM_STREAM_CAPTURE, CaptureWanted, &tries);
    if (err < 0 && tries == 0) {
        // Stopped while the device was missing: nothing failed.
        works->setup->EnableRead.store('0');
        ErrPrint("th_leggi END\n");
        return;
    }
    if (err < 0) {
        LogError("cannot open capture audio device '%s' (%s) after %d/10\"", device.c_str(), snd_strerror(err), tries);
        ExitAUDIOread(works);
        return;
    }
    // Stored before configuring, since ConfigureCapture's failure exit closes the device through
    // this pointer.
    works->capPcm.store(pcm);
    if (!ConfigureCapture(works, pcm, channels)) return;

    // Every wait for the device is bounded, so that the thread sees its
    // run character even when the device stops delivering: the reads do
    // not block, and each poll of the device waits at most 100 ms.
    snd_pcm_nonblock(pcm, 1);
    if ((err = snd_pcm_start(pcm)) < 0) {
        ReadError(works, err);
        return;
    }
    const int count = snd_pcm_poll_descriptors_count(pcm);
    std::vector<pollfd> fds(static_cast<std::size_t>(std::max(count, 0)));
    if (count <= 0 || snd_pcm_poll_descriptors(pcm, fds.data(), static_cast<unsigned>(count)) <= 0) {
        ReadError(works, count < 0 ? count : -EIO);
        return;
    }
    // The buffer has room for kMaxCaptureFrames frames of at least two samples. With two channels
    // bufferFrames equals kMaxCaptureFrames; with one channel it is twice that.
    std::vector<std::int16_t> packet(static_cast<std::size_t>(kMaxCaptureFrames) * std::max(channels, 2));
    const int frameSamples = std::max(channels, 1);
    const int bufferFrames = static_cast<int>(packet.size()) / frameSamples;
    int got = 0;
    std::int64_t lastFrames = NowMs();
    while (CaptureWanted(works)) {
        const int wanted = works->captureFrames.load();
        // A packet size of 0 (from "CF") sends nothing; the device is still read.
        const int frames = wanted < 1 ? 0 : std::min({wanted, kMaxCaptureFrames, bufferFrames});
        // Read what is there; wait only when nothing is (a wake-up may
        // come after more than one period).
        if (got >= bufferFrames) got = 0;
        // Reads only what the packet still lacks: with 480 frames wanted and 300 held, room is
        // 180. If the wanted size has meanwhile dropped to 200, room is 0 and one frame is read
        // all the same; got is then 301 and the packet goes out. That extra frame fits because got
        // was just brought below bufferFrames.
        const int room = frames > 0 ? frames - std::min(got, frames) : bufferFrames - got;
        const snd_pcm_sframes_t r =
            snd_pcm_readi(pcm, packet.data() + static_cast<std::size_t>(got) * frameSamples,
                          static_cast<snd_pcm_uframes_t>(std::max(room, 1)));
        if (r == -EAGAIN || r == 0) {
            err = WaitCapture(pcm, fds, kCaptureWaitMs);
            if (err < 0) {
                ReadError(works, err);
                return;
            }
            // A device can stay open and report no error yet deliver nothing. The time since the
            // last frames decides, and since each wait lasts at most kCaptureWaitMs, the stall is
            // noticed about that much late at worst.
            if (NowMs() - lastFrames > audioPauses().captureStallMs.load()) {
                ReadError(works, -EIO);
                return;
            }
            continue;
        }
        if (r < 0) {
            ReadError(works, static_cast<int>(r));
            return;
        }
        if (r > 0) lastFrames = NowMs();
        got += static_cast<int>(r);
        if (frames == 0) {
            got = 0;
        } else if (got >= frames) {
            // Sends the first `frames` frames. Any held beyond that, possible only after the
            // packet size was reduced, are discarded with the reset of got.
            sendWebSockAudioFrame(works, packet.data(), frames);
            got = 0;
        }
    }
    EndCapture(works, pcm);
}

// Whole device periods that fit in the ring's packets. With packets of 640 frames, 8 slots and a
// periodsize of 256 this is 5120 / 256 = 20. A remainder is cut off, and the result is at least 1
// so that an unset packet size still gives a valid wrap.
int PlayRingPeriods(int playFrames) {
    const int frames = std::clamp(playFrames, 0, kPlayMaxFrames);
    return std::max(1, frames * kPlayRingSlots / periodsize);
}

// Byte offset of a period in the ring. The count is limited to what the ring's storage holds, and
// an index outside it falls back to the first period, so a whole period can be read or cleared at
// the result.
std::size_t PlayPeriodOffset(int period, int periods) {
    periods = std::clamp(periods, 1, kPlayRingBytes / kPlayPeriodBytes);
    if (period < 0 || period >= periods) period = 0;
    return static_cast<std::size_t>(period) * kPlayPeriodBytes;
}

// Whether the writer is clear of the packets this period touches. With a periodsize of 256 and
// packets of 640 frames, period 2 covers frames 512 to 767, so first is 512 / 640 = 0 and last is
// 767 / 640 = 1; it must wait while the writer is in slot 0 or 1.
bool PlayPeriodWritten(int period, int playFrames, int writeSlot) {
    const int frames = std::clamp(playFrames, 1, kPlayMaxFrames);
    const int first = period * periodsize / frames;
    const int last = (period * periodsize + periodsize - 1) / frames;
    // The remainder of a negative number is negative in C++, hence the second step: with 8 slots,
    // -1 gives -1, then 7.
    const int writer = ((writeSlot % kPlayRingSlots) + kPlayRingSlots) % kPlayRingSlots;
    return first != writer && last != writer;
}

bool AdvancePlayRead(Works* works) {
    if (works->playStarted.load() == 0) {
        works->playReadSlot.store(0);
        return false;
    }
    const int n = PlayRingPeriods(works->playFrames.load());
    int next = works->playReadSlot.load() + 1;
    if (next < 0 || next >= n) next = 0;
    works->playReadSlot.store(next);
    return next == 0;
}

void HoldPlayLead(Works* works, long queuedFrames) {
    // A pre-buffer of 0 (or less) has no latency to hold.
    const int b = std::clamp(works->bufferingPackets.load(), 0, kPlayRingSlots - 1);
    const long frames = std::clamp(works->playFrames.load(), 1, kPlayMaxFrames);
    const long queued = std::clamp(queuedFrames, 0L, static_cast<long>(kPlayRingSlots) * frames);
    // The writer's place for a lead of b packets; the device alone may
    // hold that much already.
    const int target = static_cast<int>(std::max(0L, b - queued / frames));
    if (b > 0) {
        const long lead = works->playWriteSlot.load() * frames + queued;
        if (lead >= 2L * b * frames) {
            LogInfo("too much sound %d", 2 * b);
            works->playWriteSlot.store(target);
        } else if (lead < static_cast<long>(b / 2) * frames) {
            LogInfo("sound exausted");
            works->playWriteSlot.store(target);
        }
    }
    if (works->bufferingChanged.exchange(0) != 0) works->playWriteSlot.store(target);
}

bool MyRecCallback(Works* works) {
    snd_pcm_t* pcm = works->playPcm.load();
    std::uint8_t* ring = works->playRing.load();
    if (!pcm || !ring) return false;
    snd_pcm_uframes_t bufferFrames = 0, alsaPeriod = 0;
    if (snd_pcm_get_params(pcm, &bufferFrames, &alsaPeriod) < 0) bufferFrames = 0;

    // The period to play: the ring's, or none before playback has started
    // (the ring's first packet is then being written) and while the reader
    // has caught up with the writer. Running past the writer would play a
    // ring pass of old, cleared periods (and clear the slot being written)
    // until the next wrap.
    bool holding = false;
    auto period = [&](std::size_t* at) -> const std::uint8_t* {
        holding = false;
        if (works->playStarted.load() == 0) return nullptr;
        const int frames = works->playFrames.load();
        const int n = PlayRingPeriods(frames);
        int slot = works->playReadSlot.load();
        if (slot < 0 || slot >= n) {
            slot = 0;
            works->playReadSlot.store(0);
        }
        if (!PlayPeriodWritten(slot, frames, works->playWriteSlot.load())) {
            holding = true;
            return nullptr;
        }
        *at = PlayPeriodOffset(slot, n);
        return ring + *at;
    };
    // A cleared period is the writer's again: its next look at
    // playWriteSlot orders its writing after the clearing.
    auto clear = [&](std::size_t at) {
        std::memset(ring + at, 0, kPlayPeriodBytes);
        works->playWriteSlot.fetch_add(0);
    };
    auto queued = [&](snd_pcm_sframes_t avail) {
        return avail >= 0 && static_cast<snd_pcm_uframes_t>(avail) < bufferFrames
                   ? static_cast<long>(bufferFrames - static_cast<snd_pcm_uframes_t>(avail))
                   : 0L;
    };

    bool prepared = false;
    snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
    if (avail < 0) {
        LogError("prepare to output audio interface failed %d (%d - %s)", works->playReadSlot.load(),
                 static_cast<int>(avail), snd_strerror(static_cast<int>(avail)));
        snd_pcm_prepare(pcm);
        prepared = true;
        std::size_t at = 0;
        const std::uint8_t* src = period(&at);
        const snd_pcm_sframes_t w = snd_pcm_writei(pcm, src ? src : kZeroBuffer, periodsize);
        if (w < 0)
            ErrPrint("Mic 1 send error %d (%s)", static_cast<int>(w), snd_strerror(static_cast<int>(w)));
        else
            ErrPrint("1");
        avail = snd_pcm_avail_update(pcm);
    }
    bool held = false;
    while (avail >= periodsize) {
        std::size_t at = 0;
        const std::uint8_t* src = period(&at);
        // With nothing to play, silence goes in only to keep the device
        // from running dry: what it holds still plays, and a packet that
        // comes meanwhile follows it without a gap.
        if (!src && queued(avail) >= kPlayKeepFrames) {
            held = true;
            break;
        }
        snd_pcm_sframes_t w = snd_pcm_writei(pcm, src ? src : kZeroBuffer, periodsize);
        if (w < periodsize) {
            if (w != -EPIPE) {
                ErrPrint("Mic 3 send error %d (%s)", static_cast<int>(w), snd_strerror(static_cast<int>(w)));
                return false;
            }
            snd_pcm_prepare(pcm);
            prepared = true;
            w = snd_pcm_writei(pcm, src ? src : kZeroBuffer, periodsize);
            if (src) clear(at);
            if (w < 0)
                ErrPrint("Mic 2 send error %d (%s)", static_cast<int>(w), snd_strerror(static_cast<int>(w)));
            else
                ErrPrint("3");
        } else if (src) {
            clear(at);
        }
        if (!holding && AdvancePlayRead(works)) HoldPlayLead(works, QueuedFrames(pcm));
        avail = snd_pcm_avail_update(pcm);
    }
    // A prepared device would wait for its start threshold, which a device
    // kept short of full may not reach.
    if (prepared && snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm);
    return held;
}

namespace {

// Hardware and software parameters of the playback device; false after
// the failure's exit.
bool ConfigurePlayback(Works* works, snd_pcm_t* pcm) {
    snd_pcm_hw_params_t* hw = nullptr;
    int err = snd_pcm_hw_params_malloc(&hw);
    if (err < 0) {
        LogError("cannot allocate playback hardware parameter structure (%s)", snd_strerror(err));
        ExitAUDIOwrite(works);
        return false;
    }
    const int buffers = works->AudioBuffers.load();
    // The device buffer is AudioBuffers periods long, and the start threshold below is one period
    // less: with 4 buffers, 4 periods and 3. The _near calls may replace both sizes by what the
    // device supports.
    snd_pcm_uframes_t bufferSize = static_cast<snd_pcm_uframes_t>(std::max(buffers, 0)) * kPlayAlsaPeriod;
    snd_pcm_uframes_t periodSize = kPlayAlsaPeriod;
    unsigned rate = static_cast<unsigned>(works->sampleRate.load() > 0 ? works->sampleRate.load() : kAudioSampleRate);
    bool failed = true;
    if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0) {
        LogError("cannot initialize playback hardware parameter structure (%s)", snd_strerror(err));
    } else if ((err = snd_pcm_hw_params_set_rate_resample(pcm, hw, 1)) < 0) {
        LogError("th_scrivi cannot set playback resample to yes (%s)", snd_strerror(err));
    } else if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
        LogError("th_scrivi cannot set playback access type (%s)", snd_strerror(err));
    } else if ((err = snd_pcm_hw_params_set_format(pcm, hw, static_cast<snd_pcm_format_t>(works->audioFormat.load()))) <
               0) {
        LogError("th_scrivi cannot set playback sample format (%s)", snd_strerror(err));
    } else if ((err = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr)) < 0) {
        LogError("th_scrivi cannot set playback sample rate (%s)", snd_strerror(err));
    } else {
        LogInfo("th_scrivi playback hw_params rate set to %d", static_cast<int>(rate));
        if ((err = snd_pcm_hw_params_set_channels(pcm, hw, 2)) < 0)
            LogError("Cannot set playback channel count (%s)", snd_strerror(err));
        else if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &bufferSize)) < 0)
            LogError("th_scrivi Cannot set buffersize %d (%s)", static_cast<int>(bufferSize), snd_strerror(err));
        else if ((err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &periodSize, nullptr)) < 0)
            LogError("th_scrivi Cannot set periodsize %d (%s)", static_cast<int>(periodSize), snd_strerror(err));
        else if ((err = snd_pcm_hw_params(pcm, hw)) < 0)
            LogError("th_scrivi cannot set playback parameters (%s)", snd_strerror(err));
        else
            failed = false;
    }
    snd_pcm_hw_params_free(hw);
    if (failed) {
        ExitAUDIOwrite(works);
        return false;
    }

    snd_pcm_sw_params_t* sw = nullptr;
    if ((err = snd_pcm_sw_params_malloc(&sw)) < 0) {
        LogError("th_scrivi cannot allocate playback software parameter structure (%s)", snd_strerror(err));
        ExitAUDIOwrite(works);
        return false;
    }
    failed = true;
    const snd_pcm_uframes_t threshold = static_cast<snd_pcm_uframes_t>(std::max(buffers - 1, 0)) * kPlayAlsaPeriod;
    if ((err = snd_pcm_sw_params_current(pcm, sw)) < 0) {
        LogError("th_scrivi cannot set playback parameters (%s)", snd_strerror(err));
    } else if (snd_pcm_sw_params_set_start_threshold(pcm, sw, threshold) < 0) {
        LogError("th_scrivi start threshold not successful");
    } else if (snd_pcm_sw_params_set_avail_min(pcm, sw, kPlayAlsaPeriod) < 0) {
        LogError("th_scrivi avail min not successful");
    } else {
        // Both positions go back to the start with each opened device, before playReady announces
        // it, so nothing remains of the last client's place in the ring.
        works->playWriteSlot.store(0);
        works->playReadSlot.store(0);
        if ((err = snd_pcm_sw_params(pcm, sw)) < 0)
            LogError("th_scrivi cannot set playback parameters (%s)", snd_strerror(err));
        else
            failed = false;
    }
    snd_pcm_sw_params_free(sw);
    if (failed) {
        ExitAUDIOwrite(works);
        return false;
    }
    return true;
}

bool ClientPlaying(Works* works) { return works->wsAuthorized.load() != 0 && PlaybackWanted(works); }

bool PlayOneConnection(Works* works) {
    const std::string configured = SetupText(works, works->setup->AudioOut, sizeof works->setup->AudioOut);
    const std::string device = works->platform ? works->platform->devicePath(configured) : configured;
    snd_pcm_t* pcm = nullptr;
    int tries = 0;
    int err = OpenDevice(works, &pcm, device, SND_PCM_STREAM_PLAYBACK, PlaybackWanted, &tries);
    if (err < 0 && tries == 0) return true;  // stopped while the device was missing
    if (err < 0) {
        LogError("th_scrivi cannot open output audio device %s (%s)", device.c_str(), snd_strerror(err));
        ErrPrint("cannot open output audio device %s (%s)\n", device.c_str(), snd_strerror(err));
        ExitAUDIOwrite(works);
        return false;
    }
    works->playPcm.store(pcm);
    LogInfo("output audio interface %s opened", device.c_str());
    if (!ConfigurePlayback(works, pcm)) return false;
    SleepMs(2);
    works->playReady.store(1);

    while (PlaybackWanted(works) && works->wsAuthorized.load() == 0) SleepMs(kPollSliceMs);
    while (PlaybackWanted(works) && (err = snd_pcm_prepare(pcm)) < 0) {
        LogError("th_scrivi cannot prepare output audio interface for use (%s)", snd_strerror(err));
        PauseWhile(works, audioPauses().prepareRetryMs.load(), PlaybackWanted);
    }
    // A client that leaves before its pre-buffer is full ends the wait too.
    while (ClientPlaying(works) && works->playStarted.load() == 0) SleepMs(1);

    if (ClientPlaying(works)) {
        // The device starts on a period of silence, not on the ring: the
        // handler plays the ring from its first period.
        snd_pcm_writei(pcm, kZeroBuffer, kPlayAlsaPeriod);
        const int count = snd_pcm_poll_descriptors_count(pcm);
        std::vector<pollfd> fds(static_cast<std::size_t>(std::max(count, 0)));
        if (count <= 0 || snd_pcm_poll_descriptors(pcm, fds.data(), static_cast<unsigned>(count)) <= 0) {
            LogError("th_scrivi add handler not successful");
            ExitAUDIOwrite(works);
            return false;
        }
        if (snd_pcm_start(pcm) < 0) {
            LogError("th_scrivi start handler not successful");
            ExitAUDIOwrite(works);
            return false;
        }
        LogInfo("th_scrivi pcm callback started");
        bool held = false;
        while (ClientPlaying(works)) {
            if (held) {
                // The device has room it is not to be given yet: woken by
                // it, this would spin. Back before it runs short.
                const long ahead = QueuedFrames(pcm) - (kPlayKeepFrames - kPlayAlsaPeriod);
                SleepMs(static_cast<int>(std::clamp(ahead / periodsize, 1L, static_cast<long>(kPollSliceMs))));
                held = MyRecCallback(works);
            } else {
                if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), kPollSliceMs) <= 0) continue;
                unsigned short revents = 0;
                if (snd_pcm_poll_descriptors_revents(pcm, fds.data(), static_cast<unsigned>(fds.size()), &revents) < 0)
                    continue;
                if (revents & (POLLOUT | POLLERR)) held = MyRecCallback(works);
            }
            // A device that is gone wakes every poll with an error: it is
            // closed and opened again, which fails for good when it stays away.
            if (snd_pcm_state(pcm) == SND_PCM_STATE_DISCONNECTED) {
                LogError("th_scrivi output audio interface lost");
                break;
            }
        }
    }

    // What is queued still plays; a stream that never started has nothing
    // to drain. The drain is waited for in bounded steps: a device that has
    // stopped taking frames is dropped after a second.
    if (snd_pcm_state(pcm) == SND_PCM_STATE_RUNNING) {
        snd_pcm_nonblock(pcm, 1);
        err = snd_pcm_drain(pcm);
        const std::int64_t end = NowMs() + kDrainLimitMs;
        while (err == -EAGAIN && snd_pcm_state(pcm) == SND_PCM_STATE_DRAINING && NowMs() < end) {
            snd_pcm_wait(pcm, kPollSliceMs);
            err = snd_pcm_drain(pcm);
        }
        if (err == -EAGAIN) err = 0;
        snd_pcm_nonblock(pcm, 0);
        if (snd_pcm_state(pcm) == SND_PCM_STATE_DRAINING) snd_pcm_drop(pcm);
        if (err < 0) {
            LogError("th_scrivi cannot drain playback pcm handler (%s)", snd_strerror(err));
            ExitAUDIOwrite(works);
            return false;
        }
    }
    works->playReady.store(0);
    works->playPcm.store(nullptr);
    snd_pcm_close(pcm);
    LogInfo("th_scrivi output audio interface closed");
    return true;
}

}  // namespace

void th_scrivi(Works* works) {
    works->audioFormat.store(SND_PCM_FORMAT_S16_LE);
    // The ring outlives this thread (works owns it): the server may hold
    // its address at any time.
    if (!works->playRing.load()) {
        // The trailing parentheses zero the ring, so parts not yet written are silent. It is
        // allocated only when absent, and a restarted thread takes over the same ring.
        works->playRingStorage.reset(new std::uint8_t[kPlayRingBytes]());
        works->playRing.store(works->playRingStorage.get());
    }
    works->playReady.store(0);
    PauseWhile(works, audioPauses().playbackStartMs.load(), PlaybackWanted);
    while (PlaybackWanted(works)) {
        // After false the failure exit has already closed the device and set EnableWrite to '0',
        // so the thread leaves without the regular end message.
        if (!PlayOneConnection(works)) return;
    }
    ErrPrint("th_scrivi END\n");
}

}  // namespace hfamp
