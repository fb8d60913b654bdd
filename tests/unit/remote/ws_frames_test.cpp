// The frames sent to the remote client: their bytes, the spectrum chunks,
// the split of long "PA" and "CA" data, audio, the bounded lock and a
// client that does not read.
#include "remote/ws_frames.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opus.h>

#include "amp/alarms.h"
#include "core/clock.h"
#include "core/setup_state.h"
#include "core/supervisor.h"
#include "core/works.h"
#include "test_support.h"

namespace hfamp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Returns whatever arrives until the line has been quiet for 20 ms, so frames written one after
// another come back as one run of bytes. A silent socket costs the whole of ms, which is why the
// checks that expect nothing pass 50.
Bytes Drain(int fd, int ms = 500) {
    Bytes out;
    pollfd p{fd, POLLIN, 0};
    int wait = ms;
    while (::poll(&p, 1, wait) > 0) {
        std::uint8_t buf[65536];
        const long n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // Zero means the peer closed and a negative value an error. Either way the bytes gathered
        // so far are still returned.
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
        wait = 20;
    }
    return out;
}

// Each byte is widened to 32 bits before its shift, so a high first byte cannot land in the sign
// bit of an int. The bytes 00 00 04 4C give 1100.
std::uint32_t Be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// A socket pair takes the place of the network connection: the senders write to server through
// works, and the tests read the raw frames at client. Each test starts with an authorised client,
// so one that wants silence has to take that away.
class WsFrames : public ::testing::Test {
protected:
    void SetUp() override {
        works = std::make_unique<Works>();
        works->setup = &setup;
        works->wsMutex = &wsMutex;
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        server = sv[0];
        client = sv[1];
        works->wsClientFd = server;
        works->wsAuthorized = 1;
    }
    void TearDown() override {
        ::close(server);
        ::close(client);
    }

    // The record and the mutex are declared before works because works keeps pointers to them.
    // Members are destroyed in reverse order, so both outlive it.
    SetupRecord setup;
    std::mutex wsMutex;
    std::unique_ptr<Works> works;
    int server = -1, client = -1;
    test::LogCapture log;
};

TEST_F(WsFrames, NothingIsSentWithoutAnAuthorisedClientAndTheLockIsNotTaken) {
    works->wsAuthorized = 0;
    std::unique_lock<std::mutex> held(wsMutex);  // a sender that tried would log its drop
    const std::uint8_t bytes[600] = {};
    const std::int16_t pcm[960] = {};
    sendWebSockSerSpectrFrame(works.get(), bytes, 600);
    sendWebSockSerParFrame(works.get(), bytes, 10);
    sendWebSockStatusFrame(works.get(), bytes, 58);
    sendWebSockCatFrame(works.get(), bytes, 3);
    // 480 counts stereo frames, hence the 960 samples in pcm.
    sendWebSockAudioFrame(works.get(), pcm, 480);
    sendWebSockHebFrame(works.get(), bytes, 8);
    sendWebSockCfgFrame(works.get(), bytes, 18);
    held.unlock();
    EXPECT_TRUE(Drain(client, 50).empty());
    EXPECT_EQ(log.count("mutex cannot be locked"), 0u);
}

