// The remote client's audio: "SO" packets from the amplifier (Opus or raw
// PCM) into a WAV file, and a sound file or a tone into the packets it
// sends, with their pacing.
#include <gtest/gtest.h>

#include <opus/opus.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "remote_audio.h"
#include "remote_client.h"
#include "test_support.h"

namespace hfamp::client {
namespace {

using Samples = std::vector<std::int16_t>;

// An "SO" frame as the amplifier sends it: 0x82, 126, 16-bit length, "SO".
Bytes ServerAudioFrame(const Bytes& payload) {
    // The length field counts the two type bytes as well as the payload, so an empty payload gives
    // 2 and 480 bytes give 482 (0x01E2). It is stored high byte first.
    const std::size_t n = payload.size() + 2;
    Bytes out{0x82, 126, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 'S', 'O'};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The 18 data bytes of a "CF" echo.
Bytes CfData(std::uint32_t bitrate, std::uint32_t coding, std::uint32_t serverUs, std::uint32_t clientUs) {
    // Two zero bytes come first, then four 32-bit values with the high byte first: 2 + 4 * 4 = 18,
    // the size Receive() looks for before it parses a "CF".
    Bytes d{0, 0};
    for (std::uint32_t v : {bitrate, coding, serverUs, clientUs})
        for (int shift = 24; shift >= 0; shift -= 8) d.push_back(static_cast<std::uint8_t>(v >> shift));
    return d;
}

// Interleaved stereo with the same value on both channels. The phase is computed from the absolute
// frame number, so calls with consecutive startFrame values join into one unbroken sine;
// restarting at 0 for each packet would put jumps at the packet edges. The peak is relative to
// 32767: -20 dBFS gives an amplitude of about 3277.
Samples Tone(double hz, double peakDbfs, int frames, int startFrame = 0) {
    Samples s;
    const double a = 32767 * std::pow(10, peakDbfs / 20);
    for (int i = startFrame; i < startFrame + frames; ++i) {
        const auto v = static_cast<std::int16_t>(std::lround(a * std::sin(2 * M_PI * hz * i / 48000)));
        s.push_back(v);
        s.push_back(v);
    }
    return s;
}

// Opus packets of a tone, encoded here with libopus.
std::vector<Bytes> OpusTone(double hz, double peakDbfs, int framesPerPacket, int packets, int bitrate) {
    int err = 0;
    // One encoder codes all the packets because Opus carries state from packet to packet; the
    // result is a stream to be decoded in order, not a set of independent packets.
    OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    EXPECT_EQ(err, OPUS_OK);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate));
    std::vector<Bytes> out;
    for (int p = 0; p < packets; ++p) {
        const Samples pcm = Tone(hz, peakDbfs, framesPerPacket, p * framesPerPacket);
        Bytes packet(4000);
        const int n = opus_encode(enc, pcm.data(), framesPerPacket, packet.data(), 4000);
        EXPECT_GT(n, 0);
        // opus_encode returns a negative code on failure. The clamp turns that into an empty
        // packet, since a negative value cast to size_t would ask for an enormous buffer. The
        // expectation above has already marked the test as failed.
        packet.resize(static_cast<std::size_t>(std::max(n, 0)));
        out.push_back(packet);
    }
    opus_encoder_destroy(enc);
    return out;
}

struct Wav {
    int rate = 0, channels = 0;
    // Stays -1 when the file cannot be opened, which tells an unreadable file from a readable one
    // with no frames.
    long long frames = -1;
    Samples samples;
};
Wav ReadWav(const std::string& path) {
    Wav w;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return w;
    w.rate = info.samplerate;
    w.channels = info.channels;
    w.frames = info.frames;
    // The buffer counts single samples while sf_readf_short counts frames, so it needs frames
    // times channels: 480 stereo frames take 960 samples.
    w.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_short(f, w.samples.data(), info.frames);
    sf_close(f);
    return w;
}

void WriteWav(const std::string& path, int rate, int channels, const Samples& s) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    // An ASSERT returns only from this function. The calling test goes on and would then meet a
    // file that is not there.
    ASSERT_NE(f, nullptr);
    sf_writef_short(f, s.data(), static_cast<sf_count_t>(s.size() / channels));
    sf_close(f);
}

