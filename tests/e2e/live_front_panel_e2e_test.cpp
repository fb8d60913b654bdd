// hfamp-sim's live front panel over HTTP, from outside: the page, the
// display pictures, the keys and the world's controls.
#include <gtest/gtest.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "test_support.h"

namespace hfamp::test {
namespace {

// Each test drives a simulator process of its own from start to end. The fixture starts it with
// HTTP port 0, learns the real port from the running process and opens one client on it, so
// nothing can be requested before that port is known. Tests then read state with GET, change it
// with POST through a helper that adds the panel header, and confirm effects in the state text or
// the program's output. Effects that come later than the HTTP reply are polled or waited for.
const std::string kSim = std::string(HFAMP_BIN_DIR) + "/hfamp-sim";

// The bytes go through unsigned char first, because a plain char of 0x80 or more may be negative
// and would spread ones over the higher bits. Bytes 00 00 03 20 give 3 * 256 + 32 = 800. The
// caller makes sure that four bytes exist from the given position.
std::uint32_t BigEndian32(const std::string& s, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
           static_cast<unsigned char>(s[at + 3]);
}

bool Connects(const std::string& address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    // The result is kept before the close, so the descriptor is released whether or not the
    // connection succeeded.
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return ok;
}

class LiveFrontPanelTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests use client_ and sim_
    // without checking them for null.
    void SetUp() override {
        sim_ = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{kSim, "--config", dir_.file("settings"), "--http", "0", "--for", "120"});
        ASSERT_TRUE(sim_->started());
        port_ = LivePanelPort(*sim_);
        ASSERT_GT(port_, 0) << sim_->output();
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        // A request for the next picture may be held open by the server, so its reply has to come
        // within these 10 seconds.
        client_->set_read_timeout(10, 0);
    }

    httplib::Result Post(const std::string& path, const std::string& body = {}) {
        return client_->Post(path, httplib::Headers{{"X-Hfamp-Panel", "1"}}, body,
                             "application/x-www-form-urlencoded");
    }

    // A failed request or another status gives an empty string, so a search for expected text
    // fails instead of reading a missing reply.
    std::string World() {
        auto r = client_->Get("/world");
        return r && r->status == 200 ? r->body : std::string{};
    }

    // Members are destroyed in reverse order: the client goes first, then the process, and the
    // folder the process works in last.
    TempDir dir_;
    std::unique_ptr<BackgroundProcess> sim_;
    int port_ = 0;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(LiveFrontPanelTest, ServesThePageAndTheDisplayAsPng) {
    auto page = client_->Get("/");
    ASSERT_TRUE(page) << sim_->output();
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("data-key=\"6\""), std::string::npos);

