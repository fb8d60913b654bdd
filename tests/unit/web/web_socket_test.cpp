// The transport's WebSocket endpoint /ws against a fake handler, with a
// standard client (Beast's) over real TLS on loopback: what reaches the
// handler, what the page receives from another thread's sender, and every
// way a served connection ends.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "remote/remote_operator.h"
#include "test_support.h"
#include "web/web_server.h"
#include "web/web_tls.h"

namespace hfamp::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Plays both the request handler and the WebSocket handler and writes what the transport calls
// into one list of strings, so a test can compare the calls and their order. Tests steer it
// through decision and stillServed. The sink is held from wsOpened to wsClosed, and push() uses it
// under the same lock.
class FakeSockets : public WebHandler, public WebSocketHandler {
public:
    WebResponse handle(const WebRequest& request, std::int64_t) override {
        std::lock_guard<std::mutex> lock(lock_);
        events_.push_back("request " + request.path);
        WebResponse r;
        r.body = "{}";
        return r;
    }
    void tick(std::int64_t) override {}

    Upgrade wsUpgrade(const WebRequest& request, std::string_view host, std::string_view origin,
                      std::int64_t) override {
        std::lock_guard<std::mutex> lock(lock_);
        // Path, host, origin and cookie joined by spaces, so one string comparison covers all that
        // the upgrade handed over.
        events_.push_back("upgrade " + request.path + " " + std::string(host) + " " + std::string(origin) + " " +
                          request.cookie);
        return decision;
    }
    void wsOpened(WsPageSink* s, std::int64_t) override {
        std::lock_guard<std::mutex> lock(lock_);
        events_.push_back("opened");
        // Kept as a plain pointer, not owned; it counts as usable until wsClosed.
        sink = s;
    }
    Verdict wsMessage(const std::uint8_t* data, std::size_t n, std::int64_t) override {
        std::lock_guard<std::mutex> lock(lock_);
        const std::string m(reinterpret_cast<const char*>(data), n);
        events_.push_back("message " + m);
        // "bye" lets a client make the handler end the connection. The verdict holds the close
        // code and reason the client should then see, while a default Verdict keeps the connection
        // going.
        if (m == "bye") return Verdict{false, 1011, "asked to go"};
        return Verdict{};
    }
    void wsClosed() override {
        std::lock_guard<std::mutex> lock(lock_);
        events_.push_back("closed");
        // Cleared under the lock that push() holds while sending, so once this returns no thread
        // can still be using the sink.
        sink = nullptr;
    }
    Verdict wsCheck(const std::string& session) override {
        // Returns before anything is recorded while the session holds. The repeated checks would
        // otherwise fill the list that the tests compare whole.
        if (stillServed.load()) return Verdict{};
        std::lock_guard<std::mutex> lock(lock_);
        events_.push_back("ended " + session);
        return Verdict{false, 1008, "the session ended"};
    }

    // The sink as a sender thread uses it (under its own lock here).
    bool push(const std::string& m) {
        std::lock_guard<std::mutex> lock(lock_);
        // False when no page is connected, and also when the sink itself does not take the
        // message.
        return sink && sink->send(reinterpret_cast<const std::uint8_t*>(m.data()), m.size());
    }
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> lock(lock_);
        return events_;
    }
    std::size_t count(const std::string& e) const {
        std::size_t n = 0;
        // The comparison adds 1 for each equal entry and 0 for the others.
        for (const std::string& x : events()) n += x == e;
        return n;
    }

    // Not atomic: tests set it while the server is not running. stillServed is atomic because a
    // test flips it during a connection.
    Upgrade decision;
    std::atomic<bool> stillServed{true};

private:
    mutable std::mutex lock_;
    std::vector<std::string> events_;
    WsPageSink* sink = nullptr;
};