// Sets the state by hand, lets CreaBufferDiStato turn it into the 58-byte record and checks the
// record as it arrives behind the frame header. A field that changes its width moves all that
// follow it, so the offsets below are a contract with the client.
TEST_F(WsFrames, StatusFrameByteByByteForAKnownState) {
    {
        std::lock_guard<std::mutex> lock(works->bandLock);
        std::snprintf(works->bandRows[0].name, sizeof works->bandRows[0].name, "40m");
        works->bandRows[0].start = 7000000;
        works->bandRows[0].stop = 7200000;
        works->bandCount = 1;
    }
    {
        std::lock_guard<std::mutex> lock(works->identityLock);
        std::snprintf(works->boardVersion, sizeof works->boardVersion, "003.001");
    }
    std::snprintf(works->swVersion, sizeof works->swVersion, "%s", kSwVersion);
    // The frequency lies between the start and stop of the row filled above, which is what puts
    // "40m" into the record, padded to four characters.
    works->txFrequency = 7100000;
    works->ModeWorkIdx = 1;
    works->attenuator = 0;
    works->antennaIdx = 2;
    works->ampBypassed = 1;
    works->atuBypassed = 0;
    works->autotuneState = 3;
    works->swr = 1.5f;
    works->pwrFwd = 100.0f;
    works->pwrIn = 12.25f;
    works->temp1 = 52.4f;
    works->temp2 = 38.0f;
    works->adcCurrent = 2048;
    works->NumBanco = 12;
    works->alarmsMuted = 0;
    AddErrore(works.get(), ERR_HI_SWR);

    std::uint8_t record[kStatusRecordSize];
    CreaBufferDiStato(works.get(), record);
    sendWebSockStatusFrame(works.get(), record, kStatusRecordSize);
    const Bytes got = Drain(client);
    // 62 is two header bytes, two type bytes and the 58-byte record. The length byte counts the
    // type as well, so it reads 60.
    ASSERT_EQ(got.size(), 62u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), (Bytes{0x82, 60, 'S', 'T'}));
    // From here on r[0] is the first byte of the record, not of the frame.
    const std::string r(got.begin() + 4, got.end());
    EXPECT_EQ(r.substr(0, 4), "40m ");
    EXPECT_EQ(r[4], '1');
    EXPECT_EQ(r[5], '0');
    EXPECT_EQ(r[6], '2');
    EXPECT_EQ(r[7], '1');
    EXPECT_EQ(r[8], 'T');
    EXPECT_EQ(r[9], '1');
    // Numbers are text of fixed width filled with leading zeros: 1.5 becomes "001.50" and 12.25
    // becomes "012.25", six characters each.
    EXPECT_EQ(r.substr(10, 6), "001.50");
    EXPECT_EQ(r.substr(16, 6), "100.00");
    EXPECT_EQ(r.substr(22, 6), "012.25");
    EXPECT_EQ(r.substr(28, 4), "52.4");
    // The product is 7.025, cut to one decimal and padded to four characters.
    EXPECT_EQ(r.substr(36, 4), "07.0") << "2048 / 4096 x 14.05 A";
    EXPECT_EQ(r.substr(40, 2), "12");
    // The alarm is a raw byte holding the code plus one, not a digit. The cast keeps a value above
    // 127 from comparing as negative.
    EXPECT_EQ(static_cast<std::uint8_t>(r[42]), ERR_HI_SWR + 1);
    // The first half comes from kSwVersion, so a new software version needs a new expected text
    // here. The second half is the board version set above.
    EXPECT_EQ(r.substr(43, 14), "01.061 003.001");
    EXPECT_EQ(static_cast<std::uint8_t>(r[57]), 1);
}

// Each chunk is a frame of 526 bytes: 4 of header, 2 of type, 4 of total length, 4 of offset and
// 512 of data. The length field 0x020A is 522, all but the header. A spectrum of 1100 bytes gives
// offsets 0, 512 and 1024, the last with 76 data bytes and 436 zeros.
TEST_F(WsFrames, SpectrumChunksCarryTotalOffsetAndPadding) {
    struct Case {
        int len;
        std::vector<int> lastData;  // data bytes of each chunk
    } cases[] = {
        {1024, {512, 512}},
        {1100, {512, 512, 76}},
        {854, {512, 342}},
        {1706, {512, 512, 512, 170}},
        {1, {1}},
    };
    for (const Case& c : cases) {
        Bytes spectrum(static_cast<std::size_t>(c.len));
        // The values run from 1 to 250 and skip 0, so data cannot pass for padding. As 250 does
        // not divide 512, the second chunk starts with 13 and not with 1, and a wrong offset
        // shows.
        for (int i = 0; i < c.len; ++i) spectrum[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(1 + i % 250);
        sendWebSockSerSpectrFrame(works.get(), spectrum.data(), c.len);
        const Bytes got = Drain(client);
        ASSERT_EQ(got.size(), c.lastData.size() * 526) << c.len;
        for (std::size_t k = 0; k < c.lastData.size(); ++k) {
            const std::uint8_t* f = got.data() + k * 526;
            EXPECT_EQ(Bytes(f, f + 6), (Bytes{0x82, 126, 0x02, 0x0A, 'S', 'P'}));
            EXPECT_EQ(Be32(f + 6), static_cast<std::uint32_t>(c.len));
            EXPECT_EQ(Be32(f + 10), k * 512) << c.len;
            const int n = c.lastData[k];
            EXPECT_TRUE(std::equal(f + 14, f + 14 + n, spectrum.begin() + static_cast<long>(k * 512)));
            // For a full chunk the range is empty and the check holds by itself.
            EXPECT_TRUE(std::all_of(f + 14 + n, f + 526, [](auto v) { return v == 0; })) << c.len << " chunk " << k;
        }
    }
}

// A length byte of at most 125 leaves 123 bytes of data after the two type bytes. 123 bytes still
// fit one frame, 124 need two, and 300 go out as 123, 123 and 54.
TEST_F(WsFrames, ParameterAndCatDataLongerThanOneFrameIsSplit) {
    Bytes block(300);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i);
    struct Case {
        void (*send)(Works*, const std::uint8_t*, int);
        char type[3];
    } cases[] = {{sendWebSockSerParFrame, "PA"}, {sendWebSockCatFrame, "CA"}};
    for (const Case& c : cases) {
        for (int len : {10, 123, 124, 300}) {
            c.send(works.get(), block.data(), len);
            const Bytes got = Drain(client);
            Bytes data;
            std::size_t at = 0;
            int frames = 0;
            // Walks the frames back to back by their own length bytes. A wrong length would throw
            // the walk off, and the checks on the type or on the final position would catch it.
            while (at + 4 <= got.size()) {
                ASSERT_EQ(got[at], 0x82);
                const int n = got[at + 1] - 2;
                ASSERT_LE(got[at + 1], 125) << "7-bit form only";
                EXPECT_EQ(got[at + 2], c.type[0]);
                EXPECT_EQ(got[at + 3], c.type[1]);
                data.insert(data.end(), got.begin() + static_cast<long>(at + 4),
                            got.begin() + static_cast<long>(at + 4 + n));
                at += 4 + static_cast<std::size_t>(n);
                ++frames;
            }
            EXPECT_EQ(at, got.size());
            // Division rounded up: for 124 it is 246 / 123 = 2, for 123 it is 245 / 123 = 1.
            EXPECT_EQ(frames, (len + 122) / 123) << c.type << " " << len;
            EXPECT_EQ(data, Bytes(block.begin(), block.begin() + len)) << c.type << " " << len;
        }
    }
}