    // The first picture comes as soon as the display has one (start-up's
    // "Loading" screen at the latest).
    std::optional<httplib::Response> frame;
    // Picture numbers start at 1, so after=0 accepts whichever picture is newest. Any other reply
    // leaves frame empty and the request is repeated.
    ASSERT_TRUE(WaitFor(
        [&] {
            auto r = client_->Get("/frame?after=0");
            if (r && r->status == 200) frame = *r;
            return frame.has_value();
        },
        30000, 100))
        << sim_->output();
    EXPECT_EQ(frame->get_header_value("Content-Type"), "image/png");
    // The signature takes 8 bytes and the first chunk's length and type 8 more, so width lies at
    // 16 and height at 20, ending at byte 24.
    ASSERT_GT(frame->body.size(), 24u);
    EXPECT_EQ(frame->body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(BigEndian32(frame->body, 16), 800u);
    EXPECT_EQ(BigEndian32(frame->body, 20), 480u);
    const auto number = std::strtoull(frame->get_header_value("X-Frame").c_str(), nullptr, 10);
    EXPECT_GE(number, 1u);

    // Asking past the newest picture waits for the next one, or says none came.
    auto next = client_->Get("/frame?after=" + std::to_string(number));
    ASSERT_TRUE(next);
    if (next->status == 200)
        EXPECT_GT(std::strtoull(next->get_header_value("X-Frame").c_str(), nullptr, 10), number);
    else
        EXPECT_EQ(next->status, 204);
}

TEST_F(LiveFrontPanelTest, WorldControlsAreCheckedThenApplied) {
    EXPECT_NE(World().find("\"drive\":0.00,\"transmit\":false"), std::string::npos) << World();
    struct Case {
        const char* body;
        int status;
    };
    // "nan" can parse as a number and slip past plain range comparisons. The last case pairs a
    // valid drive with a bad frequency: the drive must still read 0.00 afterwards.
    for (const Case& c : {Case{"drive=abc", 400}, Case{"drive=-1", 400}, Case{"drive=nan", 400},
                          Case{"frequency=99", 400}, Case{"ambient=200", 400}, Case{"transmit=yes", 400},
                          Case{"load=bogus", 400}, Case{"trip=bogus", 400},
                          Case{"drive=2&frequency=1", 400}}) {
        SCOPED_TRACE(c.body);
        auto r = Post("/world", c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
    }
    // Nothing of a refused request was applied.
    EXPECT_NE(World().find("\"load\":\"50\",\"drive\":0.00,\"transmit\":false,\"frequency\":14070000"),
              std::string::npos)
        << World();

    auto r = Post("/world", "drive=3&transmit=1&load=12.5&frequency=7100000&ambient=30");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    const std::string w = World();
    EXPECT_NE(w.find("\"load\":\"12.5\",\"drive\":3.00,\"transmit\":true,\"frequency\":7100000,\"ambient\":30.0"),
              std::string::npos)
        << w;
    // The simulated board gets the drive at its input.
    EXPECT_TRUE(WaitFor([&] { return World().find("\"inputW\":0.00") == std::string::npos; }, 10000, 50))
        << World();

    auto trip = Post("/world", "trip=reflected");
    ASSERT_TRUE(trip);
    EXPECT_EQ(trip->status, 200);
    EXPECT_TRUE(sim_->waitForOutput("hfamp-sim: the board's reflected protection trips", 5000));
}

TEST_F(LiveFrontPanelTest, KeysNeedThePanelHeaderAndAForgottenHoldIsLetGo) {
    // Sent without the helper, so the panel header is missing.
    auto refused = client_->Post("/key/2/down", "", "text/plain");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    auto bad = Post("/key/7/down");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 404);

    // One "down" and then silence, as from a page closed mid-press.
    auto down = Post("/key/3/down");
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 200);
    EXPECT_TRUE(sim_->waitForOutput("hfamp-sim: key 3 down (live front panel)", 5000));
    EXPECT_TRUE(sim_->waitForOutput("hfamp-sim: key 3 let go: the page stopped holding it", 10000))
        << sim_->output();
    // Checked last, when key 3's later messages have already arrived, so a press of key 2 would
    // have had time to show.
    EXPECT_EQ(sim_->output().find("key 2 down"), std::string::npos);
}

TEST_F(LiveFrontPanelTest, ListensOnLoopbackOnlyAndRefusesABusyPort) {
    const std::string other = NonLoopbackAddress();
    if (!other.empty()) {
        EXPECT_FALSE(Connects(other, port_)) << other;
    }
    // Shows that the port does accept connections, which gives the failed attempt on the other
    // address its meaning.
    EXPECT_TRUE(Connects("127.0.0.1", port_));

    // A separate settings folder leaves the port as the one thing both processes compete for.
    TempDir second;
    ProcessResult r = RunProcess(
        {kSim, "--config", second.file("settings"), "--http", std::to_string(port_), "--for", "1"}, 30000);
    EXPECT_NE(r.exitStatus, 0);
    EXPECT_NE(r.output.find("hfamp-sim: live front panel: cannot listen on 127.0.0.1:"), std::string::npos)
        << r.output;
}

}  // namespace
}  // namespace hfamp::test
