// The FT-817 poller: the decoding of answers, and the thread against the
// simulated radio on a pseudo-terminal.
#include "cat/cat_serial.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <functional>
#include <memory>
#include <pthread.h>
#include <set>
#include <vector>

#include "core/clock.h"
#include "core/setup_state.h"
#include "core/thread_handles.h"
#include "core/threads.h"
#include "core/works.h"
#include "sim/ft817.h"
#include "test_support.h"

namespace hfamp {
namespace {

using test::LogCapture;

TEST(VerifyByteFreq, TellsPackedBcdFromOtherBytes) {
    struct Case {
        std::uint8_t byte;
        bool notBcd;
    };
    const Case cases[] = {{0x00, false}, {0x09, false}, {0x42, false}, {0x99, false},
                          {0x0A, true},  {0x3A, true},  {0x5F, true},  {0x9A, true},
                          {0xA0, true},  {0xA5, true},  {0xF9, true},  {0xFF, true}};
    for (const auto& c : cases) EXPECT_EQ(VerifyByteFreq(c.byte), c.notBcd) << std::hex << int(c.byte);
}

struct DecodeFixture : ::testing::Test {
    std::unique_ptr<Works> works = std::make_unique<Works>();
    void TearDown() override { lastCommandSent.store(0); }
    // Decodes as the thread does, with the poll outstanding.
    void decode(const std::vector<std::uint8_t>& answer) {
        lastCommandSent.store(kCatReadFreqMode);
        DecodeCatSerialCmd(works.get(), answer.data(), static_cast<int>(answer.size()));
    }
};

TEST_F(DecodeFixture, FrequencyOfEachAnswerOrThePreviousOneKept) {
    struct Case {
        std::vector<std::uint8_t> answer;
        std::uint32_t expected;  // catFrequency afterwards (starts at 7 000 000)
        const char* logged;      // error-stream text, nullptr when none
    };
    const Case cases[] = {
        {{0x01, 0x42, 0x34, 0x56, 0x01}, 14234560, nullptr},
        {{0x00, 0x35, 0x00, 0x00, 0x00}, 3500000, nullptr},
        {{0x05, 0x00, 0x00, 0x00, 0x08}, 50000000, nullptr},
        {{0x99, 0x99, 0x99, 0x99, 0x0C}, 999999990, nullptr},
        {{0x00, 0x00, 0x00, 0x01, 0x01}, 10, nullptr},
        {{0x01, 0x42, 0x3A, 0x56, 0x01}, 7000000, "CAT FT817 freq not decoded :  01 42 3a 56 01\n"},
        {{0xA1, 0x42, 0x34, 0x56, 0x01}, 7000000, "CAT FT817 freq not decoded :  a1 42 34 56 01\n"},
        {{0x01, 0x42, 0x34, 0x5F, 0x01}, 7000000, "CAT FT817 freq not decoded :  01 42 34 5f 01\n"},
        // The mode byte is not part of the frequency and may be anything.
        {{0x00, 0x70, 0x00, 0x00, 0xFF}, 7000000, nullptr},
        // Truncated answers.
        {{0x01, 0x42, 0x34, 0x56}, 7000000, "CAT FT817 answer too short: 4 bytes\n"},
        {{}, 7000000, "CAT FT817 answer too short: 0 bytes\n"},
        // Bytes followed the five: they may be out of step, so none is used.
        {{0x01, 0x42, 0x34, 0x56, 0x01, 0x00}, 7000000,
         "CAT FT817 answer too long, not used: 6 bytes 01 42 34 56 01 ...\n"},
    };
    for (const auto& c : cases) {
        works->catFrequency.store(7000000);
        LogCapture log;
        decode(c.answer);
        EXPECT_EQ(works->catFrequency.load(), c.expected) << ::testing::PrintToString(c.answer);
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << c.logged;
        }
        EXPECT_EQ(lastCommandSent.load(), 0);
    }
}

TEST_F(DecodeFixture, AnswerWithoutAnOutstandingPollIsNotDecoded) {
    works->catFrequency.store(7000000);
    const std::uint8_t answer[] = {0x01, 0x42, 0x34, 0x56, 0x01};
    lastCommandSent.store(0);
    DecodeCatSerialCmd(works.get(), answer, 5);
    EXPECT_EQ(works->catFrequency.load(), 7000000u);
}

TEST_F(DecodeFixture, EveryAnswerIsFollowedByThePause) {
    const std::int64_t t0 = NowMs();
    decode({0x01, 0x42, 0x3A, 0x56, 0x01});
    EXPECT_GE(NowMs() - t0, kCatAnswerPauseMs);
}

TEST(WriteSerialCatPort, WritesEverythingOrGivesUpOnAPortThatDoesNotDrain) {
    test::PtyPair pty;
    const int fd = ::open(pty.slaveName().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::uint8_t poll[] = {0, 0, 0, 0, 3};

    counterimeoutCAT.store(77);
    EXPECT_EQ(writeSerialCatPort(fd, poll, 5, nullptr), 5);
    EXPECT_EQ(counterimeoutCAT.load(), 0);
    EXPECT_EQ(pty.readSome(1000), std::string("\0\0\0\0\3", 5));
    ::close(fd);

    // A line whose output never drains (a full pipe nobody reads).
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC), 0);
    std::vector<std::uint8_t> block(4096, 0x55);
    while (::write(pipeFds[1], block.data(), block.size()) > 0) {
    }
    while (::write(pipeFds[1], block.data(), 1) > 0) {
    }
    counterimeoutCAT.store(77);
    EXPECT_EQ(writeSerialCatPort(pipeFds[1], poll, 5, nullptr), -1);
    EXPECT_EQ(counterimeoutCAT.load(), 0);  // the answer time-out then brings a new poll
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

// The poller thread on a pseudo-terminal, against the simulated radio.
struct PollerFixture : ::testing::Test {
    test::SimFixture sim;
    SetupRecord setup;
    std::unique_ptr<Works> works = std::make_unique<Works>();
    sim::Ft817 radio;

