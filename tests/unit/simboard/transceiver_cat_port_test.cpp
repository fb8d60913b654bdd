// The simulated transceiver's CAT port, from the unit's side of its
// pseudo-terminal: its answers, the commands it takes, the key commands
// with their times, and answers while its streaming line is not read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/transceiver.h"
#include "test_support.h"

namespace hfamp::sim {
namespace {

// Writes commands to the slave side of the pseudo-terminal and checks both the bytes that come
// back and the state the Transceiver reports. SetUp gives the two VFOs different frequencies,
// starts the transceiver and then opens its port. Commands are handled apart from the test's own
// thread, so a state change is awaited with test::WaitFor before it is checked.
class CatPort : public ::testing::Test {
protected:
    void SetUp() override {
        trx.setVfoFrequency(0, 14200000);
        trx.setVfoFrequency(1, 7074000);
        trx.start();
        // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling
        // terminal.
        fd = ::open(trx.catSlaveName().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override { ::close(fd); }

    // Sends a command and returns what comes back within timeoutMs (up to
    // the first ';').
    std::string Ask(const std::string& command, int timeoutMs = 1000) {
        EXPECT_EQ(::write(fd, command.data(), command.size()), static_cast<ssize_t>(command.size()));
        std::string got;
        pollfd p{fd, POLLIN, 0};
        // The timeout runs anew for each poll, so an answer arriving in pieces may take longer in
        // total. Silence leaves the string empty.
        while (got.find(';') == std::string::npos && ::poll(&p, 1, timeoutMs) > 0) {
            char buf[64];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

    Transceiver trx;
    int fd = -1;
};

TEST_F(CatPort, Answers) {
    struct Case {
        const char* command;
        const char* answer;  // "" none
    };
    // The order matters, as all cases share one transceiver: the frequency set by the fourth is
    // read by the fifth, survives the refused ten-digit one and reappears in IF as 00003573000
    // followed by 0 for receive.
    const std::vector<Case> cases = {
        {"DT;", "DT001;"},
        {"FA;", "FA00014200000;"},
        {"FB;", "FB00007074000;"},
        {"FA00003573000;", ""},
        {"FA;", "FA00003573000;"},
        {"FA0000357300;", "?;"},  // ten digits
        {"IF;", "IF000035730000;"},
        {"MD;", "MD1;"},
        {"ZZ9;", "?;"},
        {"CI2;", ""},
        {"CI0;", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Ask(c.command, c.answer[0] ? 1000 : 50), c.answer) << c.command;
    EXPECT_EQ(trx.frequency(), 3573000u);
    // Refused commands such as ZZ9 are counted too.
    EXPECT_EQ(trx.catCommands().size(), cases.size());
    EXPECT_TRUE(trx.commands().empty()) << "the streaming line heard nothing";

    trx.setCatSilent(true);
    EXPECT_EQ(Ask("DT;", 100), "");
}

TEST_F(CatPort, TransmitAndReceive) {
    EXPECT_EQ(Ask("TX;", 50), "");
    ASSERT_TRUE(test::WaitFor([&] { return trx.transmitting(); }, 1000));
    EXPECT_EQ(Ask("IF;"), "IF000142000001;");
    EXPECT_EQ(Ask("RX;", 50), "");
    ASSERT_TRUE(test::WaitFor([&] { return !trx.transmitting(); }, 1000));
}

TEST_F(CatPort, KeyCommandsKeepTheirTimes) {
    // Taken before the first write and from the steady clock in microseconds, so it is a lower
    // bound for the first event's atUs.
    const std::int64_t before = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
    ASSERT_EQ(::write(fd, "CI2;", 4), 4);
    ASSERT_TRUE(test::WaitFor([&] { return trx.keyDown(); }, 1000));
    // Two commands in one write must still give two events, in order: down, up, down.
    ASSERT_EQ(::write(fd, "CI0;CI2;", 8), 8);
    ASSERT_TRUE(test::WaitFor([&] { return trx.keyEvents().size() == 3; }, 1000));
    const auto keys = trx.keyEvents();
    EXPECT_TRUE(keys[0].down);
    EXPECT_FALSE(keys[1].down);
    EXPECT_TRUE(keys[2].down);
    EXPECT_GE(keys[0].atUs, before);
    EXPECT_GE(keys[1].atUs, keys[0].atUs);
    EXPECT_GE(keys[2].atUs, keys[1].atUs);
    EXPECT_TRUE(trx.keyDown());
}

TEST_F(CatPort, AnswersWhileNobodyReadsTheStreamingLine) {
    trx.setParameterIntervalMs(10);
    // At 10 ms a block, 200 blocks take about 2 s, inside the 3 s wait below, whose result is not
    // checked.
    trx.setSpectrumIntervalMs(10);
    // The streaming line backs up (its writer then waits for a reader).
    test::WaitFor([&] { return trx.spectrumBlocks() >= 200; }, 3000);
    EXPECT_EQ(Ask("DT;"), "DT001;");
}

}  // namespace
}  // namespace hfamp::sim
