// The WebSocket server: handshake, frame reading in its three length
// forms, dispatch of every message, the passphrase and the client
// commands. Frames are built here from the client's side of the wire.
#include "remote/ws_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opus.h>

#include "amp/alarms.h"
#include "amp/commands.h"
#include "amp/link.h"
#include "core/clock.h"
#include "core/setup_state.h"
#include "core/startup.h"
#include "core/works.h"
#include "remote/cat_channel.h"
#include "remote/cw_replay.h"
#include "remote/trx_params.h"
#include "test_support.h"
#include "ws_server_rig.h"

namespace hfamp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The length byte counts only the payload, not the four key bytes that follow it, so "hello" gives
// length 5 and 11 bytes on the wire. The mask bit stays clear, because the server reads a second
// byte with that bit set as the start of another length form. The payload must stay below 126
// bytes, since 126 in this place announces a 16-bit length.
Bytes Text(std::string_view payload, std::array<std::uint8_t, 4> key = {0x12, 0x34, 0x56, 0x78}) {
    Bytes out{0x81, static_cast<std::uint8_t>(payload.size())};
    out.insert(out.end(), key.begin(), key.end());
    // The key repeats every four characters: in "A1b2C3d" the 'A' at index 0 and the 'C' at index
    // 4 are both combined with 0x12.
    for (std::size_t i = 0; i < payload.size(); ++i)
        out.push_back(static_cast<std::uint8_t>(payload[i]) ^ key[i % 4]);
    return out;
}