// The client's eight bytes start at offset 12 of a heartbeat, behind the header, the type and
// eight bytes the server fills in. With no echo to return, null and 0 are valid arguments and the
// eight bytes are zeros.
TEST_F(WsFrames, HeartbeatAndConfigurationEchoes) {
    const std::uint8_t echo[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    sendWebSockHebFrame(works.get(), echo, 8);
    Bytes got = Drain(client);
    ASSERT_EQ(got.size(), 20u);
    EXPECT_EQ(Bytes(got.begin() + 12, got.end()), Bytes(echo, echo + 8));
    sendWebSockHebFrame(works.get(), nullptr, 0);
    got = Drain(client);
    ASSERT_EQ(got.size(), 20u);
    EXPECT_EQ(Bytes(got.begin() + 12, got.end()), Bytes(8, 0));

    // The array is longer than the 18 bytes passed on, so a sender that ignored its length
    // argument would produce a frame longer than 22 bytes.
    std::uint8_t cfg[22];
    for (int i = 0; i < 22; ++i) cfg[i] = static_cast<std::uint8_t>(0x40 + i);
    sendWebSockCfgFrame(works.get(), cfg, 18);
    got = Drain(client);
    ASSERT_EQ(got.size(), 22u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), (Bytes{0x82, 20, 'C', 'F'}));
    EXPECT_EQ(Bytes(got.begin() + 4, got.end()), Bytes(cfg, cfg + 18));

    // The client stays authorised here, so the missing descriptor alone has to stop both senders.
    // TearDown closes server itself and does not depend on this copy.
    works->wsClientFd = 0;
    sendWebSockHebFrame(works.get(), echo, 8);
    sendWebSockCfgFrame(works.get(), cfg, 18);
    EXPECT_TRUE(Drain(client, 50).empty()) << "no descriptor, nothing written";
}

// audioBitrate chooses the form: 0 sends the samples as they are, any other value used here goes
// through the Opus encoder.
TEST_F(WsFrames, AudioRawAndOpus) {
    std::vector<std::int16_t> pcm(480 * 2);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>((i * 37) % 2000 - 1000);
    works->captureFrames = 480;
    works->audioBitrate = 0;
    sendWebSockAudioFrame(works.get(), pcm.data());
    Bytes got = Drain(client);
    // 480 frames of two 16-bit samples are 1920 bytes. The type makes that 1922, and the four
    // header bytes of the 16-bit length form make it 1926.
    ASSERT_EQ(got.size(), 1926u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 6), (Bytes{0x82, 126, 1922 >> 8, 1922 & 0xFF, 'S', 'O'}));
    EXPECT_EQ(std::memcmp(got.data() + 6, pcm.data(), 1920), 0);

    int err = 0;
    works->opusEncoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    ASSERT_NE(works->opusEncoder, nullptr);
    works->audioBitrate = 30000;
    opus_encoder_ctl(works->opusEncoder, OPUS_SET_BITRATE(30000));
    sendWebSockAudioFrame(works.get(), pcm.data());
    got = Drain(client);
    ASSERT_GT(got.size(), 6u);
    // At 30000 bit/s a packet of 10 ms averages under 40 bytes, yet its length is still read from
    // the 16-bit field. Audio keeps that form whatever its size, and the samples or packet start
    // at byte 6.
    const std::size_t n = (std::size_t{got[2]} << 8 | got[3]) - 2;
    EXPECT_EQ(got.size(), n + 6);
    EXPECT_LT(n, 1920u);
    OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
    std::vector<std::int16_t> out(480 * 2);
    // The decoder returns samples per channel, so 480 means the whole packet survived the trip.
    EXPECT_EQ(opus_decode(dec, got.data() + 6, static_cast<opus_int32>(n), out.data(), 480, 0), 480);
    opus_decoder_destroy(dec);

    // A packet that is no Opus frame size fails to encode: nothing is sent.
    works->captureFrames = 100;
    // 100 frames at 48 kHz last about 2.1 ms, while the shortest Opus packet is 2.5 ms or 120
    // frames.
    sendWebSockAudioFrame(works.get(), pcm.data());
    EXPECT_TRUE(Drain(client, 50).empty());
    EXPECT_TRUE(log.contains("encode failed: "));
    opus_encoder_destroy(works->opusEncoder);
    works->opusEncoder = nullptr;
}

