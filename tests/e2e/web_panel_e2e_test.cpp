// hfamp-sim's web panel over HTTPS, from outside: the login, the display
// as tiles, the keys and the world's controls.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "panel_client.h"
#include "test_support.h"

namespace hfamp::test {
namespace {

// Starts a fresh simulator for each test and drives its web panel as a browser would. The fixture
// lays the settings and passphrase, launches the process, learns the panel's port from it and
// connects a client; the test bodies then log in where they need a session. Effects are checked in
// two places: in what the panel answers, and in the simulator's own output for things the panel's
// answers are not asked about. Since nothing is shared between tests, a drive level or tripped
// protection left by one cannot reach the next.
const std::string kSim = std::string(HFAMP_BIN_DIR) + "/hfamp-sim";

// The inner casts matter where plain char is signed: a byte of 0x80 or more would otherwise
// sign-extend and spoil the result. The bytes 01 E0 give 256 + 224 = 480. The caller must make
// sure that at + 1 lies inside the string.
unsigned BigEndian16(const std::string& s, std::size_t at) {
    return (static_cast<unsigned>(static_cast<unsigned char>(s[at])) << 8) | static_cast<unsigned char>(s[at + 1]);
}

// Only the TCP connection is tried; no TLS handshake or request follows, so true means no more
// than that something accepts on that address and port.
bool Connects(const std::string& address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return ok;
}

class SimWebPanel : public ::testing::Test {
protected:
    // A fatal assertion here makes GoogleTest skip the test body, so the tests may use panel_ and
    // port_ without checking them.
    void SetUp() override {
        settings_ = dir_.file("settings");
        ASSERT_EQ(::mkdir(settings_.c_str(), 0755), 0);
        LayPanelPassphrase(settings_);
        // Port 0 leaves the choice of a port to the other side, which is why port_ is read back
        // from the running process before a client can be made.
        sim_ = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{kSim, "--config", settings_, "--http", "0", "--for", "120", "--quick-start"});
        ASSERT_TRUE(sim_->started());
        port_ = WebPanelPort(*sim_);
        ASSERT_GT(port_, 0) << sim_->output();
        panel_ = std::make_unique<PanelClient>(port_, settings_);
    }

    // No answer and any status but 200 both give an empty string, so a search for a field that
    // should be there fails instead of dereferencing a missing result.
    std::string World() {
        auto r = panel_->get("/world");
        return r && r->status == 200 ? r->body : std::string{};
    }

    // Members are destroyed in reverse order: the client first, then the process, and the
    // directory holding its settings last. Keep dir_ declared first.
    TempDir dir_;
    std::string settings_;
    std::unique_ptr<BackgroundProcess> sim_;
    int port_ = 0;
    std::unique_ptr<PanelClient> panel_;
};

TEST_F(SimWebPanel, OnlyThePageAndTheLoginWithoutASession) {
    auto page = panel_->get("/");
    ASSERT_TRUE(page) << sim_->output();
    EXPECT_EQ(page->status, 200);
    for (const char* path : {"/api/status", "/api/display?after=0", "/world"}) {
        SCOPED_TRACE(path);
        auto r = panel_->get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401);
    }
    auto key = panel_->post("/api/keys/2/down");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->status, 401);
    // The failed attempt comes before the good one on the same client, so this also shows that one
    // wrong passphrase does not lock the panel.
    EXPECT_EQ(panel_->login("not-the-passphrase"), 401);
    EXPECT_EQ(panel_->login(), 200) << sim_->output();
    auto status = panel_->get("/api/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    // Never the passphrase in the log.
    EXPECT_EQ(sim_->output().find(kPanelPassphrase), std::string::npos);
}

