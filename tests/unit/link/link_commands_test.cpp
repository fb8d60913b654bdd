// Texts of the board commands, as they go out on the port.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include <termios.h>

#include "link_fixture.h"

namespace hfamp::test {
namespace {

// One row of the command table. A null prepare leaves the works record as the earlier rows left
// it, because a single record serves the whole table. The text is what follows the two CRC digits,
// up to and including the semicolon.
struct CommandCase {
    std::int32_t code;
    std::function<void(Works*)> prepare;
    std::string text;
    const char* letters;
};

// The fixture leaves the port closed, so each test here calls OpenPort before it sends.
class LinkCommands : public LinkFixture {};

TEST_F(LinkCommands, EveryCommandTextAndLetters) {
    OpenPort();
    // Values are padded to fixed widths and some are converted on the way out. Antenna index 2
    // goes out as SA3, one higher. FS carries the period divided by ten without its remainder, so
    // 1009 becomes 0100. Attenuator 2 is written as the bits 10. Tuner words are eight hexadecimal
    // digits after MT1: the bypass turns 00C4ABCD into 0041ABCD, so bit 16 is set while bits 23
    // and 18 are cleared. In GS the second digit comes from ModeWorkIdx, 2 for index 0 and 1 for
    // index 1, whatever the stored settings hold there.
    const CommandCase cases[] = {
        {CMD_VSM, nullptr, "VSM;", "VS"},
        {CMD_ST, nullptr, "ST;", "ST"},
        {CMD_SA, [](Works* w) { w->antennaIdx.store(2); }, "SA3;", "SA"},
        {CMD_FM, nullptr, "FM;", "FM"},
        {CMD_FA, [](Works* w) { w->txFrequency.store(1800000); }, "FA00001800000;", "FA"},
        {CMD_MT_QUERY, nullptr, "MT;", "MT"},
        {CMD_MT_SET, [](Works* w) { w->tuneValue.store(0x00812345); }, "MT100812345;", "MT"},
        {CMD_FS, [](Works* w) { w->FreqSensIn.store(1); w->FreqPeriodTime.store(1009); }, "FS10100;", "FS"},
        {CMD_CP, nullptr, "CPFFFF;", "CP"},
        {CMD_AT_OPER, [](Works* w) { w->attenuator.store(2); }, "AT10;", "AT"},
        {CMD_AT_TUNE, [](Works* w) { w->AttenuatorTune.store(1); }, "AT01;", "AT"},
        {CMD_AT_MAX, nullptr, "AT11;", "AT"},
        {CMD_MP0, nullptr, "MP0;", "MP"},
        {CMD_MP1, nullptr, "MP1;", "MP"},
        {CMD_AB0, nullptr, "AB0;", "AB"},
        {CMD_AB1, nullptr, "AB1;", "AB"},
        {CMD_AN, [](Works* w) { w->antennaIn.store(1); }, "AN1;", "AN"},
        {CMD_TS, [](Works* w) { w->tsPwrIn.store(12); w->tsFwd.store(345); w->tsRefl.store(1500); w->tsCurrent.store(3700); },
         "TS0012034515003700;", "TS"},
        {CMD_FN, [](Works* w) { w->FANmode.store(0); w->fanPercent.store(70); }, "FN1070;", "FN"},
        {CMD_FN, [](Works* w) { w->FANmode.store(2); w->fanPercent.store(100); }, "FN2100;", "FN"},
        {CMD_PS, [](Works* w) { w->PSpar1.store(1); w->PSpar2.store(22); w->PSpar3.store(333); w->PSpar4.store(4444); },
         "PS0001002203334444;", "PS"},
        {CMD_SF_SET, [](Works* w) { w->filterRelays.store(0xA4); }, "SF30000a4;", "SF"},
        {CMD_MR0, nullptr, "MR0;", "MR"},
        {CMD_GM, [](Works* w) { w->GMpar1.store(50); w->GMpar2.store(1234); }, "GM00501234;", "GM"},
        {CMD_GS_QUERY, nullptr, "GS;", "GS"},
        {CMD_GS_SET,
         [](Works* w) { std::snprintf(w->generalSettings, sizeof w->generalSettings, "0000000000"); w->ModeWorkIdx.store(0); },
         "GS0200000000;", "GS"},
        {CMD_GS_SET,
         [](Works* w) { std::snprintf(w->generalSettings, sizeof w->generalSettings, "0300000000"); w->ModeWorkIdx.store(1); },
         "GS0100000000;", "GS"},
        {CMD_ER0, nullptr, "ER0000;", "ER"},
        {CMD_ER1, nullptr, "ER0001;", "ER"},
        {CMD_ER2, nullptr, "ER0002;", "ER"},
        {CMD_ER3, nullptr, "ER0003;", "ER"},
        {CMD_FN_CPU, [](Works* w) { w->FANmode.store(1); w->cpuFanPercent.store(40); }, "FN1040;", "FN"},
        {CMD_CM, [](Works* w) { w->freqMultiplier.store(1.0); }, "CM1.000000000;", "CM"},
        {CMD_MT_BYPASS, [](Works* w) { w->tuneValue.store(0x00C4ABCD); }, "MT10041ABCD;", "MT"},
        {CMD_MT_DEFAULT, [](Works* w) { w->tuneValue.store(0x1234); w->tuneL.store(5); w->tuneC.store(6); }, "MT100800000;", "MT"},
        {CMD_MT_BYPASS0, [](Works* w) { w->tuneValue.store(0x00800003); }, "MT100010000;", "MT"},
        {CMD_MR1, nullptr, "MR1;", "MR"},  // last: the link halts after it
    };
    for (const auto& c : cases) {
        // The test for null is needed because calling an empty std::function throws.
        if (c.prepare) c.prepare(works.get());
        // Storing the code replaces the LIN_WAIT_ANSWER left by the previous row, so no row has to
        // be answered before the next one is sent.
        linearProcessStatus.store(c.code);
        // A frame with wrong CRC digits comes back from SendCurrent as a marked string, so this
        // comparison covers the CRC as well as the text.
        EXPECT_EQ(SendCurrent(), c.text) << "code " << c.code;
        EXPECT_EQ(std::string({works->retryTag[0].load(), works->retryTag[1].load()}), c.letters) << c.code;
        EXPECT_EQ(works->lastCmdCode.load(), c.code);
        EXPECT_EQ(linearProcessStatus.load(), c.code == CMD_MR1 ? LIN_HALT : LIN_WAIT_ANSWER) << c.code;
        EXPECT_EQ(counterrortimeout.load(), 0);
    }
}

// Sending a command also updates the state other code reads. The test sends each command directly
// and looks at the works record, not at the text.
TEST_F(LinkCommands, CommandSideEffects) {
    OpenPort();
    // Bit 16 marks the bypass in the tuner word: 0x12AAA has it set and must give atuBypassed 1,
    // while 0x00800000 further down has it clear and must give 0.
    works->tuneValue.store(0x00010000 | 0x2AAA);
    linearProcessStatus.store(CMD_MT_SET);
    SendCurrent();
    EXPECT_EQ(works->atuBypassed.load(), 1);
    works->tuneValue.store(0x00800000);
    linearProcessStatus.store(CMD_MT_SET);
    SendCurrent();
    EXPECT_EQ(works->atuBypassed.load(), 0);

    linearProcessStatus.store(CMD_AB1);
    SendCurrent();
    EXPECT_EQ(works->ampBypassCmd.load(), 1);
    EXPECT_EQ(works->attenuatorShown.load(), 4);
    linearProcessStatus.store(CMD_AB0);
    SendCurrent();
    EXPECT_EQ(works->ampBypassCmd.load(), 0);

    // The pending flag is set by hand so that its return to 0 can come only from the send, which
    // also notes the percentage it put on the line.
    works->fanSendPending.store(1);
    works->fanPercent.store(80);
    linearProcessStatus.store(CMD_FN);
    SendCurrent();
    EXPECT_EQ(works->fanSendPending.load(), 0);
    EXPECT_EQ(works->fanPercentSent.load(), 80);

    // The word and both tuner values start out non-zero, so the zeros and the bare bypass bit
    // expected below show that the command overwrote them.
    works->tuneValue.store(0x00800003);
    works->tuneL.store(9);
    works->tuneC.store(9);
    linearProcessStatus.store(CMD_MT_BYPASS0);
    SendCurrent();
    EXPECT_EQ(works->tuneValue.load(), 0x10000u);
    EXPECT_EQ(works->tuneL.load(), 0);
    EXPECT_EQ(works->tuneC.load(), 0);
    EXPECT_EQ(works->atuBypassed.load(), 1);
    EXPECT_EQ(works->tunevalLock.load(), 0);  // released after the send
}

// Nine decimals are sent, so the length is fixed for a one-digit whole part: 2 letters, 11
// characters of number and the semicolon make 14.
TEST_F(LinkCommands, CmTextIsFourteenBytes) {
    OpenPort();
    works->freqMultiplier.store(1.000012345);
    linearProcessStatus.store(CMD_CM);
    const std::string text = SendCurrent();
    EXPECT_EQ(text, "CM1.000012345;");
    EXPECT_EQ(text.size(), 14u);
}

TEST_F(LinkCommands, TuneRecallRunsUnderTheTunerWordLock) {
    OpenPort();
    // Held by someone else (a key handler): the recall waits for it.
    WaitSemaforoTuneval(works.get());
    std::atomic<bool> done{false};
    linearProcessStatus.store(CMD_MT_MEM);
    // The step runs on its own thread because it blocks on the lock that this thread holds. Until
    // the join, rx belongs to that thread.
    std::thread link([&] {
        LinearStep(works.get(), rx);
        done.store(true);
    });
    SleepMs(50);
    // These checks are non-fatal on purpose: a fatal one would leave the test with the thread
    // still joinable, which ends the whole program.
    EXPECT_FALSE(done.load());
    // Nothing may have reached the line either, which shows that the lock is taken before the
    // frame is written.
    EXPECT_TRUE(pty.readSome(0).empty());
    // The release has to come before the join, otherwise both threads would wait for each other.
    StopSemaforoTuneval(works.get());
    link.join();
    EXPECT_TRUE(done.load());
    const std::string text = TextOf(ReadFrame());
    EXPECT_EQ(text.substr(0, 3), "MT1");
    EXPECT_EQ(works->atuBypassed.load(), 0);
    EXPECT_EQ(works->tunevalLock.load(), 0);
}

// The counters are plain variables guarded by nothing but the lock. If two threads got in
// together, maxInside could rise above 1 and increments could be lost, so 4 threads of 2000 rounds
// would not add up to 8000.
TEST(LinkLock, TestAndSetExcludesOtherHolders) {
    auto works = std::make_unique<Works>();
    int inside = 0, maxInside = 0;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                WaitSemaforoTuneval(works.get());
                maxInside = std::max(maxInside, ++inside);
                ++counter;
                --inside;
                StopSemaforoTuneval(works.get());
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(maxInside, 1);
    EXPECT_EQ(counter, 8000);
}

}  // namespace
}  // namespace hfamp::test

