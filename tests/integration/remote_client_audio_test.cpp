// hfamp-remote's audio against the real Wsocket thread over TCP: the
// packets it sends land in the playback ring in order (raw PCM exactly, Opus
// as the tone it was), and the packets the server sends end up in a WAV
// file that is whole however the client ends.
//
// The client runs as its own process; the WAV file is read here with a
// reader of the test's own.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <opus/opus.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/setup_state.h"
#include "core/works.h"
#include "remote/remote_state.h"
#include "remote/trx_params.h"
#include "remote/ws_frames.h"
#include "remote/ws_server.h"
#include "test_support.h"
#include "ws_server_rig.h"

namespace hfamp {
namespace {

using Samples = std::vector<std::int16_t>;

// Client puts this path between single quotes in a shell command, so it must not contain a single
// quote itself.
const std::string kRemote = std::string(HFAMP_BIN_DIR) + "/hfamp-remote";

// A port nobody listens on, below 32768 (TcpPort is a signed 16-bit setting).
std::uint32_t Le32(const std::uint8_t* p) {
    // Each byte is widened to 32 unsigned bits before its shift, so a top byte of 0x80 or more
    // cannot run into a sign bit. The bytes 44 AC 00 00 give 0xAC44, which is 44100.
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// A finished 16-bit PCM WAV file: its lengths agree with the file's.
struct Wav {
    std::string fault;  // empty when whole
    int rate = 0, channels = 0, bits = 0;
    Samples samples;
};
// Walks the chunks one after another and collects what the tests compare. A wrong RIFF length is
// only noted and the walk goes on, so the samples can still be looked at; a missing header or an
// overlong chunk ends it at once.
Wav ReadWav(const std::string& path) {
    Wav w;
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The size test comes first and keeps both compares inside the buffer. A file that cannot be
    // opened reads as empty and gets the same fault.
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
        w.fault = "no RIFF/WAVE header";
        return w;
    }
    // The RIFF length leaves out its own 8-byte header: a file of 1964 bytes must say 1956.
    if (Le32(b.data() + 4) != b.size() - 8) w.fault = "RIFF length " + std::to_string(Le32(b.data() + 4));
    std::size_t at = 12;
    while (at + 8 <= b.size()) {
        const std::string id(reinterpret_cast<const char*>(b.data() + at), 4);
        const std::uint32_t len = Le32(b.data() + at + 4);
        const std::uint8_t* body = b.data() + at + 8;
        // Checked before the body is touched, so the reads below stay inside the buffer.
        if (at + 8 + len > b.size()) {
            w.fault = id + " chunk longer than the file";
            return w;
        }
        // Sixteen bytes are the least that hold the sample width, read from bytes 14 and 15.
        if (id == "fmt " && len >= 16) {
            w.channels = body[2] | body[3] << 8;
            w.rate = static_cast<int>(Le32(body + 4));
            w.bits = body[14] | body[15] << 8;
        } else if (id == "data") {
            // An odd last byte is dropped: a length of 5 gives two samples. The cast brings the
            // sign back, so FF FF becomes -1.
            for (std::uint32_t i = 0; i + 1 < len; i += 2)
                w.samples.push_back(static_cast<std::int16_t>(body[i] | body[i + 1] << 8));
            if (at + 8 + len != b.size() && at + 8 + len + (len & 1) > b.size()) w.fault = "data cut";
        }
        // RIFF pads a chunk of odd length with one byte that its length does not count.
        at += 8 + len + (len & 1);
    }
    return w;
}

// Writes interleaved 48 kHz stereo behind a 44-byte header. The size of s counts both channels:
// 960 samples are 480 frames and 1920 data bytes, and the RIFF length is 36 + 1920 = 1956.
void WriteWav(const std::string& path, const Samples& s) {
    auto le16 = [](std::string& o, unsigned v) { o.push_back(static_cast<char>(v)), o.push_back(static_cast<char>(v >> 8)); };
    auto le32 = [&](std::string& o, std::uint32_t v) { le16(o, v & 0xFFFF), le16(o, v >> 16); };
    std::string o = "RIFF";
    const auto bytes = static_cast<std::uint32_t>(s.size() * 2);
    le32(o, 36 + bytes);
    o += "WAVEfmt ";
    le32(o, 16);
    // In order: PCM, two channels, frames per second, bytes per second, bytes per frame, bits per
    // sample. The rate lands at byte 24, where the test of bad files overwrites it.
    le16(o, 1), le16(o, 2), le32(o, 48000), le32(o, 48000 * 4), le16(o, 4), le16(o, 16);
    o += "data";
    le32(o, bytes);
    for (std::int16_t v : s) le16(o, static_cast<std::uint16_t>(v));
    // The temporary stream closes at the end of this statement, so the file is complete when the
    // function returns.
    std::ofstream(path, std::ios::binary) << o;
}

// The bounds count frames, not samples, hence the doubling. A range that runs past the end is cut
// short there.
std::vector<double> Left(const Samples& s, std::size_t from, std::size_t to) {
    std::vector<double> x;
    for (std::size_t i = 2 * from; i < 2 * to && i < s.size(); i += 2) x.push_back(s[i]);
    return x;
}
// Measures the time between the first and last rising zero crossings. The count starts at -1
// because n crossings enclose n - 1 cycles: 11 crossings over 480 samples are 10 cycles, so 10 *
// 48000 / 480 = 1000 Hz. With fewer than two crossings the result is 0.
double FrequencyOf(const std::vector<double>& x) {
    double first = -1, last = -1;
    int cycles = -1;
    for (std::size_t i = 1; i < x.size(); ++i)
        if (x[i - 1] < 0 && x[i] >= 0) {
            // Places the crossing between two samples by a straight line: from -1 to 3 it lies
            // 0.25 of a sample after the first. The condition above keeps the divisor from being
            // zero.
            const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0) first = t;
            last = t;
            ++cycles;
        }
    return cycles > 0 ? cycles * 48000.0 / (last - first) : 0;
}
// The root mean square times the square root of 2 is the peak of a sine, so the result compares
// directly with the peak level given to Tone. An empty x gives NaN, which EXPECT_NEAR rejects.
double DbfsOf(const std::vector<double>& x) {
    double sum = 0;
    for (double v : x) sum += v * v;
    return 20 * std::log10(std::sqrt(sum / static_cast<double>(x.size())) * std::sqrt(2.0) / 32768);
}

// startFrame carries the phase from one packet to the next: packets made at frames 0, 480, 960
// join into one unbroken sine. Both channels get the same value.
Samples Tone(double hz, double peakDbfs, int frames, int startFrame) {
    Samples s;
    const double a = 32767 * std::pow(10, peakDbfs / 20);
    for (int i = startFrame; i < startFrame + frames; ++i) {
        const auto v = static_cast<std::int16_t>(std::lround(a * std::sin(2 * M_PI * hz * i / 48000)));
        s.push_back(v), s.push_back(v);
    }
    return s;
}

// hfamp-remote through a shell that says its pid, so a test can signal it.
class Client {
public:
    explicit Client(const std::vector<std::string>& args) : proc_(Argv(args)) {
        if (const auto line = proc_.waitForOutput("pid=", 5000)) pid_ = std::atoi(line->c_str() + 4);
    }
    test::BackgroundProcess& proc() { return proc_; }
    void signal(int sig) const {
        // Without a pid this must do nothing: kill with -1 would signal every process the user may
        // reach.
        if (pid_ > 0) ::kill(pid_, sig);
    }
    // Its exit status once it ended by itself.
    int waitForEnd(int timeoutMs = 10000) {
        // A timeout gives -1, which equals none of the exit statuses the tests expect, so it fails
        // them.
        if (!test::WaitFor([&] { return !proc_.running(); }, timeoutMs, 10)) return -1;
        return proc_.stop();
    }

private:
    static std::vector<std::string> Argv(const std::vector<std::string>& args) {
        // exec keeps the shell's pid, so the number printed is the client's own, and signals and
        // the exit status pass no shell in between.
        std::string cmd = "echo pid=$$; exec '" + kRemote + "'";
        // The quotes keep an argument with spaces, such as a CF command, in one piece. An argument
        // with a single quote in it would break the command.
        for (const std::string& a : args) cmd += " '" + a + "'";
        return {"/bin/sh", "-c", cmd};
    }
    test::BackgroundProcess proc_;
    pid_t pid_ = -1;
};

// The server runs as a thread of the test and works directly on these members, so the tests can
// watch its counters and ring while a real client process talks to it.
class RemoteClientAudio : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be the same passphrase that NewWorks stores, or the client is not let in.
        dir.write("pass", "Aq7Zx2k\n");
        // The fill makes a slot that was not written stand out: it reads as -4370, not as silence.
        // The server gets a raw pointer to this buffer, so it must not be resized afterwards.
        ring.assign(kPlayRingBytes, 0xEE);
        trx.clientAudioGate = 1;
        // The codecs of the unit's start-up, made before the server thread starts.
        works = NewWorks();
        int err = 0;
        works->opusDecoder = opus_decoder_create(48000, 2, &err);
        ASSERT_EQ(err, OPUS_OK);
        works->opusEncoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
        ASSERT_EQ(err, OPUS_OK);
        opus_encoder_ctl(works->opusEncoder, OPUS_SET_BITRATE(48000));
        StartServer();
    }
    void TearDown() override {
        // The thread has to be joined before the codecs are destroyed, since it may be using them
        // until then.
        StopServer();
        if (works && works->opusDecoder) opus_decoder_destroy(works->opusDecoder);
        if (works && works->opusEncoder) opus_encoder_destroy(works->opusEncoder);
    }

    std::unique_ptr<Works> NewWorks() {
        auto w = std::make_unique<Works>();
        w->platform = sim.platform.get();
        w->setup = &setup;
        w->wsMutex = &wsMutex;
        w->serMut = &serMut;
        w->trxParams = &trx;
        setup.WebSocket = '1';
        std::lock_guard<std::mutex> lock(w->passphraseLock);
        std::snprintf(w->Passphrase, sizeof w->Passphrase, "Aq7Zx2k");
        return w;
    }

    void StartServer() {
        // As the playback thread leaves it while it waits for a client.
        works->playRing = ring.data();
        works->playReady = 1;
        works->running = 1;
        hfamp::test::StartWsServerOnFreePort(works.get(), log, server, port, 7927);
    }
    void StopServer() {
        if (works) works->running = 0;
        // After a join the thread is no longer joinable, so a second call does nothing. TearDown
        // relies on this when a test has already stopped the server.
        if (server.joinable()) server.join();
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
    std::vector<std::string> Args(std::vector<std::string> more) {
        std::vector<std::string> a{"--passphrase-file", dir.file("pass")};
        a.insert(a.end(), more.begin(), more.end());
        a.push_back(Address());
        return a;
    }
    // Samples of ring slots [from, to) of `frames` frames each.
    Samples RingSamples(int from, int to, int frames) const {
        // A slot takes frames * 4 bytes, so frames must be the packet size the server stored: with
        // 480, slot 10 starts at byte 19200. Wrapping is not handled; the range must lie inside
        // the ring.
        Samples s;
        for (std::size_t i = static_cast<std::size_t>(from) * frames * 4; i < static_cast<std::size_t>(to) * frames * 4;
             i += 2)
            s.push_back(static_cast<std::int16_t>(ring[i] | ring[i + 1] << 8));
        return s;
    }

    test::TempDir dir;
    test::SimFixture sim;
    test::LogCapture log;
    SetupRecord setup;
    std::mutex wsMutex, serMut;
    TrxParams trx;
    std::vector<std::uint8_t> ring;
    // Declared after the records and mutexes it points to, so it is destroyed before them.
    std::unique_ptr<Works> works;
    int port = 0;
    std::thread server;
};

