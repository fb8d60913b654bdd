// Answers as the port delivers them: several frames in one read, one frame
// over several reads, the overflow rule over large reads, and the answer
// deadline on the real clock with a silent board.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <string>
#include <vector>

#include "link_fixture.h"

namespace hfamp::test {
namespace {

std::atomic<int> portWaits{0};
int CountingPoll(int fd, int timeoutMs) {
    portWaits.fetch_add(1);
    return FakeClockPoll(fd, timeoutMs);
}

class LinkReceive : public LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        OpenPort();
        works->cmAcknowledged.store(1);
        portWaits.store(0);
        linkWaitReadable.store(&CountingPoll);
    }

    static std::string Framed(const std::string& text) {
        char crc[3];
        std::snprintf(crc, sizeof crc, "%02X", BoardCrc(text));
        return crc + text;
    }

    // Waits until the link's side of the line holds n bytes, so that its
    // next read can take them all.
    void WaitUntilPortHolds(std::size_t n) {
        ASSERT_TRUE(WaitFor(
            [&] {
                int avail = 0;
                return ::ioctl(works->linFD.load(), FIONREAD, &avail) == 0 && avail >= static_cast<int>(n);
            },
            2000));
    }

    // Steps while the link waits until it holds `len` bytes of the frame.
    void StepUntilBuffered(int len) {
        for (int i = 0; i < 5000 && rx.len != len; ++i) {
            ASSERT_EQ(linearProcessStatus.load(), LIN_WAIT_ANSWER);
            LinearStep(works.get(), rx);
        }
        ASSERT_EQ(rx.len, len);
    }
};

TEST_F(LinkReceive, FramesAndBytesAfterTheSemicolonInOneReadServeTheNextAnswers) {
    IncPNTIn_CMDLinear(CMD_MP0, works.get());
    ASSERT_EQ(SendCurrent(), "ST;");
    // The status answer, the echo of the command queued and the next status
    // answer arrive together, followed by the first bytes of the FM answer.
    const std::string fm = Framed("FM000014070000;");
    const std::string burst = Framed(StatusText("01")) + Framed("MP0;") + Framed(StatusText("08")) + fm.substr(0, 5);
    pty.write(burst);
    WaitUntilPortHolds(burst.size());
    StepUntilCommand();
    EXPECT_EQ(works->ampStatus1.load(), 1);
    ASSERT_EQ(SendCurrent(), "MP0;");
    StepUntilCommand();
    ASSERT_EQ(SendCurrent(), "ST;");
    StepUntilCommand();
    EXPECT_EQ(works->ampStatus1.load(), 8);
    // One read took the three answers and the start of the fourth.
    EXPECT_EQ(portWaits.load(), 1);

    // The FM answer's start was kept and joins the rest of it.
    ASSERT_EQ(SendCurrent(), "FM;");
    StepUntilBuffered(5);
    pty.write(fm.substr(5));
    StepUntilCommand();
    EXPECT_EQ(works->measuredFrequency.load(), 14070000u);
    EXPECT_EQ(CNTchkerr.load(), 0);
    EXPECT_EQ(works->retryTotal.load(), 0u);
    EXPECT_EQ(DBGlinear.load(), 0);
}

TEST_F(LinkReceive, AFrameSplitAcrossReadsIsDecodedWherever) {
    const std::string frame = Framed(StatusText("08"));
    const int n = static_cast<int>(frame.size());
    std::vector<int> everyByte;
    for (int i = 1; i < n; ++i) everyByte.push_back(i);
    const struct {
        const char* name;
        std::vector<int> cuts;  // positions where a read ends
    } cases[] = {
        {"after the first CRC digit", {1}},
        {"after both CRC digits", {2}},
        {"after the first letter", {3}},
        {"just before the ';'", {n - 1}},
        {"in three reads", {2, n / 2}},
        {"one byte a read", everyByte},
    };
    for (const auto& c : cases) {
        works->ampStatus1.store(0);
        DBGlinear.store(0);
        linearProcessStatus.store(CMD_ST);
        ASSERT_EQ(SendCurrent(), "ST;") << c.name;
        int from = 0;
        for (int cut : c.cuts) {
            pty.write(frame.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(cut - from)));
            StepUntilBuffered(cut);
            from = cut;
        }
        pty.write(frame.substr(static_cast<std::size_t>(from)));
        StepUntilCommand();
        EXPECT_EQ(works->ampStatus1.load(), 8) << c.name;
        EXPECT_EQ(CNTchkerr.load(), 0) << c.name;
        EXPECT_EQ(DBGlinear.load(), 0) << c.name;
        EXPECT_EQ(works->retryTotal.load(), 0u) << c.name;
    }
}

