// The HTTPS transport against a fake handler, over real TLS on loopback.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"
#include "web/web_server.h"
#include "web/web_tls.h"
#include "web_tls_client.h"

namespace hfamp::test {
namespace {

// Stands in for the application behind the transport and echoes what it was given, so a test can
// check a request from both ends: the recorded WebRequest here and the answer at the client. The
// server calls it from its own thread while the test thread reads the records, which is why both
// lists sit behind one mutex.
class FakeHandler : public WebHandler {
public:
    WebResponse handle(const WebRequest& request, std::int64_t) override {
        {
            // Recorded before the path is looked at, so "/throw" and "/empty" count as requests
            // too. The inner block releases the lock before the answer is built or the exception
            // leaves.
            std::lock_guard<std::mutex> lock(lock_);
            requests_.push_back(request);
        }
        // The text must turn up in the log and not in the answer, which
        // KeepAliveFramesEveryKindOfAnswer checks on both sides.
        if (request.path == "/throw") throw std::runtime_error("out of luck");
        WebResponse response;
        if (request.path == "/empty") {
            response.status = 204;
            // A 204 has no body in HTTP. If the transport sent these bytes, the client would take
            // them for the start of the next answer on the same connection.
            response.body = "dropped";
            response.headers = {{"X-Frame", "7"}};
            return response;
        }
        response.contentType = "text/plain";
        // The parts are joined by single spaces even when the body is empty, so a GET of /after
        // yields "GET /after " with a trailing space, and the expected strings carry it.
        response.body = request.method + " " + request.path + " " + request.body;
        // A mix of hard cases: a name that occurs twice and must stay two headers, a value with a
        // line break that would inject a header if written as is, and a length of 1 that
        // contradicts the real body and must not replace the computed one.
        response.headers = {{"X-Test", "yes"},
                            {"Set-Cookie", "a=1"},
                            {"Set-Cookie", "b=2"},
                            {"X-Split", "a\r\nInjected: 1"},
                            {"Content-Length", "1"}};
        return response;
    }
    void tick(std::int64_t nowMs) override {
        std::lock_guard<std::mutex> lock(lock_);
        ticks_.push_back(nowMs);
    }

    std::vector<WebRequest> requests() const {
        // The copy is made under the lock, so a caller can keep references into its own vector
        // while the server thread appends to the original.
        std::lock_guard<std::mutex> lock(lock_);
        return requests_;
    }
    std::size_t requestCount() const { return requests().size(); }
    std::vector<std::int64_t> ticks() const {
        std::lock_guard<std::mutex> lock(lock_);
        return ticks_;
    }

private:
    // Mutable because the const readers have to lock it as well.
    mutable std::mutex lock_;
    std::vector<WebRequest> requests_;
    std::vector<std::int64_t> ticks_;
};

class WebServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);  // a client writing to a connection the server cut
        WebCertificateNames names;
        names.commonName = "localhost";
        names.dnsNames = {"localhost"};
        names.ipAddresses = {"127.0.0.1"};
        std::string error;
        ASSERT_TRUE(MakeWebCertificate(names, cert_, &error)) << error;
    }

    // Port 0 lets the kernel choose a free port, so parallel test runs do not collide. The chosen
    // one is read back through port(), which has to be above 0 from then on.
    void start(const WebServerLimits& limits = {}) {
        std::string error;
        ASSERT_TRUE(server_.start(handler_, "127.0.0.1", 0, cert_.certPem, cert_.keyPem, &error, limits)) << error;
        ASSERT_GT(server_.port(), 0);
    }

    bool open(TlsClient& client, const TlsOptions& options = {}) {
        // The client gets the very certificate the server was started with, and the port the
        // kernel chose; start() therefore has to come first.
        return client.open(server_.port(), cert_.certPem, options);
    }

    static WebCertificate cert_;
    // Members are destroyed in reverse order, so the server goes first, while the handler it calls
    // and the log capture still exist. Keep server_ last.
    FakeHandler handler_;
    LogCapture log_;
    WebServer server_;
};

WebCertificate WebServerTest::cert_;

// Builds a complete request without a body. Each field in extra must bring its own line end, as in
// "Connection: close\r\n", because the final "\r\n" added here is the blank line that ends the
// headers.
std::string Get(std::string_view path, std::string_view extra = "") {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
}