    void SetUp() override {
        works->setup = &setup;
        works->platform = sim.platform.get();
        works->running.store(1);
        std::strcpy(setup.CatSerialPort, "/dev/KEVO817");
        sim.platform->mapDevice("/dev/KEVO817", radio.slaveName());
        radio.start();
    }
    void TearDown() override {
        setup.catSerialOn.store('0');
        JoinIfStarted(&thrCatSer);
    }
    // Waits up to ms for pred to hold.
    template <class Pred>
    bool waitFor(Pred pred, int ms = 3000) {
        return test::WaitFor(pred, ms);
    }
};

TEST_F(PollerFixture, FollowsTheRadiosFrequencyAndEndsWhenSwitchedOff) {
    LogCapture log;
    radio.setFrequency(14234560);
    ASSERT_EQ(StartThreadCATserial(works.get()), 0);
    ASSERT_TRUE(waitFor([&] { return works->catFrequency.load() == 14234560u; }));
    EXPECT_GE(works->catSerFD.load(), 0);
    EXPECT_TRUE(log.contains("Init CATSerial Port /dev/KEVO817"));
    EXPECT_TRUE(log.contains("---------------- OK works->catSerFD="));

    char name[16] = {};
    pthread_getname_np(thrCatSer, name, sizeof name);
    EXPECT_STREQ(name, "CATSerial");

    // The poll on the wire is the read-frequency command.
    const auto cmds = radio.commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.front(), (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x00, 0x03}));

    radio.setFrequency(3500000);
    EXPECT_TRUE(waitFor([&] { return works->catFrequency.load() == 3500000u; }));

    setup.catSerialOn.store('0');
    EXPECT_TRUE(JoinIfStarted(&thrCatSer));
    EXPECT_EQ(works->catSerFD.load(), -1);
    EXPECT_EQ(works->startupError.load(), 0);
}

TEST_F(PollerFixture, EndsWhenTheProgramStops) {
    ASSERT_EQ(StartThreadCATserial(works.get()), 0);
    ASSERT_TRUE(waitFor([&] { return radio.readCommands() > 0; }));
    works->running.store(0);
    EXPECT_TRUE(JoinIfStarted(&thrCatSer));
}

TEST_F(PollerFixture, NonBcdAnswersKeepThePreviousFrequency) {
    radio.setFrequency(7100000);
    ASSERT_EQ(StartThreadCATserial(works.get()), 0);
    ASSERT_TRUE(waitFor([&] { return works->catFrequency.load() == 7100000u; }));

    LogCapture log;
    radio.setRawAnswer({0x01, 0x42, 0x3A, 0x56, 0x01});
    ASSERT_TRUE(waitFor([&] { return log.contains("CAT FT817 freq not decoded :  01 42 3a 56 01\n"); }));
    const int polls = radio.readCommands();
    ASSERT_TRUE(waitFor([&] { return radio.readCommands() >= polls + 3; }));
    EXPECT_EQ(works->catFrequency.load(), 7100000u);
}

