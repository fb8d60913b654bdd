// Remote audio without a device: the packet sizes the setup gives, the
// playback ring's arithmetic and its corrections at a wrap, and the Opus
// packets the capture side sends for each packet duration.
#include "remote/audio.h"

#include <gtest/gtest.h>

#include <opus.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/setup_file.h"
#include "core/works.h"
#include "remote/ws_frames.h"
#include "test_support.h"

namespace hfamp {
namespace {

// Works keeps plain pointers to the platform, the setup and the mutex, so they are declared before
// it: members are destroyed in reverse order and Works goes first. The destructor's body runs
// earlier still and detaches the log from the platform while that exists.
struct AudioRig {
    test::SimFixture sim;
    SetupRecord setup;
    std::mutex wsMutex;
    std::unique_ptr<Works> works = std::make_unique<Works>();
    AudioRig() {
        works->platform = sim.platform.get();
        works->setup = &setup;
        works->wsMutex = &wsMutex;
        works->running = 1;
        SetLogPlatform(sim.platform.get());
    }
    ~AudioRig() { SetLogPlatform(nullptr); }
    // The setup file with these audio times, read as at start-up.
    void ReadTimes(const std::string& chunk, const std::string& buffering) {
        sim.dir.write("setup.txt", "ChunkTime: " + chunk + "\nBufferingTime: " + buffering + "\n");
        // A failed ASSERT returns from this function alone and the calling test goes on, so the
        // callers check the frame counts themselves.
        ASSERT_EQ(readSetup(works.get()), 0);
    }
};

TEST(RemoteAudioSizes, PacketsAndRingPassFromTheSetup) {
    AudioRig rig;
    rig.ReadTimes("10.000000", "100.000000");
    EXPECT_EQ(rig.works->captureFrames.load(), 480);
    EXPECT_EQ(rig.works->playFrames.load(), 480);
    EXPECT_EQ(rig.works->bufferingPackets.load(), 10);
    EXPECT_EQ(PlayRingPeriods(rig.works->playFrames.load()), 2000);

    // However "CF" sets the packet size, a ring pass stays inside the ring.
    struct Case {
        int playFrames, periods;
    } cases[] = {{240, 1000}, {960, 4000}, {5000, 4000}, {120, 500}, {0, 1}, {-7, 1}, {20, 83}};
    // The expected counts are playFrames * 200 / 48, rounded down and held between 1 and 4000: 20
    // frames give 83, 5000 would give 20833 and is cut to 4000, and 0 or -7 gives 1, so a pass is
    // never empty.
    for (const Case& c : cases) {
        EXPECT_EQ(PlayRingPeriods(c.playFrames), c.periods) << c.playFrames;
        EXPECT_LE(PlayPeriodOffset(c.periods - 1, c.periods) + kPlayPeriodBytes,
                  static_cast<std::size_t>(kPlayRingBytes));
    }
    EXPECT_EQ(PlayPeriodOffset(10, 2000), 10u * 192);
    EXPECT_EQ(PlayPeriodOffset(2000, 2000), 0u) << "a period past the pass is period 0";
    EXPECT_EQ(PlayPeriodOffset(-1, 2000), 0u);
    // A pass of 100000 periods is longer than the ring, so the ring's own 4000 periods are the
    // limit: 3999 is the last with an offset of its own.
    EXPECT_EQ(PlayPeriodOffset(3999, 100000), 3999u * 192) << "never past the ring";
    EXPECT_EQ(PlayPeriodOffset(4000, 100000), 0u);
}

TEST(RemoteAudioSizes, APeriodIsPlayedOnlyFromSlotsTheWriterHasFinished) {
    struct Case {
        int period, playFrames, writeSlot;
        bool written;
    } cases[] = {
        {0, 480, 1, true},    {0, 480, 0, false},   {9, 480, 0, false},  {10, 480, 0, true},
        {10, 480, 1, false},  {1999, 480, 199, false}, {1999, 480, 0, true},
        {2, 120, 1, false},   // 2.5-period packets: period 2 ends in slot 1
        {2, 120, 0, false},   {2, 120, 2, true},
        {0, 480, 200, false}, // the writer's index past the ring is its slot
        {5, 0, 7, true},      // a packet size of 0 is taken as 1 frame
    };
    // A period covers frames period * 48 to period * 48 + 47, and counts as written when the
    // writer's slot holds neither its first nor its last frame. With 120-frame packets period 2
    // covers frames 96 to 143, in slots 0 and 1, so a writer in either one holds it back and a
    // writer in slot 2 lets it play.
    for (const Case& c : cases)
        EXPECT_EQ(PlayPeriodWritten(c.period, c.playFrames, c.writeSlot), c.written)
            << "period " << c.period << " frames " << c.playFrames << " writer " << c.writeSlot;
}

class PlayRing : public ::testing::Test {
protected:
    void SetUp() override {
        // Ten packets of 480 frames are 100 ms, and a pass is 2000 periods. The reader's slot
        // counts periods while the writer's counts packets.
        works->playFrames = 480;
        works->bufferingPackets = 10;
        works->playStarted = 1;
    }
    // Runs the reader to the end of its pass (the next advance wraps it).
    void ToEndOfPass() { works->playReadSlot = PlayRingPeriods(works->playFrames.load()) - 1; }