TEST_F(LinkReceive, OverflowRuleHoldsOverLargeReads) {
    // Garbage without ';' and then a good frame, all waiting on the line: the
    // reads are as large as the buffer takes, the 500-byte rule still counts bytes.
    const struct {
        int garbage;
        std::size_t overflows;
        bool decoded;  // else the frame is cut and fails its CRC
    } cases[] = {
        {499, 1, false},   // the buffer fills on the first CRC digit
        {500, 1, true},    // emptied just before the frame
        {1000, 2, true},
        {1200, 2, false},  // 200 bytes of garbage lead the frame
        {2000, 4, true},
    };
    for (const auto& c : cases) {
        LogCapture log;
        works->ampStatus1.store(0);
        CNTchkerr.store(0);
        DBGlinear.store(0);
        linearProcessStatus.store(CMD_ST);
        ASSERT_EQ(SendCurrent(), "ST;") << c.garbage;
        const std::string bytes = std::string(static_cast<std::size_t>(c.garbage), 'x') + Framed(StatusText("04"));
        pty.write(bytes);
        WaitUntilPortHolds(bytes.size());
        StepUntilCommand();
        EXPECT_EQ(log.count("<<<<<<<<<<<<<<<<<<<<ERROR COUNTER LINEAR (CounterLinear)"), c.overflows) << c.garbage;
        EXPECT_LE(rx.len, kLinkRxOverflow) << c.garbage;
        if (c.decoded) {
            EXPECT_EQ(works->ampStatus1.load(), 4) << c.garbage;
            EXPECT_EQ(CNTchkerr.load(), 0) << c.garbage;
            EXPECT_EQ(linearProcessStatus.load(), CMD_FM) << c.garbage;
        } else {
            EXPECT_EQ(works->ampStatus1.load(), 0) << c.garbage;
            EXPECT_EQ(CNTchkerr.load(), 1) << c.garbage;
            EXPECT_NE(DBGlinear.load() & kDbgOverflow, 0) << c.garbage;
            EXPECT_EQ(linearProcessStatus.load(), CMD_ST) << c.garbage;
        }
    }
}

TEST_F(LinkReceive, SilentBoardTimesOutOnTheMonotonicClockInOneWait) {
    linkClock.store(&NowMs);
    linkWaitReadable.store(&LinkPollReadable);
    // Read before the send: the link's deadline starts inside it.
    const std::int64_t sent = NowMs();
    ASSERT_EQ(SendCurrent(), "ST;");
    int steps = 0;
    while (linearProcessStatus.load() == LIN_WAIT_ANSWER && steps < 1000) {
        LinearStep(works.get(), rx);
        ++steps;
    }
    const std::int64_t waited = NowMs() - sent;
    EXPECT_EQ(linearProcessStatus.load(), CMD_ST);
    EXPECT_EQ(works->retryCount.load(), 1);
    EXPECT_NE(DBGlinear.load() & kDbgTimeout, 0);
    EXPECT_GE(waited, kLinkAnswerTimeoutMs);
    EXPECT_EQ(counterrortimeout.load(), kLinkAnswerTimeoutMs);
    // It blocked until the deadline rather than polling: the wait and the step at it.
    EXPECT_LE(steps, 3);
}

}  // namespace
}  // namespace hfamp::test
