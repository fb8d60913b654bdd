// hfamp-sim's WebSocket server from outside, over a real socket: the
// handshake, the passphrase, status frames at the display rate, client
// commands and their effect, heartbeats.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "test_support.h"
#include "ws_test_client.h"

namespace hfamp::test {
namespace {

// Two tests start the simulator as a background process on a free port with a prepared settings
// folder, then talk to it over TCP. The first speaks the protocol by hand through WsTestClient, so
// it can check raw frames and byte positions; the second runs the remote program and judges it by
// exit status and printed text. Both wait for the listening line before connecting, because a
// connection made earlier could be refused. The settings file is also an output: the first test
// reads it back to see that a bank change was saved.
const std::string kSim = std::string(HFAMP_BIN_DIR) + "/hfamp-sim";
const std::string kRemote = std::string(HFAMP_BIN_DIR) + "/hfamp-remote";
constexpr const char* kPassphrase = "Aw3bQ9z";

// A result of 0 means no port was found, and both tests stop on it before writing it into the
// settings.
int FreePort() { return FreeTcpPort(6007); }

// hfamp-sim serving kPassphrase on a free port, the passphrase also in the
// file "pass" for hfamp-remote.
class WsRemoteE2E : public ::testing::Test {
protected:
    void SetUp() override {
        port = FreePort();
        ASSERT_GT(port, 0);
        ::mkdir(dir.file("settings").c_str(), 0755);
        dir.write("settings/setup.txt",
                  std::string("Passphrase: ") + kPassphrase + "\nTcpPort: " + std::to_string(port) + "\n");
        dir.write("pass", std::string(kPassphrase) + "\n");
        sim.emplace(std::vector<std::string>{kSim, "--config", dir.file("settings"), "--for", "120", "--quick-start"});
        ASSERT_TRUE(sim->started());
        ASSERT_TRUE(sim->waitForOutput("Listening on port " + std::to_string(port), 60000)) << sim->output();
    }

    TempDir dir;
    int port = 0;
    std::optional<BackgroundProcess> sim;  // ended before dir goes
};

TEST_F(WsRemoteE2E, AClientLogsInReceivesStatusAndCommandsTheAmplifier) {
    // The simulator serves the loopback only.
    const std::string other = NonLoopbackAddress();
    if (!other.empty()) {
        WsTestClient outside;
        EXPECT_FALSE(outside.connect(port, other.c_str())) << other;
    }

    // A wrong passphrase is shown the door.
    {
        WsTestClient wrong;
        ASSERT_TRUE(wrong.connect(port));
        ASSERT_FALSE(wrong.handshake().empty());
        ASSERT_TRUE(wrong.sendRaw(WsTestClient::Text("Aw3bQ9y")));
        EXPECT_TRUE(wrong.closedByServer());
    }

    WsTestClient c;
    ASSERT_TRUE(c.connect(port));
    const std::string answer = c.handshake(15000);
    ASSERT_NE(answer.find("HTTP/1.1 101 Switching Protocols\r\n"), std::string::npos) << sim->output();
    EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    ASSERT_TRUE(c.sendRaw(WsTestClient::Text(kPassphrase)));

    // Status frames at the display rate (one per supervisor cycle, 40 ms + drawing).
    auto first = c.readFrameOf("ST", 5000);
    ASSERT_TRUE(first.has_value()) << sim->output();
    ASSERT_EQ(first->data.size(), 58u);
    int frames = 0;
    const std::int64_t start = NowMs();
    while (NowMs() - start < 2000)
        if (auto f = c.readFrameOf("ST", 1000); f && f->data.size() == 58) ++frames;
    EXPECT_GE(frames, 10) << "status frames in 2 s";
    EXPECT_LE(frames, 60);
    const std::string record(first->data.begin(), first->data.end());
    EXPECT_EQ(record.substr(43, 6), "01.061") << "software version";
    EXPECT_EQ(record[6], '0') << "antenna 1";

    // A command and its effect in the next records.
    ASSERT_TRUE(c.sendRaw(WsTestClient::Binary("ST", "KEVOAN2")));
    EXPECT_TRUE(WaitFor(
        [&] {
            auto f = c.readFrameOf("ST", 500);
            return f && f->data.size() == 58 && f->data[6] == '1';
        },
        5000))
        << "antenna 2 in the status record";

    ASSERT_TRUE(c.sendRaw(WsTestClient::Binary("ST", "KEVOBANK")));
    EXPECT_TRUE(WaitFor([&] { return dir.read("settings/setup.txt").find("NumBanco: 1\n") != std::string::npos; },
                        5000));
    EXPECT_TRUE(WaitFor(
        [&] {
            auto f = c.readFrameOf("ST", 500);
            return f && std::string(f->data.begin() + 40, f->data.begin() + 42) == "01";
        },
        5000))
        << "bank 1 in the status record";

    // A heartbeat there and back, its 8 bytes returned.
    ASSERT_TRUE(c.sendRaw(WsTestClient::Binary("HB", WsTestClient::Bytes{9, 8, 7, 6, 5, 4, 3, 2})));
    auto hb = c.readFrameOf("HB", 3000);
    ASSERT_TRUE(hb.has_value());
    EXPECT_EQ(WsTestClient::Bytes(hb->data.begin() + 8, hb->data.end()), (WsTestClient::Bytes{9, 8, 7, 6, 5, 4, 3, 2}));

    c.close();
    EXPECT_TRUE(sim->waitForOutput("TCP closed", 5000).has_value());
    sim->stop();
}

// The remote client program against the simulator: logged in with the
// passphrase from a file, it prints status lines and its command changes
// the antenna the status then reports.
TEST_F(WsRemoteE2E, HfampRemoteLogsInAndItsCommandTakesEffect) {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    ProcessResult r = RunProcess({kRemote, "--passphrase-file", dir.file("pass"), "--send", "ST KEVOAN3", "--send",
                                  "HB", "--quiet-spectrum", "--for", "3", address},
                                 30000);
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    EXPECT_NE(r.output.find("HB server-time="), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("antenna=3"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(kPassphrase), std::string::npos) << "the passphrase was printed";

    dir.write("bad", "Aw3bQ9y\n");
    r = RunProcess({kRemote, "--passphrase-file", dir.file("bad"), "--count", "1", address}, 30000);
    EXPECT_EQ(r.exitStatus, 1) << r.output;
    EXPECT_NE(r.output.find("wrong passphrase?"), std::string::npos) << r.output;
    sim->stop();
}

// The amplifier lets a client go that has sent nothing for 12 s:
// hfamp-remote with nothing to send keeps its session with heartbeats of
// its own, prints none of their answers, and ends by its own --for.
TEST_F(WsRemoteE2E, HfampRemoteKeepsAQuietSessionToItsEnd) {
    const ProcessResult r = RunProcess({kRemote, "--passphrase-file", dir.file("pass"), "--quiet-spectrum", "--for",
                                        "30", "127.0.0.1:" + std::to_string(port)},
                                       60000);
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    EXPECT_EQ(r.output.find("closed the connection"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("status band="), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("HB server-time="), std::string::npos) << "an answer nobody asked for was printed";
    sim->stop();
}

}  // namespace
}  // namespace hfamp::test