TEST_F(WebServerTest, RequestsReachTheHandlerWithTheirFields) {
    start();
    struct Case {
        const char* name;
        std::string raw;
        WebRequest want;
    };
    // The expected fields stand in the order method, path, query, cookie, panel header present,
    // content type, body, peer. The query stays undecoded ("%20" is kept), the panel header counts
    // by presence even with an empty value and in lower case, and a chunked body arrives joined:
    // "abc" and "de" become "abcde". The Host sent is "h", yet the peer is the socket's address.
    const std::vector<Case> cases = {
        {"get with query and cookie",
         "GET /api/history?seconds=60&x=%20 HTTP/1.1\r\nHost: h\r\nCookie: hfamp_session=abc; other=1\r\n\r\n",
         {"GET", "/api/history", "seconds=60&x=%20", "hfamp_session=abc; other=1", false, "", "", "127.0.0.1"}},
        {"post with body and panel header",
         "POST /api/login HTTP/1.1\r\nHost: h\r\nx-hfamp-panel: \r\nContent-Type: application/json\r\n"
         "Content-Length: 20\r\n\r\n{\"passphrase\":\"pw\"}\n",
         {"POST", "/api/login", "", "", true, "application/json", "{\"passphrase\":\"pw\"}\n", "127.0.0.1"}},
        {"chunked body",
         "POST /api/keys/1/down HTTP/1.1\r\nHost: h\r\nX-Hfamp-Panel: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         {"POST", "/api/keys/1/down", "", "", true, "", "abcde", "127.0.0.1"}},
        {"other method, empty query", "DELETE /x? HTTP/1.1\r\nHost: h\r\n\r\n",
         {"DELETE", "/x", "", "", false, "", "", "127.0.0.1"}},
    };
    // All on one connection: keep-alive carries them one after another.
    TlsClient client;
    ASSERT_TRUE(open(client));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(client.send(cases[i].raw));
        auto answer = client.answer();
        ASSERT_TRUE(answer);
        const auto seen = handler_.requests();
        // The handler records before it answers, so once the answer is here the list must hold
        // exactly one entry per request sent so far, and the last entry belongs to this case.
        ASSERT_EQ(seen.size(), i + 1);
        const WebRequest& got = seen.back();
        const WebRequest& want = cases[i].want;
        EXPECT_EQ(got.method, want.method);
        EXPECT_EQ(got.path, want.path);
        EXPECT_EQ(got.query, want.query);
        EXPECT_EQ(got.cookie, want.cookie);
        EXPECT_EQ(got.panelHeader, want.panelHeader);
        EXPECT_EQ(got.contentType, want.contentType);
        EXPECT_EQ(got.body, want.body);
        EXPECT_EQ(got.peer, want.peer);

        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->header("content-type"), "text/plain");
        EXPECT_EQ(answer->body, want.method + " " + want.path + " " + want.body);
        // The handler's own "Content-Length: 1" must lose to the real size, and the count below
        // shows that it is not sent beside it either.
        EXPECT_EQ(answer->header("content-length"), std::to_string(answer->body.size()));
        EXPECT_EQ(answer->count("content-length"), 1u);
        EXPECT_EQ(answer->header("x-test"), "yes");
        // Cookies cannot be folded into one header, so both lines have to survive.
        EXPECT_EQ(answer->count("set-cookie"), 2u);
        // A header with a line break in it is dropped whole, never split.
        EXPECT_FALSE(answer->has("x-split"));
        EXPECT_FALSE(answer->has("injected"));
    }
}

// Sends four requests down one connection, each with a different framing rule. An answer with a
// wrong length or a stray byte would put the client out of step and spoil the answers after it.
TEST_F(WebServerTest, KeepAliveFramesEveryKindOfAnswer) {
    start();
    TlsClient client;
    ASSERT_TRUE(open(client));

    ASSERT_TRUE(client.send(Get("/empty")));
    auto empty = client.answer();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 204);
    EXPECT_EQ(empty->header("x-frame"), "7");
    // Without a body there is nothing to measure or to type, while the handler's own X-Frame
    // header still goes out.
    EXPECT_FALSE(empty->has("content-length"));
    EXPECT_FALSE(empty->has("content-type"));

    ASSERT_TRUE(client.send("HEAD /head HTTP/1.1\r\nHost: h\r\n\r\n"));
    // The argument marks the answer to a HEAD request: it announces a length but no body follows,
    // so a client that waited for one would hang.
    auto head = client.answer(true);
    ASSERT_TRUE(head);
    // The length is that of the body a GET-like answer would carry: "HEAD /head " is 11 bytes.
    EXPECT_EQ(head->header("content-length"), std::to_string(std::string("HEAD /head ").size()));

    ASSERT_TRUE(client.send(Get("/throw")));
    auto failed = client.answer();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    // The client learns only that something failed; the exception's text goes to the log, checked
    // next.
    EXPECT_EQ(failed->body, "{\"error\":\"internal error\"}");
    EXPECT_TRUE(log_.contains("GET /throw failed: out of luck"));

    // Still in step after all of those: the next answer is the next request's.
    ASSERT_TRUE(client.send(Get("/after", "Connection: close\r\n")));
    auto last = client.answer();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body, "GET /after ");
    // The request asked for the close, so the answer has to announce it and the server has to
    // carry it out.
    EXPECT_EQ(last->header("connection"), "close");
    EXPECT_TRUE(client.waitClosed(5000));
    EXPECT_EQ(handler_.requestCount(), 4u);
}

