// The remote client's audio: the "SO" packets the amplifier sends (Opus or
// raw PCM, 48 kHz stereo 16-bit) decoded into a WAV file, and a WAV file or
// a tone sent back as "SO" packets, paced against the monotonic clock.
//
// Written from the client's side, like the rest of the client: the settings
// come from the client's own "CF" messages and their echoes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote_client.h"

struct OpusDecoder;
struct OpusEncoder;
struct sf_private_tag;

namespace hfamp::client {

inline constexpr int kAudioRate = 48000;
inline constexpr int kAudioChannels = 2;
inline constexpr int kBytesPerFrame = 4;  // two 16-bit samples
// The unit's defaults until a "CF" changes them: ChunkTime 10 ms, AudioCompress 30000.
inline constexpr int kDefaultPacketFrames = 480;
inline constexpr int kDefaultBitrate = 30000;
// The amplifier reads every frame into a 1024-byte buffer and drops longer
// ones: 0x82, 126, two length bytes and "SO" leave this much for the audio.
inline constexpr std::size_t kMaxSentAudioBytes = 1024 - 6;
// The amplifier's playback ring has room for this many frames a packet.
inline constexpr int kMaxPlayFrames = 960;
// The longest Opus packet (120 ms).
inline constexpr int kMaxOpusFrames = 5760;

// The audio fields of a "CF" message (data after "CF"; the echo carries
// the first 18 bytes, the prebuffer is ours only).
struct AudioSettings {
    std::uint32_t bitrate = 0;       // the amplifier's audio; 0 = raw PCM
    std::uint32_t clientCoding = 0;  // ours; 0 = raw PCM, else Opus
    std::uint32_t serverUs = 0;      // length of the amplifier's packets
    std::uint32_t clientUs = 0;      // length of ours
    // Frames a packet, as the amplifier computes them (µs × 120 / 2500).
    int serverFrames() const;
    int clientFrames() const;
};
std::optional<AudioSettings> ParseAudioSettings(const Bytes& data);

// What is known of one direction's packets.
struct AudioDirection {
    bool known = false;
    bool opus = true;
    int frames = kDefaultPacketFrames;
};

// What the session knows of its audio, from what it said and heard.
class AudioSessionState {
public:
    // Our "CF": the amplifier applies it before it reads what we send next.
    void sent(const AudioSettings& s);
    // Its echo: the amplifier's packets from here on follow it.
    void echoed(const AudioSettings& s);
    // A received packet while no "CF" was said: until one is, the amplifier
    // uses one setting (AudioCompress, ChunkTime) for both directions.
    void inferred(bool opus, int frames);
    const AudioDirection& rx() const { return rx_; }
    const AudioDirection& tx() const { return tx_; }
    int txBitrate() const { return txBitrate_; }
    bool saidCf() const { return saidCf_; }

private:
    AudioDirection rx_, tx_;
    int txBitrate_ = kDefaultBitrate;
    bool saidCf_ = false;
};

// An "SO" frame: always the 16-bit length form, the only one the amplifier
// takes audio in. Empty when the data does not fit.
Bytes AudioFrame(const std::uint8_t* data, std::size_t size);

// What a packet whose coding nobody told us can be. Opus, when its size is
// no whole number of frames; raw PCM, when it is no well-formed Opus packet
// or is at least half the size of raw PCM of its duration (Opus tops out at
// a third of raw PCM's 1536 kbit/s); else either.
enum class CodingGuess { Raw, Opus, Either };
CodingGuess GuessCoding(const std::uint8_t* data, std::size_t size);

// A level in dBFS: RMS against a full-scale sine (which reads 0 dBFS).
class LevelMeter {
public:
    void add(const std::int16_t* samples, std::size_t count);
    bool empty() const { return count_ == 0; }
    double dbfs() const;  // -inf for silence
    void reset() { sum_ = 0, count_ = 0; }

private:
    double sum_ = 0;
    std::size_t count_ = 0;
};
// "-20.0dBFS", "-infdBFS", or "-" when nothing was measured.
std::string LevelText(const LevelMeter& m);

// Received packets into stereo samples.
class AudioDecoder {
public:
    AudioDecoder();
    ~AudioDecoder();
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;
    bool ok() const { return dec_ != nullptr; }

