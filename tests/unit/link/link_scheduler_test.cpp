// The scheduler's traffic, retries, the ring and the receive rules.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "link_fixture.h"

namespace hfamp::test {
namespace {

using Texts = std::vector<std::string>;

// Starts each test with an open port and the CM command already marked as acknowledged.
class LinkScheduler : public LinkFixture {
protected:
    void SetUp() override {
        // The base set-up must come first, since it creates the works record and maps the device
        // that OpenPort opens.
        LinkFixture::SetUp();
        OpenPort();
        works->cmAcknowledged.store(1);
    }
};

TEST_F(LinkScheduler, StatusPollAfterEveryCommandAndFmWhenIdle) {
    IncPNTIn_CMDLinear(CMD_MP0, works.get());
    IncPNTIn_CMDLinear(CMD_CP, works.get());
    const Texts sent = Run(7, Board);
    // The fixture starts at the status poll. Each status answer lets one ring entry go out, and
    // each entry is followed by another poll. Once both entries are gone, the empty ring gives way
    // to FM, which is again followed by a poll.
    EXPECT_EQ(sent, (Texts{"ST;", "MP0;", "ST;", "CPFFFF;", "ST;", "FM;", "ST;"}));
    EXPECT_EQ(works->measuredFrequency.load(), 14070000u);
    EXPECT_TRUE(CmdRingEmpty(works.get()));
}

// With cmdBurst set, the polls between ring entries are left out until the ring is empty, and then
// the flag clears itself.
TEST_F(LinkScheduler, BurstSendsTheRingBackToBack) {
    for (auto c : {CMD_CP, CMD_MP0, CMD_AB1, CMD_AT_OPER}) IncPNTIn_CMDLinear(c, works.get());
    works->cmdBurst.store(1);
    works->errorRecoveryPhase.store(1);
    LogCapture log;
    const Texts sent = Run(7, Board);
    // The first poll takes the first entry; the others follow without polls.
    EXPECT_EQ(sent, (Texts{"ST;", "CPFFFF;", "MP0;", "AB1;", "AT00;", "ST;", "FM;"}));
    EXPECT_EQ(works->cmdBurst.load(), 0);
    EXPECT_TRUE(log.contains(">>> ERRORI: Send All CMD for Error"));
    // Four entries were queued, but the first goes out through the ordinary path after the poll,
    // so only the other three are logged as extra.
    EXPECT_EQ(log.count("cmd ext: "), 3u);
    // The status answer after the burst ends the recovery.
    EXPECT_EQ(works->errorRecoveryPhase.load(), 0);
    EXPECT_TRUE(log.contains(">>> ERRORI: End Gest Errori!!"));
}

TEST_F(LinkScheduler, AutotunePhasesAfterStatusAnswers) {
    // 2: a trip is cleared first; then 1: a step per poll until the SWR is low, 3: one extra poll.
    works->autotuneState.store(2);
    // State 2 puts CP ahead of the tuning. The poll after it finds the SWR low at once, so the
    // third exchange already ends in state 3 with the tuner word chosen as the next command.
    Texts sent = Run(3, Board);
    EXPECT_EQ(sent, (Texts{"ST;", "CPFFFF;", "ST;"}));
    EXPECT_EQ(works->autotuneState.load(), 3);  // swr 0 <= 10 with no power
    EXPECT_EQ(linearProcessStatus.load(), CMD_MT_SET);
    sent = Run(3, Board);
    // Only the prefix is compared, because the tuner word itself is not the subject here.
    EXPECT_EQ(sent[0].substr(0, 3), "MT1");
    EXPECT_EQ(sent[1], "ST;");
    EXPECT_EQ(sent[2], "ST;");  // phase 3 polls once more
    EXPECT_EQ(works->autotuneState.load(), 3);
}

// An answer with a good CRC but the wrong text counts as a failure and the command is repeated.
// The fourth failure in a row ends the attempts, raises the alarm and goes back to the status
// poll.
TEST_F(LinkScheduler, FourSendsThenLinkAlarmAndRestartWithStatus) {
    LogCapture log;
    IncPNTIn_CMDLinear(CMD_MP1, works.get());
    // MP1 is refused every time.
    const Texts sent = Run(6, [](const std::string& cmd) { return cmd == "MP1;" ? std::string("MP?;") : Board(cmd); });
    EXPECT_EQ(sent, (Texts{"ST;", "MP1;", "MP1;", "MP1;", "MP1;", "ST;"}));
    EXPECT_EQ(ExistError(works.get(), ERR_COMM), 1);
    AlarmTile tile;
    ASSERT_TRUE(GetAlarmDescriptor(works.get(), ERR_COMM, &tile));
    EXPECT_STREQ(tile.line2, "Err MP");
    EXPECT_EQ(works->commAlarmHold.load(), 2000);
    EXPECT_EQ(works->linkRestarts.load(), 1);
    // Failures are counted, not repeats: four sends failed, but only three of them led to another
    // send, hence three log lines below.
    EXPECT_EQ(works->retryTotal.load(), 4u);
    EXPECT_EQ(log.count("ERROR LINEAR: RETRAY MP"), 3u);
    EXPECT_TRUE(log.contains("---------------------------------------STOP RETRAY!! MP (4, 3) Restart da ST (Timer: 2000)"));
    EXPECT_TRUE(log.contains("---------------------------------------CMD Errato:MP?;"));
}

TEST_F(LinkScheduler, SilentBoardTimesOutAndRaisesErrSt) {
    LogCapture log;
    // The first four silent polls use up one round and raise the alarm. The fifth is already the
    // first failure of the next round.
    const Texts sent = Run(5, [](const std::string&) { return std::string(); });
    EXPECT_EQ(sent, (Texts{"ST;", "ST;", "ST;", "ST;", "ST;"}));
    EXPECT_NE(DBGlinear.load() & kDbgTimeout, 0);
    AlarmTile tile;
    ASSERT_TRUE(GetAlarmDescriptor(works.get(), ERR_COMM, &tile));
    EXPECT_STREQ(tile.line2, "Err ST");
    EXPECT_EQ(ExistError(works.get(), ERR_COMM), 1);

    // While the hold runs, a second exhaustion renews the text but raises nothing new.
    DeleteErrore(works.get(), ERR_COMM);
    // Three more failures complete the second round and the last one opens a third, so 9 silent
    // polls give 2 restarts. The alarm was deleted just before, so it would show here if it were
    // raised again.
    Run(4, [](const std::string&) { return std::string(); });
    EXPECT_EQ(ExistError(works.get(), ERR_COMM), 0);
    EXPECT_EQ(works->linkRestarts.load(), 2);
}

TEST_F(LinkScheduler, SporadicFailuresDoNotAddUp) {
    // One failure of each status poll, then success: never four in a row.
    int n = 0;
    // The counter n runs over all exchanges, whatever the command, so numbers 0, 2, 4 and on to 10
    // fail. That makes six failures in twelve, enough for an alarm if a good answer did not start
    // the count afresh.
    Run(12, [&n](const std::string& cmd) { return (n++ % 2 == 0) ? std::string("ST!;") : Board(cmd); });
    EXPECT_EQ(ExistError(works.get(), ERR_COMM), 0);
    EXPECT_EQ(works->linkRestarts.load(), 0);
}

// A damaged answer is treated differently from a refused one: the link moves on to the status
// poll, and no retry is counted.
TEST_F(LinkScheduler, CrcErrorDropsTheAnswerWithoutRetry) {
    LogCapture log;
    IncPNTIn_CMDLinear(CMD_MP0, works.get());
    Run(1, Board);  // ST -> MP0 next
    LinearStep(works.get(), rx);
    EXPECT_EQ(TextOf(ReadFrame()), "MP0;");
    // Written straight to the line, because Answer would put correct digits in front. The letters
    // zz can never be hexadecimal digits.
    pty.write("zzMP0;");
    StepUntilCommand();
    EXPECT_EQ(linearProcessStatus.load(), CMD_ST);
    EXPECT_EQ(CNTchkerr.load(), 1);
    EXPECT_NE(DBGlinear.load() & kDbgCrcError, 0);
    EXPECT_TRUE(log.contains("**** CHK ERROR!! "));
    EXPECT_EQ(works->retryTotal.load(), 0u);
}

TEST_F(LinkScheduler, LowerCaseCrcDigitsAreRejected) {
    std::string text;
    for (const char* t : {"MP0;", "MP1;", "AB0;", "AB1;", "SA1;", "SA2;", "SA3;"}) {
        char lo[3], up[3];
        std::snprintf(lo, 3, "%02x", BoardCrc(t));
        std::snprintf(up, 3, "%02X", BoardCrc(t));
        if (std::string(lo) != up) {
            text = t;
            break;
        }
    }
    ASSERT_FALSE(text.empty());
    linearProcessStatus.store(CMD_MP0);
    SendCurrent();
    char lo[3];
    std::snprintf(lo, 3, "%02x", BoardCrc(text));
    // The text found may differ from the MP0 just sent. That does not matter, as the test looks
    // only at the CRC error count.
    pty.write(std::string(lo) + text);
    StepUntilCommand();
    EXPECT_EQ(CNTchkerr.load(), 1);
}

TEST_F(LinkScheduler, SemicolonInTheFirstBytesStartsANewFrame) {
    SendCurrent();
    // A semicolon as first or second byte leaves no room for two CRC digits and a text, so each of
    // these ends its frame as a CRC error and the count goes to 1 and then 2.
    pty.write(";");
    StepUntilCommand();
    EXPECT_EQ(CNTchkerr.load(), 1);
    SendCurrent();
    pty.write("A;");
    StepUntilCommand();
    EXPECT_EQ(CNTchkerr.load(), 2);
    // The next good frame is decoded from an empty buffer.
    SendCurrent();
    Answer(StatusText("08"));
    StepUntilCommand();
    EXPECT_EQ(works->ampStatus1.load(), 8);
}

TEST_F(LinkScheduler, EndlessDataWithoutSemicolonOverflows) {
    LogCapture log;
    SendCurrent();
    // The buffer is emptied each time 500 bytes have come without a semicolon, so 1200 bytes
    // overflow it twice and leave 200 in front of the next frame.
    pty.write(std::string(1200, 'x'));
    for (int i = 0; i < 1200; ++i) LinearStep(works.get(), rx);
    EXPECT_NE(DBGlinear.load() & kDbgOverflow, 0);
    EXPECT_EQ(log.count("<<<<<<<<<<<<<<<<<<<<ERROR COUNTER LINEAR (CounterLinear)"), 2u);
    EXPECT_LE(rx.len, kLinkRxOverflow);
    // The frame that follows the garbage is lost as a CRC error; the next one is taken.
    Answer(StatusText("02"));
    StepUntilCommand();
    EXPECT_EQ(CNTchkerr.load(), 1);
    EXPECT_EQ(linearProcessStatus.load(), CMD_ST);
    SendCurrent();
    Answer(StatusText("02"));
    StepUntilCommand();
    EXPECT_EQ(works->ampStatus1.load(), 2);
}

TEST_F(LinkScheduler, UnknownStateFallsBackToTheStatusPoll) {
    linearProcessStatus.store(5);
    // This step only corrects the state. Had it sent the poll as well, the state would now be
    // LIN_WAIT_ANSWER.
    LinearStep(works.get(), rx);
    EXPECT_EQ(linearProcessStatus.load(), CMD_ST);
}

TEST_F(LinkScheduler, RetryAfterAPartialAnswerDecodesTheGoodOne) {
    linearProcessStatus.store(CMD_VSM);
    EXPECT_EQ(SendCurrent(), "VSM;");
    // The line drops out after the CRC digits and four letters.
    const std::string good = "VSM1.02.03;";
    char crc[3];
    std::snprintf(crc, sizeof crc, "%02X", BoardCrc(good));
    pty.write(std::string(crc) + good.substr(0, 4));
    while (rx.len < 6) LinearStep(works.get(), rx);
    // Six bytes are in the buffer at this point, two digits and VSM1. If the retry kept them, the
    // full answer would be appended to them and fail its CRC, so the error count of 0 below shows
    // that they were dropped.
    ExpireAnswerTimeout();
    StepUntilCommand();
    ASSERT_EQ(linearProcessStatus.load(), CMD_VSM);
    EXPECT_EQ(SendCurrent(), "VSM;");
    Answer(good);
    StepUntilCommand();
    EXPECT_EQ(BoardVersionText(works.get()), "1.02.03");
    EXPECT_EQ(CNTchkerr.load(), 0);
    EXPECT_EQ(works->retryTotal.load(), 1u);
    EXPECT_EQ(linearProcessStatus.load(), CMD_ST);
}

// ---------------------------------------------------------------- answer time-out

// Each wait for answer bytes moves the test's clock by what the case says,
// whatever the link asked for, and finds no bytes.
std::atomic<int> waitMode{0};  // 0 as asked, 1 three times as long, 2 woken after 1 ms
// The hook is a plain function that cannot capture anything, so the settings and results of each
// case are kept in globals and reset at the start of the case.
std::atomic<int> waitCalls{0};
std::atomic<int> firstAsked{-1};

// Stands in for the wait on the port. A result of 0 means the time ran out, and -1 is what poll
// gives when it is interrupted, after which the link has to work out the time left and wait again.
int CaseWait(int, int timeoutMs) {
    if (waitCalls.fetch_add(1) == 0) firstAsked.store(timeoutMs);
    switch (waitMode.load()) {
        case 1: fakeLinkNow.fetch_add(3 * timeoutMs); return 0;
        case 2: fakeLinkNow.fetch_add(1); return -1;
        default: fakeLinkNow.fetch_add(timeoutMs); return 0;
    }
}

// The deadline is a point on the clock, not a sum of the waits asked for. With 1500 ms to go, a
// stretched wait ends at 4500 and is not repeated, while waits cut to 1 ms need 1500 calls.
TEST_F(LinkScheduler, AnswerTimeOutIsMonotonicTimeNotACountOfWaits) {
    struct Case {
        const char* name;
        int mode;
        std::int64_t elapsedAtRetry;  // on the clock, when the retry is chosen
        int waits;
    } cases[] = {
        {"waits end when asked", 0, 1500, 1},
        {"a loaded machine stretches every wait", 1, 4500, 1},
        {"waits woken early after 1 ms", 2, 1500, 1500},
    };
    linkWaitReadable.store(&CaseWait);
    for (const Case& c : cases) {
        waitMode.store(c.mode);
        waitCalls.store(0);
        firstAsked.store(-1);
        // Reset for each case, so that the one failure in each does not build up towards the limit
        // of four.
        works->retryCount.store(0);
        DBGlinear.store(0);
        linearProcessStatus.store(CMD_MP0);
        EXPECT_EQ(SendCurrent(), "MP0;") << c.name;
        const std::int64_t sent = fakeLinkNow.load();
        int steps = 0;
        // The bound of 5000 steps is well above the 1501 that the 1 ms case takes, so it matters
        // only if the link never gives up.
        while (linearProcessStatus.load() == LIN_WAIT_ANSWER && steps++ < 5000) {
            // No retry before the deadline; the first step at it retries.
            const std::int64_t before = fakeLinkNow.load() - sent;
            LinearStep(works.get(), rx);
            // The time is taken before the step because the step itself may move the clock past
            // the deadline. Such a step still has to end in waiting, and the next one retries.
            EXPECT_EQ(linearProcessStatus.load() == LIN_WAIT_ANSWER, before < kLinkAnswerTimeoutMs) << c.name;
        }
        EXPECT_EQ(linearProcessStatus.load(), CMD_MP0) << c.name;
        EXPECT_EQ(works->retryCount.load(), 1) << c.name;
        EXPECT_NE(DBGlinear.load() & kDbgTimeout, 0) << c.name;
        EXPECT_EQ(fakeLinkNow.load() - sent, c.elapsedAtRetry) << c.name;
        EXPECT_EQ(waitCalls.load(), c.waits) << c.name;
        // The link blocks for the whole time left, not in 1 ms polls.
        EXPECT_EQ(firstAsked.load(), 1500) << c.name;
        // The counter stops at the time-out, even in the case where 4500 ms went by.
        EXPECT_EQ(counterrortimeout.load(), 1500) << c.name;
    }
}

// ---------------------------------------------------------------- command ring

using Codes = std::vector<std::int32_t>;

Codes DrainRing(Works* w) {
    Codes out;
    // A negative result means the ring is empty, so valid codes must not be negative.
    for (std::int32_t c; (c = TakeCmdLinear(w)) >= 0;) out.push_back(c);
    return out;
}

// A code is held in the ring at most once. Queueing VSM, CP, CM, VSM, CM first moves VSM behind CM
// and then CM behind VSM, which leaves CP, VSM, CM.
TEST(LinkRing, APendingCodeIsReplacedByTheNewerRequestAtTheTail) {
    struct Case {
        const char* name;
        Codes queued;
        Codes taken;
    } cases[] = {
        {"different codes keep their order", {CMD_CP, CMD_MP0, CMD_AB1, CMD_AT_OPER},
         {CMD_CP, CMD_MP0, CMD_AB1, CMD_AT_OPER}},
        {"a repeat goes to the tail", {CMD_FA, CMD_SA, CMD_FA}, {CMD_SA, CMD_FA}},
        {"the last of two settings wins", {CMD_AB1, CMD_AB0, CMD_AB1}, {CMD_AB0, CMD_AB1}},
        {"protection on, off, on", {CMD_MP1, CMD_AT_MAX, CMD_MP0, CMD_MP1}, {CMD_AT_MAX, CMD_MP0, CMD_MP1}},
        {"ten fan requests are one command", Codes(10, CMD_FN), {CMD_FN}},
        {"the first and the last entry", {CMD_VSM, CMD_CP, CMD_CM, CMD_VSM, CMD_CM}, {CMD_CP, CMD_VSM, CMD_CM}},
    };
    for (const Case& c : cases) {
        auto works = std::make_unique<Works>();
        // A request that replaces a pending one also returns 0, the same as a new entry.
        for (std::int32_t code : c.queued) EXPECT_EQ(IncPNTIn_CMDLinear(code, works.get()), 0) << c.name;
        EXPECT_EQ(DrainRing(works.get()), c.taken) << c.name;
        EXPECT_TRUE(CmdRingEmpty(works.get())) << c.name;
    }
}

// Every code of the command table.
const Codes kAllCommands = {
    CMD_VSM, CMD_ST,     CMD_SA,     CMD_FM,     CMD_FA,      CMD_MT_QUERY,  CMD_MT_SET,     CMD_FS,    CMD_CP,
    CMD_AT_OPER, CMD_AT_TUNE, CMD_AT_MAX, CMD_MP0, CMD_MP1,   CMD_AB0,       CMD_AB1,        CMD_AN,    CMD_TS,
    CMD_FN,  CMD_PS,     CMD_MT_MEM, CMD_SF_SET, CMD_MR1,     CMD_MR0,       CMD_GM,         CMD_GS_QUERY,
    CMD_GS_SET, CMD_ER0, CMD_ER1,    CMD_ER2,    CMD_MT_BYPASS, CMD_MT_DEFAULT, CMD_FN_CPU,  CMD_CM,    CMD_ER3,
    CMD_MT_BYPASS0};

TEST(LinkRing, EveryCodeFitsAtOnceAndNothingIsRefused) {
    auto works = std::make_unique<Works>();
    LogCapture log;
    // Taken part of the way first, so that the entries wrap around the slots.
    for (int i = 0; i < 25; ++i) {
        IncPNTIn_CMDLinear(CMD_FA, works.get());
        TakeCmdLinear(works.get());
    }
    for (int round = 0; round < 3; ++round)
        for (std::int32_t code : kAllCommands) EXPECT_EQ(IncPNTIn_CMDLinear(code, works.get()), 0) << code;
    // The table has 36 codes, queued three times over. Each later round moves every code to the
    // tail in table order, which restores the original order, so 108 requests leave exactly the
    // table.
    EXPECT_EQ(DrainRing(works.get()), kAllCommands);
    EXPECT_FALSE(log.contains("refused"));
    EXPECT_EQ(IncPNTIn_CMDLinear(4, works.get()), -1);  // not a command
    EXPECT_TRUE(CmdRingEmpty(works.get()));
}

TEST(LinkRing, ConcurrentProducersLoseNothing) {
    auto works = std::make_unique<Works>();
    // Seven codes of its own for each producer.
    int taken[64] = {};
    for (int round = 0; round < 200; ++round) {
        std::vector<std::thread> producers;
        for (int t = 0; t < 4; ++t)
            producers.emplace_back([&, t] {
                // Producer t takes the codes from t * 7 to t * 7 + 6, which makes 28 in all with
                // none shared. Shared codes would replace each other in the ring, and the exact
                // counts below would no longer hold.
                for (int i = 0; i < 7; ++i)
                    EXPECT_EQ(IncPNTIn_CMDLinear(kAllCommands[static_cast<std::size_t>(t * 7 + i)], works.get()), 0);
            });
        // The link thread takes entries while the producers queue.
        int got = 0;
        while (got < 28) {
            const auto c = TakeCmdLinear(works.get());
            if (c < 0) {
                // An empty ring only means that the producers are behind, so the loop lets them
                // run and goes on until all 28 codes have come out.
                std::this_thread::yield();
                continue;
            }
            // The code itself is the index, so the codes used here have to stay below 64.
            ++taken[c];
            ++got;
        }
        for (auto& p : producers) p.join();
        // A fatal check is possible only after the joins, when no running thread is left behind.
        ASSERT_TRUE(CmdRingEmpty(works.get()));
    }
    for (std::size_t i = 0; i < 28; ++i) EXPECT_EQ(taken[kAllCommands[i]], 200) << kAllCommands[i];
}

}  // namespace
}  // namespace hfamp::test