// Left channel from `skip` frames on.
std::vector<double> Left(const Samples& s, std::size_t skip) {
    std::vector<double> out;
    // Frame n has its left sample at index 2 * n, so skipping 4800 frames starts at index 9600.
    // The bound on i + 1 leaves out a last frame without its right sample.
    for (std::size_t i = 2 * skip; i + 1 < s.size(); i += 2) out.push_back(s[i]);
    return out;
}

// From the first to the last rising zero crossing, interpolated.
double FrequencyOf(const std::vector<double>& x) {
    double first = -1, last = -1;
    // Starts at -1 because the first crossing only opens the measurement: N crossings enclose N -
    // 1 whole cycles. With fewer than two crossings there is no interval to divide by, and the
    // result is 0.
    int cycles = -1;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            // A straight line between the two samples places the crossing between them: from -1 to
            // 3 it lies -1 / (-1 - 3) = 0.25 of a sample after the first. Counting whole samples
            // only would blur the frequency on short recordings.
            const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0) first = t;
            last = t;
            ++cycles;
        }
    }
    return cycles > 0 ? cycles * 48000.0 / (last - first) : 0;
}

// RMS level against a full-scale sine.
double DbfsOf(const std::vector<double>& x) {
    double sum = 0;
    for (double v : x) sum += v * v;
    // A sine's RMS is its peak divided by the square root of 2, so multiplying by that root makes
    // a sine of peak 32768 read 0 dBFS. All zeros give minus infinity.
    return 20 * std::log10(std::sqrt(sum / static_cast<double>(x.size())) * std::sqrt(2.0) / 32768);
}

// Frames through the reader into the receiver, as the session does.
void Receive(AudioReceiver& r, AudioSessionState& state, const Bytes& stream) {
    FrameReader reader;
    reader.feed(stream.data(), stream.size());
    Frame f;
    std::string error;
    // Frames are handled strictly in stream order, so a "CF" changes the state before the audio
    // packets behind it are decoded. A refused packet leaves this helper only, not the calling
    // test.
    while (reader.next(&f, &error) == FrameReader::Result::Frame) {
        if (f.type == "CF" && f.data.size() == 18) state.echoed(*ParseAudioSettings(f.data));
        if (f.type == "SO") {
            ASSERT_TRUE(r.onPacket(f, &state, &error)) << error;
        }
    }
    // Bytes left over would mean that the stream ended inside a frame or that the reader lost its
    // place in it.
    EXPECT_EQ(reader.pending(), 0u);
}