TEST_F(RemoteClientAudio, RawPacketsFromAWavFileFillThePlayRingInOrder) {
    // 60 packets of 2.5 ms: raw PCM that fits the server's frame buffer.
    Samples file;
    // The ramp passes 32767 and wraps, but no value occurs twice in its 14400 samples, so a lost,
    // repeated or swapped packet shows in the comparison.
    for (int i = 0; i < 60 * 120 * 2; ++i) file.push_back(static_cast<std::int16_t>(i * 7 - 25000));
    WriteWav(dir.file("in.wav"), file);
    Client c(Args({"--send", "CF 0 0 2500 2500 4", "--audio-in", dir.file("in.wav"), "--for", "30"}));
    ASSERT_TRUE(c.proc().waitForOutput("packets sent", 10000)) << c.proc().output();
    // The client's report only says the packets were sent; the server may still be storing the
    // last ones.
    ASSERT_TRUE(test::WaitFor([&] { return works->playWriteSlot.load() == 60; }, 5000))
        << works->playWriteSlot.load() << "\n" << c.proc().output();
    EXPECT_EQ(works->playFrames.load(), 120);
    EXPECT_EQ(works->audioCompressIn.load(), 0);
    EXPECT_EQ(RingSamples(0, 60, 120), file);
    EXPECT_NE(c.proc().output().find("end of " + dir.file("in.wav") + ": 60 packets sent"), std::string::npos)
        << c.proc().output();
    EXPECT_FALSE(log.contains("wrong message type")) << "every packet in the 16-bit length form";
    c.signal(SIGTERM);
    EXPECT_EQ(c.waitForEnd(), 0);
}