    test::LogCapture log;
    std::unique_ptr<Works> works = std::make_unique<Works>();
};

TEST_F(PlayRing, TheReaderStepsThroughOnePassAndStaysAtZeroBeforeTheStart) {
    works->playReadSlot = 7;
    EXPECT_FALSE(AdvancePlayRead(works.get()));
    EXPECT_EQ(works->playReadSlot.load(), 8);
    ToEndOfPass();
    EXPECT_TRUE(AdvancePlayRead(works.get())) << "the wrap";
    EXPECT_EQ(works->playReadSlot.load(), 0);

    works->playStarted = 0;
    works->playReadSlot = 5;
    EXPECT_FALSE(AdvancePlayRead(works.get())) << "silence is not a pass";
    EXPECT_EQ(works->playReadSlot.load(), 0) << "silence is played from period 0";

    // The packet size shrank under the reader: it wraps.
    works->playStarted = 1;
    works->playReadSlot = 3000;
    works->playFrames = 240;
    EXPECT_TRUE(AdvancePlayRead(works.get()));
    EXPECT_EQ(works->playReadSlot.load(), 0);
}

// The lead is what is still to be heard at a wrap: the writer's slots
// and what the device holds.
TEST_F(PlayRing, AtEachWrapTheLeadIsHeldNearThePreBuffer) {
    struct Case {
        int frames;  // playFrames
        int writer;
        long queued;  // frames the device holds
        int buffering;
        int changed;
        int writerAfter;
        const char* line;  // logged, or nullptr
    } cases[] = {
        {480, 25, 0, 10, 0, 10, "too much sound 20"},
        {480, 20, 0, 10, 0, 10, "too much sound 20"},
        {480, 19, 0, 10, 0, 19, nullptr},
        {480, 5, 0, 10, 0, 5, nullptr},
        {480, 4, 0, 10, 0, 10, "sound exausted"},
        {480, 0, 0, 10, 0, 10, "sound exausted"},
        // A session's first wrap: 7.6 packets in a full device of 20 periods.
        {480, 3, 3648, 10, 0, 3, nullptr},
        {480, 4, 480, 10, 0, 4, nullptr},
        {480, 3, 480, 10, 0, 9, "sound exausted"},
        {480, 12, 3839, 10, 0, 12, nullptr},
        {480, 13, 3840, 10, 0, 2, "too much sound 20"},
        // The device alone holds more than the pre-buffer.
        {480, 1, 9600, 10, 0, 0, "too much sound 20"},
        // Its frames count as packets of the client's size.
        {480, 5, 3648, 10, 0, 5, nullptr},
        {240, 5, 3648, 10, 0, 0, "too much sound 20"},
        // "CF" changed the pre-buffer.
        {480, 15, 0, 10, 1, 10, nullptr},
        {480, 12, 2400, 10, 1, 5, nullptr},
        {480, 30, 0, 5, 1, 5, "too much sound 10"},
        // No pre-buffer: nothing to hold.
        {480, 7, 0, 0, 0, 7, nullptr},
        {480, 7, 0, 0, 1, 0, nullptr},
        {480, 150, 0, 500, 0, 150, nullptr},  // more than the ring: held inside it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "frames " << c.frames << " writer " << c.writer << " queued " << c.queued
                                        << " B " << c.buffering << " changed " << c.changed);
        const std::size_t lines = log.lines().size();
        works->playFrames = c.frames;
        works->bufferingPackets = c.buffering;
        works->bufferingChanged = c.changed;
        works->playWriteSlot = c.writer;
        HoldPlayLead(works.get(), c.queued);
        EXPECT_EQ(works->playWriteSlot.load(), c.writerAfter);
        EXPECT_EQ(works->bufferingChanged.load(), 0);
        const std::vector<std::string> all = log.lines();
        const std::vector<std::string> added(all.begin() + static_cast<long>(lines), all.end());
        if (c.line) {
            ASSERT_EQ(added.size(), 1u);
            EXPECT_EQ(added[0], c.line);
        } else {
            EXPECT_TRUE(added.empty()) << added[0];
        }
    }
}

// What a client receives for one captured packet of each packet duration.
TEST(RemoteAudioOpus, EachOpusPacketDurationEncodesAndOthersSendNothing) {
    AudioRig rig;
    Works* w = rig.works.get();
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    w->wsClientFd = sv[0];
    w->wsAuthorized = 1;
    int err = 0;
    w->opusEncoder = opus_encoder_create(kAudioSampleRate, 2, OPUS_APPLICATION_AUDIO, &err);
    ASSERT_EQ(err, OPUS_OK);
    OpusDecoder* decoder = opus_decoder_create(kAudioSampleRate, 2, &err);
    ASSERT_EQ(err, OPUS_OK);
    test::LogCapture log;

    // At 48 kHz the durations Opus can encode here, 2.5 to 60 ms, are 120 to 2880 frames. 7 ms
    // gives 336 and 12 ms gives 576, sizes the encoder refuses.
    struct Case {
        const char* chunk;
        int frames;
        bool sent;
    } cases[] = {{"2.500000", 120, true}, {"5.000000", 240, true},  {"10.000000", 480, true},
                 {"20.000000", 960, true}, {"40.000000", 1920, true}, {"60.000000", 2880, true},
                 {"7.000000", 336, false}, {"12.000000", 576, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk);
        rig.ReadTimes(c.chunk, "100.000000");
        ASSERT_EQ(w->captureFrames.load(), c.frames);
        w->audioBitrate = 30000;
        opus_encoder_ctl(w->opusEncoder, OPUS_SET_BITRATE(30000));
        // A 1 kHz tone at -20 dBFS, both channels.
        std::vector<std::int16_t> pcm(static_cast<std::size_t>(c.frames) * 2);
        for (int i = 0; i < c.frames; ++i)
            pcm[2 * i] = pcm[2 * i + 1] = static_cast<std::int16_t>(3277 * std::sin(2 * M_PI * 1000.0 * i / 48000));
        const std::size_t encodeFailures = log.count("encode failed: ");
        sendWebSockAudioFrame(w, pcm.data());
        std::vector<std::uint8_t> got(70000);
        pollfd p{sv[1], POLLIN, 0};
        // recv would block on an empty socket, so it is called only after poll reports data.
        const long n = ::poll(&p, 1, c.sent ? 1000 : 50) > 0 ? ::recv(sv[1], got.data(), got.size(), 0) : 0;
        if (!c.sent) {
            EXPECT_EQ(n, 0);
            EXPECT_EQ(log.count("encode failed: "), encodeFailures + 1);
            continue;
        }
        ASSERT_GT(n, 6);
        // Bytes 2 and 3 are the WebSocket payload length, high byte first. Two bytes that aren't
        // Opus data open the payload, so the packet begins at byte 6: a length of 77 means 75 Opus
        // bytes and 81 bytes in all.
        const int len = (got[2] << 8 | got[3]) - 2;
        ASSERT_EQ(n, len + 6);
        EXPECT_LT(len, c.frames * 4) << "compressed";
        // 5760 frames are 120 ms, the longest an Opus packet can hold, so the output has room for
        // any of the cases.
        std::vector<opus_int16> out(5760 * 2);
        EXPECT_EQ(opus_decode(decoder, got.data() + 6, len, out.data(), 5760, 0), c.frames);
    }
    opus_decoder_destroy(decoder);
    opus_encoder_destroy(w->opusEncoder);
    w->opusEncoder = nullptr;
    ::close(sv[0]);
    ::close(sv[1]);
}

}  // namespace
}  // namespace hfamp