Bytes Stream(const std::vector<Bytes>& packets, const Bytes& cfEcho = {}) {
    Bytes out;
    if (!cfEcho.empty()) {
        // The echo uses the short length form: 20 is the two type bytes plus the 18 data bytes. It
        // goes ahead of the audio so that the settings are known when the first packet arrives;
        // with no echo the receiver has to judge by the packets.
        out = {0x82, 20, 'C', 'F'};
        out.insert(out.end(), cfEcho.begin(), cfEcho.end());
    }
    for (const Bytes& p : packets) {
        const Bytes f = ServerAudioFrame(p);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

class ClientAudio : public ::testing::Test {
protected:
    test::TempDir dir;
    // The receiver takes over the writer. The check is an EXPECT because ASSERT works only in
    // functions that return void.
    std::unique_ptr<AudioReceiver> Receiver(const std::string& name) {
        std::string error;
        auto wav = WavWriter::Create(dir.file(name), &error);
        EXPECT_TRUE(wav) << error;
        return std::make_unique<AudioReceiver>(std::move(wav));
    }
};

// ---------------------------------------------------------------- audio out

TEST_F(ClientAudio, OpusToneRoundTripIntoTheWav) {
    // Told by the echo, and found out from the packets when nothing was said.
    for (const bool echo : {true, false}) {
        // 200 packets of 480 frames are two seconds of sound at 48000 Hz, which leaves plenty of
        // whole cycles after the codec's start is cut off.
        const std::vector<Bytes> packets = OpusTone(1000, -10, 480, 200, 64000);
        auto r = Receiver("opus.wav");
        AudioSessionState state;
        Receive(*r, state, Stream(packets, echo ? CfData(64000, 1, 10000, 10000) : Bytes{}));
        std::string error;
        ASSERT_TRUE(r->close(&error)) << error;
        EXPECT_EQ(r->packets(), 200);
        EXPECT_EQ(r->errors(), 0);

        const Wav w = ReadWav(dir.file("opus.wav"));
        EXPECT_EQ(w.rate, 48000);
        EXPECT_EQ(w.channels, 2);
        ASSERT_EQ(w.frames, 200 * 480) << (echo ? "echo" : "guessed");
        const auto left = Left(w.samples, 4800);  // past the codec's start
        EXPECT_NEAR(FrequencyOf(left), 1000, 10);
        EXPECT_NEAR(DbfsOf(left), -10, 1);
        // Without a "CF" our own packets follow the amplifier's.
        EXPECT_TRUE(state.tx().known);
        // Both passes must end with the same settings: from the echo, whose client value of 10000
        // us is 480 frames, or from the packets alone.
        EXPECT_TRUE(state.tx().opus);
        EXPECT_EQ(state.tx().frames, 480);
    }
}

TEST_F(ClientAudio, RawPcmIsWrittenExactly) {
    struct Case {
        const char* name;
        Bytes echo;
        int frames;
        int scale;  // 0: silence
    } cases[] = {
        {"told raw, 2.5 ms", CfData(0, 0, 2500, 2500), 120, 37},
        {"guessed, 10 ms", {}, 480, 37},
        {"guessed, 2.5 ms", {}, 120, 37},
        // Each packet of zeros reads as a valid Opus packet too: one size
        // for packet after packet settles it.
        {"guessed, 2.5 ms of silence", {}, 120, 0},
    };
    for (const Case& c : cases) {
        Samples all;
        std::vector<Bytes> packets;
        // The packet size follows from two channels of two bytes: 120 frames make 480 bytes, 480
        // frames make 1920.
        for (int p = 0; p < 30; ++p) {
            Bytes b;
            for (int i = 0; i < c.frames * 2; ++i) {
                // Every sample value in turn, the bytes little-endian.
                const auto v = static_cast<std::int16_t>(c.scale ? (p * c.frames * 2 + i) * c.scale - 32768 : 0);
                // The same value goes into the expected samples and onto the wire, low byte first:
                // the first one, -32768, becomes 0x00 0x80. With a scale of 37 the ramp passes the
                // 16-bit range and wraps on the cast.
                all.push_back(v);
                b.push_back(static_cast<std::uint8_t>(v & 0xFF));
                b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
            }
            packets.push_back(b);
        }
        auto r = Receiver("raw.wav");
        AudioSessionState state;
        Receive(*r, state, Stream(packets, c.echo));
        std::string error;
        ASSERT_TRUE(r->close(&error));
        EXPECT_EQ(r->errors(), 0) << c.name;
        const Wav w = ReadWav(dir.file("raw.wav"));
        // Exact equality also covers the start of the stream: packets that came while the coding
        // was still undecided must reach the file too, in order and with nothing added.
        EXPECT_EQ(w.samples, all) << c.name;
        EXPECT_FALSE(r->lastOpus) << c.name;
        if (c.echo.empty()) {
            EXPECT_TRUE(state.tx().known);
            EXPECT_FALSE(state.tx().opus) << c.name;
            EXPECT_EQ(state.tx().frames, c.frames) << c.name;
        }
    }
}

TEST_F(ClientAudio, CorruptOpusPacketBecomesSilenceOfItsLength) {
    std::vector<Bytes> good = OpusTone(1000, -10, 960, 4, 48000);
    struct Case {
        const char* name;
        Bytes bad;
        int frames;  // of silence
    } cases[] = {
        // A 20 ms CELT frame said to be longer than a frame can be: the header gives its length.
        {"oversized frame", [] { Bytes b(1400, 0x55); b[0] = 0xFC; return b; }(), 960},
        // Code 3 with no frames: no length of its own; the session's is taken.
        {"no frames", Bytes{0xFF, 0x00}, 960},
        {"empty", Bytes{}, 960},
    };
    for (const Case& c : cases) {
        auto r = Receiver("bad.wav");
        AudioSessionState state;
        // The bad packet stands between good ones, so both the length of the gap and the recovery
        // after it can be checked. The echo sets 20000 us, which is the 960 frames that packets
        // without a usable length fall back on.
        Receive(*r, state, Stream({good[0], good[1], c.bad, good[2], good[3]}, CfData(48000, 1, 20000, 20000)));
        std::string error;
        ASSERT_TRUE(r->close(&error));
        // A packet that cannot be decoded counts among the packets and among the errors.
        EXPECT_EQ(r->packets(), 5) << c.name;
        EXPECT_EQ(r->errors(), 1) << c.name;
        const Wav w = ReadWav(dir.file("bad.wav"));
        ASSERT_EQ(w.frames, 4 * 960 + c.frames) << c.name;
        // Indexes are samples, not frames: the silence starts after two packets, at 2 * 960 * 2 =
        // 3840, and for 960 frames ends before 5760.
        for (int i = 2 * 960 * 2; i < (2 * 960 + c.frames) * 2; ++i) ASSERT_EQ(w.samples[i], 0) << c.name << " " << i;
        // The packets around it are sound.
        EXPECT_GT(DbfsOf(Left(Samples(w.samples.begin() + (2 * 960 + c.frames) * 2, w.samples.end()), 0)), -16);
    }
}

TEST_F(ClientAudio, WavIsWholeWhileWritingAndWhenDroppedWithoutClose) {
    const std::vector<Bytes> packets = OpusTone(1000, -10, 480, 10, 30000);
    {
        auto r = Receiver("early.wav");
        AudioSessionState state;
        Receive(*r, state, Stream(packets, CfData(30000, 1, 10000, 10000)));
        // A client killed here leaves a readable file of what came.
        EXPECT_EQ(ReadWav(dir.file("early.wav")).frames, 10 * 480);
    }
    // The receiver has gone out of scope without close(), and the file must still show the same
    // 4800 frames.
    const Wav w = ReadWav(dir.file("early.wav"));
    EXPECT_EQ(w.rate, 48000);
    EXPECT_EQ(w.frames, 10 * 480);

    std::string error;
    // A folder that does not exist gives no writer, and the reason comes back in the error text.
    EXPECT_FALSE(WavWriter::Create(dir.file("no/such/folder.wav"), &error));
    EXPECT_NE(error.find("cannot create the WAV file"), std::string::npos) << error;
}

TEST(ClientAudioCoding, GuessFromThePacketAlone) {
    const Bytes opus10ms = OpusTone(1000, -10, 480, 3, 30000)[2];
    // A raw stereo frame takes 4 bytes, so a packet of any other size cannot be raw PCM. Cutting
    // up to three bytes off the end removes that clue and leaves the guess open.
    Bytes opusWholeFrames = opus10ms;
    while (opusWholeFrames.size() % 4) opusWholeFrames.pop_back();
    // The size fits raw PCM, 480 frames of 4 bytes, while a single Opus frame may hold at most
    // 1275 bytes. Only raw is left.
    Bytes rawTooBigForOpus(1920, 0);
    rawTooBigForOpus[0] = 0xFC;  // says 20 ms, single frame: longer than an Opus frame can be
    Bytes rawLongVsDuration(480, 0);
    rawLongVsDuration[0] = 0xE0;  // 2.5 ms of CELT (120 frames): 480 bytes is raw's own size
    struct Case {
        const char* name;
        Bytes packet;
        CodingGuess guess;
    } cases[] = {
        {"odd size", opus10ms.size() % 4 ? opus10ms : Bytes(opus10ms.begin(), opus10ms.end() - 1), CodingGuess::Opus},
        {"cut to whole frames: could be either", opusWholeFrames, CodingGuess::Either},
        {"no valid Opus", rawTooBigForOpus, CodingGuess::Raw},
        {"as big as raw PCM of its duration", rawLongVsDuration, CodingGuess::Raw},
        {"empty", {}, CodingGuess::Either},
    };
    for (const Case& c : cases) EXPECT_EQ(GuessCoding(c.packet.data(), c.packet.size()), c.guess) << c.name;
}

TEST(ClientAudioCoding, SettingsFromWhatWasSaidAndHeard) {
    AudioSessionState s;
    EXPECT_FALSE(s.rx().known);
    EXPECT_FALSE(s.tx().known);
    // With nothing said by either side, a coding found from the packets fills in the sending side
    // as well.
    s.inferred(false, 120);
    EXPECT_TRUE(s.tx().known);
    EXPECT_FALSE(s.tx().opus);
    EXPECT_EQ(s.tx().frames, 120);

    // Our "CF" sets what we send at once; what comes changes with its echo.
    AudioSessionState t;
    // The last value is the client's packet time: 5000 us at 48 frames per millisecond is 240
    // frames. The 20000 us belongs to the receiving side and must not take effect yet.
    t.sent(*ParseAudioSettings(CfData(0, 1, 20000, 5000)));
    EXPECT_TRUE(t.tx().known);
    EXPECT_TRUE(t.tx().opus);
    EXPECT_EQ(t.tx().frames, 240);
    EXPECT_EQ(t.txBitrate(), kDefaultBitrate);  // a raw-PCM amplifier names no rate for ours
    EXPECT_FALSE(t.rx().known);
    t.inferred(false, 480);
    EXPECT_TRUE(t.tx().opus) << "a packet does not overrule what was said";
    // An echo sets both directions at once, 20000 us to 960 frames for receiving and 2500 us to
    // 120 for sending, and replaces what sent() had put there.
    t.echoed(*ParseAudioSettings(CfData(0, 0, 20000, 2500)));
    EXPECT_TRUE(t.rx().known);
    EXPECT_FALSE(t.rx().opus);
    EXPECT_EQ(t.rx().frames, 960);
    EXPECT_FALSE(t.tx().opus);
    EXPECT_EQ(t.tx().frames, 120);
    t.echoed(*ParseAudioSettings(CfData(24000, 1, 10000, 10000)));
    EXPECT_TRUE(t.rx().opus);
    EXPECT_EQ(t.rx().frames, 480);
    EXPECT_EQ(t.txBitrate(), 24000);
    // One byte short of the 18 gives no settings at all rather than partly filled ones.
    EXPECT_FALSE(ParseAudioSettings(Bytes(17, 0)));

    // Audio always goes in the 16-bit length form, however short.
    EXPECT_EQ(AudioFrame(Bytes{1, 2, 3}.data(), 3), (Bytes{0x82, 126, 0, 5, 'S', 'O', 1, 2, 3}));
    // 0xFFFE payload bytes plus the two type bytes make 65536, one more than a 16-bit length can
    // state, so the result is an empty frame.
    EXPECT_EQ(AudioFrame(nullptr, 0xFFFE).size(), 0u);
}

TEST(ClientAudioLevel, FullScaleSineReadsZero) {
    LevelMeter m;
    EXPECT_EQ(LevelText(m), "-");
    const Samples full = Tone(1000, 0, 4800);
    // The meter is given the number of single samples, both channels together, not the number of
    // frames.
    m.add(full.data(), full.size());
    EXPECT_NEAR(m.dbfs(), 0, 0.05);
    // Without the reset the loud tone would still weigh in the next reading.
    m.reset();
    const Samples quiet = Tone(1000, -30, 4800);
    m.add(quiet.data(), quiet.size());
    EXPECT_EQ(LevelText(m), "-30.0dBFS");
    m.reset();
    const Samples silence(960, 0);
    m.add(silence.data(), silence.size());
    // Measured silence reads as minus infinity, which keeps it apart from the "-" shown when
    // nothing has been measured.
    EXPECT_EQ(LevelText(m), "-infdBFS");
}

// ---------------------------------------------------------------- audio in

// All packets a sender gives for `tx`, their samples decoded back.
struct Sent {
    std::vector<Bytes> frames;
    Samples samples;
    // Still Frame after SendAll() when the packet limit ended the run rather than the source.
    AudioSender::Result end = AudioSender::Result::Frame;
    std::string error;
};
// Collects packets until the sender reports something other than a frame, and keeps that result
// with its error text. The limit is what ends the run for sources that do not end by themselves,
// such as a tone or a looped file.
Sent SendAll(AudioSender& s, const AudioDirection& tx, int bitrate, int most = 10000) {
    Sent out;
    Samples pcm;
    for (int i = 0; i < most; ++i) {
        Bytes f;
        out.end = s.next(tx, bitrate, &f, &pcm, &out.error);
        if (out.end != AudioSender::Result::Frame) break;
        out.frames.push_back(f);
        out.samples.insert(out.samples.end(), pcm.begin(), pcm.end());
    }
    return out;
}

TEST_F(ClientAudio, WavFileIntoRawPacketsOfTheSessionsSize) {
    Samples file;
    // The 2000 values run from -9000 to 16987, all different and none of them zero, so swapped
    // channels, a shift or padding in the wrong place would show.
    for (int i = 0; i < 1000 * 2; ++i) file.push_back(static_cast<std::int16_t>(i * 13 - 9000));
    WriteWav(dir.file("in.wav"), 48000, 2, file);
    std::string error;
    auto source = OpenAudioSource(dir.file("in.wav"), &error);
    ASSERT_TRUE(source) << error;
    AudioSender sender(std::move(source), false);
    // The braces give known, not Opus, and 120 frames per packet.
    const Sent sent = SendAll(sender, {true, false, 120}, 0);
    EXPECT_EQ(sent.end, AudioSender::Result::End);
    ASSERT_EQ(sent.frames.size(), 9u);  // 1000 frames in packets of 120, the last padded
    // Nine packets hold 1080 frames, so 80 frames of the last one are padding.
    EXPECT_EQ(sender.paddedFrames(), 9 * 120 - 1000);
    Samples onWire;
    for (const Bytes& f : sent.frames) {
        ASSERT_EQ(f.size(), 6u + 480);
        // 0x01E2 is 482: the 480 bytes of audio plus the two type bytes.
        EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), (Bytes{0x82, 126, 0x01, 0xE2, 'S', 'O'}));
        for (std::size_t i = 6; i < f.size(); i += 2) onWire.push_back(static_cast<std::int16_t>(f[i] | f[i + 1] << 8));
    }
    Samples expected = file;
    // The file's 2000 samples grow to 2160, with zeros where the last packet was padded.
    expected.resize(9 * 120 * 2, 0);
    EXPECT_EQ(onWire, expected);

    // Mono goes on both channels; with --audio-loop the file starts again.
    Samples mono;
    for (int i = 0; i < 300; ++i) mono.push_back(static_cast<std::int16_t>(i * 100));
    WriteWav(dir.file("mono.wav"), 48000, 1, mono);
    AudioSender looped(OpenAudioSource(dir.file("mono.wav"), &error), true);
    // Five packets of 240 frames are 1200 frames, four passes through the 300-frame file. The
    // second packet takes the last 60 frames and the first 180 again, so the file must restart
    // inside a packet without padding.
    const Sent again = SendAll(looped, {true, false, 240}, 0, 5);
    ASSERT_EQ(again.frames.size(), 5u);
    for (std::size_t f = 0; f < 5 * 240; ++f) {
        ASSERT_EQ(again.samples[2 * f], mono[f % 300]) << f;
        ASSERT_EQ(again.samples[2 * f + 1], mono[f % 300]) << f;
    }
}