TEST_F(RemoteClientAudio, OpusToneReachesThePlayRingAsTheTone) {
    // At most 1.9 s of 10 ms packets: fewer than the ring's 200 slots
    // however the client is scheduled (it never sends ahead of its clock),
    // so none is overwritten before it is read.
    Client c(Args({"--send", "CF 32000 1 10000 10000 4", "--audio-in", "tone:1000@-10", "--for", "1.9"}));
    EXPECT_EQ(c.waitForEnd(), 0) << c.proc().output();
    // The connection closed: the server stores no more.
    ASSERT_TRUE(test::WaitFor([&] { return log.contains("TCP closed"); }, 5000)) << c.proc().output();
    const int written = works->playWriteSlot.load();
    // Thirty slots leave 20 after the first ten are skipped: 9600 frames, or about 200 cycles to
    // measure.
    ASSERT_GE(written, 30) << c.proc().output();
    // Slots from 10 on as one signal (the first ones hold the codec's start).
    const Samples played = RingSamples(10, written, 480);
    const auto left = Left(played, 0, played.size() / 2);
    // Opus does not keep the samples exactly, so pitch and level are compared with a margin.
    EXPECT_NEAR(FrequencyOf(left), 1000, 10);
    EXPECT_NEAR(DbfsOf(left), -10, 1);
    EXPECT_FALSE(log.contains("wrong message type"));
    EXPECT_NE(c.proc().output().find("audio rx=0 errors=0 level=- tx="), std::string::npos) << c.proc().output();
}