namespace hfamp::test {
namespace {

class LinkPort : public LinkFixture {};

// Goes through one good open and two that fail at different stages, each failure with its own
// startup text.
TEST_F(LinkPort, OpensWithRawSettingsAndReportsFailures) {
    LogCapture log;
    OpenPort();
    termios tio{};
    ASSERT_EQ(::tcgetattr(works->linFD.load(), &tio), 0);
    EXPECT_EQ(::cfgetispeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
    EXPECT_NE(tio.c_cflag & CREAD, 0u);
    EXPECT_EQ(tio.c_cflag & PARENB, 0u);
    // Without canonical mode a read does not wait for a newline, which the board's frames lack,
    // and without echo the terminal does not send the answers back to the board.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 1);
    // VTIME counts tenths of a second, and with VMIN at 1 it runs between bytes, so 5 allows a gap
    // of half a second.
    EXPECT_EQ(tio.c_cc[VTIME], 5);
    EXPECT_TRUE(log.contains("Init Linear Port /dev/ttyAMA0"));
    EXPECT_TRUE(log.contains("OK works->linFD="));
    EXPECT_EQ(works->startupError.load(), 0);

    // Only the mapping changes. The messages must still name the port from the setup record, not
    // the path it is mapped to.
    sim.platform->mapDevice("/dev/ttyAMA0", "/nonexistent/tty");
    EXPECT_EQ(OpenLinear(works.get()), -1);
    EXPECT_EQ(works->startupError.load(), 1);
    EXPECT_EQ(works->startupErrorText.str(), "Linear: Unable to open device /dev/ttyAMA0");
    EXPECT_TRUE(log.contains("Unable to open device /dev/ttyAMA0"));

    // A port that does not take terminal settings.
    works->startupError.store(0);
    // The null device opens but is not a terminal, so the failure moves from the open to the
    // settings. The flag was cleared first, so the 1 expected below belongs to this attempt.
    sim.platform->mapDevice("/dev/ttyAMA0", "/dev/null");
    EXPECT_EQ(OpenLinear(works.get()), -1);
    EXPECT_EQ(works->startupErrorText.str(), "Linear: Unable to set comm port /dev/ttyAMA0");
    EXPECT_EQ(works->startupError.load(), 1);
}

TEST_F(LinkPort, DeadPortGivesTheFrameUpAndTheTimeOutRetries) {
    works->linFD.store(-1);
    // An arbitrary non-zero value, there to show that a failed write resets the counter too.
    counterrortimeout.store(77);
    EXPECT_EQ(writeLinearPort(-1, "ST;", 3, works.get()), -1);
    EXPECT_EQ(counterrortimeout.load(), 0);
    linearProcessStatus.store(CMD_MP0);
    // The frame cannot be written, yet the link goes on to wait as if it had been. Recovery is
    // left to the answer time-out, which brings the same command back with one retry counted.
    LinearStep(works.get(), rx);
    EXPECT_EQ(linearProcessStatus.load(), LIN_WAIT_ANSWER);
    ExpireAnswerTimeout();
    LinearStep(works.get(), rx);
    EXPECT_EQ(linearProcessStatus.load(), CMD_MP0);
    EXPECT_EQ(works->retryCount.load(), 1);
}

}  // namespace
}  // namespace hfamp::test
