// The alarm list, its descriptors and the reset-key recovery flows.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "amp/alarms.h"
#include "amp/commands.h"
#include "amp/link.h"
#include "core/works.h"
#include "test_support.h"

namespace hfamp::test {
namespace {

// Checks how alarm codes enter and leave the list in a Works record, and which commands the reset
// key then queues for the board. The fixture gives its tests a simulated platform and an unmuted
// record; a test raises codes, calls one recovery function, and compares List(), the state bits
// and the commands from Drain(). List, state and command ring live in the record and carry over
// between calls, so table tests that need a clean start replace `works` and run SetUp() again. The
// last test has several threads work on one record at once.
struct AlarmFixture : ::testing::Test {
    SimFixture sim;
    SetupRecord setup;
    std::unique_ptr<Works> works = std::make_unique<Works>();
    Works* w = nullptr;

    void SetUp() override {
        // Tests that replace `works` call SetUp() again by hand; without this line `w` would still
        // point at the destroyed record.
        w = works.get();
        w->platform = sim.platform.get();
        w->setup = &setup;
        // Set before the descriptors are built, because the tile of code 25 is expected to show
        // this path as its second line.
        std::snprintf(setup.SerPort, sizeof setup.SerPort, "/dev/ttyUSB3");
        InitAlarmDescriptors(w);
        w->alarmsMuted.store(0);  // as after the board's "CP"
    }

    // Returns the listed codes from oldest to newest. The array has room for a full list, and the
    // count returned by CopyAlarmList tells how much of it is filled.
    std::vector<std::int32_t> List() {
        std::int32_t codes[kAlarmSlots];
        const int n = CopyAlarmList(w, codes, kAlarmSlots);
        return {codes, codes + n};
    }

    // What the link thread would take from the ring, in order.
    std::vector<std::int32_t> Drain() {
        std::vector<std::int32_t> out;
        // A negative value means the ring is empty. Taking the commands removes them, so a loop
        // that drains after each case starts the next one with an empty ring.
        for (std::int32_t c; (c = TakeCmdLinear(w)) >= 0;) out.push_back(c);
        return out;
    }