TEST_F(RemoteClientAudio, ServerAudioIntoAWavThatIsWholeHoweverTheClientEnds) {
    struct Case {
        const char* name;
        bool opus;
        // A client killed by SIGKILL shows as 128 + 9 = 137; one that handles its signal ends with
        // 0.
        int exitStatus;
    } cases[] = {
        {"SIGINT", true, 0},
        {"SIGTERM", false, 0},
        {"SIGKILL", false, 128 + SIGKILL},  // no chance to finish: the header is kept up to date
        {"--for", false, 0},
        {"server gone", false, 1},  // last: it stops the server
    };
    for (const Case& k : cases) {
        const std::string name = k.name;
        const std::string wav = dir.file("out.wav");
        ::unlink(wav.c_str());
        // A bitrate of 0 makes the server send raw PCM, and any case with Opus needs it set before
        // the packets go out.
        works->audioBitrate = k.opus ? 48000 : 0;
        Client c(Args({"--audio-out", wav, "--for", name == "--for" ? "2" : "30"}));
        ASSERT_TRUE(test::WaitFor([&] { return works->wsAuthorized.load() == 1; }, 5000)) << name;
        // Twenty 10 ms packets, then a heartbeat: once the client shows it,
        // it has taken every packet before it.
        Samples sent;
        for (int p = 0; p < 20; ++p) {
            // The raw ramp runs on across packets without repeating a value, so the exact
            // comparison also proves their order.
            const Samples pcm = k.opus ? Tone(1000, -10, 480, p * 480) : [p] {
                Samples s;
                for (int i = 0; i < 960; ++i) s.push_back(static_cast<std::int16_t>((p * 960 + i) * 3 - 20000));
                return s;
            }();
            sendWebSockAudioFrame(works.get(), pcm.data(), 480);
            sent.insert(sent.end(), pcm.begin(), pcm.end());
        }
        const std::uint8_t stamp[8] = {0, 0, 0, 1, 0, 0, 0, 2};
        sendWebSockHebFrame(works.get(), stamp, 8);
        ASSERT_TRUE(c.proc().waitForOutput("HB server-time", 5000)) << name << ": " << c.proc().output();
        EXPECT_EQ(c.proc().output().find("SO "), std::string::npos) << "the statistics line stands for them";

        // The "--for" case matches none of these and ends by its own 2 seconds, within which the
        // packets and the heartbeat must have arrived.
        if (name == "SIGINT") c.signal(SIGINT);
        if (name == "SIGTERM") c.signal(SIGTERM);
        if (name == "SIGKILL") c.signal(SIGKILL);
        if (name == "server gone") StopServer();
        EXPECT_EQ(c.waitForEnd(), k.exitStatus) << name << ": " << c.proc().output();
        if (name == "server gone") {
            EXPECT_NE(c.proc().output().find("the server closed the connection"), std::string::npos);
        }
        // SIGKILL cannot be caught, so that client prints no closing line and the file alone is
        // the evidence.
        if (name != "SIGKILL") {
            EXPECT_NE(c.proc().output().find("audio received 20 packets (0 decode errors)"), std::string::npos)
                << name << ": " << c.proc().output();
        }

        const Wav w = ReadWav(wav);
        EXPECT_EQ(w.fault, "") << name;
        EXPECT_EQ(w.rate, 48000) << name;
        EXPECT_EQ(w.channels, 2) << name;
        EXPECT_EQ(w.bits, 16) << name;
        ASSERT_EQ(w.samples.size(), 20u * 960) << name;
        if (k.opus) {
            // Skips the first 2400 frames, five packets or 50 ms, where the codec is still
            // starting. The remaining 7200 hold about 150 cycles.
            const auto left = Left(w.samples, 2400, 20 * 480);
            EXPECT_NEAR(FrequencyOf(left), 1000, 10) << name;
            EXPECT_NEAR(DbfsOf(left), -10, 1) << name;
        } else {
            EXPECT_EQ(w.samples, sent) << name;
        }
    }
}

