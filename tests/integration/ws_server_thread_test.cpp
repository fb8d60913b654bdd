// The Wsocket thread over real TCP sockets: one client at a time, the next
// one served after the first leaves, bad clients that never stop it nor
// hold up the senders, a peer that does not log in let go at the deadline,
// wrong passphrases slowed per address, "RX;" to the CAT port, and its end
// at shutdown.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/setup_state.h"
#include "core/works.h"
#include "remote/trx_params.h"
#include "remote/ws_frames.h"
#include "remote/ws_server.h"
#include "test_support.h"
#include "ws_server_rig.h"
#include "ws_test_client.h"

namespace hfamp {
namespace {

using test::WsTestClient;
using Bytes = WsTestClient::Bytes;

// A port nobody listens on, below 32768 (TcpPort is a signed 16-bit setting).
// The process id keeps tests that ctest starts in the same millisecond apart.
class WsServerThread : public ::testing::Test {
protected:
    void SetUp() override {
        works = test::NewWsServerWorks(sim.platform.get(), setup, wsMutex, serMut, trx, "Aq7Zx2k");
        hfamp::test::StartWsServerOnFreePort(works.get(), log, server, port, 7919, times);
    }
    void TearDown() override {
        works->running = 0;
        if (server.joinable()) server.join();
    }

    // Connects, shakes hands and authenticates.
    void Login(WsTestClient& c, const char* from = nullptr) {
        ASSERT_TRUE(c.connect(port, "127.0.0.1", from));
        ASSERT_FALSE(c.handshake().empty());
        ASSERT_TRUE(c.sendRaw(WsTestClient::Text("Aq7Zx2k")));
        ASSERT_TRUE(test::WaitFor([&] { return works->wsAuthorized.load() == 1; }, 3000));
    }
    // One heartbeat there and back.
    bool Heartbeat(WsTestClient& c) {
        if (!c.sendRaw(WsTestClient::Binary("HB", Bytes{1, 2, 3, 4, 5, 6, 7, 8}))) return false;
        auto f = c.readFrameOf("HB");
        return f && f->data.size() == 16 && f->data[8] == 1 && f->data[15] == 8;
    }

    // A wrong passphrase, answered by the server closing.
    void WrongPassphrase(const char* from = nullptr) {
        WsTestClient c;
        ASSERT_TRUE(c.connect(port, "127.0.0.1", from));
        ASSERT_FALSE(c.handshake().empty());
        ASSERT_TRUE(c.sendRaw(WsTestClient::Text("Aq7Zx2x")));
        ASSERT_TRUE(c.closedByServer());
    }

