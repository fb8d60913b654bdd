/*
 * Carries audio between a client and the amplifier both ways, as Opus packets or as raw 16-bit
 * stereo PCM. To send, AudioSender fills a packet from a file or a tone, encodes it in the form
 * AudioSessionState holds for that direction and wraps it, while PacketSchedule works out when
 * each packet is due. To receive, AudioReceiver hands packets to AudioDecoder, which must guess
 * the coding until the settings are known, then meters the samples and writes them to an optional
 * WAV file. A settled guess also goes back into the session state as the form to send in. The
 * receiver must be closed at the end, or packets held for the guess are lost. Nothing here locks,
 * so threads must not share an object without their own locking.
 */
#include "remote_audio.h"

#include "client_text.h"

#include <opus/opus.h>
#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hfamp::client {
namespace {

// As the amplifier computes it: the field read as a signed 32-bit number.
int FramesOfUs(std::uint32_t us) {
    // 120 frames last 2500 µs at 48 kHz, so 20000 gives 960. The product is taken in 64 bits
    // because it can exceed 32. Values from 0x80000000 up read as negative and end as -1 or 0,
    // which the callers' tests for a positive length reject.
    const std::int64_t frames = std::int64_t{static_cast<std::int32_t>(us)} * 120 / 2500;
    return static_cast<int>(std::clamp<std::int64_t>(frames, -1, 1 << 30));
}

// Packet lengths at 48 kHz, from 120 (2.5 ms) to 2880 (60 ms). A length between two steps, such as
// 1440 (30 ms), is refused.
bool OpusFrameCount(int frames) {
    switch (frames) {
        case 120: case 240: case 480: case 960: case 1920: case 2880: return true;
        default: return false;
    }
}

// ------------------------------------------------------------ sources

class ToneSource final : public AudioSource {
public:
    // The level sets the peak: 0 dBFS gives 32767, which still fits a sample, and -20 gives about
    // 3277.
    ToneSource(double hz, double dbfs) : hz_(hz), dbfs_(dbfs), amplitude_(32767.0 * std::pow(10.0, dbfs / 20.0)) {}
    // Fills the whole request each time and so does not report an end or an error.
    int read(std::int16_t* pcm, int frames, std::string*) override {
        for (int i = 0; i < frames; ++i) {
            const auto v = static_cast<std::int16_t>(std::lround(amplitude_ * std::sin(2 * M_PI * phase_)));
            pcm[2 * i] = pcm[2 * i + 1] = v;
            // The phase in cycles, kept below 1 so a long run keeps its precision.
            phase_ += hz_ / kAudioRate;
            phase_ -= std::floor(phase_);
        }
        return frames;
    }
    bool rewind() override { return true; }
    bool endless() const override { return true; }
    std::string describe() const override { return Fmt("tone of %g Hz at %g dBFS", hz_, dbfs_); }

private:
    double hz_, dbfs_, amplitude_;
    double phase_ = 0;
};

// libsndfile takes a data chunk longer than the file for what is there;
// its log keeps the declared length ("data : N (should be M)").
bool TruncatedData(SNDFILE* f, std::string* what) {
    // Zeroed, so the text ends properly whatever part of it the library fills.
    char log[8192] = {};
    sf_command(f, SFC_GET_LOG_INFO, log, sizeof log);
    for (const char* line = log; line && *line;) {
        const char* eol = std::strchr(line, '\n');
        unsigned long declared = 0, actual = 0;
        // Both numbers must be read. A line without the "should be" part yields one and is passed
        // over.
        if (std::strncmp(line, "data", 4) == 0 &&
            std::sscanf(line, "data : %lu (should be %lu)", &declared, &actual) == 2 &&
            // Streamed files leave the length at 0 or all ones.
            declared != 0 && declared != 0xFFFFFFFFul && declared > actual) {
            *what = Fmt("its data chunk declares %lu bytes, the file holds %lu", declared, actual);
            return true;
        }
        // A last line without a newline ends the loop.
        line = eol ? eol + 1 : nullptr;
    }
    return false;
}

// Owns the open file and closes it. Whatever the file holds, read() delivers interleaved stereo.
class FileSource final : public AudioSource {
public:
    FileSource(SNDFILE* f, std::string path, int channels) : f_(f), path_(std::move(path)), channels_(channels) {}
    ~FileSource() override { sf_close(f_); }
    // Returns the frames read: fewer than asked at the end of the file, 0 once nothing is left, -1
    // with a message on a read error.
    int read(std::int16_t* pcm, int frames, std::string* error) override {
        sf_count_t got;
        if (channels_ == 2) {
            got = sf_readf_short(f_, pcm, frames);
        } else {
            // Mono is read aside and each sample doubled, so 5, 7 becomes 5, 5, 7, 7.
            mono_.resize(static_cast<std::size_t>(frames));
            got = sf_readf_short(f_, mono_.data(), frames);
            for (sf_count_t i = 0; i < got; ++i) pcm[2 * i] = pcm[2 * i + 1] = mono_[static_cast<std::size_t>(i)];
        }
        // A short count alone means the end of the file; only the library's error state tells a
        // failure from it.
        if (got < frames && sf_error(f_) != SF_ERR_NO_ERROR) {
            *error = "cannot read " + path_ + ": " + sf_strerror(f_);
            return -1;
        }
        return static_cast<int>(got);
    }
    bool rewind() override { return sf_seek(f_, 0, SEEK_SET) == 0; }
    bool endless() const override { return false; }
    std::string describe() const override { return path_; }

private:
    SNDFILE* f_;
    std::string path_;
    int channels_;
    std::vector<std::int16_t> mono_;
};

bool ParseNumber(std::string_view s, double* out) {
    // Copied because a view has no terminator: in "440@-20" strtod could otherwise read past the
    // part it was given.
    const std::string t(s);
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(t.c_str(), &end);
    // The empty text needs its own test, since there *end is the terminator and would pass. On
    // failure *out keeps its value.
    if (t.empty() || errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

}  // namespace

// ------------------------------------------------------------ settings

int AudioSettings::serverFrames() const { return FramesOfUs(serverUs); }
int AudioSettings::clientFrames() const { return FramesOfUs(clientUs); }

std::optional<AudioSettings> ParseAudioSettings(const Bytes& data) {
    // Four big-endian 32-bit fields follow two bytes that are not looked at here: 2 + 4 × 4 = 18.
    // Longer data is accepted and the rest ignored.
    if (data.size() < 18) return std::nullopt;
    AudioSettings s;
    s.bitrate = Be32(data.data() + 2);
    s.clientCoding = Be32(data.data() + 6);
    s.serverUs = Be32(data.data() + 10);
    s.clientUs = Be32(data.data() + 14);
    return s;
}

// Settles the sending direction from the client's own request. The receiving one stays as it was
// until the amplifier's answer arrives in echoed().
void AudioSessionState::sent(const AudioSettings& s) {
    saidCf_ = true;
    tx_ = {true, s.clientCoding != 0, s.clientFrames()};
    // Read as signed, so 0xFFFFFFFF is -1 and falls back to the default just as 0 does.
    const auto bitrate = static_cast<std::int32_t>(s.bitrate);
    // A raw-PCM amplifier still decodes our Opus; it names no rate for it.
    txBitrate_ = bitrate > 0 ? bitrate : kDefaultBitrate;
}

// The answer settles both directions. A bitrate of 0 means that the amplifier sends raw PCM.
void AudioSessionState::echoed(const AudioSettings& s) {
    sent(s);
    rx_ = {true, s.bitrate != 0, s.serverFrames()};
}

// A guess from received packets fills in the sending direction only while nothing better is known,
// and only once. rx_ is left alone, so the decoder goes on working from its own guess.
void AudioSessionState::inferred(bool opus, int frames) {
    if (saidCf_ || tx_.known || frames <= 0) return;
    tx_ = {true, opus, frames};
}

Bytes AudioFrame(const std::uint8_t* data, std::size_t size) {
    // The two letters 'S', 'O' count as payload. 960 bytes of audio make 962, sent as 0x03 0xC2,
    // high byte first. Audio too long for the 16-bit length gives an empty result.
    const std::size_t payload = size + 2;
    if (payload > 0xFFFF) return {};
    Bytes out{0x82, 126, static_cast<std::uint8_t>(payload >> 8), static_cast<std::uint8_t>(payload), 'S', 'O'};
    out.insert(out.end(), data, data + size);
    return out;
}

// Judges one packet by itself. Either means that it is valid Opus but could also be PCM that
// happens to look like it; the decoder then needs more packets.
CodingGuess GuessCoding(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return CodingGuess::Either;
    // Raw PCM comes in whole stereo frames, so an odd remainder rules it out.
    if (size % kBytesPerFrame != 0) return CodingGuess::Opus;
    if (size > 0x7FFFFFFF) return CodingGuess::Raw;
    const auto len = static_cast<opus_int32>(size);
    const int frames = opus_packet_get_nb_samples(data, len, kAudioRate);
    if (frames <= 0) return CodingGuess::Raw;
    // An Opus packet holds at most 48 frames: 120 ms in steps of 2.5 ms.
    const unsigned char* parts[48];
    opus_int16 sizes[48];
    // The first byte alone can look right by chance, so the frame sizes inside must fit the packet
    // as well.
    if (opus_packet_parse(data, len, nullptr, parts, sizes, nullptr) <= 0) return CodingGuess::Raw;
    // Opus that takes half the room of raw PCM or more is not believed. For 960 frames the limit
    // is 1920 bytes: a 3840-byte packet counts as raw, a 400-byte one stays open.
    return size >= static_cast<std::size_t>(frames) * 2 ? CodingGuess::Raw : CodingGuess::Either;
}

// ------------------------------------------------------------ level

void LevelMeter::add(const std::int16_t* samples, std::size_t count) {
    // Squares are summed as doubles, so a long run cannot overflow an integer.
    for (std::size_t i = 0; i < count; ++i) sum_ += static_cast<double>(samples[i]) * samples[i];
    count_ += count;
}

double LevelMeter::dbfs() const {
    // Nothing measured and pure silence both give minus infinity; LevelText() tells them apart
    // with empty().
    if (count_ == 0 || sum_ <= 0) return -INFINITY;
    // +3.01 dB: a full-scale sine's RMS is 1/sqrt(2) of full scale.
    return 10 * std::log10(sum_ / static_cast<double>(count_) / (32768.0 * 32768.0)) + 3.0103;
}

std::string LevelText(const LevelMeter& m) {
    if (m.empty()) return "-";
    const double db = m.dbfs();
    return std::isinf(db) ? "-infdBFS" : Fmt("%.1fdBFS", db);
}

// ------------------------------------------------------------ decoding

AudioDecoder::AudioDecoder() {
    // A failure is not reported here. Without a decoder raw PCM still works, and each Opus packet
    // counts as an error and becomes silence.
    int err = 0;
    dec_ = opus_decoder_create(kAudioRate, kAudioChannels, &err);
    if (err != OPUS_OK) dec_ = nullptr;
}

AudioDecoder::~AudioDecoder() {
    if (dec_) opus_decoder_destroy(dec_);
}

// Appends the decoded samples to pcm. While the coding is open, packets are held back and the
// result is empty; the packet that settles it brings out the held ones first, so the order of
// arrival is kept. Once rx is known, it overrides the guess.
AudioDecoder::Result AudioDecoder::decode(const std::uint8_t* data, std::size_t size, const AudioDirection& rx,
                                          std::vector<std::int16_t>* pcm) {
    const int knownFrames = rx.known ? rx.frames : 0;
    if (rx.known) {
        // What was held came before the settings were told: as guessed.
        Result r = release(knownFrames, pcm);
        decodeOne(data, size, rx.opus, knownFrames, pcm, &r);
        return r;
    }
    if (!settled_) {
        const CodingGuess g = GuessCoding(data, size);
        // Raw packets of one duration all have the same size, so a change of size among ambiguous
        // packets speaks for Opus.
        const bool otherSize = haveLast_ && size != lastSize_;
        haveLast_ = true;
        lastSize_ = size;
        if (g != CodingGuess::Either || otherSize) {
            settled_ = true;
            // Reached with Either only when the size changed, which is why anything but Raw counts
            // as Opus.
            guessOpus_ = g != CodingGuess::Raw;
        } else if (held_.size() + 1 < kHeldPackets) {
            held_.emplace_back(data, data + size);
            return {};
        } else {
            // The wait has reached kHeldPackets and every packet had the same size, so the stream
            // is taken as raw PCM. Without this limit such a stream would stay silent.
            settled_ = true;
            guessOpus_ = false;
        }
    }
    Result r = release(knownFrames, pcm);
    decodeOne(data, size, guessOpus_, knownFrames, pcm, &r);
    return r;
}

// For the end of the stream: packets still held are decoded with guessOpus_ as it stands, even if
// the guess was not settled.
AudioDecoder::Result AudioDecoder::flush(std::vector<std::int16_t>* pcm) { return release(0, pcm); }

AudioDecoder::Result AudioDecoder::release(int knownFrames, std::vector<std::int16_t>* pcm) {
    Result r;
    // All held packets go through the same coding, in the order they came. With none held the
    // result is empty.
    for (const Bytes& b : held_) decodeOne(b.data(), b.size(), guessOpus_, knownFrames, pcm, &r);
    held_.clear();
    return r;
}

// Adds one packet's samples to pcm and its counts to *r. Both paths must keep r->frames equal to
// the stereo frames appended, because AudioReceiver::take() writes that many from the buffer.
void AudioDecoder::decodeOne(const std::uint8_t* data, std::size_t size, bool opus, int knownFrames,
                             std::vector<std::int16_t>* pcm, Result* r) {
    ++r->packets;
    r->opus = opus;
    if (!opus) {
        const int frames = static_cast<int>(size / kBytesPerFrame);
        // A broken last frame is dropped.
        if (size % kBytesPerFrame != 0) ++r->errors;
        // Low byte first: 0x34 0x12 becomes 0x1234.
        for (std::size_t i = 0; i + 1 < static_cast<std::size_t>(frames) * kBytesPerFrame; i += 2)
            pcm->push_back(static_cast<std::int16_t>(data[i] | (data[i + 1] << 8)));
        lastFrames_ = frames;
        r->frames += frames;
        r->lastFrames = frames;
        return;
    }
    // Makes room for the longest packet, decodes into it, then cuts the buffer to what really
    // came.
    const std::size_t at = pcm->size();
    pcm->resize(at + static_cast<std::size_t>(kMaxOpusFrames) * kAudioChannels);
    // Starts as an error, so a missing decoder or an empty packet takes the silence path. Passing
    // an empty packet on would ask Opus to conceal a loss instead.
    int got = OPUS_INVALID_PACKET;
    if (dec_ && size > 0 && size <= 0x7FFFFFFF)
        got = opus_decode(dec_, data, static_cast<opus_int32>(size), pcm->data() + at, kMaxOpusFrames, 0);
    int frames = got;
    if (got < 0) {
        // Silence as long as the packet: its own header says it when it can.
        ++r->errors;
        frames = size > 0 && size <= 0x7FFFFFFF
                     ? opus_packet_get_nb_samples(data, static_cast<opus_int32>(size), kAudioRate)
                     : -1;
        // When the header gives no length, the told length comes first, then that of the last good
        // packet, then a default. The recording thus keeps its timing across a bad packet.
        if (frames <= 0) frames = knownFrames > 0 ? knownFrames : lastFrames_;
        if (frames <= 0) frames = kDefaultPacketFrames;
        frames = std::min(frames, kMaxOpusFrames);
        // Cut back first, because resize() zeroes only the elements it adds; remains of the failed
        // decode would otherwise stay in the silence.
        pcm->resize(at);
        pcm->resize(at + static_cast<std::size_t>(frames) * kAudioChannels, 0);
    } else {
        // Only a packet that decoded sets the length used for later bad ones.
        lastFrames_ = got;
        pcm->resize(at + static_cast<std::size_t>(got) * kAudioChannels);
    }
    r->frames += frames;
    r->lastFrames = frames;
}

// ------------------------------------------------------------ WAV out

std::unique_ptr<WavWriter> WavWriter::Create(const std::string& path, std::string* error) {
    SF_INFO info{};
    info.samplerate = kAudioRate;
    info.channels = kAudioChannels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    // There is no handle yet, so sf_strerror(nullptr) is asked why the open failed.
    if (!f) {
        *error = "cannot create the WAV file " + path + ": " + sf_strerror(nullptr);
        return nullptr;
    }
    // The header follows every write: a crash leaves a whole file.
    sf_command(f, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    std::unique_ptr<WavWriter> w(new WavWriter);
    w->file_ = f;
    w->path_ = path;
    return w;
}

// A failure to finish the file is lost here; a caller that wants to know must call close() first.
WavWriter::~WavWriter() {
    std::string ignored;
    close(&ignored);
}

bool WavWriter::write(const std::int16_t* pcm, int frames, std::string* error) {
    // Having nothing to write succeeds, even after close().
    if (frames <= 0) return true;
    if (!file_) {
        *error = "the WAV file " + path_ + " is closed";
        return false;
    }
    const sf_count_t n = sf_writef_short(file_, pcm, frames);
    // Counted before the check, so frames_ includes the part of a short write that did reach the
    // file.
    if (n > 0) frames_ += n;
    if (n != frames) {
        *error = "cannot write the WAV file " + path_ + ": " + sf_strerror(file_);
        return false;
    }
    return true;
}

bool WavWriter::close(std::string* error) {
    if (!file_) return true;
    const int rc = sf_close(file_);
    // The handle is gone whether or not closing succeeded, so it is forgotten before the result is
    // checked. A second close() then does nothing and returns true.
    file_ = nullptr;
    if (rc != 0) {
        *error = "cannot finish the WAV file " + path_ + ": " + sf_error_number(rc);
        return false;
    }
    return true;
}

// ------------------------------------------------------------ audio in

std::unique_ptr<AudioSource> OpenAudioSource(std::string_view what, std::string* error) {
    // A prefix test: "tone:1000@-6" gives 1000 Hz at -6 dBFS, and "tone:1000" uses the default of
    // -20.
    if (what.rfind("tone:", 0) == 0) {
        const std::string_view rest = what.substr(5);
        const std::size_t at = rest.find('@');
        double hz = 0, dbfs = -20;
        // Without an '@', at is npos and substr() takes the whole rest. The frequency must stay
        // below half the sample rate.
        if (!ParseNumber(rest.substr(0, at), &hz) || !(hz > 0 && hz < kAudioRate / 2)) {
            *error = "tone:HZ[@DBFS] needs a frequency above 0 and below 24000 Hz";
            return nullptr;
        }
        if (at != std::string_view::npos && (!ParseNumber(rest.substr(at + 1), &dbfs) || dbfs > 0 || dbfs < -120)) {
            *error = "tone:HZ@DBFS needs a level from -120 to 0 dBFS";
            return nullptr;
        }
        return std::make_unique<ToneSource>(hz, dbfs);
    }
    const std::string path(what);
    if (path.empty()) {
        *error = "--audio-in needs a sound file or tone:HZ[@DBFS]";
        return nullptr;
    }
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
        *error = "cannot read the sound file " + path + ": " + sf_strerror(nullptr);
        return nullptr;
    }
    // Each refusal below only sets this text, so the file is closed in one place. The checks run
    // in order and the first that fails gives the message.
    std::string why;
    if (info.samplerate != kAudioRate) {
        why = Fmt("%s is sampled at %d Hz; the amplifier takes 48000 Hz only (convert the file first)", path.c_str(),
                  info.samplerate);
    } else if (info.channels != 1 && info.channels != 2) {
        why = Fmt("%s has %d channels; mono or stereo files only", path.c_str(), info.channels);
    } else if (info.frames <= 0) {
        why = path + " holds no audio";
    } else if (std::string cut; TruncatedData(f, &cut)) {
        why = path + " is truncated: " + cut;
    }
    if (!why.empty()) {
        sf_close(f);
        *error = why;
        return nullptr;
    }
    // From here the source owns the handle and closes it.
    return std::make_unique<FileSource>(f, path, info.channels);
}

AudioSender::AudioSender(std::unique_ptr<AudioSource> source, bool loop) : source_(std::move(source)), loop_(loop) {}

AudioSender::~AudioSender() {
    if (enc_) opus_encoder_destroy(enc_);
}

// Builds one packet, and leaves in pcm the samples that went into it, padding included. A file of
// 1000 frames in packets of 960 gives a full packet, then one with 40 frames and 920 of silence
// (padded_ is 920), then End.
AudioSender::Result AudioSender::next(const AudioDirection& tx, int bitrate, Bytes* frame,
                                      std::vector<std::int16_t>* pcm, std::string* error) {
    const int frames = tx.frames;
    // Keeps raw packets within the 0xFFFF bytes of out below; the same limit is applied to Opus.
    if (frames <= 0 || frames > 0xFFFF / kBytesPerFrame) {
        *error = Fmt("client audio packets of %d frames cannot be sent (set the length with CF)", frames);
        return Result::Error;
    }
    if (tx.opus && !OpusFrameCount(frames)) {
        *error = Fmt("Opus cannot code packets of %d frames (%.3g ms); it takes 2.5, 5, 10, 20, 40 or 60 ms", frames,
                     frames * 1000.0 / kAudioRate);
        return Result::Error;
    }
    if (ended_) return Result::End;
    // Starts as silence, so whatever the source does not fill is already padding.
    pcm->assign(static_cast<std::size_t>(frames) * kAudioChannels, 0);
    int filled = 0;
    bool rewound = false;
    while (filled < frames) {
        const int want = frames - filled;
        const int n = source_->read(pcm->data() + static_cast<std::size_t>(filled) * kAudioChannels, want, error);
        if (n < 0) return Result::Error;
        filled += n;
        // Audio arrived, so another rewind is allowed. A looped file of 100 frames is read ten
        // times for one packet of 960, the last time for 60 frames.
        if (n > 0) rewound = false;
        if (n == want) continue;
        // The end of the file; a loop starts it again (once a read, so an
        // unreadable start cannot spin).
        if (loop_ && !rewound && source_->rewind()) {
            rewound = true;
            continue;
        }
        ended_ = true;
        break;
    }
    // The source ended exactly at a packet boundary, so there is nothing left to pad and send.
    if (filled == 0) return Result::End;
    padded_ = frames - filled;

    std::uint8_t out[0xFFFF];
    int bytes;
    if (tx.opus) {
        // Made with the first Opus packet and then kept, since the encoder carries state from one
        // packet to the next.
        if (!enc_) {
            int err = 0;
            enc_ = opus_encoder_create(kAudioRate, kAudioChannels, OPUS_APPLICATION_AUDIO, &err);
            if (err != OPUS_OK) {
                enc_ = nullptr;
                *error = std::string("cannot create the Opus encoder: ") + opus_strerror(err);
                return Result::Error;
            }
        }
        // Set only when it changes, and remembered only once the encoder has accepted it, so a
        // refused rate is tried again.
        if (bitrate != encBitrate_) {
            const int err = opus_encoder_ctl(enc_, OPUS_SET_BITRATE(bitrate));
            if (err != OPUS_OK) {
                *error = Fmt("the Opus encoder refuses a bitrate of %d: %s", bitrate, opus_strerror(err));
                return Result::Error;
            }
            encBitrate_ = bitrate;
        }
        // Never more than raw PCM, nor more than the amplifier's frame buffer holds.
        const int limit = std::min(frames * kBytesPerFrame, static_cast<int>(kMaxSentAudioBytes));
        bytes = opus_encode(enc_, pcm->data(), frames, out, limit);
        if (bytes < 0) {
            *error = std::string("encode failed: ") + opus_strerror(bytes);
            return Result::Error;
        }
    } else {
        bytes = frames * kBytesPerFrame;
        // Written low byte first, the order in which decodeOne() reads raw PCM.
        for (std::size_t i = 0; i < pcm->size(); ++i) {
            const auto v = static_cast<std::uint16_t>((*pcm)[i]);
            out[2 * i] = static_cast<std::uint8_t>(v);
            out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        }
    }
    *frame = AudioFrame(out, static_cast<std::size_t>(bytes));
    ++packets_;
    return Result::Frame;
}

// ------------------------------------------------------------ pacing

void PacketSchedule::start(std::int64_t nowNs, int frames) {
    // Packets of the run that ends are added to the total before the count restarts, so a restart
    // does not lose them.
    total_ += next_;
    next_ = 0;
    startNs_ = nowNs;
    frames_ = frames;
}

// A new length takes effect when the next packet was due, which leaves neither a gap nor an
// overlap. With 960 frames and five packets sent, the new run starts 100 ms after the old one did.
void PacketSchedule::setFrames(int frames) {
    if (frames == frames_) return;
    if (!started()) {
        frames_ = frames;
        return;
    }
    start(nextDueNs(), frames);
}

// Packet 3 of 960 frames is due at 3 × 960 × 62500 / 3 = 60000000 ns, or 60 ms, after the start.
std::int64_t PacketSchedule::dueNs(std::uint64_t k) const {
    // k × frames / 48000 s in ns, as one product: no rounding adds up.
    return startNs_ + static_cast<std::int64_t>(k * static_cast<std::uint64_t>(frames_) * 62500 / 3);
}

// A short delay is left alone, so the sender makes it up with the packets already due. Beyond
// kLateLimitNs the schedule restarts at now, which avoids a long burst; true tells the caller that
// this happened.
bool PacketSchedule::catchUp(std::int64_t nowNs) {
    if (!started() || nowNs - nextDueNs() <= kLateLimitNs) return false;
    start(nowNs, frames_);
    return true;
}

// ------------------------------------------------------------ receiving

AudioReceiver::AudioReceiver(std::unique_ptr<WavWriter> wav) : wav_(std::move(wav)) {}

bool AudioReceiver::onPacket(const Frame& so, AudioSessionState* state, std::string* error) {
    // The decoder appends, so the samples of the packet before must go first.
    pcm_.clear();
    ++packets_;
    ++secondPackets;
    const AudioDecoder::Result r = decoder_.decode(so.data.data(), so.data.size(), state->rx(), &pcm_);
    // While packets are held r.packets is 0 and nothing is passed on. Once the guess has settled,
    // its coding and packet length also serve for sending, unless the state already has something
    // better.
    if (r.packets > 0 && !state->rx().known && decoder_.guessSettled()) state->inferred(r.opus, r.lastFrames);
    return take(r, error);
}

// Expects pcm_ to hold exactly the samples that r counts. The counters and the level are updated
// before the write, so a full disk does not falsify them.
bool AudioReceiver::take(const AudioDecoder::Result& r, std::string* error) {
    if (r.packets > 0) lastOpus = r.opus;
    errors_ += r.errors;
    secondErrors += r.errors;
    secondLevel.add(pcm_.data(), pcm_.size());
    // Without a WAV file this succeeds at once.
    return !wav_ || wav_->write(pcm_.data(), r.frames, error);
}

bool AudioReceiver::close(std::string* error) {
    pcm_.clear();
    // Held packets must be decoded and written before the file is closed.
    const bool wrote = take(decoder_.flush(&pcm_), error);
    std::string closing;
    // The file is closed even when the last write failed, but then the write's message stays in
    // *error, as it came first.
    if (wav_ && !wav_->close(&closing) && wrote) {
        *error = closing;
        return false;
    }
    return wrote;
}

}  // namespace hfamp::client
