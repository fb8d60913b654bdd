// The CAT channel's pieces without its thread: the answer splitter, the
// search for the transceiver's CAT port, the codec checks and the remote
// readiness check.
#include "remote/cat_channel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "amp/alarms.h"
#include "core/setup_state.h"
#include "core/works.h"
#include "sim/transceiver.h"
#include "test_support.h"

namespace hfamp {
namespace {

// ------------------------------------------------------------ splitter

std::vector<std::string> Split(const std::vector<std::string>& reads, int* pending = nullptr) {
    std::vector<std::string> answers;
    // One splitter takes all the reads, so bytes left over from one read are joined to the next:
    // "FA0001", "4200" and "000;MD" give the single answer FA00014200000; and leave MD behind.
    CatAnswerSplitter splitter;
    // The lambda captures nothing; the vector reaches it through ctx, which is the last argument
    // of feed. The string is built from pointer and length, so a zero byte inside an answer does
    // not cut it short.
    const auto emit = [](void* ctx, const std::uint8_t* a, int n) {
        static_cast<std::vector<std::string>*>(ctx)->emplace_back(reinterpret_cast<const char*>(a),
                                                                  static_cast<std::size_t>(n));
    };
    for (const std::string& r : reads)
        splitter.feed(reinterpret_cast<const std::uint8_t*>(r.data()), r.size(), emit, &answers);
    // Read after the last feed, so it counts only the bytes still waiting for a semicolon, 2 for a
    // trailing "MD".
    if (pending) *pending = splitter.pending();
    return answers;
}

// The limit under test is 200 bytes including the semicolon. An answer that reaches 200 bytes
// without one is thrown away up to and including its semicolon, and collecting starts again with
// the byte after it.
TEST(CatAnswerSplitter, AnswersEndWithTheirSemicolon) {
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::string> answers;
        int pending;
    };
    // The two lengths sit on either side of the limit: 199 bytes plus ';' make exactly 200 and are
    // delivered, while 200 bytes with the ';' still to come are dropped.
    const std::string long199(199, 'x');
    const std::string long200(200, 'y');
    // In the case dropped across reads, 150 + 50 bytes reach the limit, so "tail" and the lone ";"
    // belong to the dropped answer and "?;" is the first one delivered. In the 401-byte case the
    // "MD" is still part of the long answer, so 0 bytes are pending and not 2. The case with a
    // zero byte gives its length of 4, because a string made from the bare literal would end after
    // "A".
    const std::vector<Case> cases = {
        {"one", {"FA00014200000;"}, {"FA00014200000;"}, 0},
        {"several in one read", {"FA00014200000;IF0001420000000;?;"}, {"FA00014200000;", "IF0001420000000;", "?;"}, 0},
        {"split across reads", {"FA0001", "4200", "000;MD"}, {"FA00014200000;"}, 2},
        {"a lone semicolon", {";"}, {";"}, 0},
        {"199 bytes and the semicolon fill the buffer", {long199 + ";"}, {long199 + ";"}, 0},
        {"200 bytes without one are dropped with their semicolon", {long200 + ";ID;"}, {"ID;"}, 0},
        {"a long answer is dropped whole", {std::string(450, 'x') + ";FA00014074000;"}, {"FA00014074000;"}, 0},
        {"dropped whole across reads",
         {long200.substr(0, 150), long200.substr(150), "tail", ";", "?;"}, {"?;"}, 0},
        {"nothing is collected until the long answer ends", {std::string(401, 'z'), "MD"}, {}, 0},
        {"its end starts the next answer", {long200, "xx;MD", "3;"}, {"MD3;"}, 0},
        {"bytes are kept as they are", {std::string("A\0B;", 4)}, {std::string("A\0B;", 4)}, 0},
    };
    for (const Case& c : cases) {
        // No case expects -1, so a count that was never written shows up as a failure.
        int pending = -1;
        EXPECT_EQ(Split(c.reads, &pending), c.answers) << c.name;
        EXPECT_EQ(pending, c.pending) << c.name;
    }
}

// ------------------------------------------------------------ the search

// A device on a pseudo-terminal that answers "DT;" with `answer` (nothing
// when empty).
class ScriptedPort {
public:
    // The thread starts in the constructor's body, when the terminal, the answer and the stop flag
    // it uses have all been initialized.
    explicit ScriptedPort(std::string answer) : answer_(std::move(answer)) {
        thread_ = std::thread([this] {
            std::string got;
            while (!stop_.load()) {
                // Input is gathered across reads, so a question that arrives in pieces is still
                // recognized. It is cleared after a match, so that one question does not draw a
                // second answer.
                got += pty_.readSome(20);
                if (got.find("DT;") != std::string::npos) {
                    got.clear();
                    if (!answer_.empty()) pty_.write(answer_);
                }
            }
        });
    }
    // The flag has to be set before the join or the loop would not end, and the join has to come
    // before the members go, since the thread still uses them and destroying a joinable
    // std::thread terminates the program.
    ~ScriptedPort() {
        stop_.store(true);
        thread_.join();
    }
    const std::string& slaveName() const { return pty_.slaveName(); }

private:
    test::PtyPair pty_;
    std::string answer_;
    // Atomic because the destructor sets it in one thread while the loop reads it in another.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class CatSearch : public ::testing::Test {
protected:
    void SetUp() override {
        works = std::make_unique<Works>();
        works->platform = sim.platform.get();
        works->setup = &setup;
        works->running = 1;
        // The tests map only ttyUSB and ttyACM names, never this path; it is the name the failure
        // messages are expected to show.
        std::snprintf(setup.CatPort, sizeof setup.CatPort, "%s", "/dev/KEVOCAT");
        // RemoteReadiness overwrites both IDs for each of its cases; the other tests leave them as
        // set here.
        works->hxrVendorId = 0xf0f0;
        works->hxrQuvProductId = 0x0001;
    }
    void TearDown() override {
        // The exchange takes the descriptor and leaves 0, which stands for no port, so a second
        // call closes nothing. RemoteReadiness relies on this: it calls TearDown after each case
        // and the framework calls it once more at the end.
        const int fd = works->catFD.exchange(0);
        if (fd > 0) ::close(fd);
    }