    WsServerTimes times;
    test::SimFixture sim;
    test::LogCapture log;
    SetupRecord setup;
    std::mutex wsMutex, serMut;
    TrxParams trx;
    std::unique_ptr<Works> works;
    int port = 0;
    std::thread server;
};

// The same with a short log-in deadline.
class WsServerThreadQuickLogin : public WsServerThread {
protected:
    static constexpr int kLoginMs = 600;
    void SetUp() override {
        times.loginMs = kLoginMs;
        WsServerThread::SetUp();
    }
};

TEST_F(WsServerThread, OneClientAtATimeAndTheNextAfterItLeaves) {
    WsTestClient first, second;
    Login(first);
    EXPECT_TRUE(log.contains("Connected by 127.0.0.1"));
    EXPECT_TRUE(Heartbeat(first));

    // The second is queued: its request gets no answer while the first is served.
    ASSERT_TRUE(second.connect(port));
    ASSERT_TRUE(second.sendRaw(WsTestClient::Request()));
    EXPECT_FALSE(second.readFrame(300).has_value());
    EXPECT_TRUE(Heartbeat(first));

    first.close();
    ASSERT_TRUE(test::WaitFor([&] { return log.contains("TCP closed"); }, 3000));
    // The queued request is read now: the second client is answered and served.
    ASSERT_FALSE(second.answer().empty());
    ASSERT_TRUE(second.sendRaw(WsTestClient::Text("Aq7Zx2k")));
    ASSERT_TRUE(test::WaitFor([&] { return works->wsAuthorized.load() == 1; }, 3000));
    EXPECT_TRUE(Heartbeat(second));
}

TEST_F(WsServerThread, StatusFramesReachTheClient) {
    WsTestClient c;
    Login(c);
    std::uint8_t record[58];
    for (int i = 0; i < 58; ++i) record[i] = static_cast<std::uint8_t>('A' + i % 26);
    // A frame whose lock is busy is dropped, as the supervisor's are: the
    // next cycle's goes instead.
    std::optional<WsTestClient::Frame> f;
    ASSERT_TRUE(test::WaitFor(
        [&] {
            sendWebSockStatusFrame(works.get(), record, 58);
            f = c.readFrameOf("ST", 40);
            return f.has_value();
        },
        5000, 1));
    EXPECT_EQ(f->data, Bytes(record, record + 58));
}

TEST_F(WsServerThread, BadClientsNeverStopTheServerNorHoldUpTheSenders) {
    // A sender beside the server, as the supervisor loop is.
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> longest{0};
    std::thread sender([&] {
        std::uint8_t record[58] = {};
        std::uint8_t spectrum[1706] = {};
        while (!stop) {
            const std::int64_t t = NowMs();
            sendWebSockStatusFrame(works.get(), record, 58);
            sendWebSockSerSpectrFrame(works.get(), spectrum, 1706);
            longest = std::max<std::int64_t>(longest, NowMs() - t);
            SleepMs(5);
        }
    });

    struct Case {
        const char* name;
        Bytes bytes;     // sent after the login (or instead of it, see beforeLogin)
        bool beforeLogin;
        bool slow;
    } cases[] = {
        {"garbage instead of a request", Bytes(300, 0xEE), true, false},
        {"half a request, then gone", Bytes{'G', 'E', 'T', ' ', '/'}, true, false},
        {"garbage frames", Bytes{0x13, 0x37, 0x00, 0xFF, 0x82, 0x01, 0x99, 0x82, 0x02, 'Q'}, false, false},
        {"an oversized 16-bit length, then gone", Bytes{0x82, 126, 0xFF, 0xFF, 'S', 'O', 1, 2, 3}, false, false},
        {"an oversized 32-bit length, then gone", Bytes{0x82, 127, 0x7F, 0xFF, 0xFF, 0xFF, 'x'}, false, false},
        {"a frame cut in the middle", Bytes{0x82, 0x0A, 'H', 'B', 1, 2}, false, false},
        {"a slow partial frame", WsTestClient::Binary("HB", Bytes{1, 2, 3, 4, 5, 6, 7, 8}), false, true},
        {"a masked frame", Bytes{0x82, 0x84, 0x11, 0x22, 0x33, 0x44, 0x52, 0x76, 0x70, 0x70}, false, false},
    };
    for (const Case& c : cases) {
        WsTestClient bad;
        if (c.beforeLogin) {
            ASSERT_TRUE(bad.connect(port)) << c.name;
        } else {
            Login(bad);
        }
        if (c.slow) {
            for (std::uint8_t byte : c.bytes) {
                ASSERT_TRUE(bad.sendRaw(&byte, 1));
                SleepMs(30);
            }
            EXPECT_TRUE(bad.readFrameOf("HB").has_value()) << c.name << ": a slow frame is still a frame";
        } else {
            bad.sendRaw(c.bytes);
        }
        bad.close();
        ASSERT_TRUE(test::WaitFor([&] { return works->wsAuthorized.load() == 0; }, 3000)) << c.name;

        WsTestClient good;
        Login(good);
        EXPECT_TRUE(Heartbeat(good)) << "after " << c.name;
        good.close();
        ASSERT_TRUE(test::WaitFor([&] { return works->wsAuthorized.load() == 0; }, 3000));
    }
    stop = true;
    sender.join();
    EXPECT_LT(longest.load(), 200) << "a sender waits at most about the try-lock bound";
}

// Heartbeats are ignored before the passphrase; they do not keep the slot
// from the operator past the deadline.
TEST_F(WsServerThreadQuickLogin, APeerThatDoesNotLogInIsLetGoAtTheDeadline) {
    WsTestClient idle;
    ASSERT_TRUE(idle.connect(port));
    ASSERT_FALSE(idle.handshake().empty());
    bool closed = false;
    for (const std::int64_t start = NowMs(); !closed && NowMs() - start < 10000;)
        closed = !idle.sendRaw(WsTestClient::Binary("HB", Bytes(8, 1))) || idle.closedByServer(100);
    EXPECT_TRUE(closed) << "the peer still holds the slot";
    EXPECT_TRUE(log.contains("WebSocket client 127.0.0.1 did not log in in time"));

    // The operator gets in, and is not held to the deadline once logged in.
    WsTestClient op;
    Login(op);
    const std::int64_t in = NowMs();
    while (NowMs() - in < 2 * kLoginMs) {
        ASSERT_TRUE(Heartbeat(op));
        SleepMs(50);
    }
    EXPECT_EQ(works->wsAuthorized.load(), 1);
}

// Three wrong passphrases from an address are free; then that address
// waits before each attempt (an early one is closed unanswered), while
// another address is served at once. A right passphrase clears the count.
TEST_F(WsServerThread, WrongPassphrasesFromOneAddressAreSlowed) {
    for (int i = 0; i < kWsFreeFailures; ++i) WrongPassphrase();
    {
        WsTestClient early;
        ASSERT_TRUE(early.connect(port));
        ASSERT_TRUE(early.sendRaw(WsTestClient::Request()));
        EXPECT_TRUE(early.answer(3000).empty()) << "answered before its time";
    }
    {
        WsTestClient other;
        Login(other, "127.0.0.2");
        EXPECT_TRUE(Heartbeat(other));
    }
    ASSERT_TRUE(test::WaitFor([&] { return works->wsAuthorized.load() == 0; }, 3000));

    // Served again once the wait is over.
    WsTestClient later;
    ASSERT_TRUE(test::WaitFor(
        [&] { return later.connect(port) && !later.handshake(1000).empty(); }, 5000, 50));
    ASSERT_TRUE(later.sendRaw(WsTestClient::Text("Aq7Zx2k")));
    ASSERT_TRUE(test::WaitFor([&] { return works->wsAuthorized.load() == 1; }, 3000));
    later.close();
    ASSERT_TRUE(test::WaitFor([&] { return works->wsAuthorized.load() == 0; }, 3000));
    EXPECT_EQ(log.count("refused: wrong passphrases, next attempt in"), 1u) << "one line per wait";

    // The success cleared the count: the next wrong one is free again.
    WrongPassphrase();
    EXPECT_TRUE(log.contains("WebSocket client 127.0.0.1 refused: wrong passphrase (1 in a row)"));
    WsTestClient next;
    Login(next);
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find("Aq7Zx2"), std::string::npos) << line;
}

TEST_F(WsServerThread, RxIsWrittenToAnOpenCatPortAfterADisconnect) {
    test::PtyPair cat;
    const int fd = ::open(cat.slaveName().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    {
        WsTestClient c;
        Login(c);
        works->catFD = fd;
    }
    EXPECT_EQ(cat.readSome(3000), "RX;");
    works->catFD = 0;

    // No CAT port (local mode): nothing to write, the server goes on.
    {
        WsTestClient c;
        ASSERT_TRUE(c.connect(port));
        ASSERT_FALSE(c.handshake().empty());
        ASSERT_TRUE(c.sendRaw(WsTestClient::Text("wrong")));
        EXPECT_TRUE(c.closedByServer());
    }
    WsTestClient next;
    Login(next);
    EXPECT_TRUE(Heartbeat(next));
    ::close(fd);  // the server has long finished with it: it served a client since
}

TEST_F(WsServerThread, EndsAtShutdownEvenWithAClientInTheMiddleOfAFrame) {
    WsTestClient c;
    Login(c);
    ASSERT_TRUE(c.sendRaw(Bytes{0x82, 0x0A, 'H'}));
    SleepMs(50);
    const std::int64_t start = NowMs();
    works->running = 0;
    server.join();
    EXPECT_LT(NowMs() - start, 2000);
    EXPECT_EQ(works->wsAuthorized.load(), 0);
    EXPECT_TRUE(c.closedByServer());
}

}  // namespace
}  // namespace hfamp
