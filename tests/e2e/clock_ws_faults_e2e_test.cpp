// hfamp-sim under two faults from outside, on one run of the program (its
// start-up is most of the time): a WebSocket client that floods the server
// with frames (valid ones, oversized ones, unknown ones, as fast as the
// socket takes them) and then stops in the middle of a frame, and the
// wall clock set hours forward and back (as a time server does after a
// power-up without the network). The unit keeps serving, its memory stays
// put, the next client gets in; the date the page shows follows the clock
// while the screen saver and the network-status query keep their own time;
// nothing raises an alarm.
#include <gtest/gtest.h>

#include <dirent.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "panel_client.h"
#include "test_support.h"
#include "ws_test_client.h"

namespace hfamp::test {
namespace {

const std::string kSim = std::string(HFAMP_BIN_DIR) + "/hfamp-sim";
constexpr const char* kPassphrase = "Fl00dSt";
using Bytes = WsTestClient::Bytes;

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The simulator's process: the one whose command line names our folder.
int SimPid(const std::string& folder) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return -1;
    int found = -1;
    while (dirent* e = ::readdir(proc)) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/cmdline");
        std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmd.find("hfamp-sim") != std::string::npos && cmd.find(folder) != std::string::npos) found = pid;
    }
    ::closedir(proc);
    return found;
}

long RssKb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// One round of the flood: heartbeats whose answers nobody reads, CAT text
// the server keeps to itself, an ignored spectrum, an unknown type, and a
// frame too long for the buffer.
Bytes FloodRound() {
    Bytes out;
    const auto add = [&out](const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); };
    for (int i = 0; i < 20; ++i) add(WsTestClient::Binary("HB", Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    for (int i = 0; i < 20; ++i) add(WsTestClient::Binary("CA", "XX;"));
    add(Bytes{0x82, 126, 0x00, 0x06, 'S', 'P', 0, 0, 0, 0});
    add(Bytes{0x84, 0x02, 'Z', 'Z'});  // bit 0 clear: no key follows
    Bytes big{0x82, 126, 0x07, 0xD0};  // 2000 bytes: longer than the receive buffer
    big.resize(4 + 2000, 0x55);
    big[4] = 'S';
    big[5] = 'O';
    add(big);
    return out;
}

struct Picture {
    std::uint64_t number = 0;
    std::vector<std::uint8_t> rgb;  // 800 x 480 x 3
    bool grey(int x, int y, int v) const {
        const std::size_t at = static_cast<std::size_t>(y * 800 + x) * 3;
        return rgb[at] == v && rgb[at + 1] == v && rgb[at + 2] == v;
    }
};

bool Decode(const std::string& png, Picture& out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
    image.format = PNG_FORMAT_RGB;
    if (image.width != 800 || image.height != 480) {
        png_image_free(&image);
        return false;
    }
    out.rgb.assign(PNG_IMAGE_SIZE(image), 0);
    return png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr) != 0;
}

std::string LocalText(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

class FaultsFromOutside : public ::testing::Test {
protected:
    void SetUp() override {
        wsPort_ = FreeTcpPort(6011);
        ASSERT_NE(wsPort_, 0);
        // The saver after one idle minute: the jumps would start it at once
        // if it measured idle time on the wall clock.
        dir_.write("setup.txt", std::string("SaveScreenIdx: 5\nPassphrase: ") + kPassphrase +
                                    "\nTcpPort: " + std::to_string(wsPort_) + "\n");
        sim_ = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{kSim, "--config", dir_.path(), "--http", "0", "--for", "90", "--quick-start"});
        ASSERT_TRUE(sim_->started());
        const int panelPort = WebPanelPort(*sim_);
        ASSERT_GT(panelPort, 0) << sim_->output();
        panel_ = std::make_unique<PanelClient>(panelPort, dir_.path());
        ASSERT_EQ(panel_->login(kPassphrase), 200) << sim_->output();
        ASSERT_TRUE(sim_->waitForOutput("Listening on port " + std::to_string(wsPort_), 60000)) << sim_->output();
    }

    void Login(WsTestClient& c) {
        ASSERT_TRUE(c.connect(wsPort_));
        ASSERT_NE(c.handshake(15000).find("101 Switching Protocols"), std::string::npos);
        ASSERT_TRUE(c.sendRaw(WsTestClient::Text(kPassphrase)));
        ASSERT_TRUE(c.readFrameOf("ST", 5000).has_value());
    }

    httplib::Result Jump(const std::string& hours) {
        return panel_->post("/clock", "jump=" + hours);
    }

    // The next picture after `after` (the clock line changes it every second).
    bool Next(std::uint64_t after, Picture& out) {
        return WaitFor(
            [&] {
                // From frame 0 the panel sends the whole picture as its first tile.
                auto r = panel_->get("/api/display?after=0");
                if (!r || r->status != 200) return false;
                const std::uint64_t number = std::strtoull(r->get_header_value("X-Frame").c_str(), nullptr, 10);
                if (number <= after) return false;
                out.number = number;
                return Decode(FirstTilePng(r->body), out);
            },
            10000, 20);
    }

    // The main screen's key bar, not the saver picture: slot 1 is filled grey.
    static bool KeyBarShown(const Picture& p) { return p.grey(2, 440, 40); }

    TempDir dir_;
    int wsPort_ = 0;
    std::unique_ptr<BackgroundProcess> sim_;
    std::unique_ptr<PanelClient> panel_;
};