// Checks the server against an independent client that verifies the chain and the host name, which
// covers both the IP address and the DNS name in the certificate.
TEST_F(WebServerTest, CurlTalksToItWithTheCertificateChecked) {
    start();
    TempDir dir;
    // curl takes its CA from a file, and the server's certificate acts as its own CA here.
    dir.write("cert.pem", cert_.certPem);
    const std::string port = std::to_string(server_.port());
    const std::string body(3000, 'b');  // large enough for curl to ask "Expect: 100-continue"
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string wantBody;
    };
    const std::vector<Case> cases = {
        {"get by IP", {"https://127.0.0.1:" + port + "/api/status?x=1"}, "GET /api/status "},
        {"get by DNS name",
         {"--resolve", "localhost:" + port + ":127.0.0.1", "https://localhost:" + port + "/n"},
         "GET /n "},
        {"post with a body",
         {"-H", "X-Hfamp-Panel: 1", "-H", "Content-Type: application/json", "--data-binary", body,
          "https://127.0.0.1:" + port + "/p"},
         "POST /p " + body},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // -sS hides the progress meter but keeps error messages, so the output equals the body on
        // success. curl gives up after 20 seconds, ahead of the 30 second limit on the process.
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "--cacert", dir.file("cert.pem")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProcessResult result = RunProcess(argv, 30000);
        EXPECT_EQ(result.exitStatus, 0) << result.output;
        EXPECT_EQ(result.output, c.wantBody);
    }
    const auto seen = handler_.requests();
    // The cases run in sequence, so the third entry is the POST. Its body must arrive whole,
    // without any trace of the "100 Continue" exchange.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[2].panelHeader);
    EXPECT_EQ(seen[2].body, body);
}