// A standard client: Beast's WebSocket stream over TLS, every wait bounded.
class Client {
public:
    // The upgrade; its HTTP status (101 when it went through).
    int open(int port, const std::string& target = "/ws") {
        // The certificate is not checked here, as these tests look at the WebSocket side only.
        tls_.set_verify_mode(asio::ssl::verify_none);
        error_code ec;
        beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (ec) return 0;
        ws_.next_layer().handshake(asio::ssl::stream_base::client, ec);
        if (ec) return 0;
        // Adds the two headers a browser would send by itself. They come back in the "upgrade"
        // event.
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& q) {
            q.set(http::field::origin, "https://127.0.0.1");
            q.set(http::field::cookie, "hfamp_session=abc");
        }));
        // The asynchronous form keeps the answer of a refused upgrade too.
        websocket::response_type answer;
        bool done = false;
        // The error is ignored because the HTTP status in answer tells the outcome: a refused
        // upgrade counts as an error to Beast but still fills in the answer.
        ws_.async_handshake(answer, "127.0.0.1", target, [&done](error_code) { done = true; });
        run(3000, done);
        return done ? static_cast<int>(answer.result_int()) : 0;
    }
    bool send(const std::string& m, bool binary = true) {
        ws_.binary(binary);
        error_code ec;
        ws_.write(asio::buffer(m), ec);
        return !ec;
    }
    // The next message; none when the connection closed (its reason kept) or ms passed.
    std::optional<std::string> read(int ms = 3000) {
        // Beast appends to the buffer, so without this the previous message would be returned
        // again in front of the new one.
        buffer_.clear();
        bool done = false;
        error_code ec;
        ws_.async_read(buffer_, [&](error_code e, std::size_t) {
            ec = e;
            done = true;
        });
        run(ms, done);
        if (!done || ec) return std::nullopt;
        return beast::buffers_to_string(buffer_.data());
    }
    // Reads until the server closes; its close code (0: it did not within ms).
    int closedWith(int ms = 3000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            // Messages still on their way are read and dropped. A read without a message ends the
            // loop: the code is then the one from the server's close frame, or 0 if none came.
            if (read(ms)) continue;
            return ws_.reason().code;
        }
        return 0;
    }
    std::string reason() const { return std::string(ws_.reason().reason.c_str()); }
    void close() {
        error_code ec;
        // Sends the close frame and waits for the server's reply. An error is of no interest, as
        // the test looks at the handler afterwards.
        ws_.close(websocket::close_code::normal, ec);
    }

private:
    using error_code = beast::error_code;
    void run(int ms, bool& done) {
        // An io_context that has run out of work stays stopped, and run_for would return at once
        // without this.
        ioc_.restart();
        ioc_.run_for(std::chrono::milliseconds(ms));
        if (!done) {
            // On a timeout the pending operation is cancelled and run to its end. Its handler
            // refers to local variables of the caller, such as done and ec, and must not be left
            // to run after they are gone.
            beast::get_lowest_layer(ws_).cancel();
            ioc_.restart();
            ioc_.run();
        }
    }

    // The stream is built from the two members above it and is destroyed before them, so the order
    // matters.
    asio::io_context ioc_;
    asio::ssl::context tls_{asio::ssl::context::tls_client};
    websocket::stream<beast::ssl_stream<tcp::socket>> ws_{ioc_, tls_};
    beast::flat_buffer buffer_;
};

class WebSocketTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        WebCertificateNames names;
        names.commonName = "localhost";
        names.ipAddresses = {"127.0.0.1"};
        std::string error;
        ASSERT_TRUE(MakeWebCertificate(names, cert_, &error)) << error;
    }
    void start() {
        WebServerLimits limits;
        // A short tick, since the end of a session is noticed only at a tick and the client waits
        // 3 seconds at most.
        limits.tickMs = 50;
        std::string error;
        ASSERT_TRUE(server_.start(handler_, "127.0.0.1", 0, cert_.certPem, cert_.keyPem, &error, limits)) << error;
    }
    void serve(const std::string& session = "s1") {
        // Starts from a fresh Upgrade so that no refusal or close reason from earlier stays
        // behind. Call it before start().
        handler_.decision = WebSocketHandler::Upgrade{};
        handler_.decision.kind = WebSocketHandler::Upgrade::Serve;
        handler_.decision.session = session;
    }

    static WebCertificate cert_;
    // The server is declared last and thus destroyed first, while the handler it may still call
    // exists.
    FakeSockets handler_;
    LogCapture log_;
    WebServer server_;
};

WebCertificate WebSocketTest::cert_;

TEST_F(WebSocketTest, ARefusedUpgradeIsTheHandlersAnswer) {
    // The kind is left at its default, which lets the refusal go out as an ordinary HTTP answer in
    // place of the 101.
    handler_.decision.refusal.status = 401;
    start();
    Client c;
    EXPECT_EQ(c.open(server_.port()), 401);
    ASSERT_FALSE(handler_.events().empty());
    EXPECT_EQ(handler_.events()[0], "upgrade /ws 127.0.0.1 https://127.0.0.1 hfamp_session=abc");
    // An upgrade to another path is an ordinary request.
    Client other;
    other.open(server_.port(), "/elsewhere");
    // It arrives through handle() instead of wsUpgrade(), since only /ws is the WebSocket
    // endpoint.
    EXPECT_EQ(handler_.count("request /elsewhere"), 1u);
}

