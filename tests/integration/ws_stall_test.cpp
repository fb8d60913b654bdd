// A WebSocket client that stops in the middle of its request or of a
// frame and keeps the socket open: the connection ends at the receive
// time-out with the stage's message, and the server is free again. One
// that keeps sending but does not log in ends at the log-in deadline. The
// time-outs are shortened here; the server thread uses the same reader.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/setup_state.h"
#include "core/works.h"
#include "remote/trx_params.h"
#include "remote/ws_server.h"
#include "test_support.h"
#include "ws_server_rig.h"
#include "ws_test_client.h"

namespace hfamp {
namespace {

using test::WsTestClient;
using Bytes = WsTestClient::Bytes;

constexpr int kTimeoutMs = 300;
constexpr int kLoginMs = 800;

class WsStall : public ::testing::Test {
protected:
    void SetUp() override {
        works = test::NewWsServerWorks(sim.platform.get(), setup, wsMutex, serMut, trx, "Aq7Zx2k");
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port = ntohs(a.sin_port);
        ASSERT_EQ(::listen(listener, 1), 0);
    }
    void TearDown() override { ::close(listener); }

    // Serves the next connection as the server thread does, with the short
    // time-outs (no log-in deadline unless given).
    std::future<WsClientEnd> Serve(int loginMs = 0) {
        return std::async(std::launch::async, [this, loginMs] {
            const int fd = ::accept(listener, nullptr, nullptr);
            WsSocketSource source{works.get(), fd, kTimeoutMs, loginMs > 0 ? NowMs() + loginMs : 0};
            return ServeWsClient(works.get(), fd, "127.0.0.1", SocketReader(&source));
        });
    }