// Binary frames carry no mask key, and their length includes the two type letters: "HB" with 8
// data bytes has length 10 and takes 12 bytes. Data is limited to 123 bytes, as a sum of 126 would
// select the 16-bit form.
Bytes Binary(std::string_view type, const Bytes& data) {
    Bytes out{0x82, static_cast<std::uint8_t>(data.size() + 2), static_cast<std::uint8_t>(type[0]),
              static_cast<std::uint8_t>(type[1])};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The 16-bit form is written whatever the size, so a test can send a tiny body down this path. The
// length has its high byte first and includes the type letters: 700 data bytes give 702, sent as
// 0x02 0xBE.
Bytes Binary16(std::string_view type, const Bytes& data) {
    const std::size_t n = data.size() + 2;
    Bytes out{0x82, 126, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF),
              static_cast<std::uint8_t>(type[0]), static_cast<std::uint8_t>(type[1])};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The most significant byte goes first, so 24000 becomes 00 00 5D C0. The shift count is signed
// because the loop ends when it drops below zero.
void PutBe32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// A reader playing back a script: chunks of bytes (each at most one read)
// and failures with their errno; the end of the script is the end of the stream.
struct ScriptReader {
    // A step is either data or a failure: with err set, bytes is not looked at. A data step
    // without bytes would make Read return 0, which the server takes for the end of the stream.
    struct Step {
        Bytes bytes;
        int err = 0;
    };
    std::deque<Step> steps;
    int reads = 0;

    void Add(const Bytes& b) { steps.push_back({b, 0}); }
    void Fail(int err) { steps.push_back({{}, err}); }
    // Keeps the contract of read(2): a count, 0 at the end, or -1 with errno set. Since one call
    // never joins two chunks, the way a test cuts its chunks decides where the server sees a short
    // read.
    static long Read(void* ctx, void* buf, std::size_t n) {
        auto* self = static_cast<ScriptReader*>(ctx);
        ++self->reads;
        if (self->steps.empty()) return 0;
        Step& s = self->steps.front();
        // The failing step is removed as it is reported, so each Fail() costs exactly one read and
        // the data after it is still delivered when the server tries again.
        if (s.err) {
            errno = s.err;
            self->steps.pop_front();
            return -1;
        }
        // A request smaller than the chunk takes only its share and leaves the remainder at the
        // front for the next call, so a two-byte header read does not swallow the body.
        const std::size_t k = std::min(n, s.bytes.size());
        std::memcpy(buf, s.bytes.data(), k);
        s.bytes.erase(s.bytes.begin(), s.bytes.begin() + static_cast<long>(k));
        if (s.bytes.empty()) self->steps.pop_front();
        return static_cast<long>(k);
    }
    // The position lives in the script, not in the reader. Several readers made from one script
    // therefore continue where the last one stopped, and the script must outlive them.
    WsReader reader() { return WsReader{Read, this, 0}; }
};

// Reads what the other end of a socket has for us, waiting up to ms for the first byte.
Bytes Drain(int fd, int ms = 1000) {
    Bytes out;
    pollfd p{fd, POLLIN, 0};
    int wait = ms;
    // The loop ends on silence, a closed peer or a receive error. An empty result after the full
    // wait is how the tests show that nothing was sent.
    while (::poll(&p, 1, wait) > 0) {
        std::uint8_t buf[4096];
        const long n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
        // Once something has arrived, 50 ms of quiet ends the answer. This joins a reply sent in
        // several writes without waiting the full time again.
        wait = 50;
    }
    return out;
}

// Base of the tests that need a session. What the server sends goes through a real socket pair and
// is read at the client end with Drain, while what it receives comes from a ScriptReader, so a
// test controls how the input is cut and when it fails.
class WsServer : public ::testing::Test {
protected:
    void SetUp() override {
        works = test::NewWsServerWorks(sim.platform.get(), setup, wsMutex, serMut, trx, "A1b2C3d");
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        server = sv[0];
        client = sv[1];
        session.fd = server;
        // A value of 1 means the passphrase is still expected; a successful login moves it to 2.
        // Tests that log in more than once on this session have to put it back to 1 first.
        session.isFirst = 1;
        session.peer = "192.0.2.7";
        works->wsClientFd = server;
    }
    void TearDown() override {
        ::close(server);
        ::close(client);
    }

    void SetPassphrase(const char* text) {
        // The buffer is shared state of Works, so it is changed under its own lock. A text too
        // long for it is cut to fit by snprintf.
        std::lock_guard<std::mutex> lock(works->passphraseLock);
        std::snprintf(works->Passphrase, sizeof works->Passphrase, "%s", text);
    }

    // Reads one frame of `bytes` and dispatches it; false: the connection ends.
    bool Feed(const Bytes& bytes) {
        // Each call has its own script with the frame as one chunk, so nothing is carried from one
        // frame to the next except what Works and the session keep.
        ScriptReader script;
        script.Add(bytes);
        WsFrame frame;
        // EXPECT is used because gtest's ASSERT macros return without a value, which a function
        // returning bool does not allow.
        EXPECT_EQ(ReadWsFrame(script.reader(), &frame), WsReadResult::Frame);
        // Bytes left over would mean that the reader and the frame disagree about the length; on a
        // real connection they would be taken for the header of the next frame.
        EXPECT_TRUE(script.steps.empty()) << "the frame was not read to its end";
        return DispatchWsFrame(works.get(), session, frame);
    }
    // Sends the passphrase that SetUp gave to Works. It works only while the session still waits
    // for one, since later text frames are ignored.
    void Authorise() {
        ASSERT_TRUE(Feed(Text("A1b2C3d")));
        ASSERT_EQ(works->wsAuthorized.load(), 1);
    }

    // The order matters at destruction: members go in reverse, so Works is destroyed before the
    // setup record, the mutexes, the transceiver parameters and the platform it was built on.
    test::SimFixture sim;
    SetupRecord setup;
    std::mutex wsMutex, serMut;
    TrxParams trx;
    std::unique_ptr<Works> works;
    WsSession session;
    int server = -1, client = -1;
    test::LogCapture log;
};

// ---------------------------------------------------------------- handshake

TEST(WsHandshakeValues, AcceptValueOfTheRfcExampleKey) {
    // This pair is the worked example of RFC 6455: the key text joined to the protocol's fixed
    // GUID, hashed with SHA-1 and written in base64.
    EXPECT_EQ(WsAcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsHandshakeValues, ConnectionLineTokens) {
    struct Case {
        const char* line;
        bool counts;
    } cases[] = {
        {"Connection: keep-alive, Upgrade\r\n", true},
        {"Connection: Upgrade\r\n", true},
        {"Connection: upgrade\r\n", true},
        {"Connection: UPGRADE, keep-alive\r\n", true},
        {"Connection: keep-alive,Upgrade\n", true},
        {"Connection: keep-alive\r\n", false},
        {"Connection: Upgraded\r\n", false},
        {"Connection: close, upgrade-please\r\n", false},
        {"Connection:Upgrade\r\n", false},
        {"X-Connection: Upgrade\r\n", false},
    };
    // The cases require "upgrade" as a whole item of the comma-separated list, in any case, with
    // or without a space after the comma. "Upgraded" and "upgrade-please" contain the word but do
    // not count, nor does a header whose name merely ends in "Connection".
    for (const Case& c : cases) EXPECT_EQ(WsConnectionLineCounts(c.line), c.counts) << c.line;
}

// The positions are used by number: Request replaces entry 5, the Connection line, and loops over
// exactly seven entries. Adding or moving a line means changing Request and the skip loop of
// HandshakeNeedsEveryLine as well.
const char* const kRequestLines[] = {
    "GET /chat HTTP/1.1\r\n",
    "Host: amp.local:6666\r\n",
    "Sec-WebSocket-Version: 13\r\n",
    "Sec-WebSocket-Protocol: quv\r\n",
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
    "Connection: keep-alive, Upgrade\r\n",
    "Upgrade: websocket\r\n",
};

// With skip at -1 no line is left out. A replacement for the Connection line must bring its own
// line end, and it is not used when skip is 5, because the skip is tested first.
std::string Request(int skip = -1, const char* connection = nullptr) {
    std::string r;
    for (int i = 0; i < 7; ++i) {
        if (i == skip) continue;
        r += (i == 5 && connection) ? connection : kRequestLines[i];
    }
    // User-Agent is not one of the seven lines the handshake waits for, so each request built here
    // also shows that a further header does no harm.
    return r + "User-Agent: test\r\n\r\n";
}

TEST_F(WsServer, HandshakeAnswersWithTheAcceptValue) {
    ScriptReader script;
    script.Add(Str(Request()));
    std::string key;
    // The request is read from the script but the answer is written to the descriptor passed
    // beside it, which is why it can be collected at the client end.
    ASSERT_TRUE(WsHandshake(works.get(), script.reader(), server, &key));
    EXPECT_EQ(key, "dGhlIHNhbXBsZSBub25jZQ==");
    const Bytes answer = Drain(client);
    EXPECT_EQ(std::string(answer.begin(), answer.end()),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: chat\r\n\r\n");
    EXPECT_TRUE(log.contains("Caught key dGhlIHNhbXBsZSBub25jZQ=="));
}

TEST_F(WsServer, HandshakeAcceptsAStandardConnectionLineSplitAcrossReads) {
    ScriptReader script;
    const std::string r = Request(-1, "Connection: Upgrade\r\n");
    // Pieces of five bytes cut header names and values in the middle, so the handshake succeeds
    // only if it gathers a line over several reads before comparing it.
    for (std::size_t i = 0; i < r.size(); i += 5) script.Add(Str(r.substr(i, 5)));
    std::string key;
    EXPECT_TRUE(WsHandshake(works.get(), script.reader(), server, &key));
}

// Header names are matched in any case, as HTTP has them; the log names
// the line that came.
TEST_F(WsServer, HandshakeTakesHeaderNamesInAnyCase) {
    const char* const lines[] = {
        "GET /chat HTTP/1.1\r\n",
        "host: amp.local:6666\r\n",
        "SEC-WEBSOCKET-VERSION: 13\r\n",
        "sec-websocket-protocol: quv\r\n",
        "sec-WebSocket-KEY: dGhlIHNhbXBsZSBub25jZQ==\r\n",
        "connection: Upgrade\r\n",
        "UPGRADE: WebSocket\r\n",
    };
    std::string r;
    for (const char* line : lines) r += line;
    ScriptReader script;
    script.Add(Str(r + "\r\n"));
    std::string key;
    ASSERT_TRUE(WsHandshake(works.get(), script.reader(), server, &key));
    EXPECT_EQ(key, "dGhlIHNhbXBsZSBub25jZQ==") << "the key keeps its case";
    const Bytes answer = Drain(client);
    EXPECT_NE(std::string(answer.begin(), answer.end()).find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
              std::string::npos);
    // The number counts the lines recognised so far: the host line is the second of seven, and the
    // upgrade line, sent last, completes the set with 7/7.
    EXPECT_TRUE(log.contains("Caught host: amp.local:6666 go to status 2/7"));
    EXPECT_TRUE(log.contains("Caught UPGRADE: WebSocket go to status 7/7"));
    EXPECT_FALSE(log.contains("Caught Host: ")) << "the table's prefix is not what came";
}

TEST_F(WsServer, HandshakeNeedsEveryLine) {
    // Each pass leaves out one line and then the script ends, so the handshake must report failure
    // at the end of the stream instead of accepting six of seven.
    for (int skip = 0; skip < 7; ++skip) {
        ScriptReader script;
        script.Add(Str(Request(skip)));  // then the client goes away
        std::string key;
        EXPECT_FALSE(WsHandshake(works.get(), script.reader(), server, &key)) << kRequestLines[skip];
    }
    // The eighth attempt has all seven headers, but its Connection line lacks the upgrade item and
    // so does not count as present.
    ScriptReader script;
    script.Add(Str(Request(-1, "Connection: keep-alive\r\n")));
    std::string key;
    EXPECT_FALSE(WsHandshake(works.get(), script.reader(), server, &key));
    // All the attempts wrote to the same socket, so one look at the client end covers the eight of
    // them.
    EXPECT_TRUE(Drain(client, 50).empty()) << "nothing is answered to an incomplete request";
    EXPECT_TRUE(log.contains("TCP read error"));
}

TEST_F(WsServer, HandshakeRetriesInterruptedReadsTenTimes) {
    ScriptReader script;
    const std::string r = Request();
    script.Add(Str(r.substr(0, 30)));
    // The first 30 bytes end inside the Host line, after "Host: amp.". The ten interruptions thus
    // strike with half a line gathered, which must survive the retries.
    for (int i = 0; i < 10; ++i) script.Fail(EINTR);
    script.Add(Str(r.substr(30)));
    std::string key;
    EXPECT_TRUE(WsHandshake(works.get(), script.reader(), server, &key));

    ScriptReader eleven;
    eleven.Add(Str(r.substr(0, 30)));
    // One interruption more than the limit makes the handshake give up, although the rest of a
    // valid request is waiting behind it.
    for (int i = 0; i < 11; ++i) eleven.Fail(EINTR);
    eleven.Add(Str(r.substr(30)));
    EXPECT_FALSE(WsHandshake(works.get(), eleven.reader(), server, &key));
}

// ------------------------------------------------------------ frame reading

TEST(WsFrameReading, EachLengthFormSplitAcrossReads) {
    struct Case {
        const char* name;
        Bytes wire;
        WsForm form;
        std::uint32_t n;
    };
    Bytes medium = Binary16("SO", Bytes(700, 0x5A));
    // The second byte is the mask bit plus 5, and the server then takes the next four bytes as a
    // length. That number is two more than the bytes that follow it: 9 leaves 7 here, just as 5002
    // leaves 5000 in the oversized frame further down.
    Bytes longText{0x81, 0x85, 0, 0, 0, 9};  // 32-bit length = 5 + 4
    for (int i = 0; i < 7; ++i) longText.push_back(static_cast<std::uint8_t>('a' + i));
    const Case cases[] = {
        {"text, 7-bit", Text("hello"), WsForm::Short, 5},
        {"binary, 7-bit", Binary("HB", Bytes(8, 1)), WsForm::Short, 10},
        {"binary, 16-bit", medium, WsForm::Medium, 702},
        {"text, 32-bit", longText, WsForm::Long, 9},
    };
    // The meaning of n depends on the form. For short text it is the payload without the key, so
    // the frame has n + 6 bytes; for short binary it includes the type letters, so the frame has n
    // + 2.
    for (const Case& c : cases) {
        // Single bytes put a break at every position, threes put breaks at shifting ones, and the
        // full size delivers the frame in one read. All must give the same result.
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.wire.size()}) {
            ScriptReader script;
            for (std::size_t i = 0; i < c.wire.size(); i += piece)
                script.Add(Bytes(c.wire.begin() + static_cast<long>(i),
                                 c.wire.begin() + static_cast<long>(std::min(i + piece, c.wire.size()))));
            script.Add(Binary("HB", {}));  // the next frame stays unread
            WsFrame frame;
            ASSERT_EQ(ReadWsFrame(script.reader(), &frame), WsReadResult::Frame) << c.name;
            EXPECT_EQ(frame.form, c.form) << c.name;
            EXPECT_EQ(frame.n, c.n) << c.name;
            // The frame buffer holds the wire bytes from the first header byte on. Text is still
            // masked here, so reading a frame does not remove the key.
            EXPECT_EQ(Bytes(frame.b, frame.b + c.wire.size()), c.wire) << c.name << " in pieces of " << piece;
            EXPECT_TRUE(std::all_of(frame.b + c.wire.size(), frame.b + kWsBufferSize, [](auto v) { return v == 0; }))
                << "the buffer is zeroed before each frame";
            // This second read succeeds only if the first took exactly its own bytes: one too few
            // or too many and the type letter would not stand at index 2.
            ASSERT_EQ(ReadWsFrame(script.reader(), &frame), WsReadResult::Frame);
            EXPECT_EQ(frame.b[2], 'H') << c.name << ": the stream stays in step";
        }
    }
}

TEST(WsFrameReading, InterruptedReads) {
    test::LogCapture log;
    const Bytes hb = Binary("HB", Bytes(8, 7));
    const Bytes so = Binary16("SO", Bytes(40, 3));
    // The split in each case picks the read that is interrupted: 1 byte is half the header, 3
    // bytes half the 16-bit length, 5 bytes one byte into the data of a short frame, and 10 bytes
    // inside a medium body. The 4 at the end of the logged texts is EINTR on Linux.
    struct Case {
        const char* name;
        Bytes first, rest;
        int eintrs;
        WsReadResult result;
        const char* logged;
    } cases[] = {
        {"header, retried", Bytes(hb.begin(), hb.begin() + 1), Bytes(hb.begin() + 1, hb.end()), 10,
         WsReadResult::Frame, "TCP read Error 1b 4"},
        {"header, too many", Bytes(hb.begin(), hb.begin() + 1), Bytes(hb.begin() + 1, hb.end()), 11,
         WsReadResult::Failed, "TCP read Error 1b count exceeded 4"},
        {"16-bit length, retried", Bytes(so.begin(), so.begin() + 3), Bytes(so.begin() + 3, so.end()), 2,
         WsReadResult::Frame, nullptr},
        {"7-bit body, not retried", Bytes(hb.begin(), hb.begin() + 5), Bytes(hb.begin() + 5, hb.end()), 1,
         WsReadResult::Failed, "TCP read Error 3a 4"},
        {"16-bit body, retried", Bytes(so.begin(), so.begin() + 10), Bytes(so.begin() + 10, so.end()), 3,
         WsReadResult::Frame, nullptr},
    };
    for (const Case& c : cases) {
        ScriptReader script;
        script.Add(c.first);
        // Ten interruptions of the header read are tolerated and the eleventh fails, the same
        // limit as in the handshake. A short body fails at the first one, even though its
        // remaining bytes are there to be read.
        for (int i = 0; i < c.eintrs; ++i) script.Fail(EINTR);
        script.Add(c.rest);
        WsFrame frame;
        EXPECT_EQ(ReadWsFrame(script.reader(), &frame), c.result) << c.name;
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << c.name;
        }
    }
}