TEST_F(ClientAudio, WavFileIntoOpusPacketsThatDecodeInOrder) {
    WriteWav(dir.file("tone.wav"), 48000, 2, Tone(440, -6, 48000));
    std::string error;
    AudioSender sender(OpenAudioSource(dir.file("tone.wav"), &error), false);
    const Sent sent = SendAll(sender, {true, true, 480}, 32000);
    EXPECT_EQ(sent.end, AudioSender::Result::End);
    ASSERT_EQ(sent.frames.size(), 100u);
    int err = 0;
    // One decoder takes the packets in the order they were sent, because each builds on the state
    // the previous one left.
    OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
    Samples decoded;
    for (const Bytes& f : sent.frames) {
        ASSERT_EQ(f[1], 126);
        // The length field leaves out the four bytes before the type, so it equals the whole frame
        // less 4.
        ASSERT_EQ((f[2] << 8 | f[3]), static_cast<int>(f.size()) - 4);
        ASSERT_LE(f.size() - 6, kMaxSentAudioBytes);
        // There is room for 960 frames, twice what is expected, so a packet of the wrong length
        // shows in the returned count. Of this buffer, 480 frames, or 960 samples, are then kept.
        Samples pcm(960 * 2);
        ASSERT_EQ(opus_decode(dec, f.data() + 6, static_cast<opus_int32>(f.size() - 6), pcm.data(), 960, 0), 480);
        decoded.insert(decoded.end(), pcm.begin(), pcm.begin() + 960);
    }
    opus_decoder_destroy(dec);
    EXPECT_NEAR(FrequencyOf(Left(decoded, 4800)), 440, 4.4);
    EXPECT_NEAR(DbfsOf(Left(decoded, 4800)), -6, 1);

    // Packet lengths Opus cannot code stop the sending with the reason.
    AudioSender odd(OpenAudioSource("tone:1000", &error), false);
    // 300 frames are 6.25 ms, which is not one of the frame durations Opus has.
    const Sent refused = SendAll(odd, {true, true, 300}, 32000);
    EXPECT_EQ(refused.end, AudioSender::Result::Error);
    EXPECT_NE(refused.error.find("Opus cannot code packets of 300 frames"), std::string::npos) << refused.error;
    // A packet length of zero is an error for raw PCM too; such packets would never use up the
    // source.
    EXPECT_EQ(SendAll(odd, {true, false, 0}, 0).end, AudioSender::Result::Error);
}