    test::SimFixture sim;
    test::LogCapture log;
    SetupRecord setup;
    std::mutex wsMutex, serMut;
    TrxParams trx;
    std::unique_ptr<Works> works;
    int listener = -1;
    int port = 0;
};

TEST_F(WsStall, AStalledClientIsLetGoAtTheTimeOutWithTheStagesMessage) {
    struct Case {
        const char* name;
        bool login;
        Bytes bytes;
        const char* message;
        WsClientEnd end;
    };
    const std::string request = WsTestClient::Request();
    const Case cases[] = {
        {"half a request", false, Bytes(request.begin(), request.begin() + 40), "TCP read error 11", WsClientEnd::Pause},
        {"half a frame header", true, Bytes{0x82}, "TCP read Error 1a 11", WsClientEnd::Next},
        {"half a 16-bit length", true, Bytes{0x82, 126, 0x00}, "TCP read Error 1a 11", WsClientEnd::Next},
        {"a 7-bit header without its body", true, Bytes{0x82, 0x0A}, "TCP read Error 3a 11", WsClientEnd::Next},
        {"half a 7-bit body", true, Bytes{0x82, 0x0A, 'H', 'B', 1, 2}, "TCP read Error 3a 11", WsClientEnd::Next},
        {"half a 16-bit body", true, Bytes{0x82, 126, 0x00, 0x20, 'S', 'O', 1}, "TCP read Error 4a 11",
         WsClientEnd::Next},
        {"half a 32-bit length", true, Bytes{0x82, 127, 0x00, 0x00, 0x00}, "TCP read Error 1b 11", WsClientEnd::Next},
        {"half a 32-bit body", true, Bytes{0x82, 127, 0x00, 0x00, 0x00, 0x10, 'S', 'C', 1}, "TCP read Error 5a 11",
         WsClientEnd::Next},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto served = Serve();
        WsTestClient client;
        ASSERT_TRUE(client.connect(port));
        if (c.login) {
            ASSERT_FALSE(client.handshake().empty());
            ASSERT_TRUE(client.sendRaw(WsTestClient::Text("Aq7Zx2k")));
            ASSERT_TRUE(test::WaitFor([&] { return works->wsAuthorized.load() == 1; }, 3000));
        }
        const std::size_t before = log.count(c.message);
        ASSERT_TRUE(client.sendRaw(c.bytes));
        // The client stays connected and silent; the server ends it by itself.
        ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(served.get(), c.end);
        EXPECT_EQ(log.count(c.message), before + 1);
        EXPECT_EQ(works->wsAuthorized.load(), 0);
        EXPECT_TRUE(client.closedByServer());
    }
}

// Each piece comes well within the read time-out, so only the deadline
// from accept to the passphrase ends these; a client that logged in is
// held to the read time-out alone.
TEST_F(WsStall, APeerThatDoesNotLogInIsLetGoAtTheDeadline) {
    const std::string request = WsTestClient::Request();
    const Bytes heartbeat = WsTestClient::Binary("HB", Bytes(8, 1));
    struct Case {
        const char* name;
        bool handshake, login;
        std::vector<Bytes> pieces;  // sent 50 ms apart, over and over
        bool endsAtTheDeadline;
        WsClientEnd end;
    };
    std::vector<Bytes> bytes;
    for (char ch : request) bytes.push_back(Bytes{static_cast<std::uint8_t>(ch)});
    const Case cases[] = {
        {"the request a byte at a time", false, false, bytes, true, WsClientEnd::Pause},
        {"heartbeats instead of the passphrase", true, false, {heartbeat}, true, WsClientEnd::Next},
        {"a frame a byte at a time", true, false, {Bytes{0x82}, Bytes{0x04}, Bytes{'Z'}, Bytes{'Z'}, Bytes{1}, Bytes{2}},
         true, WsClientEnd::Next},
        {"heartbeats after the passphrase", true, true, {heartbeat}, false, WsClientEnd::Next},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t late = log.count("did not log in in time");
        auto served = Serve(kLoginMs);
        WsTestClient client;
        ASSERT_TRUE(client.connect(port));
        if (c.handshake) {
            ASSERT_FALSE(client.handshake().empty());
        }
        if (c.login) {
            ASSERT_TRUE(client.sendRaw(WsTestClient::Text("Aq7Zx2k")));
            ASSERT_TRUE(test::WaitFor([&] { return works->wsAuthorized.load() == 1; }, 3000));
        }
        // The client goes on until the server lets it go or, logged in,
        // until it has outlived the deadline twice over.
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            const std::int64_t start = NowMs();
            for (std::size_t i = 0; !stop.load() && NowMs() - start < 20000; ++i) {
                if (c.login && NowMs() - start > 2 * kLoginMs) break;
                if (!client.sendRaw(c.pieces[i % c.pieces.size()])) break;
                SleepMs(50);
            }
        });
        if (c.endsAtTheDeadline) {
            const bool ended = served.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            stop = true;
            sender.join();
            ASSERT_TRUE(ended) << "the peer still holds the slot";
            EXPECT_EQ(served.get(), c.end);
            EXPECT_EQ(log.count("did not log in in time"), late + 1);
        } else {
            sender.join();
            EXPECT_EQ(served.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "cut at the deadline";
            EXPECT_EQ(works->wsAuthorized.load(), 1);
            ASSERT_TRUE(client.sendRaw(heartbeat));
            EXPECT_TRUE(client.readFrameOf("HB").has_value());
            client.close();
            ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            EXPECT_EQ(served.get(), c.end);
            EXPECT_EQ(log.count("did not log in in time"), late);
        }
        EXPECT_EQ(works->wsAuthorized.load(), 0);
    }
}

TEST_F(WsStall, AStalledClientDoesNotHoldUpTheShutdown) {
    auto served = Serve();
    WsTestClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_FALSE(client.handshake().empty());
    ASSERT_TRUE(client.sendRaw(WsTestClient::Text("Aq7Zx2k")));
    ASSERT_TRUE(test::WaitFor([&] { return works->wsAuthorized.load() == 1; }, 3000));
    ASSERT_TRUE(client.sendRaw(Bytes{0x82}));
    works->running = 0;
    // Well before the time-out: every read gives up once the server is to stop.
    ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(served.get(), WsClientEnd::Next);
    EXPECT_TRUE(log.contains("TCP read Error 1a 125"));  // ECANCELED
    EXPECT_TRUE(client.closedByServer());
}

}  // namespace
}  // namespace hfamp