// The test thread keeps the lock for the whole loop, so every sender has to run out of tries, log
// its own line and return without writing. The letters differ so that a log tells which kind of
// frame was lost.
TEST_F(WsFrames, ABusyLockDropsTheFrameWithItsLine) {
    struct Case {
        std::function<void()> send;
        const char* line;
    } cases[] = {
        {[&] { std::uint8_t b[600] = {}; sendWebSockSerSpectrFrame(works.get(), b, 600); }, "mutex cannot be locked a"},
        {[&] { std::uint8_t b[4] = {}; sendWebSockSerParFrame(works.get(), b, 4); }, "mutex cannot be locked c"},
        {[&] { std::uint8_t b[58] = {}; sendWebSockStatusFrame(works.get(), b, 58); }, "mutex cannot be locked d"},
        {[&] { std::uint8_t b[4] = {}; sendWebSockCatFrame(works.get(), b, 4); }, "mutex cannot be locked e"},
        {[&] { std::int16_t p[960] = {}; sendWebSockAudioFrame(works.get(), p, 480); }, "mutex cannot be locked h"},
        {[&] { sendWebSockHebFrame(works.get(), nullptr, 0); }, "mutex cannot be locked hebframe 16 10"},
        {[&] { std::uint8_t b[18] = {}; sendWebSockCfgFrame(works.get(), b, 18); }, "mutex cannot be locked cfgframe 16 10"},
    };
    std::unique_lock<std::mutex> held(wsMutex);
    for (const Case& c : cases) {
        const std::int64_t start = NowMs();
        // The sender needs a thread of its own: trying a std::mutex that the calling thread
        // already holds is undefined.
        std::thread sender(c.send);
        sender.join();
        EXPECT_TRUE(log.contains(c.line)) << c.line;
        EXPECT_LT(NowMs() - start, 1000) << "the sender gives up after its tries";
    }
    // 600 bytes are a chunk of 512 and one of 88, and the second is still tried after the first
    // was dropped.
    EXPECT_EQ(log.count("mutex cannot be locked a"), 2u) << "each spectrum chunk tries on its own";
    held.unlock();
    // A dropped frame is gone for good; nothing is kept back and sent once the lock is free.
    EXPECT_TRUE(Drain(client, 50).empty());
}

// Each round offers four spectrum chunks and a status frame, 4 x 526 + 62 = 2166 bytes, so 400
// rounds far exceed what the small send buffer holds while nobody reads.
TEST_F(WsFrames, AClientThatDoesNotReadNeverBlocksTheSender) {
    int small = 4096;
    ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::uint8_t spectrum[1706] = {};
    std::uint8_t record[58] = {};
    const std::int64_t start = NowMs();
    for (int i = 0; i < 400; ++i) {
        sendWebSockSerSpectrFrame(works.get(), spectrum, 1706);
        sendWebSockStatusFrame(works.get(), record, 58);
    }
    EXPECT_LT(NowMs() - start, 5000);
    // Which line appears depends on where the buffer fills up: between two frames or in the middle
    // of one.
    EXPECT_TRUE(log.contains("not reading") || log.contains("closing"));
    // Whatever arrived is whole frames, so the client is never out of step.
    const Bytes got = Drain(client);
    std::size_t at = 0;
    while (at + 2 <= got.size()) {
        ASSERT_EQ(got[at], 0x82) << "at " << at;
        // Steps over one frame in either length form: a spectrum chunk adds 4 + 522, a status
        // frame 2 + 60.
        at += got[at + 1] == 126 ? 4 + (std::size_t{got[at + 2]} << 8 | got[at + 3]) : 2 + got[at + 1];
    }
    // A frame that was cut short cannot be completed later without breaking the stream. The walk
    // then runs past the received bytes, but by no more than one chunk.
    if (log.contains("closing")) {
        EXPECT_LE(at, got.size() + 526) << "only the frame cut short is incomplete";
    } else {
        EXPECT_EQ(at, got.size());
    }
}

}  // namespace
}  // namespace hfamp