    // What the transceiver answers on catFD to "FA;".
    std::string AskFrequency() {
        const int fd = works->catFD.load();
        if (fd <= 0 || ::write(fd, "FA;", 3) != 3) return {};
        std::string got;
        pollfd p{fd, POLLIN, 0};
        // The 2000 ms limit applies to each wait, not to the whole answer. The loop stops at the
        // first semicolon, so if the search had left the ';' of "DT001;" unread, it would come
        // first here and the comparison with the frequency answer would fail.
        while (got.find(';') == std::string::npos && ::poll(&p, 1, 2000) > 0) {
            char buf[64];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

    // Index of the first log line containing text, or -1.
    long LineOf(const std::string& text) const {
        // The match is a substring and the first one wins. A missing line yields -1, which fails
        // the greater-than checks that prove the order of the log.
        const std::vector<std::string> lines = log.lines();
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
        return -1;
    }

    // The simulation and the setup record are declared before works, which holds raw pointers to
    // them. Members are destroyed in reverse order, so works goes first.
    test::SimFixture sim;
    SetupRecord setup;
    std::unique_ptr<Works> works;
    test::LogCapture log;
};

TEST_F(CatSearch, PortsAreTriedFromTheLastAndTheOneThatAnswersBecomesCatFD) {
    sim::Transceiver trx;
    // The frequency marks this transceiver: reading 14200000 back through catFD shows which port
    // was chosen.
    trx.setVfoFrequency(0, 14200000);
    trx.start();
    ScriptedPort other("?;");  // a USB serial device that is not the transceiver
    sim.platform->mapDevice("/dev/ttyUSB0", trx.catSlaveName());
    sim.platform->mapDevice("/dev/ttyUSB1", other.slaveName());
    // The name is listed but its target does not exist, so opening it fails with error 2 (ENOENT)
    // and the search must go on to ttyUSB1.
    sim.platform->mapDevice("/dev/ttyUSB2", "/nonexistent/ttyUSB2");

    ASSERT_EQ(VerifyCAT(works.get()), 0);
    ASSERT_GT(works->catFD.load(), 0);
    EXPECT_EQ(AskFrequency(), "FA00014200000;") << "catFD is the transceiver's port, the rest of its answer read";

    const long search = LineOf("CAT serial search...\n");
    const long cannotOpen = LineOf("Cannot open /dev/ttyUSB2, error 2 -No such file or directory");
    const long opened1 = LineOf("Opened  /dev/ttyUSB1");
    const long refused1 = LineOf("Cannot connect QUV using /dev/ttyUSB1");
    const long opened0 = LineOf("Opened  /dev/ttyUSB0");
    const long answer0 = LineOf("received DT001; /dev/ttyUSB0---------------------------------------------\n");
    const long found = LineOf("CAT serial found:  /dev/ttyUSB0---------------------------------------------\n");
    // Index 0 means that nothing was logged before the search began. Each check after it compares
    // with the line before, so together they fix the order 2, 1, 0 of the ports.
    EXPECT_EQ(search, 0);
    EXPECT_GT(cannotOpen, search);
    EXPECT_GT(opened1, cannotOpen);
    EXPECT_GT(refused1, opened1);
    EXPECT_GT(opened0, refused1);
    EXPECT_GT(answer0, opened0);
    EXPECT_GT(found, answer0);
    for (const char* text : {"Opened /dev/ttyUSB0---------------------------------------------\n",
                             "Set /dev/ttyUSB0", "set /dev/ttyUSB0---------------------------------------------\n",
                             "Send \"DT;\" /dev/ttyUSB0", "Sent \"DT;\" /dev/ttyUSB0",
                             "sent /dev/ttyUSB0---------------------------------------------\n",
                             "Received 1 \"D\" /dev/ttyUSB0", "Received 5 \"DT001\" /dev/ttyUSB0",
                             "Received \"DT001\" /dev/ttyUSB0", "Received \"?;\" /dev/ttyUSB1"})
        EXPECT_TRUE(log.contains(text)) << text;
    EXPECT_FALSE(log.contains("Unable to open device"));
    // "DT;" comes from the search and "FA;" from AskFrequency, so a second "DT;" would mean that
    // the port was asked twice.
    EXPECT_EQ(trx.catCommands(), (std::vector<std::string>{"DT;", "FA;"})) << "one search question";
}

// Only "DT001" has to match: the answer without its semicolon is accepted, and "DT002;" is refused
// because its fifth character differs.
TEST_F(CatSearch, FiveCharactersAreCompared) {
    ScriptedPort bare("DT001");  // no ';'
    sim.platform->mapDevice("/dev/ttyUSB0", bare.slaveName());
    EXPECT_EQ(VerifyCAT(works.get()), 0);
    EXPECT_GT(works->catFD.load(), 0);

    ScriptedPort other("DT002;");
    // With ttyUSB0 still mapped, the search would go on from ttyUSB3 to the port that answers
    // correctly and succeed.
    sim.platform->unmapDevice("/dev/ttyUSB0");
    sim.platform->mapDevice("/dev/ttyUSB3", other.slaveName());
    const int before = works->catFD.load();
    EXPECT_EQ(VerifyCAT(works.get()), -1);
    EXPECT_TRUE(log.contains("Cannot connect QUV using /dev/ttyUSB3"));
    EXPECT_EQ(works->catFD.load(), before) << "a failed search leaves the port it had";
}

// The two failures are told apart in the log: with no ttyUSB port the search reports that none was
// found, and with a port that cannot be used it names the configured device.
TEST_F(CatSearch, NoPortOrNoAnswer) {
    EXPECT_EQ(VerifyCAT(works.get()), -1);
    EXPECT_TRUE(log.contains("No CAT serial port found"));
    // This has to be checked before the second search, which logs that very text into the same
    // capture.
    EXPECT_FALSE(log.contains("Unable to open device"));

    sim.platform->mapDevice("/dev/ttyUSB0", "/nonexistent/ttyUSB0");
    sim.platform->mapDevice("/dev/ttyACM0", "/nonexistent/ttyACM0");  // not a ttyUSB: never tried
    EXPECT_EQ(VerifyCAT(works.get()), -1);
    EXPECT_TRUE(log.contains("Cannot open /dev/ttyUSB0, error 2"));
    EXPECT_FALSE(log.contains("/dev/ttyACM0"));
    EXPECT_TRUE(log.contains("Unable to open device /dev/KEVOCAT"));
    EXPECT_TRUE(log.contains("CAT: Unable to open device /dev/KEVOCAT\n"));
    EXPECT_EQ(works->catFD.load(), 0);
}

TEST_F(CatSearch, ANewSearchReplacesThePortItFoundBefore) {
    sim::Transceiver trx;
    trx.start();
    sim.platform->mapDevice("/dev/ttyUSB0", trx.catSlaveName());
    ASSERT_EQ(VerifyCAT(works.get()), 0);
    const int first = works->catFD.load();
    ASSERT_EQ(VerifyCAT(works.get()), 0);
    EXPECT_GT(works->catFD.load(), 0);
    // A new descriptor gets the lowest free number, so closing the first port before opening the
    // next could hand out the same number again. The difference fits a port that is kept until its
    // replacement has answered.
    EXPECT_NE(works->catFD.load(), first);
    // F_GETFD fails with -1 on a closed descriptor and does not touch the terminal when it is
    // open.
    EXPECT_EQ(::fcntl(first, F_GETFD), -1) << "the first descriptor is closed, not left behind";
}

TEST(ExitCAT, ClosesThePortAndAsksForARestart) {
    SetupRecord setup;
    auto works = std::make_unique<Works>();
    works->setup = &setup;
    works->alarmsMuted = 0;
    test::PtyPair pty;
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    const int fd = ::open(pty.slaveName().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GT(fd, 0);
    works->catFD = fd;
    test::LogCapture log;
    ExitCAT(works.get());
    EXPECT_TRUE(log.contains("CAT: EXIT!!\n"));
    EXPECT_EQ(works->catFD.load(), 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closed";
    EXPECT_EQ(works->remoteRestart.load(), 1);
    // The setting holds the character '0', not the number zero.
    EXPECT_EQ(setup.EnableCAT.load(), '0');
    EXPECT_EQ(ExistError(works.get(), ERR_REMOTE_CAT), 1);
    ExitCAT(works.get());  // again, with the port already closed
    EXPECT_EQ(works->catFD.load(), 0);
}

// ------------------------------------------------------ codecs, readiness

const std::string kCodec = "Bus 001 Device 004: ID 0d8c:01af C-Media Electronics, Inc. USB Audio Device";
// It shares 0d8c with kCodec but has another product ID, so it is counted by the search for the
// maker and not by the one for 0d8c:01af.
const std::string kOtherCMedia = "Bus 001 Device 005: ID 0d8c:0014 C-Media Electronics, Inc. Audio Adapter";
const std::string kHub = "Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub";

// One function counts the exact codec and the other every device of its maker, so the codec
// together with kOtherCMedia gives 1 and 2.
TEST_F(CatSearch, CodecCounts) {
    struct Case {
        const char* name;
        std::vector<std::string> lsusb;
        bool lsusbMissing;
        int quv;       // VerifyAudioQUV
        int cmedia;    // Get_AudioQUV
    };
    const std::vector<Case> cases = {
        {"none", {kHub}, false, 0, 0},
        {"the codec", {kHub, kCodec}, false, 1, 1},
        {"the codec and another of its maker", {kCodec, kHub, kOtherCMedia}, false, 1, 2},
        {"lsusb missing", {kCodec}, true, 0, 0},
    };
    for (const Case& c : cases) {
        // A new simulation for each case keeps the list of commands run free of those from earlier
        // cases.
        test::SimFixture fixture;
        works->platform = fixture.platform.get();
        fixture.platform->setUsbDevices(c.lsusb);
        if (c.lsusbMissing) fixture.platform->setCommandMissing("lsusb");
        test::LogCapture lines;
        EXPECT_EQ(VerifyAudioQUV(works.get()), c.quv) << c.name;
        EXPECT_EQ(Get_AudioQUV(works.get()), c.cmedia) << c.name;
        if (c.lsusbMissing) {
            // Two lines, one from each of the two functions, and both return 0.
            EXPECT_EQ(lines.count("Error opening pipe.\n"), 2u) << c.name;
        } else {
            // Both sides are booleans: a line with 0d8c must be printed behind the dashes, and any
            // other line must not.
            for (const std::string& l : c.lsusb)
                EXPECT_EQ(lines.contains("----------------- " + l + "\n"), l.find("0d8c") != std::string::npos)
                    << c.name << ": " << l;
        }
        const std::vector<std::string> run = fixture.platform->commandsRun();
        // The commands are compared as whole strings, so even a changed space inside them fails
        // the test.
        EXPECT_NE(std::find(run.begin(), run.end(), "lsusb|grep 0d8c:01af |wc -l"), run.end()) << c.name;
        EXPECT_NE(std::find(run.begin(), run.end(), "lsusb | grep 0d8c"), run.end()) << c.name;
    }
    // The last case's simulation is gone by now, so works must not keep pointing to its platform.
    works->platform = sim.platform.get();
}

// The result names the first check that fails: 1 for the transceiver on USB, 2 for its CAT port, 3
// for the codec, and 0 when all three pass.
TEST_F(CatSearch, RemoteReadiness) {
    struct Case {
        const char* name;
        bool listFails;
        std::vector<UsbDeviceId> usb;
        std::uint16_t vendor, product;  // configured
        bool catPort;                    // the transceiver's CAT port is there
        std::vector<std::string> lsusb;
        int expected;
        const char* text;                // printed, or nullptr
    };
    const std::vector<UsbDeviceId> withTrx = {{0x1d6b, 0x0002}, {0xf0f0, 0x0001}, {0x0d8c, 0x01af}};
    // The absent transceiver has the right vendor and product 0002, so both IDs must match. The
    // unconfigured case lists a device 0000:0000 that a plain comparison would accept, yet 1 is
    // expected. In the case without a codec, another device of the same maker does not count.
    const std::vector<Case> cases = {
        {"USB list fails", true, withTrx, 0xf0f0, 0x0001, true, {kCodec}, 1, nullptr},
        {"transceiver absent", false, {{0x1d6b, 0x0002}, {0xf0f0, 0x0002}}, 0xf0f0, 0x0001, true, {kCodec}, 1,
         nullptr},
        {"IDs not configured", false, {{0x0000, 0x0000}}, 0x0000, 0x0000, true, {kCodec}, 1, nullptr},
        {"no CAT port", false, withTrx, 0xf0f0, 0x0001, false, {kCodec}, 2, "---CAT: Unable to open device /dev/KEVOCAT\n"},
        {"no codec", false, withTrx, 0xf0f0, 0x0001, true, {kHub, kOtherCMedia}, 3, nullptr},
        {"ready", false, withTrx, 0xf0f0, 0x0001, true, {kHub, kCodec}, 0, nullptr},
    };
    for (const Case& c : cases) {
        test::SimFixture fixture;
        works->platform = fixture.platform.get();
        fixture.platform->failUsbList = c.listFails;
        fixture.platform->setUsbDeviceIds(c.usb);
        fixture.platform->setUsbDevices(c.lsusb);
        works->hxrVendorId = c.vendor;
        works->hxrQuvProductId = c.product;
        sim::Transceiver trx;
        trx.start();
        // The transceiver runs in every case; without this mapping the search has no port through
        // which to reach it.
        if (c.catPort) fixture.platform->mapDevice("/dev/ttyUSB0", trx.catSlaveName());
        test::LogCapture lines;
        EXPECT_EQ(Find_Remote_Settings(works.get()), c.expected) << c.name;
        if (c.text) {
            EXPECT_TRUE(lines.contains(c.text)) << c.name;
        }
        // The CAT port is searched only for a transceiver on USB, and the
        // port found stays in catFD.
        EXPECT_EQ(lines.contains("CAT serial search..."), c.expected >= 2 || c.expected == 0) << c.name;
        EXPECT_EQ(works->catFD.load() > 0, c.expected == 0 || c.expected == 3) << c.name;
        // Closes the port this case found, while its transceiver still exists. A descriptor
        // carried over would make the next case's check of catFD pass or fail for the wrong
        // reason.
        TearDown();
    }
    works->platform = sim.platform.get();
}

}  // namespace
}  // namespace hfamp
