// Remote audio on real ALSA: th_leggi and th_scrivi against the
// simulator's sound card (an ALSA plugin paced by the clock), with ALSA's
// file plugin recording what is played, and a logged-in WebSocket client
// on the real server thread.
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <netinet/in.h>
#include <opus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "amp/alarms.h"
#include "core/clock.h"
#include "core/setup_state.h"
#include "core/works.h"
#include "remote/audio.h"
#include "remote/trx_link.h"
#include "remote/trx_params.h"
#include "remote/ws_server.h"
#include "sim/sound_card/asoundrc.h"
#include "test_support.h"
#include "ws_server_rig.h"
#include "ws_test_client.h"

namespace hfamp {
namespace {

using test::WsTestClient;
using Bytes = WsTestClient::Bytes;

std::int64_t MonotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::vector<std::int16_t> ReadRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> s(bytes.size() / 2);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                         (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    return s;
}

// A client "SO" packet: 16-bit length form.
Bytes SoFrame(const std::uint8_t* data, std::size_t n) {
    Bytes f{0x82, 126, static_cast<std::uint8_t>((n + 2) >> 8), static_cast<std::uint8_t>((n + 2) & 0xFF), 'S', 'O'};
    f.insert(f.end(), data, data + n);
    return f;
}

void PutBe32(Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// The counting pattern of the client's packets: frame g carries g + 1 on
// the left and its negative on the right (never silence).
std::int16_t PatternLeft(int g) { return static_cast<std::int16_t>(g % 32000 + 1); }

class RemoteAudio : public ::testing::Test {
protected:
    void SetUp() override {
        audioPauses().openRetryMs = 1;
        audioPauses().playbackStartMs = 0;
        audioPauses().prepareRetryMs = 20;
        audioPauses().captureStallMs = 2000;

        works = std::make_unique<Works>();
        works->platform = sim.platform.get();
        works->setup = &setup;
        works->wsMutex = &wsMutex;
        works->serMut = &serMut;
        works->trxParams = &trx;
        works->running = 1;
        works->alarmsMuted = 0;
        trx.clientAudioGate = 1;
        works->trxParamsZeroed = true;
        setup.EnableRead = '1';
        setup.EnableWrite = '1';
        setup.WebSocket = '1';
        std::snprintf(setup.AudioIn, sizeof setup.AudioIn, "plughw:1,0");
        std::snprintf(setup.AudioOut, sizeof setup.AudioOut, "plughw:1,0");
        std::snprintf(setup.InChannels, sizeof setup.InChannels, "2");
        works->AudioBuffers = 20;
        works->captureFrames = 480;
        works->playFrames = 480;
        works->bufferingPackets = 10;
        works->audioBitrate = 30000;
        works->audioCompressIn = 0;
        {
            std::lock_guard<std::mutex> lock(works->passphraseLock);
            std::snprintf(works->Passphrase, sizeof works->Passphrase, "Kq3Vm8p");
        }
        int err = 0;
        works->opusEncoder = opus_encoder_create(kAudioSampleRate, 2, OPUS_APPLICATION_AUDIO, &err);
        ASSERT_EQ(err, OPUS_OK);
        opus_encoder_ctl(works->opusEncoder, OPUS_SET_BITRATE(30000));
        works->opusDecoder = opus_decoder_create(kAudioSampleRate, 2, &err);
        ASSERT_EQ(err, OPUS_OK);
        sim.platform->mapDevice("plughw:1,0", "hfamp_sim_card");
        card.capture.noise = false;
        card.playbackFile = dir.file("playback.raw");
    }

    void TearDown() override {
        works->running = 0;
        setup.EnableRead = '0';
        setup.EnableWrite = '0';
        for (std::thread* t : {&leggi, &scrivi, &server})
            if (t->joinable()) t->join();
        opus_encoder_destroy(works->opusEncoder);
        opus_decoder_destroy(works->opusDecoder);
        works->opusEncoder = nullptr;
        works->opusDecoder = nullptr;
        snd_config_update_free_global();
    }

    // The card as configured in `card`, in place before any thread opens it.
    void UseCard() {
        std::string error;
        const std::string rc = dir.file("asoundrc");
        ASSERT_TRUE(sim::WriteAsoundrc(rc, card, &error)) << error;
        ASSERT_TRUE(sim::UseAsoundrc(rc, &error)) << error;
        snd_config_update_free_global();  // read it afresh
    }

    void StartServer() {
        hfamp::test::StartWsServerOnFreePort(works.get(), log, server, port, 7933);
    }

    // The playback thread ready, a client logged in, and its audio in raw
    // 5 ms packets of 240 frames (a raw packet fits the server's buffer).
    void StartPlaybackFor(WsTestClient& client) {
        scrivi = std::thread(th_scrivi, works.get());
        ASSERT_TRUE(test::WaitFor([&] { return works->playReady.load() == 1; }, 5000));
        Login(client);
        SendConfig(client, 30000, 0, 10000, 5000, 10);
    }

    void Login(WsTestClient& c) {
        ASSERT_TRUE(c.connect(port));
        ASSERT_FALSE(c.handshake().empty());
        ASSERT_TRUE(c.sendRaw(WsTestClient::Text("Kq3Vm8p")));
        ASSERT_TRUE(test::WaitFor([&] { return works->wsAuthorized.load() == 1; }, 3000));
    }

    // Audio configuration from the client: its packets of playUs, raw.
    void SendConfig(WsTestClient& c, std::uint32_t bitrate, std::uint32_t compressIn, std::uint32_t captureUs,
                    std::uint32_t playUs, std::uint32_t buffering) {
        Bytes data{0, 0};
        for (std::uint32_t v : {bitrate, compressIn, captureUs, playUs, buffering}) PutBe32(data, v);
        ASSERT_TRUE(c.sendRaw(WsTestClient::Binary("CF", data)));
        ASSERT_TRUE(c.readFrameOf("CF").has_value());
    }

    // Packets first..last (1-based) of the counting pattern, raw.
    void SendPackets(WsTestClient& c, int first, int last, int frames) {
        std::vector<std::uint8_t> pcm(static_cast<std::size_t>(frames) * 4);
        for (int p = first; p <= last; ++p) {
            for (int i = 0; i < frames; ++i) {
                const int g = (p - 1) * frames + i;
                const auto l = static_cast<std::uint16_t>(PatternLeft(g));
                const auto r = static_cast<std::uint16_t>(-PatternLeft(g));
                std::uint8_t* at = &pcm[static_cast<std::size_t>(i) * 4];
                at[0] = static_cast<std::uint8_t>(l);
                at[1] = static_cast<std::uint8_t>(l >> 8);
                at[2] = static_cast<std::uint8_t>(r);
                at[3] = static_cast<std::uint8_t>(r >> 8);
            }
            ASSERT_TRUE(c.sendRaw(SoFrame(pcm.data(), pcm.size())));
        }
    }

    // True once the recording ends in silence after a frame whose left
    // sample is `left`.
    bool RecordedSilenceAfter(std::int16_t left) const {
        const std::vector<std::int16_t> s = ReadRaw(card.playbackFile);
        std::size_t end = s.size() / 2 * 2;
        while (end >= 2 && s[end - 2] == 0 && s[end - 1] == 0) end -= 2;
        return end >= 2 && end < s.size() && s[end - 2] == left;
    }

    test::TempDir dir;
    test::SimFixture sim;
    test::LogCapture log;
    SetupRecord setup;
    std::mutex wsMutex, serMut;
    TrxParams trx;
    std::unique_ptr<Works> works;
    sim::SoundCardConfig card;
    int port = 0;
    std::thread server, leggi, scrivi;
};

// Zero crossings (rising, interpolated) over the samples: frequency in Hz.
double FrequencyOf(const std::vector<float>& s) {
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            const double t = static_cast<double>(i - 1) + s[i - 1] / (s[i - 1] - s[i]);
            if (first < 0) first = t;
            last = t;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    return (crossings - 1) * kAudioSampleRate / (last - first);
}

// Peak level of a sine from its RMS, dBFS: the median over 10 ms blocks
// (a packet dropped on a busy machine leaves the decoder a click, which
// says nothing of the level).
double LevelOf(const std::vector<float>& s) {
    std::vector<double> levels;
    for (std::size_t at = 0; at + 480 <= s.size(); at += 480) {
        double sum = 0;
        for (std::size_t i = at; i < at + 480; ++i) sum += static_cast<double>(s[i]) * s[i];
        levels.push_back(20 * std::log10(std::sqrt(sum / 480) * std::sqrt(2.0) / 32767.0));
    }
    std::nth_element(levels.begin(), levels.begin() + static_cast<long>(levels.size() / 2), levels.end());
    return levels[levels.size() / 2];
}

TEST_F(RemoteAudio, ToneInTheCaptureReachesTheClientAsOpusSoFrames) {
    card.capture.toneHz = 1000;
    card.capture.toneDbfs = -20;
    card.capture.toneDelayMs = 300;
    card.capture.onsetFile = dir.file("onset");
    UseCard();
    StartServer();
    WsTestClient client;
    Login(client);
    leggi = std::thread(th_leggi, works.get());

    OpusDecoder* decoder = nullptr;
    int err = 0;
    decoder = opus_decoder_create(kAudioSampleRate, 2, &err);
    ASSERT_EQ(err, OPUS_OK);
    std::vector<float> left;
    std::int64_t onsetFrameNs = -1;
    int frames = 0;
    while (left.size() < static_cast<std::size_t>(kAudioSampleRate) * 3 / 2) {
        auto f = client.readFrameOf("SO", 3000);
        ASSERT_TRUE(f.has_value()) << "no SO frame after " << frames;
        const std::int64_t at = MonotonicNs();
        ++frames;
        opus_int16 pcm[5760 * 2];
        const int n = opus_decode(decoder, f->data.data(), static_cast<opus_int32>(f->data.size()), pcm, 5760, 0);
        ASSERT_EQ(n, 480) << opus_strerror(n);
        for (int i = 0; i < n; ++i) {
            left.push_back(pcm[2 * i]);
            if (onsetFrameNs < 0 && std::abs(pcm[2 * i]) > 1000) onsetFrameNs = at;
        }
    }
    opus_decoder_destroy(decoder);
    ASSERT_GT(onsetFrameNs, 0) << "the tone never arrived";

    // A steady half second well after the onset.
    std::size_t start = 0;
    while (start < left.size() && std::abs(left[start]) <= 1000) ++start;
    start += kAudioSampleRate / 10;
    ASSERT_LT(start + kAudioSampleRate / 2, left.size());
    const std::vector<float> steady(left.begin() + static_cast<long>(start),
                                    left.begin() + static_cast<long>(start + kAudioSampleRate / 2));
    EXPECT_NEAR(FrequencyOf(steady), 1000.0, 10.0);
    EXPECT_NEAR(LevelOf(steady), -20.0, 1.0);

    long long adcNs = 0, deliveredNs = 0;
    std::FILE* onset = std::fopen(card.capture.onsetFile.c_str(), "r");
    ASSERT_NE(onset, nullptr);
    ASSERT_EQ(std::fscanf(onset, "%lld %lld", &adcNs, &deliveredNs), 2);
    std::fclose(onset);
    std::printf("capture to SO frame: %.1f ms from the card's clock, %.1f ms from the read that took it\n",
                static_cast<double>(onsetFrameNs - adcNs) / 1e6, static_cast<double>(onsetFrameNs - deliveredNs) / 1e6);
}

TEST_F(RemoteAudio, RawModeDeliversTheCapturedSamplesExactly) {
    // A looped file of 4801 frames: frame i is i + 1 left, -(i + 1) right.
    const int fileFrames = 4801;
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < fileFrames; ++i)
        for (int v : {i + 1, -(i + 1)}) {
            const auto u = static_cast<std::uint16_t>(v);
            bytes.push_back(static_cast<std::uint8_t>(u));
            bytes.push_back(static_cast<std::uint8_t>(u >> 8));
        }
    dir.write("signal.raw", std::string(bytes.begin(), bytes.end()));
    card.capture.signalFile = dir.file("signal.raw");
    works->audioBitrate = 0;
    UseCard();
    StartServer();
    WsTestClient client;
    Login(client);
    leggi = std::thread(th_leggi, works.get());

    int previous = 0;
    for (int packet = 0; packet < 50; ++packet) {
        auto f = client.readFrameOf("SO", 3000);
        ASSERT_TRUE(f.has_value());
        ASSERT_EQ(f->data.size(), 1920u) << "480 frames of 16-bit stereo";
        for (std::size_t i = 0; i < 480; ++i) {
            const auto l = static_cast<std::int16_t>(f->data[4 * i] | (f->data[4 * i + 1] << 8));
            const auto r = static_cast<std::int16_t>(f->data[4 * i + 2] | (f->data[4 * i + 3] << 8));
            ASSERT_EQ(r, -l);
            // Consecutive frames of the file, across packets too (a
            // frame lost to a busy lock would break the count).
            if (previous != 0) {
                ASSERT_EQ(l, previous % fileFrames + 1) << "packet " << packet << " frame " << i;
            }
            previous = l;
        }
    }
}

// A card whose capture period is longer than a packet wakes the reader
// once for several packets: each wake-up is read to its end, so the
// capture keeps up and no overrun ends it.
TEST_F(RemoteAudio, CaptureKeepsUpWithPeriodsLongerThanAPacket) {
    works->audioBitrate = 0;
    card.capture.periodFrames = 2048;
    UseCard();
    StartServer();
    WsTestClient client;
    Login(client);
    leggi = std::thread(th_leggi, works.get());
    // Two seconds: more than the card's buffer several times over.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(client.readFrameOf("SO", 3000).has_value()) << i;
    EXPECT_FALSE(log.contains("error reading pcm handler"));
    EXPECT_EQ(ExistError(works.get(), ERR_AUDIO_READ), 0);
}

TEST_F(RemoteAudio, ClientPacketsPlayWholeAndInOrderAndAgainAfterTheGateCloses) {
    UseCard();
    StartServer();
    WsTestClient client;
    StartPlaybackFor(client);
    ASSERT_EQ(works->playFrames.load(), 240);
    const int frames = 240;

    // Ten packets fill the pre-buffer; playback starts with the 11th.
    SendPackets(client, 1, 10, frames);
    ASSERT_TRUE(test::WaitFor([&] { return works->playWriteSlot.load() == 10; }, 3000));
    EXPECT_EQ(works->playStarted.load(), 0);
    EXPECT_FALSE(log.contains("th_scrivi pcm callback started"));
    SendPackets(client, 11, 120, frames);
    ASSERT_TRUE(test::WaitFor([&] { return log.contains("th_scrivi pcm callback started"); }, 3000));
    // Played through (5 periods a packet): the reader waits at the writer.
    ASSERT_TRUE(test::WaitFor([&] { return works->playReadSlot.load() >= 120 * 5; }, 5000));

    // The transceiver closes the client-audio gate: silence until ten
    // further packets have come. It stays closed until the recording shows
    // that silence: what the device holds plays on after the gate closes,
    // and packets after a gate that opens again before it has played out
    // follow packet 120 without a gap.
    std::uint8_t block[31] = {};
    block[10] = 0x40;
    storeParameters(works.get(), sizeof block, block);
    EXPECT_EQ(works->playStarted.load(), 0);
    ASSERT_TRUE(test::WaitFor([&] { return RecordedSilenceAfter(PatternLeft(120 * frames - 1)); }, 5000));
    block[10] = 0x41;
    storeParameters(works.get(), sizeof block, block);
    SendPackets(client, 121, 130, frames);
    ASSERT_TRUE(test::WaitFor([&] { return works->playWriteSlot.load() == 10; }, 3000));
    EXPECT_EQ(works->playStarted.load(), 0);
    EXPECT_EQ(works->playReadSlot.load(), 0);
    SendPackets(client, 131, 150, frames);
    ASSERT_TRUE(test::WaitFor([&] { return works->playStarted.load() == 1; }, 3000));
    ASSERT_TRUE(test::WaitFor([&] { return works->playReadSlot.load() >= 30 * 5; }, 5000));

    client.close();
    ASSERT_TRUE(test::WaitFor([&] { return log.contains("th_scrivi output audio interface closed"); }, 5000));

    // What ALSA's file plugin recorded: silence, packets 1-120 whole and in
    // order, silence, packets 121-150, silence.
    const std::vector<std::int16_t> s = ReadRaw(card.playbackFile);
    ASSERT_GT(s.size(), static_cast<std::size_t>(150 * frames * 2));
    std::size_t at = 0;
    auto skipSilence = [&] {
        const std::size_t from = at;
        while (at < s.size() && s[at] == 0) ++at;
        return (at - from) / 2;
    };
    // A packet the server had not stored when its turn came is waited
    // for with silence: gaps may fall between packets, never inside one.
    int gaps = 0;
    auto expectRun = [&](int firstPacket, int lastPacket) {
        for (int g = (firstPacket - 1) * frames; g < lastPacket * frames; ++g) {
            if (g % frames == 0 && g != (firstPacket - 1) * frames && skipSilence() > 0) ++gaps;
            ASSERT_LT(at + 1, s.size()) << "recording ends at frame " << g;
            ASSERT_EQ(s[at], PatternLeft(g)) << "frame " << g;
            ASSERT_EQ(s[at + 1], -PatternLeft(g)) << "frame " << g;
            at += 2;
        }
    };
    EXPECT_GE(skipSilence(), 192u) << "the device starts on a period of silence";
    expectRun(1, 120);
    EXPECT_GT(skipSilence(), 0u);
    expectRun(121, 150);
    skipSilence();
    EXPECT_EQ(at, s.size()) << "nothing but silence after the last packet";
    std::printf("%d gaps of silence between packets (packets the server had not stored in time)\n", gaps);
}

TEST_F(RemoteAudio, PlaybackRecoversFromAnUnderrun) {
    card.playbackFaults.xrunAfterMs = 200;
    UseCard();
    StartServer();
    WsTestClient client;
    StartPlaybackFor(client);
    SendPackets(client, 1, 150, 240);
    // The handler meets the underrun where it next asks the device: for
    // its room ("prepare to output ...", then "1") or in a write ("3").
    ASSERT_TRUE(test::WaitFor(
        [&] {
            const std::vector<std::string> lines = log.lines();
            return log.contains("prepare to output audio interface failed") ||
                   std::find(lines.begin(), lines.end(), "3") != lines.end();
        },
        5000));
    // It plays on: the ring is read to its end.
    ASSERT_TRUE(test::WaitFor([&] { return works->playReadSlot.load() >= 150 * 5; }, 5000));
    EXPECT_EQ(ExistError(works.get(), ERR_AUDIO_WRITE), 0);
}

TEST_F(RemoteAudio, APlaybackDeviceThatFailsIsOpenedAgain) {
    card.playbackFaults.failAfterMs = 200;
    UseCard();
    StartServer();
    WsTestClient client;
    StartPlaybackFor(client);
    SendPackets(client, 1, 100, 240);
    ASSERT_TRUE(test::WaitFor([&] { return log.contains("th_scrivi output audio interface lost"); }, 5000));
    ASSERT_TRUE(test::WaitFor([&] { return log.count("output audio interface hfamp_sim_card opened") >= 2; }, 5000));
}

// A playback device that stops taking frames holds up neither the end of
// a connection nor the next one.
TEST_F(RemoteAudio, APlaybackDeviceThatStallsIsDroppedAtTheEndOfTheConnection) {
    card.playbackFaults.stallAfterMs = 200;
    UseCard();
    StartServer();
    WsTestClient client;
    StartPlaybackFor(client);
    SendPackets(client, 1, 100, 240);
    ASSERT_TRUE(test::WaitFor([&] { return log.contains("th_scrivi pcm callback started"); }, 3000));
    client.close();
    ASSERT_TRUE(test::WaitFor([&] { return log.contains("th_scrivi output audio interface closed"); }, 5000));
    ASSERT_TRUE(test::WaitFor([&] { return works->playReady.load() == 1; }, 5000)) << "ready for the next client";
    EXPECT_EQ(ExistError(works.get(), ERR_AUDIO_WRITE), 0);
}

// The failure exits of both threads, each on a card that fails its way.
TEST_F(RemoteAudio, FailuresEndInTheirExits) {
    struct Case {
        const char* name;
        bool capture;
        const char* device;        // AudioIn / AudioOut
        sim::SoundCardFaults faults;
        const char* line;          // logged on the way out
    } cases[] = {
        {"capture device missing", true, "hfamp_no_such_pcm", {},
         "cannot open capture audio device 'hfamp_no_such_pcm' (No such file or directory) after 100/10\""},
        {"capture overrun", true, "plughw:1,0", {300, -1, -1}, "error reading pcm handler (Broken pipe)"},
        {"capture device gone", true, "plughw:1,0", {-1, 300, -1}, "error reading pcm handler (No such device)"},
        {"capture stalls", true, "plughw:1,0", {-1, -1, 300}, "error reading pcm handler (Input/output error)"},
        {"playback device missing", false, "hfamp_no_such_pcm", {},
         "th_scrivi cannot open output audio device hfamp_no_such_pcm (No such file or directory)"},
    };
    audioPauses().captureStallMs = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        card.captureFaults = c.faults;
        UseCard();
        works->remoteRestart = 0;
        DeleteErrore(works.get(), ERR_AUDIO_READ);
        DeleteErrore(works.get(), ERR_AUDIO_WRITE);
        setup.EnableRead = '1';
        setup.EnableWrite = '1';
        char* name = c.capture ? setup.AudioIn : setup.AudioOut;
        std::snprintf(name, 20, "%s", c.device);
        std::atomic<bool> ended{false};
        std::thread t([&] {
            (c.capture ? th_leggi : th_scrivi)(works.get());
            ended = true;
        });
        ASSERT_TRUE(test::WaitFor([&] { return ended.load(); }, 10000));
        t.join();
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_EQ(ExistError(works.get(), c.capture ? ERR_AUDIO_READ : ERR_AUDIO_WRITE), 1);
        EXPECT_EQ(works->remoteRestart.load(), 1);
        EXPECT_EQ((c.capture ? setup.EnableRead : setup.EnableWrite).load(), '0');
        EXPECT_EQ(c.capture ? static_cast<void*>(works->capPcm.load()) : static_cast<void*>(works->playPcm.load()),
                  nullptr);
        if (!c.capture) {
            EXPECT_EQ(works->playReady.load(), 0);
        }
        std::snprintf(name, 20, "plughw:1,0");
    }
}

// Both threads end soon after their run characters are cleared, even on
// a device that has stopped delivering and with no client.
TEST_F(RemoteAudio, ThreadsEndPromptlyWhenStopped) {
    card.captureFaults.stallAfterMs = 0;  // not one frame comes
    audioPauses().captureStallMs = 600000;
    UseCard();
    std::atomic<int> ended{0};
    leggi = std::thread([&] {
        th_leggi(works.get());
        ++ended;
    });
    scrivi = std::thread([&] {
        th_scrivi(works.get());
        ++ended;
    });
    ASSERT_TRUE(test::WaitFor([&] { return works->playReady.load() == 1 && works->capPcm.load() != nullptr; }, 5000));
    setup.EnableRead = '0';
    setup.EnableWrite = '0';
    ASSERT_TRUE(test::WaitFor([&] { return ended.load() == 2; }, 3000));
    EXPECT_TRUE(log.contains("capture audio interface closed"));
    EXPECT_TRUE(log.contains("th_leggi END"));
    EXPECT_TRUE(log.contains("th_scrivi output audio interface closed"));
    EXPECT_EQ(ExistError(works.get(), ERR_AUDIO_READ), 0);
    EXPECT_EQ(works->running.load(), 1) << "stopping playback does not end the program";
}

}  // namespace
}  // namespace hfamp