TEST(WsFrameReading, FailuresAndEndsOfStream) {
    test::LogCapture log;
    // Each wire stops at a different stage of reading, and the mark in the log tells the stages
    // apart. The numbers 104 and 11 are the Linux values of ECONNRESET and EAGAIN, so these texts
    // hold for that platform only.
    struct Case {
        Bytes wire;
        int err;
        const char* logged;
    } cases[] = {
        {{0x82}, 0, "TCP read Error 2a"},
        {{0x82}, ECONNRESET, "TCP read Error 1a 104"},
        {{0x82, 0x0A}, 0, "TCP read Error 3b"},
        {{0x82, 126, 0}, 0, "TCP read Error 2a"},
        {{0x82, 0x0A, 'H', 'B', 1}, 0, "TCP read Error 3b"},
        {{0x82, 126, 0, 20, 'S', 'O'}, EAGAIN, "TCP read Error 4a 11"},
        {{0x82, 127, 0, 0}, 0, "TCP read Error 1b"},
        {{0x82, 127, 0, 0, 0, 30, 1}, 0, "TCP read Error 5b"},
    };
    for (const Case& c : cases) {
        ScriptReader script;
        script.Add(c.wire);
        // Without an error the script simply runs out, and the next read returns 0 for a closed
        // connection. The two errors used here are not retried, unlike EINTR.
        if (c.err) script.Fail(c.err);
        WsFrame frame;
        EXPECT_EQ(ReadWsFrame(script.reader(), &frame), WsReadResult::Failed) << c.logged;
        EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    }
}