TEST_F(WebServerTest, BadRequestsGetTheirAnswerAndTheConnectionEnds) {
    start();
    // 9 * 1024 = 9216 bytes of padding alone pass the 8192 limit. The 7168 of the next line leave
    // about 1 KiB for the request line and the other fields, so that request stays under it.
    const std::string bigHeader = "X-Pad: " + std::string(9 * 1024, 'p') + "\r\n";
    const std::string almostBigHeader = "X-Pad: " + std::string(7 * 1024, 'p') + "\r\n";
    const std::string body4k(4096, 'x');
    struct Case {
        const char* name;
        std::string raw;
        int status;
        std::string bodyHas;
        bool closes;
    };
    // The limits are tried from both sides: 4096 body bytes pass, 4097 do not. The declared case
    // sends no body at all, so the 413 must come from the Content-Length alone. In the chunked
    // case no length is declared up front; the chunk size 1001 is hexadecimal for 4097.
    const std::vector<Case> cases = {
        {"header over 8 KiB", Get("/", bigHeader), 431, "request headers too large", true},
        {"header just under 8 KiB", Get("/ok", almostBigHeader), 200, "GET /ok", false},
        {"declared body over 4 KiB", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4097\r\n\r\n", 413,
         "request body too large", true},
        {"chunked body over 4 KiB",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1001\r\n" + std::string(4097, 'c') +
             "\r\n0\r\n\r\n",
         413, "request body too large", true},
        {"body of exactly 4 KiB", "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 4096\r\n\r\n" + body4k, 200,
         "POST /b " + body4k, false},
        {"field without a colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", 400, "malformed request", true},
        {"not HTTP at all", "\x01\x02\x03 nonsense\r\n\r\n", 400, "malformed request", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler is shared by all cases, so the count is compared with its value before this
        // one.
        const std::size_t before = handler_.requestCount();
        // A fresh connection per case, since a rejected request ends the one it came on.
        TlsClient client;
        ASSERT_TRUE(open(client));
        ASSERT_TRUE(client.send(c.raw));
        auto answer = client.answer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_NE(answer->body.find(c.bodyHas), std::string::npos) << answer->body;
        // Rejected requests must be answered by the transport itself and never reach the handler.
        EXPECT_EQ(handler_.requestCount(), before + (c.status == 200 ? 1 : 0));
        if (c.closes) {
            EXPECT_TRUE(client.waitClosed(5000));
        }
    }
}

TEST_F(WebServerTest, PlainHttpIsToldToUseHttps) {
    start();
    // A bare TCP socket, so the server finds an HTTP request line where it expects a TLS
    // handshake.
    const int fd = ConnectLoopback(server_.port());
    ASSERT_GE(fd, 0);
    const std::string request = Get("/");
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string received;
    EXPECT_TRUE(WaitPlainClosed(fd, 5000, &received));
    ::close(fd);
    // rfind with position 0 can match only at the start, so this is a prefix test. The answer
    // comes back unencrypted, as the client speaks no TLS.
    EXPECT_EQ(received.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << received;
    EXPECT_NE(received.find("Content-Type: text/plain"), std::string::npos);
    EXPECT_NE(received.find("https://"), std::string::npos);
    EXPECT_EQ(handler_.requestCount(), 0u);
    EXPECT_TRUE(log_.contains("plain HTTP from 127.0.0.1 answered with 400"));
}

TEST_F(WebServerTest, SlowClientsAreCutAtTheRequestLimit) {
    // Short enough for a test, long enough for a handshake under emulation.
    WebServerLimits limits;
    limits.requestMs = 1000;
    // Far beyond the waits below, so a cut within 5 seconds can only come from the request limit.
    limits.idleMs = 60000;
    start(limits);

    {
        SCOPED_TRACE("TLS handshake a byte at a time");
        const int fd = ConnectLoopback(server_.port());
        ASSERT_GE(fd, 0);
        const char first = 0x16;  // a TLS record begins, and no more comes
        ASSERT_EQ(::send(fd, &first, 1, MSG_NOSIGNAL), 1);
        EXPECT_TRUE(WaitPlainClosed(fd, 5000));
        ::close(fd);
        // The log line is written by the server's thread, which may run after the client has seen
        // the close, hence the wait.
        EXPECT_TRUE(WaitFor([&] { return log_.contains("not finished in time"); }, 5000));
    }
    {
        SCOPED_TRACE("request a byte at a time");
        TlsClient client;
        ASSERT_TRUE(open(client));
        // The request comes to 648 bytes. At 20 ms each it would need about 13 seconds, while the
        // limit of 1000 ms leaves room for about 50 bytes.
        const std::string request = Get("/slow", "X-Pad: " + std::string(600, 'p') + "\r\n");
        std::size_t sent = 0;
        bool closed = false;
        // 20 ms a byte: the whole request would take seconds.
        while (sent < request.size() && !closed) {
            // A failed send also means the server has cut the connection; the check after the loop
            // then confirms it.
            if (!client.send(request.substr(sent, 1))) break;
            ++sent;
            // Both the pause between bytes and the watch for the cut. A timer restarted by each
            // byte would never run out at this pace, so the test shows that the limit spans the
            // whole request.
            closed = client.waitClosed(20);
        }
        EXPECT_TRUE(closed || client.waitClosed(5000));
        // Cut in the middle: had every byte been accepted, the handler could have been called.
        EXPECT_LT(sent, request.size());
        EXPECT_EQ(handler_.requestCount(), 0u);
        EXPECT_TRUE(WaitFor([&] { return log_.contains("client 127.0.0.1 too slow with its request, closed"); }, 5000));
    }
}

TEST_F(WebServerTest, IdleKeepAliveEndsQuietly) {
    WebServerLimits limits;
    // Only the idle limit is shortened. The wait after an answered request must end by it, without
    // the "too slow" line that a half-sent request earns.
    limits.idleMs = 300;
    start(limits);
    TlsClient client;
    ASSERT_TRUE(open(client));
    ASSERT_TRUE(client.send(Get("/a")));
    ASSERT_TRUE(client.answer());
    EXPECT_TRUE(client.waitClosed(5000));
    EXPECT_FALSE(log_.contains("too slow"));
}

TEST_F(WebServerTest, ConnectionsBeyondTheLimitAreClosedAndTheFirstOnesKeepWorking) {
    start();
    // Taken from the same defaults that start() uses. The log text expected below spells out 8, so
    // it has to change along with the default.
    const int limit = WebServerLimits{}.maxConnections;
    // Held by pointer so that a growing vector does not move the clients themselves.
    std::vector<std::unique_ptr<TlsClient>> clients;
    for (int i = 0; i < limit; ++i) {
        clients.push_back(std::make_unique<TlsClient>());
        ASSERT_TRUE(open(*clients.back())) << i;
        ASSERT_TRUE(clients.back()->send(Get("/first")));
        // A full round trip proves that the server has taken in this connection before the next
        // one is tried.
        ASSERT_TRUE(clients.back()->answer()) << i;
    }
    for (int extra = 0; extra < 2; ++extra) {
        const int fd = ConnectLoopback(server_.port());  // the kernel accepts; the server closes
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(WaitPlainClosed(fd, 5000)) << extra;
        ::close(fd);
    }
    // Two connections were turned away but the line appears once, so a flood of them does not fill
    // the log.
    EXPECT_EQ(log_.count("connection from 127.0.0.1 refused: 8 connections already open"), 1u);
    for (auto& client : clients) {
        ASSERT_TRUE(client->send(Get("/again")));
        auto answer = client->answer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "GET /again ");
    }
    // A slot freed is a slot for the next browser.
    clients.front()->close();
    TlsClient late;
    // Tried repeatedly, because the server notices the closed connection in its own time and may
    // still refuse the first attempts.
    EXPECT_TRUE(WaitFor(
        [&] { return open(late) && late.send(Get("/late")) && late.answer().has_value(); }, 5000, 20));
}

// Covers three stages at which stop() can meet a connection: idle after an answer, halfway through
// a request's headers, and connected without a TLS handshake begun.
TEST_F(WebServerTest, StopClosesOpenConnectionsAndReturns) {
    start();
    TlsClient idle;
    ASSERT_TRUE(open(idle));
    ASSERT_TRUE(idle.send(Get("/a")));
    ASSERT_TRUE(idle.answer());
    TlsClient halfway;
    ASSERT_TRUE(open(halfway));
    ASSERT_TRUE(halfway.send("GET /half HTTP/1.1\r\nHost:"));
    const int beforeTls = ConnectLoopback(server_.port());
    ASSERT_GE(beforeTls, 0);

    // Run on another thread so that the wait for it can be limited; stop() must not wait for the
    // clients to finish.
    auto stopped = std::async(std::launch::async, [&] { server_.stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(idle.waitClosed(5000));
    EXPECT_TRUE(halfway.waitClosed(5000));
    EXPECT_TRUE(WaitPlainClosed(beforeTls, 5000));
    ::close(beforeTls);
    // Only "/a" was complete; stopping must not hand the half-sent request to the handler.
    EXPECT_EQ(handler_.requestCount(), 1u);
    EXPECT_FALSE(server_.running());
    EXPECT_EQ(server_.port(), 0);
    server_.stop();  // twice is fine
}

// Voluntary context switches of this process's thread named `name`; -1 if none.
long ThreadWakeups(const std::string& name) {
    // Linux lists each thread of the process here as a directory named by its thread id.
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return -1;
    long found = -1;
    while (dirent* entry = ::readdir(dir)) {
        // Skips "." and "..", which are not threads.
        if (entry->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::string comm;
        if (FILE* f = std::fopen((base + "/comm").c_str(), "r")) {
            char text[64] = {};
            if (std::fgets(text, sizeof text, f)) comm = text;
            std::fclose(f);
        }
        // The kernel ends the name in comm with a newline, so "Web" has to be compared as "Web\n".
        if (comm != name + "\n") continue;
        if (FILE* f = std::fopen((base + "/status").c_str(), "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, f)) {
                // sscanf writes to found only when the line has this label, so the other status
                // lines leave it alone, and -1 survives if none fits.
                if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &found) == 1) break;
            }
            std::fclose(f);
        }
    }
    ::closedir(dir);
    return found;
}

TEST_F(WebServerTest, WithNoClientTheThreadWakesOncePerTick) {
    // Taken before the server starts, so the elapsed time can only come out too long, never too
    // short, for the ticks counted against it.
    const std::int64_t started = NowMs();
    start();
    ASSERT_TRUE(WaitFor([&] { return handler_.ticks().size() >= 1; }, 5000));
    // The baseline is read after the first tick, which leaves the wake-ups of starting the thread
    // out of the count.
    const long wakeupsAtFirst = ThreadWakeups("Web");
    ASSERT_GE(wakeupsAtFirst, 0) << "no thread named Web";
    ASSERT_TRUE(WaitFor([&] { return handler_.ticks().size() >= 4; }, 10000));
    const auto ticks = handler_.ticks();
    const long wakeups = ThreadWakeups("Web") - wakeupsAtFirst;
    const std::int64_t elapsed = NowMs() - started;
    // At most one tick per second passed, and the ticks' clock moves on.
    EXPECT_LE(static_cast<std::int64_t>(ticks.size()), elapsed / 1000 + 1);
    for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_GT(ticks[i], ticks[i - 1]);
    // Three ticks since the first: about one wake-up each, no busy loop.
    EXPECT_LE(wakeups, 3 * 2 + 2);
}

TEST_F(WebServerTest, StartFailsWithTheReason) {
    start();
    const std::string busy = std::to_string(server_.port());
    WebCertificateNames names;
    // A second certificate is made for its key, which is valid in itself but does not belong to
    // cert_.
    names.commonName = "other";
    WebCertificate other;
    std::string error;
    ASSERT_TRUE(MakeWebCertificate(names, other, &error)) << error;
    struct Case {
        const char* name;
        std::string bind;
        int port;
        std::string certPem;
        std::string keyPem;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"busy port", "127.0.0.1", server_.port(), cert_.certPem, cert_.keyPem,
         "cannot listen on 127.0.0.1:" + busy + ": Address already in use"},
        {"no such address", "127.0.0.300", 0, cert_.certPem, cert_.keyPem, "cannot listen on 127.0.0.300:0: "},
        {"not an address of this machine", "192.0.2.1", 0, cert_.certPem, cert_.keyPem,
         "cannot listen on 192.0.2.1:0: Cannot assign requested address"},
        {"key of another certificate", "127.0.0.1", 0, cert_.certPem, other.keyPem,
         "the key does not match the certificate"},
        {"no certificate", "127.0.0.1", 0, "junk", cert_.keyPem, "certificate not usable: "},
        {"no key", "127.0.0.1", 0, cert_.certPem, "", "key not usable: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHandler handler;
        WebServer second;
        // Emptied so that a message left by the previous case cannot satisfy the check.
        error.clear();
        EXPECT_FALSE(second.start(handler, c.bind, c.port, c.certPem, c.keyPem, &error));
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_FALSE(second.running());
    }
    // The first one is untouched by the others' attempts.
    TlsClient client;
    ASSERT_TRUE(open(client));
    ASSERT_TRUE(client.send(Get("/still")));
    EXPECT_TRUE(client.answer());
}

TEST_F(WebServerTest, OnlyTls12AndNewerWithStrongSuites) {
    start();
    struct Case {
        const char* name;
        TlsOptions options;
        bool connects;
        std::string version;
    };
    // Each row confines the client to one protocol version. The two old ones must fail in the
    // handshake, and the two newer ones must go on to serve a request.
    const std::vector<Case> cases = {
        {"TLS 1.3", {TLS1_3_VERSION, TLS1_3_VERSION, false}, true, "TLSv1.3"},
        {"TLS 1.2", {TLS1_2_VERSION, TLS1_2_VERSION, false}, true, "TLSv1.2"},
        {"TLS 1.1", {TLS1_1_VERSION, TLS1_1_VERSION, true}, false, ""},
        {"TLS 1.0", {TLS1_VERSION, TLS1_VERSION, true}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsClient client;
        ASSERT_EQ(open(client, c.options), c.connects);
        if (!c.connects) continue;
        EXPECT_EQ(SSL_get_version(client.ssl()), c.version);
        // A null result means that no compression was negotiated.
        EXPECT_EQ(SSL_get_current_compression(client.ssl()), nullptr);
        const std::string cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(client.ssl()));
        // TLS 1.2 suite names tell the key exchange and the signature. TLS 1.3 names do not
        // contain them, so the prefix is checked for 1.2 alone.
        if (c.version == "TLSv1.2") {
            EXPECT_EQ(cipher.rfind("ECDHE-ECDSA-", 0), 0u) << cipher;
        }
        ASSERT_TRUE(client.send(Get("/v")));
        EXPECT_TRUE(client.answer());
    }
    // Left by the refused TLS 1.1 and 1.0 attempts.
    EXPECT_TRUE(WaitFor([&] { return log_.contains("TLS handshake with 127.0.0.1 failed"); }, 5000));
}

}  // namespace
}  // namespace hfamp::test