TEST(ClientAudioTone, FrequencyAndLevelAsAsked) {
    // The first source names no level and is expected at -20 dBFS; the others give theirs after
    // the "@".
    struct Case {
        const char* source;
        double hz, dbfs;
    } cases[] = {{"tone:1000", 1000, -20}, {"tone:1234.5@-6", 1234.5, -6}, {"tone:440@0", 440, 0}};
    for (const Case& c : cases) {
        std::string error;
        AudioSender sender(OpenAudioSource(c.source, &error), false);
        const Sent sent = SendAll(sender, {true, false, 480}, 0, 100);
        ASSERT_EQ(sent.frames.size(), 100u) << c.source << error;
        const auto left = Left(sent.samples, 0);
        EXPECT_NEAR(FrequencyOf(left), c.hz, c.hz * 0.01) << c.source;
        EXPECT_NEAR(DbfsOf(left), c.dbfs, 0.1) << c.source;
        // The lambda collects the odd indexes, the right channel, which must match the left sample
        // for sample.
        EXPECT_EQ(Left(sent.samples, 0), [&] {
            std::vector<double> right;
            for (std::size_t i = 1; i < sent.samples.size(); i += 2) right.push_back(sent.samples[i]);
            return right;
        }()) << "both channels";
    }
}

TEST_F(ClientAudio, BadSourcesAreRefusedWithTheReason) {
    WriteWav(dir.file("cd.wav"), 44100, 2, Samples(4410 * 2, 1));
    WriteWav(dir.file("three.wav"), 48000, 3, Samples(480 * 3, 1));
    WriteWav(dir.file("empty.wav"), 48000, 2, {});
    WriteWav(dir.file("cut.wav"), 48000, 2, Samples(48000 * 2, 1));
    // The header still declares 48000 * 2 * 2 = 192000 bytes of data, while 10000 bytes less the
    // 44 of the header leave 9956.
    ASSERT_EQ(::truncate(dir.file("cut.wav").c_str(), 10000), 0);
    WriteWav(dir.file("head.wav"), 48000, 2, Samples(4800 * 2, 1));
    // 30 bytes end inside the WAV header, so this fails on opening, before any comparison of data
    // sizes.
    ASSERT_EQ(::truncate(dir.file("head.wav").c_str(), 30), 0);
    dir.write("text.wav", "this is no sound file at all\n");
    struct Case {
        std::string source;
        const char* message;
    } cases[] = {
        {dir.file("missing.wav"), "cannot read the sound file"},
        {dir.file("cd.wav"), "is sampled at 44100 Hz; the amplifier takes 48000 Hz only"},
        {dir.file("three.wav"), "has 3 channels; mono or stereo files only"},
        {dir.file("empty.wav"), "holds no audio"},
        {dir.file("cut.wav"), "is truncated: its data chunk declares 192000 bytes, the file holds 9956"},
        {dir.file("head.wav"), "cannot read the sound file"},
        {dir.file("text.wav"), "cannot read the sound file"},
        {"tone:", "needs a frequency"},
        {"tone:24000", "needs a frequency"},
        {"tone:-5", "needs a frequency"},
        {"tone:1k", "needs a frequency"},
        {"tone:1000@3", "needs a level"},
        {"tone:1000@", "needs a level"},
        {"", "needs a sound file"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(OpenAudioSource(c.source, &error)) << c.source;
        // The message is matched as a part of the error, so the text around it may change. The
        // frequency 24000 is refused because it is half the sample rate, where a sine can no
        // longer be represented properly.
        EXPECT_NE(error.find(c.message), std::string::npos) << c.source << ": " << error;
    }
}

// ---------------------------------------------------------------- pacing

TEST(ClientAudioPacing, DueTimesFromTheStartNeverDrift) {
    PacketSchedule s;
    // Nothing is due before start() has set a beginning and a packet length.
    EXPECT_FALSE(s.due(0));
    s.start(5'000'000'000, 480);  // 10 ms packets
    EXPECT_EQ(s.dueNs(0), 5'000'000'000);
    EXPECT_EQ(s.dueNs(1), 5'010'000'000);
    EXPECT_EQ(s.dueNs(360'000), 5'000'000'000 + 3600'000'000'000);  // an hour on: to the nanosecond

    // 100 frames = 2.0833... ms: each due time rounds alone, none adds up.
    s.start(0, 100);
    // 3 * 100 / 48000 s is exactly 6.25 ms. Adding up a rounded 2083333 ns three times would give
    // 6249999.
    EXPECT_EQ(s.dueNs(3), 6'250'000);
    EXPECT_EQ(s.dueNs(480'000), 1000'000'000'000);

    // A fake clock that wakes the sender late by a varying amount: the
    // packets sent by any time are those due by then, one by one.
    s.start(0, 480);
    std::int64_t now = 0;
    // Each delay is shorter than the 10 ms period, so a wake-up finds one packet due, not two.
    const std::int64_t jitter[] = {0, 3'700'000, 9'900'000, 150'000, 6'000'000};
    std::uint64_t sent = 0, maxBurst = 0;
    for (int wake = 0; wake < 10000; ++wake) {
        now = s.nextDueNs() + jitter[wake % 5];
        EXPECT_FALSE(s.catchUp(now));
        std::uint64_t burst = 0;
        while (s.due(now)) {
            // sent() moves the next due time on by one packet; without it the loop would not end.
            s.sent();
            ++sent;
            ++burst;
        }
        maxBurst = std::max(maxBurst, burst);
        // The 1 stands for the packet due at time 0. The second wake-up comes at 10 + 3.7 = 13.7
        // ms, where 1 + 1 = 2 packets must have gone.
        ASSERT_EQ(sent, static_cast<std::uint64_t>(now / 10'000'000) + 1) << wake;
    }
    EXPECT_EQ(maxBurst, 1u) << "late wake-ups within a period send one packet each";
}

TEST(ClientAudioPacing, FarBehindStartsOverAndANewLengthStartsAtTheNextDueTime) {
    PacketSchedule s;
    s.start(0, 480);
    for (int i = 0; i < 10; ++i) s.sent();
    // Stopped for two seconds: no burst of 200 packets, the pace restarts now.
    EXPECT_TRUE(s.catchUp(2'100'000'000));
    // After ten packets the next was due at 100 ms, two seconds before this call, so the missed
    // packets are dropped and the next is due at once.
    EXPECT_EQ(s.nextDueNs(), 2'100'000'000);
    s.sent();
    EXPECT_FALSE(s.due(2'105'000'000));
    // Starting over moves the due times only; the count runs on from 10 to 11.
    EXPECT_EQ(s.sentCount(), 11u);
    // Just behind is no reason to start over.
    EXPECT_FALSE(s.catchUp(2'110'000'000 + PacketSchedule::kLateLimitNs));

    s.setFrames(240);  // a "CF" to 5 ms packets
    // The packet already scheduled keeps its due time, and the 5 ms spacing applies from there, so
    // the change makes neither a gap nor an overlap.
    EXPECT_EQ(s.nextDueNs(), 2'110'000'000);
    s.sent();
    EXPECT_EQ(s.nextDueNs(), 2'115'000'000);
}

}  // namespace
}  // namespace hfamp::client