TEST(WsFrameReading, FramesLongerThanTheBufferAreReadToTheirEndAndDropped) {
    // One frame uses the 16-bit length, 3000 + 2, and the other the 32-bit length, so both ways of
    // skipping a body are covered.
    for (const Bytes& big : {Binary16("SO", Bytes(3000, 0xAB)),
                             [] {
                                 Bytes b{0x82, 0xFF};
                                 PutBe32(b, 5002);  // 5000 further bytes
                                 b.insert(b.end(), 5000, 0xCD);
                                 return b;
                             }()}) {
        ScriptReader script;
        script.Add(big);
        script.Add(Binary("HB", Bytes(8, 9)));
        WsFrame frame;
        // Dropped differs from Failed in that the stream is still usable: the body was consumed to
        // its last byte, and the heartbeat behind it must come out whole.
        EXPECT_EQ(ReadWsFrame(script.reader(), &frame), WsReadResult::Dropped);
        ASSERT_EQ(ReadWsFrame(script.reader(), &frame), WsReadResult::Frame);
        EXPECT_EQ(Bytes(frame.b, frame.b + 4), (Bytes{0x82, 10, 'H', 'B'}));
    }
}

// Short frames and control frames are read to their own end: the frame
// after them is read, and run, as sent. A ping is answered with a pong; a
// close with a close, and the connection ends.
TEST_F(WsServer, ShortAndControlFramesKeepTheReaderInStep) {
    struct Case {
        const char* name;
        Bytes first;
        bool loggedIn;
        Bytes answer;      // what the client receives
        bool connectionEnds;
    } cases[] = {
        {"an empty binary frame", {0x82, 0x00}, true, {}, false},
        {"a binary frame of one byte", {0x82, 0x01, 'Q'}, true, {}, false},
        {"an unmasked ping", {0x89, 0x04, 'p', 'i', 'n', 'g'}, true, {0x8A, 0x04, 'p', 'i', 'n', 'g'}, false},
        {"an empty ping", {0x89, 0x00}, true, {0x8A, 0x00}, false},
        {"a ping before the passphrase", {0x89, 0x02, 'h', 'i'}, false, {}, false},
        {"a pong nobody asked for", {0x8A, 0x01, 'x'}, true, {}, false},
        {"a reserved opcode with bit 0 set", {0x83, 0x02, 'x', 'y'}, true, {}, false},
        {"a close with its code", {0x88, 0x02, 0x03, 0xE8}, true, {0x88, 0x02, 0x03, 0xE8}, true},
        {"a close without a code", {0x88, 0x00}, true, {0x88, 0x00}, true},
        {"a close before the passphrase", {0x88, 0x02, 0x03, 0xE9}, false, {0x88, 0x02, 0x03, 0xE9}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, and the one before may have logged in or closed. The login
        // state is put back, and Divide is set to 1 so that a later 7 can only come from this
        // case's command.
        session.isFirst = 1;
        works->wsClientFd = server;
        works->wsAuthorized = 0;
        works->Divide = 1;
        ScriptReader script;
        if (c.loggedIn) script.Add(Text("A1b2C3d"));
        script.Add(c.first);
        // This command is the probe. If the frame under test were read a byte short or long, the
        // command would be misread and Divide would not become 7.
        script.Add(Binary("ST", Str("KEVOFD7")));
        WsFrame frame;
        bool open = true;
        int frames = 0;
        // Reads and dispatches in turn, stopping when dispatch says the connection is over or when
        // reading gives anything but a frame, which here is the end of the script.
        while (open && ReadWsFrame(script.reader(), &frame) == WsReadResult::Frame) {
            ++frames;
            open = DispatchWsFrame(works.get(), session, frame);
        }
        // A login sends nothing by itself, so whatever arrives is the answer to the frame under
        // test.
        EXPECT_EQ(Drain(client, 50), c.answer);
        if (c.connectionEnds) {
            EXPECT_FALSE(open);
            EXPECT_EQ(works->Divide.load(), 1) << "nothing after the close is run";
        } else {
            // Three frames are the passphrase, the frame under test and the command. Without a
            // login there are two, and the command is read but not carried out, so Divide stays at
            // 1.
            EXPECT_EQ(frames, c.loggedIn ? 3 : 2);
            EXPECT_EQ(works->Divide.load(), c.loggedIn ? 7 : 1) << "the \"ST\" after it";
        }
    }
}

TEST(WsFrameReading, AMaskedTextFrameOfAStandardClientIsRefusedAtOnce) {
    // 0x81, mask bit and length 5, then the mask key: read as a 32-bit length.
    ScriptReader script;
    script.Add({0x81, 0x85, 0x37, 0xFA, 0x21, 0x3D, 0x7F, 0x9F, 0x4D, 0x51, 0x58});
    WsFrame frame;
    // The key 37 FA 21 3D would be a length of about 939 million. Refusing it at once keeps the
    // reader from waiting for bytes the client will never send; n still holds the refused number.
    EXPECT_EQ(ReadWsFrame(script.reader(), &frame), WsReadResult::BadTextLength);
    EXPECT_EQ(frame.n, 0x37FA213Du);
}

// ---------------------------------------------------------- authentication

TEST_F(WsServer, TheRightPassphraseAuthorisesAndResetsThePlaybackRing) {
    // The slots start away from zero so that the reset can be seen, and the pre-buffer counter
    // must become minus the configured number of packets: 10 gives -10.
    works->bufferingPackets = 10;
    works->playWriteSlot = 17;
    works->playReadSlot = 300;
    Authorise();
    EXPECT_EQ(session.isFirst, 2);
    EXPECT_EQ(works->wsClientFd.load(), server);
    EXPECT_EQ(works->playPrebuffer.load(), -10);
    EXPECT_EQ(works->playWriteSlot.load(), 0);
    EXPECT_EQ(works->playReadSlot.load(), 0);
    EXPECT_TRUE(log.contains("Receiving data"));
    // Later text frames are accepted and ignored.
    EXPECT_TRUE(Feed(Text("anything")));
    EXPECT_EQ(works->wsAuthorized.load(), 1);
}

TEST_F(WsServer, PassphraseRefusals) {
    struct Case {
        const char* name;
        const char* passphrase;
        std::string sent;
    } cases[] = {
        {"wrong", "A1b2C3d", "A1b2C3x"},
        {"a prefix", "A1b2C3d", "A1b2C3"},
        {"longer", "A1b2C3d", "A1b2C3dd"},
        {"empty on both sides", "", ""},
        {"empty passphrase, any text", "", "x"},
    };
    for (const Case& c : cases) {
        // A capture for each case keeps the lines of earlier refusals out of the checks below.
        test::LogCapture caseLog;
        SetPassphrase(c.passphrase);
        // A refusal clears wsClientFd and the case before may have changed the session, so each
        // attempt starts again as a new client.
        session.isFirst = 1;
        works->wsClientFd = server;
        works->wsAuthorized = 0;
        // False tells the caller to end the connection: there is no second try on the same one.
        EXPECT_FALSE(Feed(Text(c.sent))) << c.name;
        EXPECT_EQ(works->wsAuthorized.load(), 0) << c.name;
        EXPECT_EQ(works->wsClientFd.load(), 0) << c.name;
        EXPECT_TRUE(caseLog.contains("192.0.2.7")) << c.name << ": the peer is named";
        // Neither the text sent nor the configured passphrase may appear in the log. Empty strings
        // are left out because find("") matches every line. In the case that sends "x", a log
        // message with a lower-case x anywhere in it would fail this check, so mind that when
        // rewording messages.
        for (const std::string& line : caseLog.lines()) {
            if (!c.sent.empty()) {
                EXPECT_EQ(line.find(c.sent), std::string::npos) << line;
            }
            if (*c.passphrase) {
                EXPECT_EQ(line.find(c.passphrase), std::string::npos) << line;
            }
        }
    }
    EXPECT_TRUE(Drain(client, 50).empty()) << "nothing is sent to a refused client";
}

// The transceiver is sent back to receive after any client, one refused
// for its passphrase too.
TEST_F(WsServer, AWrongPassphraseStillSendsTheTransceiverToReceive) {
    test::PtyPair cat;
    // The server side gets the slave end of a pseudo-terminal and the test reads the other end.
    // O_NOCTTY keeps it from becoming the controlling terminal of the test process.
    const int fd = ::open(cat.slaveName().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    works->catFD = fd;
    ScriptReader script;
    script.Add(Str(Request()));
    script.Add(Text("A1b2C3x"));
    script.Add(Binary("CA", Str("TX;")));  // never reaches the port
    // A duplicate gives the call a descriptor of its own, so the fixture's one stays valid for
    // TearDown even if the duplicate is closed.
    const int connection = ::dup(server);
    EXPECT_EQ(ServeWsClient(works.get(), connection, "192.0.2.7", script.reader()), WsClientEnd::Next);
    // The read must give "RX;" alone: "TX;" in front of it would mean that a command from a
    // refused client had reached the port.
    EXPECT_EQ(cat.readSome(1000), "RX;");
    EXPECT_EQ(works->wsAuthorized.load(), 0);
    // The field is cleared before the descriptor is closed, so Works is not left with a number
    // that the system may hand out again.
    works->catFD = 0;
    ::close(fd);
}

TEST(WsLoginBackOff, WaitAfterWrongPassphrasesInARow) {
    const struct {
        int failures;
        int waitMs;
    } cases[] = {
        {0, 0},         {1, 0},         {2, 0},         {3, 1000},      {4, 2000},
        {5, 4000},      {6, 8000},      {7, 16000},     {8, 32000},     {9, 60000},
        {10, 60000},    {40, 60000},    {1000, 60000},  {2147483647, 60000},
    };
    // From the third failure the wait is 1000 ms, doubled for each further one: the eighth gives
    // 32000, and the ninth would give 64000 but is held at 60000. The largest int checks that the
    // doubling does not overflow for huge counts.
    for (const auto& c : cases) EXPECT_EQ(WsLoginWaitMs(c.failures), c.waitMs) << c.failures << " failures";
}

TEST(WsLoginBackOff, CountedPerAddressClearedByASuccessAndForgotten) {
    const std::string a = "192.0.2.1", b = "192.0.2.2";
    // The time is passed in by the caller, so the test moves the clock by arithmetic and never
    // sleeps. The starting value has no meaning of its own.
    const std::int64_t t0 = 5000000;
    WsLoginThrottle throttle;
    for (int i = 1; i <= 3; ++i) {
        // The wait is asked before the failure is counted, so the third attempt still sees two
        // failures and goes through; only the fourth has to wait.
        EXPECT_EQ(throttle.waitMs(a, t0), 0) << "attempt " << i << " is free";
        EXPECT_EQ(throttle.failed(a, t0), i);
    }
    EXPECT_EQ(throttle.waitMs(a, t0), 1000);
    // The wait runs from the last failure: 400 ms into 1000 leaves 600, and at exactly 1000 ms it
    // is over.
    EXPECT_EQ(throttle.waitMs(a, t0 + 400), 600);
    EXPECT_EQ(throttle.waitMs(a, t0 + 1000), 0);
    EXPECT_EQ(throttle.waitMs(b, t0), 0) << "another address does not wait";
    // The first early attempt of a wait is the one logged.
    EXPECT_TRUE(throttle.firstRefusal(a));
    EXPECT_FALSE(throttle.firstRefusal(a));
    EXPECT_EQ(throttle.failed(a, t0 + 1000), 4);
    // A new failure starts a new wait, and its first early attempt is to be logged again.
    EXPECT_TRUE(throttle.firstRefusal(a));
    EXPECT_EQ(throttle.waitMs(a, t0 + 1000), 2000);

    throttle.succeeded(a);
    EXPECT_EQ(throttle.waitMs(a, t0 + 1000), 0);
    EXPECT_EQ(throttle.failed(a, t0 + 1000), 1) << "a success starts the count again";

    for (int i = 0; i < 5; ++i) throttle.failed(b, t0);
    EXPECT_EQ(throttle.waitMs(b, t0), 4000);
    // The address is forgotten at exactly kForgetMs after its last failure, not one millisecond
    // later.
    const std::int64_t later = t0 + WsLoginThrottle::kForgetMs;
    EXPECT_EQ(throttle.waitMs(b, later), 0);
    EXPECT_EQ(throttle.failed(b, later), 1) << "forgotten after a quiet while";

    // A full table gives way to the address that failed longest ago.
    WsLoginThrottle full;
    // This address fails first, at t0, and three times, so it would still have 900 ms to wait at
    // t0 + 100 if its entry were kept.
    for (int i = 0; i < 3; ++i) full.failed(a, t0);
    // The loop adds as many addresses as the table holds, each a millisecond later than the one
    // before. With the first address that is one too many, and the oldest has to go.
    for (std::size_t i = 0; i < WsLoginThrottle::kAddresses; ++i)
        for (int k = 0; k < 3; ++k) full.failed("198.51.100." + std::to_string(i), t0 + 10 + static_cast<std::int64_t>(i));
    EXPECT_EQ(full.waitMs(a, t0 + 100), 0);
    // The address ending in 63 exists only while kAddresses is above 63, so a smaller table needs
    // another number here. It failed at t0 + 73 and is still within its wait.
    EXPECT_GT(full.waitMs("198.51.100.63", t0 + 100), 0);
}

// A short passphrase still logs in; the log says so at start, without it.
TEST_F(WsServer, AShortPassphraseIsWarnedOfAtStart) {
    const struct {
        const char* passphrase;
        const char* warning;  // null: none
    } cases[] = {
        {"Aq7Zx2k", "Passphrase has 7 characters: one of at least 8 is harder to guess"},
        {"x", "Passphrase has 1 characters"},
        {"", "Passphrase is empty: no remote client can log in"},
        {"Aq7Zx2kM", nullptr},
        {"Aq7Zx2kMq4", nullptr},
    };
    works->running = 0;  // the thread says what it has to say and ends
    for (const auto& c : cases) {
        test::LogCapture caseLog;
        SetPassphrase(c.passphrase);
        // Called directly on the test's own thread, which is possible because running is already 0
        // and the function returns.
        Wsocket(works.get());
        ASSERT_TRUE(caseLog.contains("Wsocket on port")) << c.passphrase;
        // The prefix decides both ways: it must appear for the empty, 1 and 7 character cases and
        // must be absent from 8 characters on.
        EXPECT_EQ(caseLog.contains("Passphrase "), c.warning != nullptr) << c.passphrase;
        if (c.warning) {
            EXPECT_TRUE(caseLog.contains(c.warning)) << c.passphrase;
        }
        if (*c.passphrase) {
            for (const std::string& line : caseLog.lines()) EXPECT_EQ(line.find(c.passphrase), std::string::npos) << line;
        }
    }
}

TEST_F(WsServer, MessagesBeforeThePassphraseAreIgnored) {
    works->TcpPort = 0;
    EXPECT_TRUE(Feed(Binary("HB", Bytes(8, 1))));
    EXPECT_TRUE(Feed(Binary("ST", Str("KEVOAN2"))));
    // "KEVOAN2" would have set the index to 1, so the 0 shows that the command was not run, even
    // though Feed reported the connection as still open.
    EXPECT_EQ(works->antennaIdx.load(), 0);
    EXPECT_EQ(session.isFirst, 1) << "the passphrase is still to come";
    Authorise();
    // Covers the early heartbeat as well: it was not answered when it came, and is not answered
    // late after the login.
    EXPECT_TRUE(Drain(client, 50).empty());
}

// ----------------------------------------------------------------- dispatch

TEST_F(WsServer, HeartbeatIsAnsweredWithTheClientsBytes) {
    Authorise();
    const Bytes echo{1, 2, 3, 4, 5, 6, 7, 8};
    const std::int64_t before = std::time(nullptr);
    ASSERT_TRUE(Feed(Binary("HB", echo)));
    const Bytes got = Drain(client);
    // The 20 bytes are the two-byte header, the letters "HB", four bytes of seconds, four bytes
    // not examined here, and the client's eight bytes. The length byte counts all but the header,
    // which gives 18.
    ASSERT_EQ(got.size(), 20u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), (Bytes{0x82, 18, 'H', 'B'}));
    // The first byte is widened to unsigned before it is shifted by 24; as a plain int, a value of
    // 0x80 or more would run into the sign bit.
    const std::uint32_t sec = (std::uint32_t{got[4]} << 24) | (got[5] << 16) | (got[6] << 8) | got[7];
    EXPECT_GE(static_cast<std::int64_t>(sec), before);
    EXPECT_LE(static_cast<std::int64_t>(sec), before + 2);
    EXPECT_EQ(Bytes(got.begin() + 12, got.end()), echo);
    // Fewer than 8 bytes: the rest is zeros, the answer still 20 bytes.
    ASSERT_TRUE(Feed(Binary("HB", {9})));
    const Bytes shortEcho = Drain(client);
    ASSERT_EQ(shortEcho.size(), 20u);
    EXPECT_EQ(Bytes(shortEcho.begin() + 12, shortEcho.end()), (Bytes{9, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(WsServer, AudioConfigurationIsAppliedAndEchoed) {
    Authorise();
    works->bufferingPackets = 10;
    // The body is two leading bytes followed by five numbers of four bytes, 22 in all, so the
    // order of the lines below is the wire format.
    Bytes data{0xAA, 0x55};
    PutBe32(data, 24000);   // server audio bitrate
    PutBe32(data, 0);       // client audio raw
    PutBe32(data, 20000);   // 20 ms server packets
    PutBe32(data, 10000);   // 10 ms client packets
    PutBe32(data, 12);      // pre-buffer
    ASSERT_TRUE(Feed(Binary("CF", data)));
    EXPECT_EQ(works->audioBitrate.load(), 24000);
    EXPECT_EQ(works->audioCompressIn.load(), 0);
    // At 48000 frames a second, 20000 microseconds are 960 frames and 10000 are 480.
    EXPECT_EQ(works->captureFrames.load(), 960);
    EXPECT_EQ(works->playFrames.load(), 480);
    EXPECT_EQ(works->bufferingPackets.load(), 12);
    EXPECT_EQ(works->bufferingChanged.load(), 1);
    const Bytes echo = Drain(client);
    // The echo repeats the two leading bytes and the first four numbers, 18 bytes, and leaves out
    // the pre-buffer. With the two letters that is a length of 20, and 22 bytes with the header.
    ASSERT_EQ(echo.size(), 22u);
    EXPECT_EQ(Bytes(echo.begin(), echo.begin() + 4), (Bytes{0x82, 20, 'C', 'F'}));
    EXPECT_EQ(Bytes(echo.begin() + 4, echo.end()), Bytes(data.begin(), data.begin() + 18));

    // The flag is cleared by hand so that the second, identical message can show whether it raises
    // it again.
    works->bufferingChanged = 0;
    ASSERT_TRUE(Feed(Binary("CF", data)));
    EXPECT_EQ(works->bufferingChanged.load(), 0) << "the same pre-buffer is no change";
}

TEST_F(WsServer, CwEventsGoIntoTheRingAndWrap) {
    Authorise();
    // Starting at the last record makes the very first event cross the end of the ring.
    works->cwWriteIdx = kCwRingSize - 1;
    Bytes data;
    PutBe32(data, 1700000000);
    PutBe32(data, 250000);
    data.push_back('T');
    // Taken before the message is fed, so the receive time can be compared with it. The client's
    // own time is stored beside it unchanged, and the two need not agree.
    const std::int64_t now = MonotonicSeconds();
    ASSERT_TRUE(Feed(Binary("CW", data)));
    const CwRecord& r = works->cwRing[kCwRingSize - 1];
    EXPECT_EQ(r.clientSec, 1700000000);
    EXPECT_EQ(r.clientUsec, 250000);
    // On the clock the CW thread schedules with, which no setting of the date moves.
    EXPECT_NEAR(r.rxSec, now, 2);
    // Both sides are in microseconds, so 2e6 allows the same two seconds as the check above.
    EXPECT_NEAR(static_cast<double>(CwRealTiming().nowUs(nullptr)),
                static_cast<double>(CwMicros(r.rxSec, r.rxUsec)), 2e6);
    EXPECT_EQ(r.event, 'T');
    EXPECT_EQ(works->cwWriteIdx.load(), 0) << "the 8000th record wraps to record 0";
    data.back() = 'R';
    ASSERT_TRUE(Feed(Binary("CW", data)));
    EXPECT_EQ(works->cwRing[0].event, 'R');
    EXPECT_EQ(works->cwWriteIdx.load(), 1);
}

TEST_F(WsServer, CatTextGoesToTheCatPortExceptXX) {
    Authorise();
    test::PtyPair cat;
    const int fd = ::open(cat.slaveName().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    works->catFD = fd;
    ASSERT_TRUE(Feed(Binary("CA", Str("FA00014070000;"))));
    EXPECT_EQ(cat.readSome(1000), "FA00014070000;");
    ASSERT_TRUE(Feed(Binary("CA", Str("XX;"))));
    ASSERT_TRUE(Feed(Binary("CA", Str("IF;"))));
    // The two texts were sent one after the other, so if "XX;" had been forwarded it would stand
    // in front of "IF;" in this read.
    EXPECT_EQ(cat.readSome(1000), "IF;") << "\"XX;\" is not forwarded";

    // A failed write shuts the CAT port; the connection stays.
    works->catFD = 0;
    ::close(fd);
    // Writing to a descriptor opened for reading only fails at once, which provokes the error path
    // without a faulty device.
    const int readOnly = ::open("/dev/null", O_RDONLY);
    works->catFD = readOnly;
    EXPECT_TRUE(Feed(Binary("CA", Str("IF;"))));
    EXPECT_TRUE(log.contains("TCP read Error 7a"));
    EXPECT_EQ(works->catFD.load(), 0);
    // The setup fields hold characters, not numbers: switched off is '0', not 0.
    EXPECT_EQ(setup.EnableCAT.load(), '0');
    EXPECT_EQ(works->remoteRestart.load(), 1);
}

// The CAT thread closes the port (ExitCAT) while the client's CAT text is
// written to it: the close waits for the write, and a write after the close
// finds no port instead of a closed (or reused) descriptor. ThreadSanitizer
// reports the descriptor race this used to be.
TEST_F(WsServer, ClosingTheCatPortWhileClientTextIsWrittenIsSafe) {
    Authorise();
    // The outcome depends on how the two threads interleave, so the race is run many times, each
    // round with a new terminal and descriptor.
    for (int round = 0; round < 50; ++round) {
        test::PtyPair cat;
        const int fd = ::open(cat.slaveName().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        works->catFD = fd;
        // The closing thread spins on this flag, so it is already running when the writes begin
        // and the two overlap more often than if it had yet to be started.
        std::atomic<bool> go{false};
        std::thread closer([&] {
            while (!go.load()) std::this_thread::yield();
            ExitCAT(works.get());
        });
        go.store(true);
        // Each message must leave the connection open, whether it found the port open or already
        // shut.
        for (int k = 0; k < 5; ++k) ASSERT_TRUE(Feed(Binary("CA", Str("IF;"))));
        closer.join();
        EXPECT_EQ(works->catFD.load(), 0);
        // Asking for the flags of a closed descriptor fails, so -1 proves that ExitCAT closed it
        // and that the test must not close it again.
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closed";
    }
    EXPECT_FALSE(log.contains("TCP read Error 7a")) << "no write went to a closed port";
}

TEST_F(WsServer, RawBytesGoToTheTransceiverLink) {
    Authorise();
    test::PtyPair link;
    const int fd = ::open(link.slaveName().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    works->serFD = fd;
    // The escape ends before the 's' because that is no hexadecimal digit; a letter from a to f
    // there would be taken into the byte.
    ASSERT_TRUE(Feed(Binary("SC", Str("\x01\x02sc"))));
    EXPECT_EQ(link.readSome(1000), "\x01\x02sc");
    ASSERT_TRUE(Feed(Binary("PA", Str("pa-block"))));
    EXPECT_EQ(link.readSome(1000), "pa-block");
    works->serFD = 0;
    ::close(fd);

    // With no link the bytes are dropped and the client stays.
    EXPECT_TRUE(Feed(Binary("SC", Str("lost"))));

    const int readOnly = ::open("/dev/null", O_RDONLY);
    works->serFD = readOnly;
    // A failed write to the link ends the connection, unlike one to the CAT port. The descriptor
    // stays in serFD, so the "PA" message after it fails too, under its own mark in the log.
    EXPECT_FALSE(Feed(Binary("SC", Str("x"))));
    EXPECT_TRUE(log.contains("TCP read Error 7a"));
    EXPECT_FALSE(Feed(Binary("PA", Str("x"))));
    EXPECT_TRUE(log.contains("TCP read Error 8a"));
    works->serFD = 0;
    ::close(readOnly);
}

TEST_F(WsServer, ClientAudioFillsThePlaybackRing) {
    Authorise();
    auto ring = std::make_unique<std::uint8_t[]>(kPlayRingBytes);
    works->playRing = ring.get();
    works->playReady = 1;
    // Four frames of 4 bytes make a slot of 16 bytes, exactly the size of the packet below.
    works->playFrames = 4;
    works->audioCompressIn = 0;
    works->bufferingPackets = 2;
    works->playPrebuffer = -2;
    trx.clientAudioGate = 1;
    snd_pcm_t* open = reinterpret_cast<snd_pcm_t*>(&trx);  // any non-null handle: the device is open
    works->playPcm = open;

    const Bytes pcm{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The first two packets raise the pre-buffer counter from -2 to 0 and the third starts
    // playback. They fill slots 0, 1 and 2.
    for (int packet = 0; packet < 3; ++packet) ASSERT_TRUE(Feed(Binary16("SO", pcm)));
    EXPECT_EQ(Bytes(ring.get(), ring.get() + 16), pcm);
    EXPECT_EQ(Bytes(ring.get() + 32, ring.get() + 48), pcm) << "slot 2 at 2 x 4 frames x 4 bytes";
    EXPECT_EQ(works->playWriteSlot.load(), 3);
    EXPECT_EQ(works->playPrebuffer.load(), 0);
    EXPECT_EQ(works->playStarted.load(), 1) << "the packet after the pre-buffer starts playback";

    // Dropped: gate closed, playback not ready, EnableWrite off, slot too big.
    trx.clientAudioGate = -1;
    ASSERT_TRUE(Feed(Binary16("SO", pcm)));
    trx.clientAudioGate = 1;
    works->playReady = 0;
    ASSERT_TRUE(Feed(Binary16("SO", pcm)));
    works->playReady = 1;
    setup.EnableWrite = '0';
    ASSERT_TRUE(Feed(Binary16("SO", pcm)));
    setup.EnableWrite = '1';
    works->playFrames = 5000;
    ASSERT_TRUE(Feed(Binary16("SO", pcm)));
    // The write slot is still 3 from the packets above, so none of the four dropped ones took a
    // place in the ring.
    EXPECT_EQ(works->playWriteSlot.load(), 3);

    // Opus: a packet that does not decode leaves silence in its slot.
    works->playFrames = 480;
    works->audioCompressIn = 1;
    int err = 0;
    works->opusDecoder = opus_decoder_create(48000, 2, &err);
    ASSERT_NE(works->opusDecoder, nullptr);
    // Slot 3 now begins at 3 x 480 x 4 = 5760 and is 1920 bytes long. It is filled with a pattern
    // first, so the zeros found later must have been written by the server.
    std::memset(ring.get() + 3 * 480 * 4, 0x77, 480 * 4);
    ASSERT_TRUE(Feed(Binary16("SO", Bytes{0xFF, 0xFF, 0xFF})));
    EXPECT_TRUE(std::all_of(ring.get() + 3 * 480 * 4, ring.get() + 4 * 480 * 4, [](auto v) { return v == 0; }));
    // The packet that could not be decoded still takes its slot, so playback keeps its timing.
    EXPECT_EQ(works->playWriteSlot.load(), 4);
    // Works holds plain pointers to the decoder, the ring and the device handle. They are taken
    // back here because the ring is local to this test and Works lives on until the fixture is
    // destroyed.
    opus_decoder_destroy(works->opusDecoder);
    works->opusDecoder = nullptr;
    works->playRing = nullptr;
    works->playPcm = nullptr;
}

TEST_F(WsServer, OtherMessagesAreDroppedWithTheirType) {
    Authorise();
    EXPECT_TRUE(Feed(Binary("ZZ", Str("abc"))));
    EXPECT_TRUE(log.contains("wrong message type: 82"));
    EXPECT_TRUE(Feed(Bytes{0x80, 2, 'a', 'b'}));
    EXPECT_TRUE(log.contains("wrong message type: 80"));
    EXPECT_TRUE(Feed(Binary16("SP", Bytes(10, 0))));   // ignored
    EXPECT_TRUE(Feed(Bytes{0x81, 126, 0, 2, 'h', 'i'}));  // 16-bit text: ignored
    // The logged type is the first byte of the frame in hexadecimal, not the two letters. The last
    // two frames are passed over without a log line, so the count stays at two.
    EXPECT_EQ(log.count("wrong message type"), 2u);
}

// ------------------------------------------------------------- client commands

class WsCommands : public WsServer {
protected:
    void SetUp() override {
        WsServer::SetUp();
        // The startup files have to be loaded before the commands run, since the bank and tuner
        // tests read back files that the commands rewrite.
        LoadStartupFiles(works.get());
        works->txFrequency = 14070000;
        Authorise();
        // Empties the command queue, where -1 means nothing is left, so a test finds only what its
        // own commands put there.
        while (TakeCmdLinear(works.get()) != -1) {
        }
    }
    // Taking the commands removes them, so a second call returns only what was queued in between.
    // Several tests call it just to clear the queue.
    std::vector<std::int32_t> Queued() {
        std::vector<std::int32_t> out;
        for (std::int32_t c; (c = TakeCmdLinear(works.get())) != -1;) out.push_back(c);
        return out;
    }
    void Command(const char* text) { ASSERT_TRUE(Feed(Binary("ST", Str(text)))); }
    // The tuner-bypass field of the bank file's row that holds txFrequency
    // ("name start stop amp antenna bypass att power"); -1 without one.
    int BypassInBankFile() {
        const int bank = works->NumBanco.load();
        // Bank 0 has the plain name and the others carry their number: bank 2 is antenna_b2.txt.
        const std::string file = bank == 0 ? "antenna.txt" : "antenna_b" + std::to_string(bank) + ".txt";
        for (const std::string& line : test::SplitLines(sim.dir.read(file))) {
            char name[16];
            long start = 0, stop = 0;
            int amp = 0, antenna = 0, bypass = 0;
            // Lines that do not give six fields are skipped, both ends of the range belong to it,
            // and the first matching row wins. The width of 15 leaves room for the terminating
            // zero in name.
            if (std::sscanf(line.c_str(), "%15s %ld %ld %d %d %d", name, &start, &stop, &amp, &antenna, &bypass) == 6 &&
                start <= static_cast<std::int64_t>(works->txFrequency.load()) &&
                static_cast<std::int64_t>(works->txFrequency.load()) <= stop)
                return bypass;
        }
        return -1;
    }
};

TEST_F(WsCommands, BankChangeIsWrittenToTheSetupFile) {
    const int before = works->NumBanco.load();
    Command("KEVOBANK");
    // The new bank is one up and wraps at MAXbank: with three banks, 2 would go back to 0. The
    // line end in the search below keeps bank 1 from matching 10.
    EXPECT_EQ(works->NumBanco.load(), (before + 1) % works->MAXbank.load());
    EXPECT_NE(sim.dir.read("setup.txt").find("NumBanco: " + std::to_string(works->NumBanco.load()) + "\n"),
              std::string::npos);
    EXPECT_STREQ(works->wsCommand, "KEVOBANK");
    EXPECT_TRUE(log.contains("BUFFER Wsocket : KEVOBANK"));
}

TEST_F(WsCommands, SpectrumSourceAndDivider) {
    works->Divide = 1;
    Command("KEVOFT01");
    EXPECT_EQ(setup.FFTactive.load(), '1');
    EXPECT_EQ(setup.Enable1600.load(), '0');
    // Switching the spectrum on raises a divider of 1 to 2; the last check shows that 8 is left
    // alone.
    EXPECT_EQ(works->Divide.load(), 2);
    Command("KEVOFT02");
    EXPECT_EQ(setup.Enable1600.load(), '1');
    Command("KEVOFT00");
    EXPECT_EQ(setup.FFTactive.load(), '0');
    Command("KEVOFD8");
    EXPECT_EQ(works->Divide.load(), 8);
    Command("KEVOFT01");
    EXPECT_EQ(works->Divide.load(), 8) << "a divider above 1 stays";
}

TEST_F(WsCommands, AntennaSelection) {
    // The cases build on each other: 0 and 9 name no antenna, so the index must stay at what the
    // case before set, and nothing is queued. A valid digit is stored less one.
    struct Case {
        const char* text;
        int antennaIdx;
        bool queued;
    } cases[] = {
        {"KEVOAN2", 1, true}, {"KEVOAN0", 1, false}, {"KEVOAN3", 2, true}, {"KEVOAN9", 2, false}, {"KEVOAN1", 0, true},
    };
    for (const Case& c : cases) {
        Command(c.text);
        EXPECT_EQ(works->antennaIdx.load(), c.antennaIdx) << c.text;
        const auto q = Queued();
        EXPECT_EQ(std::count(q.begin(), q.end(), CMD_SA), c.queued ? 1 : 0) << c.text;
    }
}

TEST_F(WsCommands, AttenuatorTunerBypassAndReset) {
    Command("KEVOAT2");
    EXPECT_EQ(works->attenuatorShown.load(), 2);
    EXPECT_EQ(works->attenuator.load(), 2);
    auto q = Queued();
    // The queue is searched, not compared as a whole, so a command may queue others beside the one
    // that matters.
    EXPECT_NE(std::find(q.begin(), q.end(), CMD_AT_OPER), q.end());

    Command("KEVOTU0");
    // The digit and the flag run opposite ways: TU0 takes the tuner out of line and sets
    // atuBypassed to 1, TU1 sets it to 0.
    EXPECT_EQ(works->atuBypassed.load(), 1);
    q = Queued();
    EXPECT_NE(std::find(q.begin(), q.end(), CMD_MT_BYPASS), q.end());

    Command("KEVOTU1");
    EXPECT_EQ(works->atuBypassed.load(), 0);
    q = Queued();
    EXPECT_FALSE(q.empty()) << "the stored tune is recalled";

    // The bank file keeps the band's tuner state: its row for the
    // frequency says bypassed after KEVOTU0 and in line after KEVOTU1.
    for (const char* c : {"KEVOTU0", "KEVOTU1", "KEVOTU0"}) {
        Command(c);
        Queued();
        // c[6] is the digit at the end of the command. The third pass returns to bypassed, which
        // shows that the row is rewritten each time and not only once.
        EXPECT_EQ(BypassInBankFile(), c[6] == '0' ? 1 : 0) << c;
    }

    works->alarmsMuted = 0;
    AddErrore(works.get(), ERR_HI_SWR);
    // Makes sure the alarm is really present before the reset; otherwise its absence afterwards
    // would prove nothing.
    ASSERT_EQ(ExistError(works.get(), ERR_HI_SWR), 1);
    Command("KEVORE");
    EXPECT_TRUE(log.contains(">>> ERRORI: GestErrore")) << "the reset key's alarm handling";
    EXPECT_EQ(ExistError(works.get(), ERR_HI_SWR), 0);
    Queued();

    // Text that is no known command queues nothing, and Command itself checks that the client
    // stays connected.
    Command("SOMETHING ELSE");
    EXPECT_TRUE(Queued().empty());
}

TEST_F(WsCommands, RebootPostsToTheFrontPanelAndReboots) {
    Command("KEVORB");
    EXPECT_EQ(works->tinyCmdRequest.load(), 197);
    // The platform is the simulated one, which keeps a list of the system commands it was given,
    // so the test can look for "reboot" there.
    const auto commands = sim.platform->commandsRun();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "reboot"), commands.end());
}

}  // namespace
}  // namespace hfamp