TEST_F(PollerFixture, PartialAnswerIsDiscardedAfterTheTimeOutAndThePollRepeated) {
    radio.setFrequency(7100000);
    ASSERT_EQ(StartThreadCATserial(works.get()), 0);
    ASSERT_TRUE(waitFor([&] { return works->catFrequency.load() == 7100000u; }));

    LogCapture log;
    radio.setAnswerLength(4);  // four bytes, then silence
    radio.setFrequency(21200000);
    ASSERT_TRUE(waitFor([&] { return log.contains("<<<<<<<<<<<<<<<<<<<<TIMEOUT SERIAL CAT!!!!\n"); }, 4000));
    EXPECT_EQ(works->catFrequency.load(), 7100000u);

    // Whole answers again: had the four bytes been kept, every later answer
    // would be read four bytes out of step and never match.
    const int polls = radio.readCommands();
    radio.setAnswerLength(5);
    ASSERT_TRUE(waitFor([&] { return radio.readCommands() > polls; }, 4000));
    EXPECT_TRUE(waitFor([&] { return works->catFrequency.load() == 21200000u; }));
}

// One stray byte used to shift every later answer for good (the 20 m
// radio read as 10 142 340 Hz). Each fault comes while the radio is on
// 40 m; then it goes to 20 m, and the poller must follow within a poll or
// two without ever taking a frequency the radio did not have.
TEST_F(PollerFixture, FollowsTheRadioAgainAfterAStrayByte) {
    constexpr std::uint32_t k40m = 7100000, k20m = 14234560;
    struct Case {
        const char* what;
        std::function<void(sim::Ft817&)> fault;
    };
    const Case cases[] = {
        {"a 6-byte answer", [](sim::Ft817& r) { r.appendToNextAnswer({0x01}); }},
        {"a stray byte just before an answer", [](sim::Ft817& r) { r.prependToNextAnswer({0x00}); }},
        {"a stray byte between answers", [](sim::Ft817& r) { r.sendStray({0x00}); }},
        {"40 noise bytes after an answer",
         [](sim::Ft817& r) { r.appendToNextAnswer(std::vector<std::uint8_t>(40, 0x11)); }},
    };
    ASSERT_EQ(StartThreadCATserial(works.get()), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        radio.setFrequency(k40m);
        ASSERT_TRUE(waitFor([&] { return works->catFrequency.load() == k40m; }));

        std::set<std::uint32_t> seen;
        auto follows = [&](std::uint32_t hz) {
            seen.insert(works->catFrequency.load());
            return works->catFrequency.load() == hz;
        };
        c.fault(radio);
        ASSERT_TRUE(waitFor([&] { return !radio.badAnswerPending() && follows(k40m); }));
        const int polls = radio.readCommands();
        radio.setFrequency(k20m);
        ASSERT_TRUE(waitFor([&] { return follows(k20m); }));
        // The poll answered before the change, the first one after it, and
        // at most one more sent by the time this thread looked.
        EXPECT_LE(radio.readCommands() - polls, 3);
        // And it stays in step with the answers that follow.
        const int later = radio.readCommands();
        ASSERT_TRUE(waitFor([&] { return radio.readCommands() >= later + 3 && follows(k20m); }));
        EXPECT_EQ(seen, (std::set<std::uint32_t>{k40m, k20m}));
    }
}

// Bytes that came while no poll was out (here in the pause after a
// time-out) are not taken for the start of the next answer.
TEST_F(PollerFixture, BytesBeforeAPollAreNotPartOfItsAnswer) {
    radio.setSilent(true);
    LogCapture log;
    ASSERT_EQ(StartThreadCATserial(works.get()), 0);
    ASSERT_TRUE(waitFor([&] { return log.contains("<<<<<<<<<<<<<<<<<<<<TIMEOUT SERIAL CAT!!!!\n"); }, 4000));
    // The poller now waits a second before it polls again.
    radio.sendStray({0x00, 0x00});
    radio.setFrequency(14234560);
    radio.setSilent(false);
    ASSERT_TRUE(waitFor([&] { return works->catFrequency.load() == 14234560u; }, 4000));
    // The first answer after the pause was used.
    EXPECT_EQ(log.count("CAT FT817 answer too long"), 0u);
    EXPECT_EQ(log.count("CAT FT817 freq not decoded"), 0u);
}