TEST_F(WebSocketTest, TurnedAwayWithAReasonAfterTheUpgrade) {
    handler_.decision.kind = WebSocketHandler::Upgrade::Close;
    handler_.decision.closeCode = 1013;
    handler_.decision.closeReason = "busy: the remote port (192.0.2.7) since 10:11:12";
    start();
    Client c;
    // The upgrade itself succeeds, because a page can read the code and reason of a close frame
    // but not the body of a refused upgrade.
    ASSERT_EQ(c.open(server_.port()), 101);
    EXPECT_EQ(c.closedWith(), 1013);
    EXPECT_EQ(c.reason(), "busy: the remote port (192.0.2.7) since 10:11:12");
    // A connection turned away never held the role, so neither call may come; a lone "closed"
    // would give back something not taken.
    EXPECT_EQ(handler_.count("opened"), 0u);
    EXPECT_EQ(handler_.count("closed"), 0u);
}

TEST_F(WebSocketTest, MessagesBothWaysThenTheHandlerEndsIt) {
    serve();
    start();
    Client c;
    ASSERT_EQ(c.open(server_.port()), 101);
    // The client can see the 101 before the handler has been given its sink, and push() would
    // return false until then.
    ASSERT_TRUE(WaitFor([&] { return handler_.count("opened") == 1; }, 3000));
    ASSERT_TRUE(c.send("HB12345678"));
    ASSERT_TRUE(c.send("STKEVOAN2", false)) << "a text frame carries the same";
    // Frames from another thread, in their order.
    for (const char* m : {"ST-first", "SP-second", "HB-third"}) ASSERT_TRUE(handler_.push(m));
    // Read only after all three were pushed, which shows that the sink queues them and keeps their
    // order.
    for (const char* m : {"ST-first", "SP-second", "HB-third"}) EXPECT_EQ(c.read().value_or("<none>"), m);
    ASSERT_TRUE(c.send("bye"));
    EXPECT_EQ(c.closedWith(), 1011);
    EXPECT_EQ(c.reason(), "asked to go");
    // The client may see the close frame before the server's thread reports the end to the
    // handler.
    ASSERT_TRUE(WaitFor([&] { return handler_.count("closed") == 1; }, 3000));
    const std::vector<std::string> want = {"upgrade /ws 127.0.0.1 https://127.0.0.1 hfamp_session=abc", "opened",
                                           "message HB12345678", "message STKEVOAN2", "message bye", "closed"};
    // Compares the whole list, so an extra, missing or misplaced call fails, too.
    EXPECT_EQ(handler_.events(), want);
    EXPECT_FALSE(handler_.push("late")) << "no sink after the end";
}

TEST_F(WebSocketTest, EveryEndGivesTheRoleBackOnce) {
    struct Case {
        const char* name;
        std::function<void(Client&)> end;
        int code;  // what the client sees; -1: anything
    } cases[] = {
        {"the handler refuses a message", [](Client& c) { c.send("bye"); }, 1011},
        {"the page closes", [](Client& c) { c.close(); }, -1},
        {"the session ends (seen at the tick)", [this](Client&) { handler_.stillServed = false; }, 1008},
        {"a message over the limit", [](Client& c) { c.send(std::string(kWebSocketMessageMax + 1, 'x')); }, 1009},
        {"the server stops", [this](Client&) { server_.stop(); }, -1},
    };
    // One handler and one server go through all rounds. The flag is reset each time because the
    // third case clears it, and the server is started anew because each round stops it.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        handler_.stillServed = true;
        serve();
        start();
        // The event list keeps growing over the rounds, so counts are relative: in the third round
        // two connections have closed before, and the test waits for the third "opened" and the
        // third "closed".
        const std::size_t closedBefore = handler_.count("closed");
        Client c;
        ASSERT_EQ(c.open(server_.port()), 101);
        ASSERT_TRUE(WaitFor([&] { return handler_.count("opened") == closedBefore + 1; }, 3000));
        k.end(c);
        const int code = c.closedWith();
        // Where the page or the server's stop ends the connection, the code seen depends on how
        // the two sides meet, so it is not compared.
        if (k.code >= 0) {
            EXPECT_EQ(code, k.code);
        }
        ASSERT_TRUE(WaitFor([&] { return handler_.count("closed") == closedBefore + 1; }, 3000));
        server_.stop();
        // Stopping after the connection has ended must not report the end again. In the last case
        // this is already the second stop.
        EXPECT_EQ(handler_.count("closed"), closedBefore + 1) << "once";
    }
}

}  // namespace
}  // namespace hfamp::test