    struct Result {
        int frames = 0;      // appended to the samples
        int packets = 0;     // decoded now (held ones included)
        int errors = 0;      // undecodable: silence of their length instead
        bool opus = false;   // how the last one was taken
        int lastFrames = 0;  // of the last one
    };
    // Appends the frames of the packet, interleaved, to `pcm`.
    //
    // Coding unknown: a packet that tells (GuessCoding) settles it. One that
    // could be either is held until one tells; raw PCM packets are all one
    // size and the amplifier's Opus varies in size, so a size unlike the
    // last settles Opus and kHeldPackets of one size settle raw PCM.
    Result decode(const std::uint8_t* data, std::size_t size, const AudioDirection& rx,
                  std::vector<std::int16_t>* pcm);
    // The packets still held (at the end), taken for Opus.
    Result flush(std::vector<std::int16_t>* pcm);
    bool guessSettled() const { return settled_; }
    static constexpr std::size_t kHeldPackets = 8;

private:
    void decodeOne(const std::uint8_t* data, std::size_t size, bool opus, int knownFrames,
                   std::vector<std::int16_t>* pcm, Result* r);
    Result release(int knownFrames, std::vector<std::int16_t>* pcm);
    OpusDecoder* dec_ = nullptr;
    int lastFrames_ = 0;
    bool settled_ = false;
    bool guessOpus_ = true;
    std::vector<Bytes> held_;
    std::size_t lastSize_ = 0;
    bool haveLast_ = false;
};

// A 48 kHz stereo 16-bit WAV file. Its header is rewritten with every
// write, so the file is whole however the client ends.
class WavWriter {
public:
    static std::unique_ptr<WavWriter> Create(const std::string& path, std::string* error);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    bool write(const std::int16_t* pcm, int frames, std::string* error);
    bool close(std::string* error);
    long long frames() const { return frames_; }
    const std::string& path() const { return path_; }

private:
    WavWriter() = default;
    sf_private_tag* file_ = nullptr;
    std::string path_;
    long long frames_ = 0;
};

// Audio to send, as 48 kHz stereo frames.
class AudioSource {
public:
    virtual ~AudioSource() = default;
    // Fills up to `frames` frames; fewer at the end, -1 on a read error.
    virtual int read(std::int16_t* pcm, int frames, std::string* error) = 0;
    // Back to the start (for --audio-loop); false when it cannot.
    virtual bool rewind() = 0;
    virtual bool endless() const = 0;
    virtual std::string describe() const = 0;
};
// "tone:HZ[@DBFS]" (the peak level, default -20 dBFS) or a sound file any
// libsndfile reads: 48000 Hz, mono (sent on both channels) or stereo.
std::unique_ptr<AudioSource> OpenAudioSource(std::string_view what, std::string* error);

// The packets we send: read, then Opus-encoded or raw, as the session says.
class AudioSender {
public:
    AudioSender(std::unique_ptr<AudioSource> source, bool loop);
    ~AudioSender();
    AudioSender(const AudioSender&) = delete;
    AudioSender& operator=(const AudioSender&) = delete;

    enum class Result { Frame, End, Error };
    // The next packet's "SO" frame for `tx`; `pcm` gets its samples.
    Result next(const AudioDirection& tx, int bitrate, Bytes* frame, std::vector<std::int16_t>* pcm,
                std::string* error);
    long packets() const { return packets_; }
    int paddedFrames() const { return padded_; }  // silence after the end of the file
    const AudioSource& source() const { return *source_; }

private:
    std::unique_ptr<AudioSource> source_;
    bool loop_;
    bool ended_ = false;
    OpusEncoder* enc_ = nullptr;
    int encBitrate_ = 0;
    long packets_ = 0;
    int padded_ = 0;
};

// Packet k is due at start + k × frames / 48000 s, from absolute times so
// the pace never drifts. A sender that fell far behind (a stopped process)
// starts over at the present instead of sending a burst.
class PacketSchedule {
public:
    static constexpr std::int64_t kLateLimitNs = 200'000'000;
    void start(std::int64_t nowNs, int frames);
    // A new packet length from the next due time on.
    void setFrames(int frames);
    bool started() const { return frames_ > 0; }
    int frames() const { return frames_; }
    std::int64_t dueNs(std::uint64_t k) const;
    std::int64_t nextDueNs() const { return dueNs(next_); }
    bool due(std::int64_t nowNs) const { return started() && nextDueNs() <= nowNs; }
    // Before sending at `nowNs`: true when it had to start over.
    bool catchUp(std::int64_t nowNs);
    void sent() { ++next_; }
    std::uint64_t sentCount() const { return total_ + next_; }

private:
    std::int64_t startNs_ = 0;
    int frames_ = 0;
    std::uint64_t next_ = 0;
    std::uint64_t total_ = 0;  // packets before the last start-over
};

// The received audio of a session: decoded, counted, measured and written.
class AudioReceiver {
public:
    explicit AudioReceiver(std::unique_ptr<WavWriter> wav);
    bool ok() const { return decoder_.ok(); }
    // One "SO" payload; false when the WAV cannot be written. Without a
    // "CF" the packets, once their coding is settled, set ours.
    bool onPacket(const Frame& so, AudioSessionState* state, std::string* error);
    // Decodes what is held and finishes the WAV file.
    bool close(std::string* error);
    long packets() const { return packets_; }
    long errors() const { return errors_; }
    // Per-second figures, taken and cleared by the statistics line.
    long secondPackets = 0, secondErrors = 0;
    LevelMeter secondLevel;
    bool lastOpus = false;

private:
    bool take(const AudioDecoder::Result& r, std::string* error);
    AudioDecoder decoder_;
    std::unique_ptr<WavWriter> wav_;
    std::vector<std::int16_t> pcm_;
    long packets_ = 0, errors_ = 0;
};

}  // namespace hfamp::client