TEST_F(RemoteClientAudio, BadAudioFilesAreUsageErrorsBeforeConnecting) {
    WriteWav(dir.file("ok.wav"), Samples(960, 0));
    {
        // 44.1 kHz: the same header with another rate.
        WriteWav(dir.file("cd.wav"), Samples(960, 0));
        std::ifstream in(dir.file("cd.wav"), std::ios::binary);
        std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Bytes 24 to 27 are the sample rate, lowest first: 0x0000AC44 is 44100.
        b[24] = static_cast<char>(0x44), b[25] = static_cast<char>(0xAC), b[26] = 0, b[27] = 0;
        std::ofstream(dir.file("cd.wav"), std::ios::binary) << b;
    }
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--audio-in", dir.file("missing.wav")}, "cannot read the sound file"},
        {{"--audio-in", dir.file("cd.wav")}, "is sampled at 44100 Hz"},
        {{"--audio-in", "tone:30000"}, "needs a frequency"},
        {{"--audio-in"}, "--audio-in needs"},
        {{"--audio-out", dir.file("no/such/dir/out.wav")}, "cannot create the WAV file"},
        {{"--audio-loop"}, "--audio-loop goes with --audio-in"},
        {{"--audio-in", dir.file("ok.wav"), "--audio-out", dir.path() + "/./ok.wav"}, "it would be overwritten"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{kRemote, "--passphrase-file", dir.file("pass")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // A lone "--audio-in" gets no address, because the address would be taken as its value and
        // the complaint about a missing one would not come. "--audio-loop" takes no value, so the
        // address can follow it.
        if (c.args.size() > 1 || c.args[0] == "--audio-loop") argv.push_back(Address());
        const auto r = test::RunProcess(argv, 20000);
        // Status 2 sets a usage error apart from the 1 of a lost connection.
        EXPECT_EQ(r.exitStatus, 2) << c.message << ": " << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
    EXPECT_FALSE(log.contains("Connected by")) << "none of them connected";
    // The last case names this file through "/./", so comparing the paths as text would not find
    // that input and output are the same.
    EXPECT_EQ(ReadWav(dir.file("ok.wav")).samples.size(), 960u) << "the input left as it was";
}

}  // namespace
}  // namespace hfamp