TEST_F(FaultsFromOutside, WebSocketFloodAndStallThenTheWallClockJumpingByHours) {
    const int pid = SimPid(dir_.path());
    ASSERT_GT(pid, 0);

    // ---- The flood.
    WsTestClient flooder;
    Login(flooder);
    const Bytes round = FloodRound();
    // The server has read everything before this heartbeat once it answers it.
    const auto drained = [&](std::uint8_t mark) {
        if (!flooder.sendRaw(WsTestClient::Binary("HB", Bytes{mark, 0, 0, 0, 0, 0, 0, mark}))) return false;
        const std::int64_t end = NowMs() + 20000;
        while (NowMs() < end) {
            auto f = flooder.readFrameOf("HB", 1000);
            if (f && f->data.size() == 16 && f->data[8] == mark && f->data[15] == mark) return true;
        }
        return false;
    };
    const auto flood = [&](int rounds) {
        for (int i = 0; i < rounds; ++i)
            if (!flooder.sendRaw(round)) return false;
        return true;
    };
    // A first burst warms the allocator and the log pipe; the second is measured.
    ASSERT_TRUE(flood(100));
    ASSERT_TRUE(drained(0xA1)) << "the server answers again after the flood";
    const long before = RssKb(pid);
    ASSERT_TRUE(flood(1000));  // about 4 MB, 43 000 frames
    ASSERT_TRUE(drained(0xA2)) << "the server answers again after the flood";
    const long after = RssKb(pid);
    EXPECT_LT(after - before, 2048) << "RSS " << before << " kB -> " << after << " kB";
    // The same client is still served, and the supervisor still sends its status.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(flooder.readFrameOf("ST", 3000).has_value()) << "status after the flood";
    {
        const std::string log = sim_->output();
        EXPECT_NE(log.find("wrong message type: 84"), std::string::npos);
        EXPECT_NE(log.find("frame of 2004 bytes is longer than the buffer, dropped"), std::string::npos);
        EXPECT_EQ(log.find("TCP exiting"), std::string::npos) << "the flood ended the connection";
    }

    // ---- The stall: half a frame header, then nothing on an open socket,
    // and the next client queued behind it. It is let go at the receive
    // time-out, 12 s on; the clock jumps meanwhile.
    ASSERT_TRUE(flooder.sendRaw(Bytes{0x82, 126}));
    WsTestClient next;
    ASSERT_TRUE(next.connect(wsPort_));
    ASSERT_TRUE(next.sendRaw(WsTestClient::Request()));

    // ---- The wall clock.
    Picture p;
    ASSERT_TRUE(WaitFor([&] { return Next(p.number, p) && KeyBarShown(p); }, 20000, 1)) << sim_->output();
    for (const char* bad : {"", "abc", "8785", "-9000", "nan"}) {
        auto r = Jump(bad);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << bad;
    }
    struct Step {
        const char* hours;
        long offsetHours;  // of the simulated clock after the step
    };
    // Forward, back past the real time, home again, and a day and more ahead.
    for (const Step& s : {Step{"5", 5}, Step{"-11", -6}, Step{"6", 0}, Step{"30", 30}}) {
        SCOPED_TRACE(s.hours);
        const std::time_t sent = std::time(nullptr);
        auto r = Jump(s.hours);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        const std::time_t answered = std::time(nullptr);
        // The answer is the simulated date: the real one moved by the jumps so far.
        const std::string date = r->body.substr(0, 19);
        EXPECT_TRUE(date >= LocalText(sent + s.offsetHours * 3600) && date <= LocalText(answered + s.offsetHours * 3600))
            << date;
        ASSERT_TRUE(sim_->waitForOutput(std::string("hfamp-sim: wall clock jumps ") + (s.hours[0] == '-' ? "" : "+") +
                                            s.hours + " h, now",
                                        5000));
        // Two more clock seconds drawn: many supervisor cycles have seen the new date.
        for (int i = 0; i < 2; ++i) {
            const std::uint64_t shown = p.number;
            ASSERT_TRUE(Next(shown, p)) << sim_->output();
            EXPECT_TRUE(KeyBarShown(p)) << "frame " << p.number << ": the saver started early";
        }
    }

    // ---- The stalled client is gone, the queued one is served.
    ASSERT_TRUE(sim_->waitForOutput("TCP read Error 1a 11", 20000)) << sim_->output();
    EXPECT_TRUE(flooder.closedByServer());
    ASSERT_NE(next.answer(5000).find("101 Switching Protocols"), std::string::npos) << sim_->output();
    ASSERT_TRUE(next.sendRaw(WsTestClient::Text(kPassphrase)));
    EXPECT_TRUE(next.readFrameOf("ST", 5000).has_value()) << sim_->output();

    const std::string log = sim_->output();
    EXPECT_EQ(Count(log, "!!!mykevo:"), 1u) << "a status query started by a jump\n" << log;
    EXPECT_EQ(log.find("Add: N:"), std::string::npos) << "an alarm";
    EXPECT_EQ(log.find("DISATTIVO SAVE SCREEN"), std::string::npos) << "the saver started and was woken";
    for (const char* report : {"Sanitizer", "runtime error:"}) EXPECT_EQ(log.find(report), std::string::npos) << log;
    EXPECT_TRUE(sim_->running());
}

}  // namespace
}  // namespace hfamp::test