// The five bytes of an answer may come in two reads, with a pause longer
// than the quiet time after an answer; they still make one answer.
TEST_F(PollerFixture, AnswerSplitAcrossTwoReadsIsReadWhole) {
    struct Case {
        int firstBytes;
        int gapMs;
        std::uint32_t hz;
    };
    const Case cases[] = {{1, 50, 3573000}, {2, 100, 21074000}, {4, 100, 28074000}};
    LogCapture log;
    ASSERT_EQ(StartThreadCATserial(works.get()), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firstBytes);
        radio.setSplitAnswer(c.firstBytes, c.gapMs);
        const int polls = radio.readCommands();
        radio.setFrequency(c.hz);
        ASSERT_TRUE(waitFor([&] { return works->catFrequency.load() == c.hz; }));
        EXPECT_LE(radio.readCommands() - polls, 3);
    }
    EXPECT_EQ(log.count("CAT FT817 answer too long"), 0u);
    EXPECT_EQ(log.count("<<<<<<<<<<<<<<<<<<<<TIMEOUT SERIAL CAT!!!!\n"), 0u);
}

TEST_F(PollerFixture, SilentRadioTimesOutAndIsPolledAgain) {
    radio.setSilent(true);
    LogCapture log;
    const std::int64_t t0 = NowMs();
    ASSERT_EQ(StartThreadCATserial(works.get()), 0);
    ASSERT_TRUE(waitFor([&] { return radio.readCommands() >= 2; }, 6000));
    // The second poll comes after the 1.5 s time-out and the 1 s pause.
    EXPECT_GE(NowMs() - t0, 2400);
    EXPECT_EQ(log.count("<<<<<<<<<<<<<<<<<<<<TIMEOUT SERIAL CAT!!!!\n"), 1u);
    EXPECT_EQ(works->catFrequency.load(), 0u);
    EXPECT_EQ(works->startupError.load(), 0);  // no answer is not a start-up error
}

TEST_F(PollerFixture, SwitchedOffAndOnAgainBeforeItStoppedKeepsOnePoller) {
    radio.setFrequency(7100000);
    ASSERT_EQ(StartThreadCATserial(works.get()), 0);
    ASSERT_TRUE(waitFor([&] { return works->catFrequency.load() == 7100000u; }));
    setup.catSerialOn.store('0');
    setup.catSerialOn.store('1');
    EXPECT_EQ(StartThreadCATserial(works.get()), 0);
    radio.setFrequency(28500000);
    EXPECT_TRUE(waitFor([&] { return works->catFrequency.load() == 28500000u; }));
    setup.catSerialOn.store('0');
    EXPECT_TRUE(JoinIfStarted(&thrCatSer));
    EXPECT_FALSE(JoinIfStarted(&thrCatSer));
    // And it starts again once stopped.
    setup.catSerialOn.store('1');
    radio.setFrequency(1840000);
    ASSERT_EQ(StartThreadCATserial(works.get()), 0);
    EXPECT_TRUE(waitFor([&] { return works->catFrequency.load() == 1840000u; }));
}

TEST_F(PollerFixture, NotStartedWhenSwitchedOff) {
    setup.catSerialOn.store('0');
    EXPECT_EQ(StartThreadCATserial(works.get()), 0);
    EXPECT_FALSE(ThreadStarted(&thrCatSer));
}

TEST_F(PollerFixture, PortFailuresSetStartupErrorTwo) {
    struct Case {
        const char* configured;
        std::string actual;
        const char* logged;
        std::string errorText;
    };
    const std::string notATerminal = sim.dir.file("plain");
    sim.dir.write("plain", "x");
    const Case cases[] = {
        {"/dev/KEVO817", sim.dir.file("missing"), "Unable to open device /dev/KEVO817",
         "CAT: Unable to open device /dev/KEVO817"},
        {"/dev/KEVO817", notATerminal, "Unable to set comm port /dev/KEVO817",
         "CAT: Unable to set comm port /dev/KEVO817"},
    };
    for (const auto& c : cases) {
        works->startupError.store(0);
        works->startupErrorText.set("");
        sim.platform->mapDevice(c.configured, c.actual);
        LogCapture log;
        ASSERT_EQ(StartThreadCATserial(works.get()), 0);
        ASSERT_TRUE(waitFor([&] { return works->startupError.load() == 2; }));
        EXPECT_TRUE(JoinIfStarted(&thrCatSer));  // the thread ends by itself
        EXPECT_EQ(works->startupErrorText.str(), c.errorText);
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_EQ(works->catSerFD.load(), -1);
    }
}

}  // namespace
}  // namespace hfamp