    // The order of `codes` is the order in the list, which matters where a test cares which alarm
    // is oldest.
    void Raise(const std::vector<std::int32_t>& codes) {
        for (std::int32_t c : codes) AddErrore(w, c);
    }
};

using Codes = std::vector<std::int32_t>;

// Pins the flags and both text lines of every code. A changed text or flag in the descriptor table
// must be changed here too.
TEST_F(AlarmFixture, DescriptorTableHasEveryCodeWithItsFlagsAndTexts) {
    struct Row {
        std::int32_t code;
        std::uint8_t flags;
        const char* line1;
        const char* line2;
    };
    const Row rows[] = {
        {0, 0x02, "1-High", "temperature"},   {1, 0x03, "HI SWR", "error"},
        {2, 0x01, "1-High", "temperature"},   {3, 0x03, "PWR IN", "error"},
        {4, 0x04, "Comm", "warn "},           {5, 0x04, "Remote warn", "Usb"},
        {6, 0x04, "Audio", "not found"},      {7, 0x04, "QUV mode", "not activated"},
        {8, 0x04, "QUV EXTIO", "warning"},    {9, 0x00, "Audio read", "warning"},
        {10, 0x00, "Audio write", "warning"}, {11, 0x00, "Web socket", "warning"},
        {12, 0x04, "Auto Tune", "timeout"},   {13, 0x04, "Auto Tune", "SWR warning"},
        {14, 0x04, "Auto Tune", "QUV aborts"}, {15, 0x03, "Error", "---"},
        {16, 0x04, "Micro Reset", "warning"}, {17, 0x04, "CMD not", "available"},
        {18, 0x04, "Auto Tune", "Max SWR"},   {19, 0x06, "Band warn", "StdBy"},
        {20, 0x04, "Remote warn", "Cat"},     {21, 0x02, "2-High", "temperature"},
        {22, 0x01, "2-High", "temperature"},  {23, 0x02, "2-Warning", "temperature"},
        {24, 0x02, "2-Warning", "temperature"}, {25, 0x01, "Error Open", "/dev/ttyUSB3"},
        {26, 0x01, "Error", "Soket Close"},   {27, 0x02, "Auto Tune", "Low Pwr"},
    };
    // A code added without a row here stops the test at this point.
    ASSERT_EQ(std::size(rows), static_cast<std::size_t>(kAlarmCodes));
    for (const Row& r : rows) {
        AlarmTile t;
        // An assertion, not an expectation, since the lines below would otherwise compare a tile
        // that was not filled in.
        ASSERT_TRUE(GetAlarmDescriptor(w, r.code, &t)) << r.code;
        EXPECT_EQ(t.flags, r.flags) << r.code;
        EXPECT_STREQ(t.line1, r.line1) << r.code;
        EXPECT_STREQ(t.line2, r.line2) << r.code;
    }
    // Errors are drawn red, everything else orange.
    for (const Row& r : rows) {
        const AlarmColour c = AlarmFillColour(r.flags);
        // These seven are the codes whose flags hold bit 0x01. Flags 0x03 (code 1) give red, while
        // 0x02 (code 0) and 0x06 (code 19) give orange.
        const bool red = r.code == 1 || r.code == 2 || r.code == 3 || r.code == 15 || r.code == 22 ||
                         r.code == 25 || r.code == 26;
        EXPECT_EQ((std::array<int, 3>{c.r, c.g, c.b}), (red ? std::array<int, 3>{255, 30, 0}
                                                            : std::array<int, 3>{250, 150, 0}))
            << r.code;
    }
    AlarmTile t;
    // -1 and kAlarmCodes are the nearest values outside the table on either side.
    EXPECT_FALSE(GetAlarmDescriptor(w, -1, &t));
    EXPECT_FALSE(GetAlarmDescriptor(w, kAlarmCodes, &t));
}

// Flag 0x02 sets state bit 0x01 and flag 0x04 sets state bit 0x04, so the band standby alarm with
// flags 0x06 gives 0x05. Flag 0x01 alone, as for the serial port alarm, is listed but leaves the
// state at 0.
TEST_F(AlarmFixture, RaisingSetsTheStateBitsOfItsFlags) {
    struct Case {
        std::int32_t code;
        std::uint8_t state;
    } cases[] = {{ERR_HI_SWR, 0x01}, {ERR_COMM, 0x04},   {ERR_TEMP1_HIGH, 0x00}, {ERR_BAND_STANDBY, 0x05},
                 {ERR_AUDIO_READ, 0}, {ERR_TEMP2_WARN, 1}, {ERR_SERIAL_OPEN, 0}};
    for (const Case& c : cases) {
        // State bits add up from alarm to alarm, so each case needs a new record to show the bits
        // of its own code.
        works = std::make_unique<Works>();
        SetUp();
        AddErrore(w, c.code);
        EXPECT_EQ(w->alarmState.load(), c.state) << c.code;
        EXPECT_EQ(List(), Codes{c.code});
    }
}

TEST_F(AlarmFixture, MutedUntilTheBoardAnswersCP) {
    w->alarmsMuted.store(1);
    Raise({ERR_HI_SWR, ERR_COMM});
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(w->alarmState.load(), 0);
    // -1 stands for an empty list, because 0 is a valid alarm code.
    EXPECT_EQ(ExistAnError(w), -1);

    // Alarms raised while muted are dropped, not held back: after unmuting, only the code raised
    // anew is listed and ERR_COMM stays absent.
    w->alarmsMuted.store(0);
    AddErrore(w, ERR_HI_SWR);
    EXPECT_EQ(List(), Codes{ERR_HI_SWR});
}

// Runs without the fixture, whose SetUp() clears the mute, so that the record's own starting
// values are what is checked.
TEST(AlarmDefaults, AFreshRecordIsMutedAndEmpty) {
    auto works = std::make_unique<Works>();
    AddErrore(works.get(), ERR_HI_SWR);
    EXPECT_EQ(works->alarmCount.load(), 0);
    EXPECT_EQ(works->alarmsMuted.load() & 1, 1);
}

TEST_F(AlarmFixture, NoDuplicatesAndAtMostOneSlotPerCode) {
    // The first round fills the list and the next two find every code already there: 84 calls
    // leave 28 entries. With one slot per code the list cannot overflow as long as duplicates are
    // refused.
    for (int round = 0; round < 3; ++round)
        for (std::int32_t c = 0; c < kAlarmCodes; ++c) AddErrore(w, c);
    // 28 is the first value after the last code. The smallest int is written as a subtraction
    // because 2147483648 does not fit an int literal.
    for (std::int32_t bad : {-1, 28, 1000, -2147483647 - 1}) AddErrore(w, bad);
    Codes expected;
    for (std::int32_t c = 0; c < kAlarmCodes; ++c) expected.push_back(c);
    EXPECT_EQ(List(), expected);
    EXPECT_EQ(w->alarmCount.load(), kAlarmSlots);
    // Removing a code that does not exist must leave the count alone.
    DeleteErrore(w, 1000);
    DeleteErrore(w, -5);
    EXPECT_EQ(w->alarmCount.load(), kAlarmSlots);
}

TEST_F(AlarmFixture, DeleteKeepsTheOrderOfTheRest) {
    Raise({ERR_HI_SWR, ERR_PWR_IN, ERR_COMM});
    DeleteErrore(w, ERR_HI_SWR);
    EXPECT_EQ(List(), (Codes{ERR_PWR_IN, ERR_COMM}));
    // The later entries move down and the last slot is zeroed: 1, 3, 4 becomes 3, 4, 0. Since 0 is
    // also a valid code, the count and not the 0 marks the end of the list.
    EXPECT_EQ(w->alarmList[2], 0);  // the freed slot
    DeleteErrore(w, ERR_HI_SWR);    // not listed: nothing
    EXPECT_EQ(List(), (Codes{ERR_PWR_IN, ERR_COMM}));
    EXPECT_EQ(ExistError(w, ERR_COMM), 1);
    EXPECT_EQ(ExistError(w, ERR_HI_SWR), 0);
    // With several alarms listed the oldest one is returned, here the one that moved to the front.
    EXPECT_EQ(ExistAnError(w), ERR_PWR_IN);
}

// Sends the serial port alarm through one removal path after another. ERR_COMM goes with the
// temporary warnings, and ERR_AUDIO_READ goes later, which shows that the calls did remove
// something.
TEST_F(AlarmFixture, SerialOpenAlarmIsNeverRemoved) {
    Raise({ERR_SERIAL_OPEN, ERR_COMM, ERR_AUDIO_READ});
    DeleteErrore(w, ERR_SERIAL_OPEN);
    VerifyWarningTemporanei(w);
    EXPECT_EQ(List(), (Codes{ERR_SERIAL_OPEN, ERR_AUDIO_READ}));
    VerifyWarningTemporaneiDopoResetBias(w);
    VerificaEsistonoErrori(w);
    // Clears the bits that ERR_COMM set when it was raised, so that the key works from the list
    // and not from that old state.
    w->alarmState.store(0);
    GPIO_Errori(w);
    EXPECT_EQ(List(), Codes{ERR_SERIAL_OPEN});
}

TEST_F(AlarmFixture, BulkRemovalLooksAtEntriesThatMoveIntoAFreedSlot) {
    // Adjacent temporaries: each removal moves the next one into the slot just examined.
    Raise({ERR_COMM, ERR_TUNE_TIMEOUT, ERR_HI_SWR, ERR_MICRO_RESET, ERR_CMD_NOT_AVAILABLE, ERR_TUNE_MAX_SWR,
           ERR_TEMP1_HIGH});
    // Removing ERR_COMM from slot 0 moves ERR_TUNE_TIMEOUT into it. A loop that went straight on
    // to slot 1 would miss it, and the run of three temporaries after ERR_HI_SWR would lose one
    // the same way.
    VerifyWarningTemporanei(w);
    EXPECT_EQ(List(), (Codes{ERR_HI_SWR, ERR_TEMP1_HIGH}));
    // This second routine also takes the protection and temperature alarms that the first one must
    // leave.
    VerifyWarningTemporaneiDopoResetBias(w);
    EXPECT_TRUE(List().empty());
}

TEST_F(AlarmFixture, LineTwoRewriteIsCutToItsField) {
    SetAlarmLine2(w, ERR_COMM, "Err ST");
    // 100 characters are more than the field holds: kAlarmTextSize - 1 of them remain, followed by
    // the terminating zero.
    SetAlarmLine2(w, ERR_AMP_PROT, std::string(100, 'x').c_str());
    // No descriptor has code 99, so the call must write nothing.
    SetAlarmLine2(w, 99, "ignored");
    Raise({ERR_COMM, ERR_AMP_PROT});
    AlarmTile t;
    ASSERT_TRUE(GetAlarmTile(w, 0, &t));
    EXPECT_EQ(t.code, ERR_COMM);
    EXPECT_STREQ(t.line1, "Comm");
    EXPECT_STREQ(t.line2, "Err ST");
    ASSERT_TRUE(GetAlarmTile(w, 1, &t));
    EXPECT_EQ(t.flags, 0x03);
    EXPECT_EQ(std::string(t.line2), std::string(kAlarmTextSize - 1, 'x'));
    AlarmTile untouched;
    // Two alarms are listed, so index 2 is the first one past the end. A refused call leaves the
    // tile as it was, with its default code of -1.
    EXPECT_FALSE(GetAlarmTile(w, 2, &untouched));
    EXPECT_FALSE(GetAlarmTile(w, -1, &untouched));
    EXPECT_EQ(untouched.code, -1);
}

// CMD_MP0, an AB command and CMD_AT_OPER are queued in every case. The AB command follows
// ampBypassed (1 gives CMD_AB1), and CMD_CP comes first when a status byte reports a trip.
TEST_F(AlarmFixture, ResetBiasCommandsFollowTheBoardState) {
    struct Case {
        const char* name;
        std::uint8_t status1, status2, bypassed;
        Codes commands;
    } cases[] = {
        {"nothing tripped", 0x00, 0x00, 0, {CMD_MP0, CMD_AB0, CMD_AT_OPER}},
        {"high SWR, bypassed", 0x02, 0x00, 1, {CMD_CP, CMD_MP0, CMD_AB1, CMD_AT_OPER}},
        {"protection byte", 0x00, 0x01, 0, {CMD_CP, CMD_MP0, CMD_AB0, CMD_AT_OPER}},
    };
    for (const Case& c : cases) {
        w->ampStatus1.store(c.status1);
        w->ampStatus2.store(c.status2);
        w->ampBypassed.store(c.bypassed);
        ResetBiasCmd(w);
        EXPECT_EQ(Drain(), c.commands) << c.name;
    }
}

// The start-up list, then the reset's own commands; each code once, in the
// order of its last request ("CP" at its place in the list, "MP0" after it).
const Codes kStartUpThenReset = {CMD_VSM, CMD_ER0, CMD_ER1, CMD_ER2,      CMD_ER3, CMD_TS,  CMD_FN,
                                 CMD_AN,  CMD_SA,  CMD_FS,  CMD_MT_SET,   CMD_PS,  CMD_GM,  CMD_GS_QUERY,
                                 CMD_CP,  CMD_MR0, CMD_FA,  CMD_CM,       CMD_MP0, CMD_AB1, CMD_AT_OPER};

TEST_F(AlarmFixture, ResetBiasAfterMicroResetSendsTheStartUpListThenTheResetCommands) {
    // Bit 0x80 of the second status byte is the board's report of its own reset, and it brings in
    // the start-up list.
    w->ampStatus2.store(0x80);
    w->ampBypassed.store(1);
    ResetBiasCmd(w);
    EXPECT_EQ(Drain(), kStartUpThenReset);
}

// Alarm 16 and a protection alarm while the board reports its reset: the
// key asks for the start-up list three times; every command reaches the
// ring once, the reset's own last.
TEST_F(AlarmFixture, ResetKeyAfterAMicroResetWithAProtectionAlarmLosesNoCommand) {
    LogCapture log;
    Raise({ERR_MICRO_RESET, ERR_AMP_PROT});
    // 0x81 joins the reset report 0x80 with the protection bit 0x01, so both reasons to send
    // commands are present at once.
    w->ampStatus2.store(0x81);
    w->ampBypassed.store(1);
    ASSERT_EQ(GPIO_Errori(w), 1);
    EXPECT_EQ(log.count("Init CRT ... "), 3u);
    // No command was turned away, although the list was requested three times.
    EXPECT_FALSE(log.contains("refused"));
    EXPECT_EQ(Drain(), kStartUpThenReset);
    EXPECT_EQ(w->cmdBurst.load(), 1);
    EXPECT_TRUE(List().empty());
}

// The reset key, from the alarm list and state it finds.
TEST_F(AlarmFixture, ResetKeyCases) {
    // Result 0 means that the key changed nothing. The oldest alarm decides: a high temperature at
    // the front blocks the reset even with a newer warning behind it, while a plain warning at the
    // front lets the reset clear a newer temperature alarm too. Phase 1 and state 0x01 remain just
    // where a protection alarm or its state bit was present.
    struct Case {
        const char* name;
        Codes listed;
        int stateOverride;  // -1: what raising the alarms left
        std::uint8_t status1, status2, bypassed;
        int result;
        Codes left;
        Codes commands;       // exactly, unless startUpList
        bool startUpList;     // the commands begin with the start-up list
        std::uint8_t stateAfter;
        std::uint8_t phase;   // errorRecoveryPhase after
        bool followDue;       // the state recovery ran: bandRowIdx -1
    } cases[] = {
        {"empty list", {}, -1, 0, 0, 0, 0, {}, {}, false, 0, 0, false},
        {"only a heat-sink high temperature", {ERR_TEMP2_HIGH}, -1, 0, 0, 0, 0, {ERR_TEMP2_HIGH}, {}, false, 0, 0,
         false},
        {"temperature oldest, another newer",
         {ERR_TEMP1_HIGH, ERR_AUDIO_READ}, -1, 0, 0, 0, 0, {ERR_TEMP1_HIGH, ERR_AUDIO_READ}, {}, false, 0, 0, false},
        {"plain warning oldest",
         {ERR_AUDIO_READ, ERR_TEMP2_HIGH}, -1, 0, 0, 1, 1, {}, {CMD_MP0, CMD_AB1, CMD_AT_OPER}, false, 0, 0, false},
        {"temporary warnings only", {ERR_CMD_NOT_AVAILABLE, ERR_TUNE_SWR}, -1, 0, 0, 0, 1, {}, {}, false, 0, 0, true},
        {"temporary, micro reset and tune timeout",
         {ERR_COMM, ERR_TUNE_TIMEOUT, ERR_MICRO_RESET}, -1, 0, 0, 0, 1, {}, {}, true, 0, 0, true},
        {"temporary with a plain warning left over",
         {ERR_COMM, ERR_AUDIO_WRITE}, -1, 0, 0, 0, 1, {}, {CMD_MP0, CMD_AB0, CMD_AT_OPER}, false, 0, 0, true},
        {"protection: high SWR",
         {ERR_HI_SWR}, -1, 0x02, 0, 1, 1, {},
         {CMD_CP, CMD_MP0, CMD_AB1, CMD_AT_OPER}, false, 0x01, 1, true},
        {"protection state with an empty list", {}, 0x01, 0, 0, 0, 1, {}, {CMD_MP0, CMD_AB0, CMD_AT_OPER}, false,
         0x01, 1, true},
        {"serial port alarm stays", {ERR_SERIAL_OPEN}, -1, 0, 0, 0, 1, {ERR_SERIAL_OPEN},
         {CMD_MP0, CMD_AB0, CMD_AT_OPER}, false, 0, 0, false},
    };
    for (const Case& c : cases) {
        works = std::make_unique<Works>();
        SetUp();
        Raise(c.listed);
        // Allows a state that the list does not explain, such as protection bit 0x01 with no alarm
        // listed, which must still start the recovery.
        if (c.stateOverride >= 0) w->alarmState.store(static_cast<std::uint8_t>(c.stateOverride));
        w->ampStatus1.store(c.status1);
        w->ampStatus2.store(c.status2);
        w->ampBypassed.store(c.bypassed);
        // Any index other than -1 would do: it shows afterwards whether the state recovery ran and
        // set it to -1.
        w->bandRowIdx.store(3);

        EXPECT_EQ(GPIO_Errori(w), c.result) << c.name;
        EXPECT_EQ(List(), c.left) << c.name;
        const Codes got = Drain();
        if (c.startUpList) {
            ASSERT_FALSE(got.empty()) << c.name;
            EXPECT_EQ(got.front(), CMD_VSM) << c.name;
            // The list may be requested more than once for one key press; a count of 1 shows that
            // the repeats were merged in the ring.
            EXPECT_EQ(std::count(got.begin(), got.end(), CMD_VSM), 1) << c.name;
        } else {
            EXPECT_EQ(got, c.commands) << c.name;
        }
        EXPECT_EQ(w->alarmState.load(), c.stateAfter) << c.name;
        EXPECT_EQ(w->errorRecoveryPhase.load(), c.phase) << c.name;
        // The burst flag goes with phase 1: it is set when the recovery still waits for its
        // commands to be sent.
        EXPECT_EQ(w->cmdBurst.load(), c.phase == 1 ? 1 : 0) << c.name;
        EXPECT_EQ(w->bandRowIdx.load(), c.followDue ? -1 : 3) << c.name;
    }
}

TEST_F(AlarmFixture, RecoveryEndsOnTheNextStatusAnswer) {
    Raise({ERR_HI_SWR, ERR_TUNE_TIMEOUT, ERR_COMM, ERR_TEMP1_WARN});
    w->ampStatus1.store(0x02);
    ASSERT_EQ(GPIO_Errori(w), 1);
    // Takes the queued commands out as the link thread would. No link runs here, so the test moves
    // the phase on itself.
    Drain();
    // The link sent the burst; a new protection alarm came back meanwhile.
    w->errorRecoveryPhase.store(2);
    AddErrore(w, ERR_PWR_IN);
    AddErrore(w, ERR_TUNE_SWR);
    w->bandRowIdx.store(5);

    // One call ends the recovery: it also clears the alarms that came in after the key press,
    // swaps the temporary bit for the reset-done bit and sets the band index back to -1.
    GestErroreSerial(w);
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(w->alarmState.load() & kAlarmStateResetDone, kAlarmStateResetDone);
    EXPECT_EQ(w->alarmState.load() & kAlarmStateTemporary, 0);
    EXPECT_EQ(w->bandRowIdx.load(), -1);
}

TEST_F(AlarmFixture, ClearDisplayErrorRemovesOnlyTheAutotuneWarnings) {
    Raise({ERR_TUNE_TIMEOUT, ERR_COMM, ERR_TUNE_SWR, ERR_TUNE_QUV_ABORT, ERR_TUNE_MAX_SWR});
    ClearDisplayError(w);
    // ERR_TUNE_MAX_SWR stays although it comes from a tune as well; the timeout, SWR and QUV abort
    // warnings are the ones removed.
    EXPECT_EQ(List(), (Codes{ERR_COMM, ERR_TUNE_MAX_SWR}));
    EXPECT_EQ(w->alarmState.load() & kAlarmStateResetDone, kAlarmStateResetDone);
}

TEST_F(AlarmFixture, RemoteRestartLeavesTheListToTheKey) {
    w->LocalRemote.store(1);
    w->remoteRestart.store(1);
    Raise({ERR_AUDIO_READ});
    LogCapture log;
    GestErroreRemote(w);
    EXPECT_TRUE(log.contains(">>> RESTART REMOTE: 1 1 audio 31 31\n"));
    EXPECT_TRUE(log.contains(">>> RESTART REMOTE!\n"));
    // The restart request is used up by the first call, so the second call goes on to clear the
    // list.
    EXPECT_EQ(w->remoteRestart.load(), 0);
    EXPECT_EQ(List(), Codes{ERR_AUDIO_READ});  // only the key's own step clears it

    // Without a pending restart the same call clears what is listed.
    GestErroreRemote(w);
    EXPECT_TRUE(List().empty());
}

TEST_F(AlarmFixture, LogLinesOfRaisingAndRemoving) {
    LogCapture log;
    Raise({ERR_HI_SWR, ERR_COMM});
    DeleteErrore(w, ERR_HI_SWR);
    VerifyWarningTemporanei(w);
    // N is the count after the change, so it rises to 1 and 2 here and falls to 1 and 0 in the
    // removal lines.
    EXPECT_TRUE(log.contains("Add: N: 1 err:1\n"));
    EXPECT_TRUE(log.contains(" -->set protezione 0x1\n"));
    EXPECT_TRUE(log.contains("Add: N: 2 err:4\n"));
    // The state is logged as a whole: 0x1 from the first alarm plus 0x4 from ERR_COMM gives 0x5.
    EXPECT_TRUE(log.contains(" -->tasto reset errore 0x5\n"));
    EXPECT_TRUE(log.contains("Del ERROR: N: 1 err:1\n"));
    EXPECT_TRUE(log.contains("Del temp err: 4 (0 , 1)\n"));
    EXPECT_TRUE(log.contains("Del ERROR: N: 0 err:4\n"));
}

TEST_F(AlarmFixture, ConcurrentRaisersAndADisplayReaderStayConsistent) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 2000; ++i) {
                // 7 divides the 28 codes, so each thread cycles through four of its own: thread 1
                // uses 1, 8, 15 and 22. The threads thus compete for the list and its slots, not
                // for the same code.
                const std::int32_t code = (i * 7 + t) % kAlarmCodes;
                if (i % 3 == 0)
                    DeleteErrore(w, code);
                else
                    AddErrore(w, code);
                if (i % 50 == 0) SetAlarmLine2(w, ERR_COMM, (i % 100) ? "Err ST" : "Err FN");
            }
        });
    }
    std::thread reader([this, &stop] {
        while (!stop.load()) {
            // Read while other threads add and remove, so the count must be within its range at
            // every moment, not just at the end.
            const int n = w->alarmCount.load();
            EXPECT_GE(n, 0);
            EXPECT_LE(n, kAlarmSlots);
            AlarmTile t;
            for (int i = 0; i < 6; ++i)
                if (GetAlarmTile(w, i, &t) && t.code == ERR_COMM) {
                    const std::string l2 = t.line2;
                    EXPECT_TRUE(l2 == "warn " || l2 == "Err ST" || l2 == "Err FN") << l2;
                }
        }
    });
    // The raising threads are joined first, so the reader runs beside them to their end. Only
    // after both joins is the list at rest and fit for the checks below.
    for (auto& th : threads) th.join();
    stop.store(true);
    reader.join();

    Codes list = List();
    // std::unique finds only equal neighbours, so the copy is sorted first.
    Codes sorted = list;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "duplicate code listed";
    EXPECT_EQ(static_cast<int>(list.size()), w->alarmCount.load());
}

}  // namespace
}  // namespace hfamp::test
