// Memory banks: the bank files, the factory band plan and the operations
// of the bank, attenuator, antenna and interface keys.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "amp/alarms.h"
#include "core/thread_handles.h"
#include "core/threads.h"
#include "tuner/banks.h"
#include "tuner/tune_memory.h"
#include "tuner_fixture.h"

namespace hfamp::test {
namespace {

// Fields are name, start, stop, amplifier enable, antenna, ATU bypass, attenuator and input power.
// Every factory band therefore starts in standby, on antenna 1, with the ATU bypassed.
constexpr const char* kFactoryRows =
    "160m 1800000 2000000 0 1 1 0 0.0\n"
    "80m 3500000 4000000 0 1 1 0 0.0\n"
    "60m 5330500 5450000 0 1 1 0 0.0\n"
    "40m 7000000 7300000 0 1 1 0 0.0\n"
    "30m 10100000 10150000 0 1 1 0 0.0\n"
    "20m 14000000 14350000 0 1 1 0 0.0\n"
    "17m 18068000 18168000 0 1 1 0 0.0\n"
    "15m 21000000 21450000 0 1 1 0 0.0\n"
    "12m 24890000 24990000 0 1 1 0 0.0\n"
    "10m 28000000 29700000 0 1 1 0 0.0\n"
    "6m 50000000 54000000 0 1 1 0 0.0\n";

class Banks : public TunerFixture {
protected:
    // This override replaces the fixture's own SetUp, so it has to call it before touching the
    // settings.
    void SetUp() override {
        TunerFixture::SetUp();
        // Interface threads already wanted: no thread is started here.
        setup.serialLinkOn.store('1');
        setup.catSerialOn.store('1');
    }
    // Returns a copy. A bad index marks the test as failed but does not stop it, and the caller
    // then gets a default row.
    BandRow Row(int i) {
        BandRow r;
        EXPECT_TRUE(GetBandRow(works.get(), i, &r));
        return r;
    }
    // Writes the row in memory under bandLock, without the file and without changing bandCount.
    // The index is not checked: a negative one would turn into a huge subscript.
    void SetRow(int i, const BandRow& r) {
        std::lock_guard<std::mutex> lock(works->bandLock);
        works->bandRows[static_cast<std::size_t>(i)] = r;
    }
};

// Uses EXPECT throughout, so one run reports every field that differs. The power is compared as a
// float with a small tolerance, since values such as 0.1 have no exact binary form.
void ExpectRow(const BandRow& r, const char* name, std::uint32_t start, std::uint32_t stop, int amp, int ant,
               int byp, int att, float pwr) {
    EXPECT_STREQ(r.name, name);
    EXPECT_EQ(r.start, start);
    EXPECT_EQ(r.stop, stop);
    EXPECT_EQ(r.ampEnable, amp);
    EXPECT_EQ(r.antenna, ant);
    EXPECT_EQ(r.atuBypass, byp);
    EXPECT_EQ(r.attenuator, att);
    EXPECT_FLOAT_EQ(r.pwrIn, pwr);
}

// Bank 0 has no suffix and banks 1 to 19 carry their number. A number outside 0..19 falls back to
// the file of bank 0.
TEST(BankFileNames, ByBank) {
    EXPECT_EQ(BankFileName(0), "antenna.txt");
    EXPECT_EQ(BankFileName(1), "antenna_b1.txt");
    EXPECT_EQ(BankFileName(19), "antenna_b19.txt");
    EXPECT_EQ(BankFileName(20), "antenna.txt");
    EXPECT_EQ(BankFileName(-1), "antenna.txt");
}

TEST_F(Banks, MissingFileGivesTheFactoryPlanAndInterface1) {
    // The result is the interface index, 0 for !Gen, 1 for !Quv and 2 for !817. A missing file
    // counts as 1.
    EXPECT_EQ(LoadTabConfig(works.get(), 5), 1);
    EXPECT_EQ(works->bandCount.load(), 11);
    EXPECT_EQ(works->bandRowIdx.load(), -1);
    SaveTabConfig(works.get(), 5);  // ModeWorkIdx -1: written as Generic
    // LoadTabConfig only returns the interface and leaves ModeWorkIdx alone. The saved tag comes
    // from ModeWorkIdx, so it is !Gen here although the load returned 1.
    EXPECT_EQ(Read("antenna_b5.txt"), std::string("!Gen\n") + kFactoryRows);
    works->ModeWorkIdx.store(1);
    SaveTabConfig(works.get(), 5);
    EXPECT_EQ(Read("antenna_b5.txt"), std::string("!Quv\n") + kFactoryRows);
    EXPECT_TRUE(log.lines().empty() || !log.contains("Error"));
}

TEST_F(Banks, ReadsRowsAndTheLastInterfaceLine) {
    Write("antenna_b2.txt",
          "!Quv\r\n"
          "; my bands\r\n"
          "160m 1800000 2000000 1 2 0 3 2.5\r\n"
          "!xyz\n"  // unknown: ignored
          "40m 0x6ACFC0 7300000 0 3 1 1 0.1\n"
          "\n"
          "20m 14000000 14350000 1 1 0 2 5.0\n"
          "!817\n");
    // The last known interface line wins wherever it stands: !Quv is read first, !xyz changes
    // nothing, and !817 at the end gives 2.
    EXPECT_EQ(LoadTabConfig(works.get(), 2), 2);
    EXPECT_EQ(works->bandCount.load(), 3);
    ExpectRow(Row(0), "160m", 1800000, 2000000, 1, 2, 0, 3, 2.5f);
    // The start was written as 0x6ACFC0, which is 7000000. The unknown tag before it took no row.
    ExpectRow(Row(1), "40m", 7000000, 7300000, 0, 3, 1, 1, 0.1f);
    ExpectRow(Row(2), "20m", 14000000, 14350000, 1, 1, 0, 2, 5.0f);
    EXPECT_FALSE(log.contains("Error Reinit antenna"));

    // Written back in the writer's format.
    works->ModeWorkIdx.store(2);
    // Saving does not preserve the text that was read: the interface moves to the first line,
    // numbers become decimal, and comments, blank lines and carriage returns are gone.
    SaveTabConfig(works.get(), 2);
    EXPECT_EQ(Read("antenna_b2.txt"),
              "!817\n"
              "160m 1800000 2000000 1 2 0 3 2.5\n"
              "40m 7000000 7300000 0 3 1 1 0.1\n"
              "20m 14000000 14350000 1 1 0 2 5.0\n");
}

TEST_F(Banks, LoadAllBankTableTakesTheInterfaceAndTheTunes) {
    Write("antenna_b1.txt", "!817\n160m 1800000 2000000 1 1 0 0 0.0\n80m 3500000 4000000 1 1 0 0 0.0\n"
                            "40m 7000000 7300000 1 1 0 0 0.0\n");
    // Files count antennas from 1 and the calls from 0, so atu_ant2 is read back with antenna 1
    // below. The index grows by one every 10 kHz from 3110 at 14.00 MHz, which puts 14070000 at
    // 3117.
    Write("atu_ant2_b1.txt", "3117 14070000 1 2 100 37\n");
    LoadAllBankTable(works.get(), 1);
    // Unlike LoadTabConfig, this call stores the interface it read in ModeWorkIdx and applies it,
    // which is why the link flag changes and CMD_GS_SET is queued.
    EXPECT_EQ(works->ModeWorkIdx.load(), 2);
    EXPECT_EQ(works->bandCount.load(), 3);
    TuneEntry e;
    LoadTuneValFromTabRam(works.get(), &e, 3117, 1);
    EXPECT_EQ(e.stored, 1);
    EXPECT_EQ(setup.serialLinkOn.load(), '0');  // FT-817 mode: no transceiver link
    EXPECT_EQ(setup.catSerialOn.load(), '1');
    EXPECT_EQ(Queued(), std::vector<std::int32_t>{CMD_GS_SET});
}

// One zero limit is enough to reject the names and limits of the whole file. The other settings
// are still taken, matched by position: line b becomes 80m but keeps antenna 3 and attenuator 2.
TEST_F(Banks, ZeroLimitRestoresThePlanAndKeepsTheSettings) {
    Write("antenna.txt",
          "!Gen\n"
          "a 1800000 2000000 1 2 0 3 1.5\n"
          "b 0 4000000 1 3 0 2 0.5\n"
          "c 5 6 1 1 0 1 0.0\n");
    // Restoring the plan does not touch the interface: !Gen still gives 0.
    EXPECT_EQ(LoadTabConfig(works.get(), 0), 0);
    EXPECT_TRUE(log.contains("Error Reinit antenna\n"));
    EXPECT_EQ(works->bandCount.load(), 11);
    ExpectRow(Row(0), "160m", 1800000, 2000000, 1, 2, 0, 3, 1.5f);
    ExpectRow(Row(1), "80m", 3500000, 4000000, 1, 3, 0, 2, 0.5f);
    ExpectRow(Row(2), "60m", 5330500, 5450000, 1, 1, 0, 1, 0.0f);
    // Rows past the file keep what they held, with the amplifier in standby.
    EXPECT_EQ(Row(10).ampEnable, 0);
    EXPECT_STREQ(Row(10).name, "6m");
}

TEST_F(Banks, NameRule) {
    // Eight characters: cut to seven, numbers from after the eighth.
    Write("antenna.txt", "160mband 1800000 2000000 1 2 0 3 2.5\n");
    LoadTabConfig(works.get(), 0);
    // Eight characters are the longest name whose numbers are still found, since reading resumes
    // right after the eighth.
    ExpectRow(Row(0), "160mban", 1800000, 2000000, 1, 2, 0, 3, 2.5f);
    EXPECT_EQ(works->bandCount.load(), 1);

    // Longer: the numbers start inside the name, read as zero: the plan returns.
    Write("antenna.txt", "verylongname 1800000 2000000 1 2 0 3 2.5\n");
    LoadTabConfig(works.get(), 0);
    EXPECT_TRUE(log.contains("Error Reinit antenna\n"));
    EXPECT_STREQ(Row(0).name, "160m");
    EXPECT_EQ(works->bandCount.load(), 11);

    // A name alone, or nothing after it.
    const BankLine alone = ParseBankLine("20m");
    // A name without numbers is still a row, with zero limits, so in a file it would bring the
    // factory plan back.
    EXPECT_EQ(alone.kind, BankLineKind::Row);
    EXPECT_STREQ(alone.row.name, "20m");
    EXPECT_EQ(alone.row.start, 0u);
    const BankLine seven = ParseBankLine("abcdefg");
    EXPECT_STREQ(seven.row.name, "abcdefg");
}

TEST_F(Banks, TooManyRowsAndNoRows) {
    std::string text = "!Quv\n";
    // Thirteen rows are offered and eleven kept, b0 to b10. The twelfth ends the reading, so the
    // interface stays the 1 given by !Quv.
    for (int i = 0; i < 13; ++i)
        text += "b" + std::to_string(i) + " " + std::to_string(1000 + i) + " " + std::to_string(2000 + i) +
                " 1 1 1 0 0.0\n";
    text += "!817\n";  // after the twelfth row: not read
    Write("antenna.txt", text);
    EXPECT_EQ(LoadTabConfig(works.get(), 0), 1);
    EXPECT_EQ(works->bandCount.load(), 11);
    EXPECT_STREQ(Row(10).name, "b10");

    Write("antenna.txt", "!817\n; nothing else\n");
    EXPECT_EQ(LoadTabConfig(works.get(), 0), 2);
    // A file that exists but has no rows gives an empty table, whereas a missing file gives the
    // eleven factory bands.
    EXPECT_EQ(works->bandCount.load(), 0);
    EXPECT_EQ(SearchBandRow(works.get(), 14000000), -1);
}

// Settings out of range go back to a default, not to the nearest limit: attenuator 200 becomes 0
// and antenna 9 becomes 1. The input power is clamped to 0..5, with nan read as 0.
TEST_F(Banks, BadValuesStayInRange) {
    Write("antenna.txt",
          "a 1800000 2000000 255 9 7 200 nan\n"
          "b 3500000 4000000 1 1 1 1 99\n"
          "c 7000000 7300000 1 1 1 1 -2\n"
          "d -1 99999999999999999999 1 1 1 1 1e40\n"
          "e 1 2 x\n");
    LoadTabConfig(works.get(), 0);
    const BandRow a = Row(0);
    EXPECT_EQ(a.attenuator, 0);
    EXPECT_EQ(a.antenna, 1);
    EXPECT_FLOAT_EQ(a.pwrIn, 0.0f);
    EXPECT_FLOAT_EQ(Row(1).pwrIn, 5.0f);
    EXPECT_FLOAT_EQ(Row(2).pwrIn, 0.0f);
    // Both limits end up at the top of the 32-bit range, -1 by wrapping and the long number by
    // saturating. They are not zero, so the factory plan is not restored.
    EXPECT_EQ(Row(3).start, 0xFFFFFFFFu);
    EXPECT_EQ(Row(3).stop, 0xFFFFFFFFu);
    // 1e40 is beyond the range of a float and is still clamped to 5.
    EXPECT_FLOAT_EQ(Row(3).pwrIn, 5.0f);
    // Text where a setting is expected reads as 0, so the row is kept in standby.
    EXPECT_EQ(Row(4).ampEnable, 0);
    EXPECT_EQ(works->bandCount.load(), 5);
    EXPECT_FALSE(log.contains("Error Reinit antenna"));

    // A huge line: a name cut to seven characters, no numbers: the plan returns.
    const BankLine huge = ParseBankLine(std::string(700, 'z'));
    EXPECT_STREQ(huge.row.name, "zzzzzzz");
    EXPECT_EQ(huge.row.start, 0u);
}

TEST_F(Banks, RowLookup) {
    InitTabAntenna(works.get(), 0);
    BandRow r;
    // The search returns the index of the row and copies the row out when given a pointer, which
    // may be left out.
    EXPECT_EQ(SearchBandRow(works.get(), 14000000, &r), 5);
    EXPECT_EQ(SearchBandRow(works.get(), 14350000, &r), 5);  // the stop belongs to the band
    EXPECT_STREQ(r.name, "20m");
    EXPECT_EQ(SearchBandRow(works.get(), 14350001), -1);
    SetRow(6, BandRow{"x", 14100000, 14200000, 1, 1, 1, 0, 0.0f});
    EXPECT_EQ(SearchBandRow(works.get(), 14150000), 5);  // overlap: the first row
    // With eleven rows the last index is 10, so 11 is the first one refused.
    EXPECT_FALSE(GetBandRow(works.get(), 11, &r));
}

// The transmit frequency picks the row: 7100000 lies in 40m, row 3. The last argument is the
// antenna counted from 0, stored as 1 to 3, so 2 is saved as 3. Name, limits and input power stay
// as they were.
TEST_F(Banks, SaveToBankWritesThePresentStateIntoTheBand) {
    InitTabAntenna(works.get(), 0);
    works->txFrequency.store(7100000);
    works->atuBypassed.store(0);
    works->attenuator.store(2);
    works->attenuatorShown.store(2);
    works->ModeWorkIdx.store(1);
    SaveToBank(works.get(), 3, 2);
    ExpectRow(Row(3), "40m", 7000000, 7300000, 1, 3, 0, 2, 0.0f);
    EXPECT_NE(Read("antenna_b3.txt").find("!Quv\n"), std::string::npos);
    EXPECT_NE(Read("antenna_b3.txt").find("40m 7000000 7300000 1 3 0 2 0.0\n"), std::string::npos);

    // The shown value decides the amplifier enable and the attenuator field decides the stored
    // attenuation, so both have to be set before a save.
    works->attenuatorShown.store(4);  // standby
    SaveToBank(works.get(), 3, 0);
    EXPECT_EQ(Row(3).ampEnable, 0);

    // No band: the file is written all the same.
    works->txFrequency.store(9000000);
    // No band holds 9000000, so no row changes. The new interface tag is what proves that the file
    // was written again.
    works->ModeWorkIdx.store(2);
    SaveToBank(works.get(), 3, 1);
    EXPECT_EQ(Read("antenna_b3.txt").substr(0, 5), "!817\n");
}

TEST_F(Banks, SaveToBankDebug) {
    InitTabAntenna(works.get(), 0);
    // Row 2 starts with settings that all differ from the ones imposed, and with a power of 1.0
    // that must survive.
    SetRow(2, BandRow{"60m", 5330500, 5450000, 1, 3, 0, 1, 1.0f});
    // Attenuator and antenna start away from 0, so the reset and the commands that go with it can
    // be seen.
    works->attenuator.store(3);
    works->antennaIdx.store(2);
    SaveToBankDebug(works.get(), 0, 2);
    for (int i = 0; i < 11; ++i) {
        const BandRow r = Row(i);
        EXPECT_EQ(r.antenna, 1);
        EXPECT_EQ(r.atuBypass, 1);
        EXPECT_EQ(r.attenuator, 2);
        EXPECT_EQ(r.ampEnable, 1);
    }
    EXPECT_EQ(works->attenuator.load(), 0);
    EXPECT_EQ(works->antennaIdx.load(), 0);
    EXPECT_EQ(Queued(), (std::vector<std::int32_t>{CMD_AT_OPER, CMD_SA, CMD_MT_BYPASS}));
    EXPECT_TRUE(log.contains("---------------OK SAVE BANK DEBUG!!!\n"));
    EXPECT_NE(Read("antenna.txt").find("60m 5330500 5450000 1 1 1 2 1.0\n"), std::string::npos);

    SaveToBankDebug(works.get(), 0, 4);  // standby everywhere
    EXPECT_EQ(Row(5).ampEnable, 0);
    // 4 stands for standby and is not stored as an attenuation: the row gets 0.
    EXPECT_EQ(Row(5).attenuator, 0);
    // Attenuator and antenna are already 0 from the first call, so only the bypass command is
    // queued.
    EXPECT_EQ(Queued(), std::vector<std::int32_t>{CMD_MT_BYPASS});
}

// Shown values 0 to 3 are attenuator steps, 4 is standby and 5 wraps to 0. An attenuator step
// queues CMD_AT_OPER, and CMD_AB0 too when the amplifier is bypassed. Going to standby queues
// CMD_AB1 only if it is not bypassed yet.
TEST_F(Banks, SetAttCases) {
    struct Case {
        std::uint8_t shown;      // after the key advanced it
        bool transmitting;
        std::uint8_t bypassed;
        std::uint8_t shownAfter;
        std::uint8_t attenuatorAfter;
        std::vector<std::int32_t> queued;
        int rowAmpEnable;
        bool notAvailable;
    };
    // The last case raises the error because the amplifier is bypassed while transmitting, yet the
    // step is still taken and both commands are queued. The case before it transmits without
    // bypass: standby is skipped, so 4 becomes 0.
    const Case cases[] = {
        {2, false, 0, 2, 2, {CMD_AT_OPER}, 1, false},
        {2, false, 1, 2, 2, {CMD_AT_OPER, CMD_AB0}, 1, false},
        {4, false, 0, 4, 1, {CMD_AB1}, 0, false},  // to standby
        {4, false, 1, 4, 1, {}, 0, false},         // already bypassed
        {5, false, 1, 0, 0, {CMD_AT_OPER, CMD_AB0}, 1, false},  // standby -> 0 dB
        {4, true, 0, 0, 0, {CMD_AT_OPER}, 1, false},  // no standby while transmitting
        {3, true, 1, 3, 3, {CMD_AT_OPER, CMD_AB0}, 1, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "shown " << int(k.shown) << " tx " << k.transmitting << " byp "
                                        << int(k.bypassed));
        // SetAtt saves into the 20m row, so each case starts again from the factory plan.
        InitTabAntenna(works.get(), 0);
        DeleteErrore(works.get(), ERR_CMD_NOT_AVAILABLE);
        works->txFrequency.store(14100000);
        // Starting from 1 shows that going to standby leaves the attenuator as it was: those cases
        // expect 1 afterwards.
        works->attenuator.store(1);
        works->attenuatorShown.store(k.shown);
        works->ampStatus1.store(k.transmitting ? 1 : 0);
        works->ampBypassed.store(k.bypassed);
        works->alarmsMuted.store(0);
        // Reading the queue also empties it, so the comparison below sees only what SetAtt adds.
        Queued();
        SetAtt(works.get());
        EXPECT_EQ(works->attenuatorShown.load(), k.shownAfter);
        EXPECT_EQ(works->attenuator.load(), k.attenuatorAfter);
        EXPECT_EQ(Queued(), k.queued);
        EXPECT_EQ(Row(5).ampEnable, k.rowAmpEnable);
        EXPECT_EQ(Row(5).attenuator, k.attenuatorAfter);
        EXPECT_EQ(ExistError(works.get(), ERR_CMD_NOT_AVAILABLE) != 0, k.notAvailable);
        EXPECT_TRUE(Exists("antenna.txt"));
    }
    EXPECT_TRUE(log.contains("------------- 2 SET AB0!!\n"));
}

TEST_F(Banks, SetAntSavesAndRecallsTheTune) {
    InitTabAntenna(works.get(), 0);
    works->txFrequency.store(14100000);
    works->antennaIdx.store(1);
    works->atuBypassed.store(0);
    SetAnt(works.get());
    // The index counts from 0 and the row from 1, so 1 is saved as antenna 2.
    EXPECT_EQ(Row(5).antenna, 2);
    EXPECT_EQ(Row(5).atuBypass, 0);
    // No stored tune: the follow asks for the default tune.
    EXPECT_EQ(Queued(), (std::vector<std::int32_t>{CMD_SA, CMD_MT_DEFAULT}));

    works->antennaIdx.store(2);
    works->atuBypassed.store(1);
    SetAnt(works.get());
    EXPECT_EQ(Row(5).antenna, 3);
    // With the ATU bypassed no tune is recalled, so only the antenna command is queued.
    EXPECT_EQ(Queued(), std::vector<std::int32_t>{CMD_SA});
}

TEST_F(Banks, ChangeBancoWrapsSavesAndReloads) {
    Write("antenna_b1.txt", "!817\n40m 7000000 7300000 1 1 0 0 0.0\n");
    works->MAXbank.store(3);
    works->NumBanco.store(0);
    ChangeBanco(works.get());
    EXPECT_EQ(works->NumBanco.load(), 1);
    EXPECT_EQ(works->ModeWorkIdx.load(), 2);
    EXPECT_EQ(works->bandCount.load(), 1);
    // A row index from the old bank means nothing in the new table, so no band is selected until
    // the next lookup.
    EXPECT_EQ(works->bandRowIdx.load(), -1);
    EXPECT_TRUE(Exists("setup.txt"));
    EXPECT_NE(Read("setup.txt").find("NumBanco: 1"), std::string::npos);

    // MAXbank is a count: with 3 the banks are 0, 1 and 2, so the step from 2 wraps to 0. With a
    // count of 1, below, the bank stays at 0.
    works->NumBanco.store(2);
    ChangeBanco(works.get());
    EXPECT_EQ(works->NumBanco.load(), 0);
    EXPECT_EQ(works->bandCount.load(), 11);  // bank 0 has no file

    works->MAXbank.store(1);
    ChangeBanco(works.get());
    EXPECT_EQ(works->NumBanco.load(), 0);
}

TEST_F(Banks, ChangeInterfaceBancoCyclesAndRecordsIt) {
    InitTabAntenna(works.get(), 0);
    works->txFrequency.store(14100000);
    works->ModeWorkIdx.store(2);
    works->alarmsMuted.store(0);
    AddErrore(works.get(), ERR_QUV_EXTIO);
    // Stops the test if the error was never raised; otherwise the later check that it is cleared
    // would prove nothing.
    ASSERT_NE(ExistError(works.get(), ERR_QUV_EXTIO), 0);
    ChangeInterfaceBanco(works.get());
    // The interfaces cycle 2, 0, 1. Interface 0 turns both serial flags off, 1 turns on only the
    // link flag and 2 only the CAT flag.
    EXPECT_EQ(works->ModeWorkIdx.load(), 0);
    EXPECT_EQ(setup.serialLinkOn.load(), '0');
    EXPECT_EQ(setup.catSerialOn.load(), '0');
    EXPECT_EQ(ExistError(works.get(), ERR_QUV_EXTIO), 0);
    EXPECT_EQ(Queued(), std::vector<std::int32_t>{CMD_GS_SET});
    EXPECT_EQ(Read("antenna.txt").substr(0, 5), "!Gen\n");

    ChangeInterfaceBanco(works.get());
    EXPECT_EQ(works->ModeWorkIdx.load(), 1);
    EXPECT_EQ(setup.serialLinkOn.load(), '1');
    EXPECT_EQ(setup.catSerialOn.load(), '0');
    EXPECT_EQ(Read("antenna.txt").substr(0, 5), "!Quv\n");
}

TEST_F(Banks, SetModeWorkIdxStartsThePoller) {
    // Undoes the '1' set by the fixture: the poller is started only if its flag was off before.
    setup.catSerialOn.store('0');
    std::snprintf(setup.CatSerialPort, sizeof setup.CatSerialPort, "/nonexistent");
    works->running.store(1);
    works->ModeWorkIdx.store(2);
    SetModeWorkIDX(works.get());
    EXPECT_EQ(setup.catSerialOn.load(), '1');
    EXPECT_EQ(setup.serialLinkOn.load(), '0');
    EXPECT_TRUE(ThreadStarted(&thrCatSer));
    // The handle is not part of works, so a thread left running would outlast the fixture whose
    // data it uses. Both flags go down before the join, which waits for the thread to end.
    setup.catSerialOn.store('0');
    works->running.store(0);
    JoinIfStarted(&thrCatSer);
}

TEST_F(Banks, ModifytabAntennaCases) {
    struct Case {
        int column;
        int down;
        BandRow before;
        BandRow after;
    };
    const BandRow base{"20m", 14000000, 14350000, 0, 1, 0, 0, 0.0f};
    // Copies the base row and applies one change, so a case names only the field it is about.
    auto with = [&](auto change) {
        BandRow r = base;
        change(r);
        return r;
    };
    // Power moves by 0.1 and stops at 0 and 5. The attenuator wraps from 3 to 0 going up but stops
    // at 0 going down. Antennas cycle through 1 to 3 both ways, and an invalid 0 becomes 1 in
    // either direction. The amplifier enable goes from 0 to 1 with either key. An unknown column
    // changes nothing.
    const Case cases[] = {
        {BANK_COL_PWRIN, 0, with([](BandRow& r) { r.pwrIn = 5.0f; }), with([](BandRow& r) { r.pwrIn = 5.0f; })},
        {BANK_COL_PWRIN, 1, base, base},
        {BANK_COL_PWRIN, 0, with([](BandRow& r) { r.pwrIn = 2.5f; }), with([](BandRow& r) { r.pwrIn = 2.6f; })},
        {BANK_COL_ATTENUATOR, 0, with([](BandRow& r) { r.attenuator = 3; }), base},
        {BANK_COL_ATTENUATOR, 1, base, base},
        {BANK_COL_ATTENUATOR, 1, with([](BandRow& r) { r.attenuator = 2; }),
         with([](BandRow& r) { r.attenuator = 1; })},
        {BANK_COL_AMPENABLE, 0, base, with([](BandRow& r) { r.ampEnable = 1; })},
        {BANK_COL_AMPENABLE, 1, base, with([](BandRow& r) { r.ampEnable = 1; })},
        {BANK_COL_ANTENNA, 1, base, with([](BandRow& r) { r.antenna = 3; })},
        {BANK_COL_ANTENNA, 0, with([](BandRow& r) { r.antenna = 3; }), base},
        {BANK_COL_ANTENNA, 0, with([](BandRow& r) { r.antenna = 0; }), base},
        {BANK_COL_ANTENNA, 1, with([](BandRow& r) { r.antenna = 0; }), base},
        {BANK_COL_ATUBYPASS, 1, base, with([](BandRow& r) { r.atuBypass = 1; })},
        {-1, 0, base, base},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(n++);
        SetRow(4, k.before);
        works->bankTableRow.store(4);
        works->bankTableColumn.store(k.column);
        ModifytabAntenna(works.get(), k.down);
        const BandRow r = Row(4);
        EXPECT_EQ(r.attenuator, k.after.attenuator);
        EXPECT_EQ(r.ampEnable, k.after.ampEnable);
        EXPECT_EQ(r.antenna, k.after.antenna);
        EXPECT_EQ(r.atuBypass, k.after.atuBypass);
        // 2.5 plus 0.1 in float need not be exactly 2.6, hence the tolerance.
        EXPECT_NEAR(r.pwrIn, k.after.pwrIn, 1e-5);
    }
    EXPECT_FALSE(Exists("antenna.txt"));  // RAM only
    works->bankTableRow.store(11);
    ModifytabAntenna(works.get(), 0);  // no such row: nothing
}

}  // namespace
}  // namespace hfamp::test
