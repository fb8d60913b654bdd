// A WebSocket client that stops in the middle of its request or of a
// frame and keeps the socket open: the connection ends at the receive
// time-out with the stage's message, and the server is free again. The
// time-out is shortened here; the server thread uses the same reader.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>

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

    // Serves the next connection as the server thread does, with the short time-out.
    std::future<WsClientEnd> Serve() {
        return std::async(std::launch::async, [this] {
            const int fd = ::accept(listener, nullptr, nullptr);
            WsSocketSource source{works.get(), fd, kTimeoutMs};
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
        {"half a frame header", true, Bytes{0x82, 0x0A}, "TCP read Error 1a 11", WsClientEnd::Next},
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