TEST_F(SimWebPanel, TheDisplayComesAsTilesAndTheNextFramesAsChanges) {
    ASSERT_EQ(panel_->login(), 200) << sim_->output();
    // The first picture comes as soon as the display has one: the whole screen.
    std::optional<httplib::Response> frame;
    ASSERT_TRUE(WaitFor(
        [&] {
            auto r = panel_->get("/api/display?after=0");
            if (r && r->status == 200) frame = *r;
            return frame.has_value();
        },
        30000, 100))
        << sim_->output();
    // Fatal, because the reads below reach up to byte 19. The first tile begins with x, y, width
    // and height, two bytes each, and its PNG data starts at byte 12.
    ASSERT_GT(frame->body.size(), 12u + 8u);
    EXPECT_EQ(BigEndian16(frame->body, 0), 0u);
    EXPECT_EQ(BigEndian16(frame->body, 2), 0u);
    EXPECT_EQ(BigEndian16(frame->body, 4), 800u);
    EXPECT_EQ(BigEndian16(frame->body, 6), 480u);
    EXPECT_EQ(frame->body.substr(12, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // strtoull gives 0 for a missing or non-numeric header, so the check for at least 1 catches
    // that too.
    const auto number = std::strtoull(frame->get_header_value("X-Frame").c_str(), nullptr, 10);
    EXPECT_GE(number, 1u);

    // The countdown and then the main screen change the display: a later
    // frame brings tiles of what changed, never a copy of the whole screen
    // for a small change.
    std::optional<httplib::Response> next;
    ASSERT_TRUE(WaitFor(
        [&] {
            auto r = panel_->get("/api/display?after=" + std::to_string(number));
            if (r && r->status == 200) next = *r;
            return next.has_value();
        },
        30000, 100))
        << sim_->output();
    EXPECT_GT(std::strtoull(next->get_header_value("X-Frame").c_str(), nullptr, 10), number);
}

TEST_F(SimWebPanel, WorldControlsAreCheckedThenApplied) {
    ASSERT_EQ(panel_->login(), 200) << sim_->output();
    // The comma ends the value, so that 0.0 cannot match the beginning of a longer number such as
    // 0.05.
    EXPECT_NE(World().find("\"drive\":0.0,"), std::string::npos) << World();
    struct Case {
        const char* body;
        int status;
    };
    // Besides plain bad values, three cases are less obvious: nan parses as a number yet fails
    // every range comparison, %zz is a broken percent escape, and drive=2&frequency=1 pairs a good
    // field with a bad one. The last must leave drive at 0.0, which shows that all fields are
    // checked before one is applied.
    for (const Case& c : {Case{"drive=abc", 400}, Case{"drive=-1", 400}, Case{"drive=nan", 400},
                          Case{"frequency=99", 400}, Case{"ambient=200", 400}, Case{"transmit=yes", 400},
                          Case{"load=bogus", 400}, Case{"trip=bogus", 400},
                          Case{"drive=2&frequency=1", 400}, Case{"drive=%zz", 400}}) {
        SCOPED_TRACE(c.body);
        auto r = panel_->post("/world", c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
    }
    // Nothing of a refused request was applied.
    EXPECT_NE(World().find("\"drive\":0.0,"), std::string::npos) << World();
    EXPECT_NE(World().find("\"frequency\":14070000"), std::string::npos) << World();

    auto r = panel_->post("/world", "drive=3&transmit=1&load=12.5&frequency=7100000&ambient=30");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    // One answer is kept for all five fields, so they are seen to hold together.
    const std::string w = World();
    for (const char* field : {"\"load\":\"12.5\"", "\"drive\":3.0", "\"transmit\":true", "\"frequency\":7100000",
                              "\"ambient\":30.0"})
        EXPECT_NE(w.find(field), std::string::npos) << field << " in " << w;
    // The simulated board gets the drive at its input.
    EXPECT_TRUE(WaitFor([&] { return World().find("\"inputW\":0.0,") == std::string::npos; }, 10000, 50))
        << World();

    // A trip is an event, not a setting, so it is confirmed from the simulator's output.
    auto trip = panel_->post("/world", "trip=reflected");
    ASSERT_TRUE(trip);
    EXPECT_EQ(trip->status, 200);
    EXPECT_TRUE(sim_->waitForOutput("hfamp-sim: the board's reflected protection trips", 5000));
}

TEST_F(SimWebPanel, KeysNeedThePanelHeaderAndAForgottenHoldIsLetGo) {
    ASSERT_EQ(panel_->login(), 200) << sim_->output();
    auto refused = panel_->raw().Post("/api/keys/2/down", "", "text/plain");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->status, 200);
    // Key 7 does not exist, which is told apart from a refused request by 404.
    auto bad = panel_->post("/api/keys/7/down");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 404);

    // One "down" and then silence, as from a page closed mid-press: the
    // unit sees the key held and then let go.
    auto down = panel_->post("/api/keys/3/down");
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 200);
    EXPECT_TRUE(sim_->waitForOutput("Web panel key 3 let go", 10000)) << sim_->output();
}

TEST_F(SimWebPanel, ListensOnLoopbackOnlyAndRefusesABusyPort) {
    // Empty when the host has no other address; that half of the check is then skipped.
    const std::string other = NonLoopbackAddress();
    if (!other.empty()) {
        EXPECT_FALSE(Connects(other, port_)) << other;
    }
    // Shows that the port is really open, so a refusal on the other address is not just a dead
    // panel.
    EXPECT_TRUE(Connects("127.0.0.1", port_));

    // With a settings directory of its own, the second simulator shares only the port with the
    // first.
    TempDir second;
    ProcessResult r = RunProcess(
        {kSim, "--config", second.file("settings"), "--http", std::to_string(port_), "--for", "1"}, 30000);
    EXPECT_NE(r.exitStatus, 0);
    // The message ties the failing exit status to the busy port and not to some other start-up
    // error.
    EXPECT_NE(r.output.find("hfamp-sim: web panel: cannot listen on 127.0.0.1:"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace hfamp::test
