// hfamp-sim's remote audio from outside: in remote mode its sound card's
// tone reaches a logged-in client as Opus "SO" frames, and the client's
// packets come out of the card, as ALSA's file plugin recorded them in
// the settings folder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <opus.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/clock.h"
#include "test_support.h"
#include "ws_test_client.h"

namespace hfamp::test {
namespace {

const std::string kSim = std::string(HFAMP_BIN_DIR) + "/hfamp-sim";
const std::string kRemote = std::string(HFAMP_BIN_DIR) + "/hfamp-remote";
constexpr const char* kPassphrase = "Rt5uV7w";

int FreePort() { return FreeTcpPort(4001); }

void PutBe32(WsTestClient::Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// The left sample of the last frame that is not silence in a recording of
// 16-bit stereo, or 0.
int LastSoundingLeft(const std::string& raw) {
    for (std::size_t f = raw.size() / 4; f-- > 0;) {
        const auto l = static_cast<std::int16_t>(static_cast<std::uint8_t>(raw[4 * f]) |
                                                 (static_cast<std::uint8_t>(raw[4 * f + 1]) << 8));
        const auto r = static_cast<std::int16_t>(static_cast<std::uint8_t>(raw[4 * f + 2]) |
                                                 (static_cast<std::uint8_t>(raw[4 * f + 3]) << 8));
        if (l != 0 || r != 0) return l;
    }
    return 0;
}

TEST(RemoteAudioE2E, TheSoundCardsToneReachesTheClientAndTheClientsAudioIsPlayed) {
    TempDir dir;
    const int port = FreePort();
    ASSERT_NE(port, 0);
    ::mkdir(dir.file("settings").c_str(), 0755);
    dir.write("settings/setup.txt", std::string("Passphrase: ") + kPassphrase + "\nTcpPort: " +
                                        std::to_string(port) + "\nLocalRemote: 1\n");
    BackgroundProcess sim({kSim, "--config", dir.file("settings"), "--for", "120", "--audio-tone", "1000@-20",
                           "--audio-noise", "off", "--quick-start"});
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(sim.waitForOutput("Listening on port " + std::to_string(port), 60000)) << sim.output();
    ASSERT_TRUE(sim.waitForOutput("output audio interface hfamp_sim_card opened", 30000)) << sim.output();

    WsTestClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_FALSE(client.handshake().empty());
    ASSERT_TRUE(client.sendRaw(WsTestClient::Text(kPassphrase)));
    // The audio configuration, as a client sends it first: Opus at 30000
    // bit/s to the client in 10 ms packets; raw 5 ms packets from it.
    WsTestClient::Bytes cf{0, 0};
    for (std::uint32_t v : {30000u, 0u, 10000u, 5000u, 10u}) PutBe32(cf, v);
    ASSERT_TRUE(client.sendRaw(WsTestClient::Binary("CF", cf)));
    ASSERT_TRUE(client.readFrameOf("CF", 5000).has_value()) << sim.output();

    // Its tone, through Opus.
    int err = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &err);
    ASSERT_EQ(err, OPUS_OK);
    std::vector<double> left;
    while (left.size() < 48000) {
        auto f = client.readFrameOf("SO", 5000);
        ASSERT_TRUE(f.has_value()) << sim.output();
        opus_int16 pcm[5760 * 2];
        const int n = opus_decode(decoder, f->data.data(), static_cast<opus_int32>(f->data.size()), pcm, 5760, 0);
        ASSERT_GT(n, 0) << opus_strerror(n);
        for (int i = 0; i < n; ++i) left.push_back(pcm[2 * i]);
    }
    opus_decoder_destroy(decoder);
    // The level of most packets: one the server had to drop (a busy
    // machine) leaves the decoder a click, which says nothing of the level.
    const std::vector<double> steady(left.begin() + 4800, left.end());
    int crossings = 0;
    std::vector<double> levels;
    double sum = 0;
    for (std::size_t i = 0; i < steady.size(); ++i) {
        sum += steady[i] * steady[i];
        if (i > 0 && steady[i - 1] < 0 && steady[i] >= 0) ++crossings;
        if (i % 480 == 479) {
            levels.push_back(20 * std::log10(std::sqrt(sum / 480) * std::sqrt(2.0) / 32767));
            sum = 0;
        }
    }
    std::nth_element(levels.begin(), levels.begin() + static_cast<long>(levels.size() / 2), levels.end());
    const double level = levels[levels.size() / 2];
    const double hz = crossings * 48000.0 / static_cast<double>(steady.size());
    EXPECT_NEAR(hz, 1000.0, 10.0);
    EXPECT_NEAR(level, -20.0, 1.0);

    // The client's audio: raw 5 ms packets of a counting pattern, sent on
    // the clock the card plays by. Its pre-buffer (ten packets) is shorter
    // than the card's buffer.
    const int frames = 240, packets = 60;
    const std::int64_t startUs = NowUs();
    for (int p = 0; p < packets; ++p) {
        WsTestClient::Bytes f{0x82, 126, (frames * 4 + 2) >> 8, (frames * 4 + 2) & 0xFF, 'S', 'O'};
        for (int i = 0; i < frames; ++i) {
            const auto v = static_cast<std::uint16_t>(p * frames + i + 1);
            for (std::uint16_t s : {v, static_cast<std::uint16_t>(-v)}) {
                f.push_back(static_cast<std::uint8_t>(s));
                f.push_back(static_cast<std::uint8_t>(s >> 8));
            }
        }
        ASSERT_TRUE(client.sendRaw(f));
        const std::int64_t due = startUs + (p + 1) * 5000;
        if (const std::int64_t wait = due - NowUs(); wait > 0) SleepUs(wait);
    }
    // Once the card has taken the last frame, the client leaves.
    ASSERT_TRUE(WaitFor([&] { return LastSoundingLeft(dir.read("settings/playback.raw")) == packets * frames; },
                        10000))
        << sim.output();
    client.close();
    ASSERT_TRUE(sim.waitForOutput("th_scrivi output audio interface closed", 10000)) << sim.output();

    const std::string raw = dir.read("settings/playback.raw");
    std::vector<std::int16_t> s(raw.size() / 2);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(raw[2 * i]) |
                                         (static_cast<std::uint8_t>(raw[2 * i + 1]) << 8));
    // Silence, then every frame of every packet once, in order and without
    // a gap, then silence.
    std::size_t i = 0;
    while (i + 1 < s.size() && s[i] == 0 && s[i + 1] == 0) i += 2;
    for (int next = 1; next <= packets * frames; ++next, i += 2) {
        ASSERT_LT(i + 1, s.size()) << "the recording ends before frame " << next;
        ASSERT_EQ(s[i], next) << "frame " << i / 2 << " of the recording";
        ASSERT_EQ(s[i + 1], -next) << "frame " << i / 2 << " of the recording";
    }
    for (; i < s.size(); ++i) ASSERT_EQ(s[i], 0) << "sample " << i << " after the last frame";
    sim.stop();
}

// Frequency (by zero crossings of the left channel) and level (median
// over 10 ms blocks, in dBFS of a sine's peak) of interleaved stereo.
struct ToneFound {
    double hz = 0;
    double dbfs = -999;
};
ToneFound FindTone(const std::vector<std::int16_t>& stereo) {
    std::vector<double> left;
    for (std::size_t i = 0; i + 1 < stereo.size(); i += 2) left.push_back(stereo[i]);
    ToneFound t;
    if (left.size() < 4800) return t;
    int crossings = 0;
    std::vector<double> levels;
    double sum = 0;
    for (std::size_t i = 0; i < left.size(); ++i) {
        sum += left[i] * left[i];
        if (i > 0 && left[i - 1] < 0 && left[i] >= 0) ++crossings;
        if (i % 480 == 479) {
            levels.push_back(20 * std::log10(std::sqrt(sum / 480) * std::sqrt(2.0) / 32767 + 1e-12));
            sum = 0;
        }
    }
    std::nth_element(levels.begin(), levels.begin() + static_cast<long>(levels.size() / 2), levels.end());
    t.dbfs = levels[levels.size() / 2];
    t.hz = crossings * 48000.0 / static_cast<double>(left.size());
    return t;
}

std::vector<std::int16_t> Samples(const std::string& bytes, std::size_t from, std::size_t n) {
    std::vector<std::int16_t> s;
    for (std::size_t i = from; i + 1 < from + n && i + 1 < bytes.size(); i += 2)
        s.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                              (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
    return s;
}

// The samples of a WAV file's "data" chunk (16-bit PCM).
std::vector<std::int16_t> WavSamples(const std::string& wav) {
    std::size_t at = 12;
    while (at + 8 <= wav.size()) {
        const std::string id = wav.substr(at, 4);
        const std::uint32_t size = static_cast<std::uint8_t>(wav[at + 4]) | (static_cast<std::uint8_t>(wav[at + 5]) << 8) |
                                   (static_cast<std::uint8_t>(wav[at + 6]) << 16) |
                                   (static_cast<std::uint32_t>(static_cast<std::uint8_t>(wav[at + 7])) << 24);
        if (id == "data") return Samples(wav, at + 8, size);
        at += 8 + size + (size & 1);
    }
    return {};
}

// The remote client program in both directions: it writes what the
// unit's sound card captured (a 1 kHz tone) to a WAV file a person can
// play, and its own tone comes out of the unit's sound card.
TEST(RemoteAudioE2E, HfampRemoteWritesTheUnitsToneAndPlaysItsOwn) {
    TempDir dir;
    const int port = FreePort();
    ASSERT_NE(port, 0);
    ::mkdir(dir.file("settings").c_str(), 0755);
    dir.write("settings/setup.txt", std::string("Passphrase: ") + kPassphrase + "\nTcpPort: " +
                                        std::to_string(port) + "\nLocalRemote: 1\n");
    dir.write("pass", std::string(kPassphrase) + "\n");
    BackgroundProcess sim({kSim, "--config", dir.file("settings"), "--for", "120", "--audio-tone", "1000@-20",
                           "--audio-noise", "off", "--quick-start"});
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(sim.waitForOutput("Listening on port " + std::to_string(port), 60000)) << sim.output();
    ASSERT_TRUE(sim.waitForOutput("output audio interface hfamp_sim_card opened", 30000)) << sim.output();

    ProcessResult r = RunProcess({kRemote, "--passphrase-file", dir.file("pass"), "--audio-out", dir.file("unit.wav"),
                                  "--audio-in", "tone:440@-20", "--quiet-spectrum", "--for", "6",
                                  "127.0.0.1:" + std::to_string(port)},
                                 60000);
    ASSERT_EQ(r.exitStatus, 0) << r.output;
    EXPECT_NE(r.output.find("audio rx="), std::string::npos) << r.output;

    // The unit's tone, past the first half second.
    const std::vector<std::int16_t> received = WavSamples(dir.read("unit.wav"));
    ASSERT_GT(received.size(), 2u * 48000 * 3) << r.output;
    const ToneFound unit = FindTone({received.begin() + 48000, received.end()});
    EXPECT_NEAR(unit.hz, 1000.0, 10.0);
    EXPECT_NEAR(unit.dbfs, -20.0, 1.0);

    // The client's tone as the card played it: silence, then the tone in
    // one piece for as long as it was sent (the card and the client keep
    // one clock, so no packet comes late, and a ring pass does not move
    // the writer), then silence.
    ASSERT_TRUE(sim.waitForOutput("th_scrivi output audio interface closed", 10000)) << sim.output();
    const std::string raw = dir.read("settings/playback.raw");
    const std::vector<std::int16_t> played = Samples(raw, 0, raw.size());
    auto silent = [&](std::size_t f) { return played[2 * f] == 0 && played[2 * f + 1] == 0; };
    std::size_t first = 0, last = played.size() / 2;
    while (first < last && silent(first)) ++first;
    while (last > first && silent(last - 1)) --last;
    int gaps = 0;
    std::size_t zeros = 0;
    for (std::size_t f = first; f < last; ++f) {
        zeros = silent(f) ? zeros + 1 : 0;
        if (zeros == 8) ++gaps;
    }
    std::printf("client tone: %zu frames, %d gaps\n", last - first, gaps);
    EXPECT_EQ(gaps, 0);
    EXPECT_EQ(sim.output().find("sound exausted"), std::string::npos);
    ASSERT_GT(last - first, 4u * 48000) << "the tone sent for 6 s";
    const ToneFound client = FindTone({played.begin() + static_cast<long>(2 * first),
                                       played.begin() + static_cast<long>(2 * last)});
    EXPECT_NEAR(client.hz, 440.0, 4.4);
    EXPECT_NEAR(client.dbfs, -20.0, 1.0);
    sim.stop();
}

}  // namespace
}  // namespace hfamp::test
