// Decoding of the board's answers: stored values, log lines, scheduling.
#include <gtest/gtest.h>

#include <string>

#include "../link/link_fixture.h"

namespace hfamp::test {
namespace {

// Puts the link where an answer is expected, so each test can hand text straight to DecodeCatCmd
// and then read the values in works, the next linearProcessStatus, the alarms or the captured log.
class Decode : public LinkFixture {
protected:
    void SetUp() override {
        // The base set-up runs first, so the two values stored after it are the ones each test
        // starts from.
        LinkFixture::SetUp();
        // With this at 0 a status answer changes no measurement and raises no alarm, so the status
        // tests below depend on it.
        works->cmAcknowledged.store(1);
        linearProcessStatus.store(LIN_DECODE);
    }
    // Decoding moves the state on, so LIN_DECODE is stored again for every answer; this lets a
    // test feed several in a row.
    void Feed(const std::string& text) {
        linearProcessStatus.store(LIN_DECODE);
        DecodeCatCmd(works.get(), text.c_str(), static_cast<int>(text.size()) + 2);
    }
    static std::string Hex(const std::string& bytes) {
        std::string out;
        char b[3];
        // The unsigned type matters: a signed 0xFE would be widened and printed as FFFFFFFE, then
        // cut to FF by the three-byte buffer.
        for (unsigned char c : bytes) {
            std::snprintf(b, sizeof b, "%02X", c);
            out += b;
        }
        return out;
    }
    // Builds an EEPROM answer whose data is padded with zero bytes, or cut, to the page size.
    // Page('2', "10HW", 8) gives ER0002, then 3130485700000000, then the semicolon.
    static std::string Page(char page, std::string bytes, std::size_t size) {
        bytes.resize(size, '\0');
        return std::string("ER000") + page + Hex(bytes) + ";";
    }
};

TEST_F(Decode, AcknowledgementsMoveToTheStatusPoll) {
    for (const char* text : {"FA;", "MT100800000;", "FS10100;", "MP0;", "TS0001000200030004;", "TU;", "SE;", "FN1070;",
                             "PS0001000200030004;", "SF3000004;", "GM00501234;", "AB1;", "AN0;", "MR0;", "SA1;"}) {
        // A count other than 0 is stored first, so the check below proves that the answer cleared
        // it.
        works->retryCount.store(2);
        Feed(text);
        EXPECT_EQ(linearProcessStatus.load(), CMD_ST) << text;
        EXPECT_EQ(works->retryCount.load(), 0) << text;
    }
}

TEST_F(Decode, AnswersStoreWhatTheyCarry) {
    LogCapture log;
    Feed("VSM1.02.03;");
    EXPECT_EQ(BoardVersionText(works.get()), "1.02.03");
    // A shorter version replaces the longer one completely; nothing of 1.02.03 may remain behind
    // the 12.
    Feed("VSM12;");
    EXPECT_EQ(BoardVersionText(works.get()), "12");

    // The board counts antennas from 1 and the index from 0, so SA3 is stored as 2.
    Feed("SA3;");
    EXPECT_EQ(works->antennaIdx.load(), 2);
    Feed("SA7;");
    EXPECT_EQ(works->antennaIdx.load(), 2);  // no such antenna

    Feed("FM000007100000;");
    EXPECT_EQ(works->measuredFrequency.load(), 7100000u);
    // A frequency of zero and one with letters in it both leave the last good reading in place.
    Feed("FM000000000000;");
    Feed("FM0xyz;");
    EXPECT_EQ(works->measuredFrequency.load(), 7100000u);

    works->alarmsMuted.store(1);
    Feed("CP;");
    EXPECT_EQ(works->alarmsMuted.load(), 0);

    // The requested value 3 differs from the answer on purpose: the log line shows the board's
    // value first and the request in brackets. The first digit counts 2 and the second 1, so AT10
    // is 2.
    works->attenuator.store(3);
    Feed("AT10;");
    EXPECT_EQ(works->attenuatorActual.load(), 2);
    EXPECT_TRUE(log.contains("ATTENUATORE SET: 2 (3)"));
    // By the same weights AT21 would come to 5; a digit above 1 is refused and the 2 stays.
    Feed("AT21;");
    EXPECT_EQ(works->attenuatorActual.load(), 2);

    Feed("AB0;");
    EXPECT_EQ(works->ampBypassed.load(), 0);
    EXPECT_TRUE(log.contains(">> ByPass Ampl: AB0;"));
    Feed("AB1;");
    EXPECT_EQ(works->ampBypassed.load(), 1);

    // The answer's digit is stored as it is, while the log counts antennas from 1, hence "Used
    // Antenna: 2".
    Feed("AN1;");
    EXPECT_EQ(works->antennaIn.load(), 1);
    EXPECT_TRUE(log.contains("read antenna AN1;"));
    EXPECT_TRUE(log.contains("N Used Antenna: 2"));

    // Ten characters are kept and the XY behind them is dropped. A shorter text is stored too, but
    // logged as an error.
    Feed("GS0123456789XY;");
    EXPECT_EQ(GeneralSettingsText(works.get()), "0123456789");
    EXPECT_TRUE(log.contains("Impostazioni Generali : 0123456789 (GS0123456789XY;)"));
    Feed("GS012;");
    EXPECT_EQ(GeneralSettingsText(works.get()), "012");
    EXPECT_TRUE(log.contains("ERRORE!! Impostazioni Generali"));

    // Sets bit 0 of microResetFlags, which a later status answer needs before it may raise the
    // micro reset alarm.
    Feed("MR0;");
    EXPECT_EQ(works->microResetFlags.load(), 1);
    EXPECT_TRUE(log.contains("RESET MICRO: MR0;"));
    EXPECT_TRUE(log.contains("RESET MICRO ----------------------------------  1"));

    // The lines are shown to be absent first, so finding them in the second loop proves that these
    // four answers wrote them.
    for (const char* l : {"Ventola: FN1070;", "Protezioni automatiche setted : PS", "Pilotaggio Relè : SF",
                          "Impostazioni Generic mode : GM"})
        EXPECT_FALSE(log.contains(l)) << l;  // not fed yet
    Feed("FN1070;");
    Feed("PS0001000200030004;");
    Feed("SF3000004;");
    Feed("GM00501234;");
    for (const char* l : {"Ventola: FN1070;", "Protezioni automatiche setted : PS", "Pilotaggio Relè : SF",
                          "Impostazioni Generic mode : GM"})
        EXPECT_TRUE(log.contains(l)) << l;
}

TEST_F(Decode, CmAnswerAcknowledgesTheMultiplier) {
    LogCapture log;
    works->cmAcknowledged.store(0);
    Feed("CM1.000000000;");
    EXPECT_EQ(works->cmAcknowledged.load(), 1);
    EXPECT_EQ(linearProcessStatus.load(), CMD_ST);
    EXPECT_TRUE(log.contains("!!!!!!!!!!!!!!!!!!Impostazioni Moltiplicatore OK: CM1.000000000;"));
}

TEST_F(Decode, EepromPages) {
    LogCapture log;
    Feed(Page('0', "SN-000123", 32));
    EXPECT_EQ(EePageText(works.get(), 0), "SN-000123");
    EXPECT_TRUE(log.contains("EE0:SN-000123"));
    // A page filled to its last byte has no zero to end the text, yet all 32 characters must come
    // back.
    const std::string maker(32, 'M');
    Feed(Page('1', maker, 32));
    EXPECT_EQ(EePageText(works.get(), 1), maker);

    // Page 2 starts with the type and variant characters, and its text begins at the third byte.
    // Variant '1' gives the forward meter 120 steps and '0' gives 60, so starting from 60 makes
    // the first change visible.
    number_ofStep_meter_FWD.store(60);
    Feed(Page('2', "01HW1.0A", 8));
    EXPECT_EQ(works->ampType.load(), '0');
    EXPECT_EQ(works->ampVariant.load(), '1');
    EXPECT_EQ(EePageText(works.get(), 2), "HW1.0A");
    EXPECT_EQ(number_ofStep_meter_FWD.load(), 120);
    EXPECT_TRUE(log.contains("EE2: 30 31 HW1.0A"));
    Feed(Page('2', "10HW", 8));
    EXPECT_EQ(number_ofStep_meter_FWD.load(), 60);

    works->freqMultiplier.store(1.0);
    Feed(Page('3', "1.000012345", 11));
    EXPECT_DOUBLE_EQ(works->freqMultiplier.load(), 1.000012345);
    EXPECT_TRUE(log.contains("EE3: 1.000012345 (1.000012345 , "));
    // Values out of range and bytes that form no number must leave the multiplier from the good
    // page untouched.
    for (const char* bad : {"2.500000000", "0.000000000", "-1.00000000", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"}) {
        Feed(Page('3', bad, 11));
        EXPECT_DOUBLE_EQ(works->freqMultiplier.load(), 1.000012345) << bad;
    }
    Feed("ER0009;");  // no such page: acknowledged, nothing stored
    EXPECT_EQ(linearProcessStatus.load(), CMD_ST);
}

TEST_F(Decode, ShortEepromPageIsRetriedAndStoresNothing) {
    Feed(Page('0', "OLD", 32));
    // Records ER0 as the command in progress; this is the state a failed answer returns to.
    LastCmdSent(works.get(), 'E', 'R', CMD_ER0);
    // 4142 is only two bytes of the 32 the page needs, so the old text must survive.
    Feed("ER00004142;");
    EXPECT_EQ(EePageText(works.get(), 0), "OLD");
    EXPECT_EQ(linearProcessStatus.load(), CMD_ER0);  // sent again
    EXPECT_EQ(works->retryCount.load(), 1);
}

TEST_F(Decode, RefusedAndUnknownAnswersAreRetried) {
    LogCapture log;
    LastCmdSent(works.get(), 'S', 'A', CMD_SA);
    for (const char* text : {"SA?;", "SA!;", "SA&;"}) {
        Feed(text);
        EXPECT_EQ(linearProcessStatus.load(), CMD_SA) << text;
    }
    EXPECT_TRUE(log.contains("---------------------------------------CMD Errato:SA&;"));
    // The count is cleared before every further answer, so each one is judged as a first failure.
    works->retryCount.store(0);
    // An unknown prefix, an empty answer, a single letter and lower-case letters are all treated
    // as unrecognised, so the match depends on case.
    for (const char* text : {"XY;", ";", "S;", "st00;"}) {
        Feed(text);
        EXPECT_EQ(linearProcessStatus.load(), CMD_SA) << text;
        works->retryCount.store(0);
    }
    EXPECT_TRUE(log.contains("---------------------------------------cmd non riconosciuto:XY;"));
}

// ----------------------------------------------------------- the status answer

TEST_F(Decode, StatusBeforeCmChangesNoMeasurement) {
    works->cmAcknowledged.store(0);
    // The last argument would trip the protection alarm if CM had been acknowledged, which gives
    // the alarm check below its meaning.
    Feed(StatusText("0F", 100, 2000, 100, 500, 2048, 2048, "01"));
    EXPECT_EQ(works->ampStatus1.load(), 0);
    EXPECT_EQ(works->pwrFwd.load(), 0.0f);
    EXPECT_EQ(works->temp1.load(), 0.0f);
    EXPECT_EQ(ExistError(works.get(), ERR_AMP_PROT), 0);
    EXPECT_EQ(linearProcessStatus.load(), CMD_FM);  // still schedules
}

TEST_F(Decode, StatusMeasurements) {
    // The first two characters are separate nibbles: '0' goes to ampStatus0 and 'C' to ampStatus1.
    Feed(StatusText("0C", 400, 2000, 300, 1234, 2048, 1000, "00", '8', 0));
    EXPECT_EQ(works->ampStatus0.load(), 0);
    EXPECT_EQ(works->ampStatus1.load(), 0x0C);
    EXPECT_EQ(works->ampStatus3.load(), 8);
    EXPECT_EQ(works->adcPwrIn.load(), 400);
    EXPECT_EQ(works->adcFwd.load(), 2000);
    EXPECT_EQ(works->adcRefl.load(), 300);
    const float fwd = 5.15657894e-6f * 2000 * 2000;
    EXPECT_FLOAT_EQ(works->pwrFwd.load(), fwd);
    EXPECT_FLOAT_EQ(works->pwrIn.load(), 5.50781033e-6f * 400 * 400);
    // Reflected power is corrected by a share of the forward power: 300 counts give about 0.299 W,
    // and 0.007 of the 20.63 W forward is 0.144 W, which leaves about 0.155 W.
    const float refl = 3.32627542e-6f * 300 * 300 + -0.007f * fwd;
    EXPECT_FLOAT_EQ(works->pwrRefl.load(), refl);
    EXPECT_FLOAT_EQ(works->swr.load(), SwrFromPowers(fwd, refl));
    EXPECT_FLOAT_EQ(works->adcCurrent.load(), 1234.0f);
    EXPECT_NEAR(works->temp1.load(), 24.99f, 0.01f);
    EXPECT_NEAR(works->temp2.load(), 53.28f, 0.01f);
    // Smoothing with weight 0.1 from the second reading on.
    Feed(StatusText("00", 0, 0, 0, 0, 1000, 1000));
    // The first reading was taken as it came; the second moves it by a tenth of the difference,
    // from 24.99 to about 27.82.
    EXPECT_NEAR(works->temp1.load(), (24.99f * 9 + 53.28f) / 10, 0.01f);
    // Correction larger than the reflected power: 0, not negative.
    Feed(StatusText("00", 0, 3000, 0, 0));
    // 3000 forward counts are about 46.4 W, so the correction is about -0.32 W on a reflected
    // reading of 0.
    EXPECT_EQ(works->pwrRefl.load(), 0.0f);
}

TEST_F(Decode, PeakOnlyWhenEnabledAndLimitedByModel) {
    works->EnablePwrPeak.store(1);
    works->ampVariant.store('0');
    Feed(StatusText("00", 0, 0, 0, 0, 2048, 2048, "00", '0', 2000));
    EXPECT_FLOAT_EQ(works->pwrPeakInst.load(), 5.15657894e-6f * 2000 * 2000);
    // 9999 counts lie far above both model limits, so the result is the limit itself: 70 for
    // variant '0' and 130 for '1'.
    Feed(StatusText("00", 0, 0, 0, 0, 2048, 2048, "00", '0', 9999));
    EXPECT_FLOAT_EQ(works->pwrPeakInst.load(), 70.0f);
    works->ampVariant.store('1');
    Feed(StatusText("00", 0, 0, 0, 0, 2048, 2048, "00", '0', 9999));
    EXPECT_FLOAT_EQ(works->pwrPeakInst.load(), 130.0f);
    // With the peak switched off a new reading is ignored and the last value stays, not reset to
    // 0.
    works->EnablePwrPeak.store(0);
    Feed(StatusText("00", 0, 0, 0, 0, 2048, 2048, "00", '0', 100));
    EXPECT_FLOAT_EQ(works->pwrPeakInst.load(), 130.0f);
}

TEST_F(Decode, ProtectionTripRaisesAlarm15WithItsCauseAndClears) {
    struct Case {
        const char* prot;  // low nibble, high nibble
        const char* cause;
    };
    // The low nibble comes first, so "10" is bit 0 and "01" is bit 4. With several bits set the
    // highest one names the cause: "30" has bits 0 and 1 and shows REFL, "F1" has bits 0 to 4 and
    // shows FILTER TX.
    const Case cases[] = {{"10", "I OUT"}, {"20", "REFL"}, {"40", "FWD"}, {"80", "SENS PW"}, {"01", "FILTER TX"},
                          {"30", "REFL"},  {"F1", "FILTER TX"}};
    for (const auto& c : cases) {
        Feed(StatusText("00", 0, 0, 0, 0, 2048, 2048, c.prot));
        EXPECT_EQ(ExistError(works.get(), ERR_AMP_PROT), 1) << c.prot;
        AlarmTile tile;
        ASSERT_TRUE(GetAlarmDescriptor(works.get(), ERR_AMP_PROT, &tile));
        EXPECT_STREQ(tile.line2, c.cause) << c.prot;
        // A status without protection bits clears the alarm, so the next case starts without it.
        Feed(StatusText());
        EXPECT_EQ(ExistError(works.get(), ERR_AMP_PROT), 0) << c.prot;
    }
}

TEST_F(Decode, ProtectionByteOtherBits) {
    Feed(StatusText("00", 0, 0, 0, 0, 2048, 2048, "04"));  // bit 6: band stand-by
    EXPECT_EQ(ExistError(works.get(), ERR_BAND_STANDBY), 1);
    EXPECT_EQ(ExistError(works.get(), ERR_AMP_PROT), 0);
    Feed(StatusText("00", 0, 0, 0, 0, 2048, 2048, "02"));  // bit 5: input power
    EXPECT_EQ(ExistError(works.get(), ERR_PWR_IN), 1);

    // Micro reset: only once the board answered "MR0", and once.
    Feed(StatusText("00", 0, 0, 0, 0, 2048, 2048, "08"));
    EXPECT_EQ(ExistError(works.get(), ERR_MICRO_RESET), 0);
    works->microResetFlags.store(1);
    Feed(StatusText("00", 0, 0, 0, 0, 2048, 2048, "08"));
    EXPECT_EQ(ExistError(works.get(), ERR_MICRO_RESET), 1);
    // Bit 0 came from the board's MR0 answer; bit 1 was added when the alarm was raised.
    EXPECT_EQ(works->microResetFlags.load(), 3);
}

TEST_F(Decode, HighSwrAndTheResetConfirmation) {
    // Bit 1 of the second nibble reports high SWR. It raises the alarm and also sets the
    // protection bit in alarmState.
    Feed(StatusText("02"));
    EXPECT_EQ(ExistError(works.get(), ERR_HI_SWR), 1);
    EXPECT_NE(works->alarmState.load() & kAlarmStateProtection, 0);
    // The reset confirmation is set while the alarm is still listed; the next status without the
    // SWR bit then clears the alarm and both state bits.
    works->alarmState.fetch_or(kAlarmStateResetDone);
    Feed(StatusText("00"));
    EXPECT_EQ(ExistError(works.get(), ERR_HI_SWR), 0);
    EXPECT_EQ(works->alarmState.load() & 0x03, 0);
    // Bit 1 without bit 0 confirmed as well; bit 2 stays.
    works->alarmState.store(kAlarmStateResetDone | kAlarmStateTemporary);
    Feed(StatusText("04"));  // protection still active: confirmation waits on the SWR rule only
    EXPECT_EQ(works->alarmState.load(), kAlarmStateTemporary);
}

TEST_F(Decode, BypassAndAttenuatorFollowTheBoard) {
    LogCapture log;
    // Starting from 0 makes the bypass bit, 0x08 of the second nibble, a change, which is what the
    // log line reports.
    works->ampBypassed.store(0);
    Feed(StatusText("08"));
    EXPECT_EQ(works->ampBypassed.load(), 1);
    EXPECT_TRUE(log.contains("--------------- AMPL ERRORE : bypass on "));
    Feed(StatusText("00"));
    EXPECT_EQ(works->ampBypassed.load(), 0);
    EXPECT_TRUE(log.contains("--------------- AMPL ERRORE : bypass off "));

    struct Case {
        const char* s0s1;
        std::uint8_t v;
        const char* text;
    };
    // The two upper bits of the first nibble are the pads: bit 3 for 3 dB and bit 2 for 2 dB.
    // Shifted down by two they give the stored value, so 'C' (12) is 3 and '8' is 2.
    const Case cases[] = {{"C0", 3, "STATE DA ERRORE : attenuatore 3dB=on 2dB=on"},
                          {"80", 2, "STATE DA ERRORE : attenuatore 3dB=on 2dB=off"},
                          {"40", 1, "STATE DA ERRORE : attenuatore 3dB=off 2dB=on"},
                          {"00", 0, "STATE DA ERRORE : attenuatore 3dB=off 2dB=off"}};
    for (const auto& c : cases) {
        Feed(StatusText(c.s0s1));
        EXPECT_EQ(works->attenuator.load(), c.v) << c.s0s1;
        EXPECT_EQ(works->attenuatorActual.load(), c.v);
        EXPECT_EQ(works->attenuatorShown.load(), c.v);
        EXPECT_TRUE(log.contains(c.text)) << c.text;
    }
    // An attenuator command not yet confirmed: the board's pads are not taken.
    works->attenuator.store(2);
    works->attenuatorActual.store(0);
    Feed(StatusText("C0"));
    EXPECT_EQ(works->attenuator.load(), 2);
    // Nor during an autotune.
    works->attenuatorActual.store(2);
    works->autotuneState.store(1);
    Feed(StatusText("C0"));
    EXPECT_EQ(works->attenuator.load(), 2);
}

TEST_F(Decode, NonHexNibbleSetsAllBits) {
    // charToInt returns -1 for 'Z', and -1 held in a byte is 0xFF, so the high SWR bit counts as
    // set too.
    Feed(StatusText("0Z"));
    EXPECT_EQ(works->ampStatus1.load(), 0xFF);
    EXPECT_EQ(ExistError(works.get(), ERR_HI_SWR), 1);
}

TEST_F(Decode, ShortStatusIsRetriedWithoutReadingPastIt) {
    LastCmdSent(works.get(), 'S', 'T', CMD_ST);
    // The first nibbles are readable, but a status that is too short is refused as a whole and no
    // field is stored.
    Feed("ST0F1234;");
    EXPECT_EQ(works->ampStatus1.load(), 0);
    EXPECT_EQ(works->adcPwrIn.load(), 0);
    EXPECT_EQ(linearProcessStatus.load(), CMD_ST);
    EXPECT_EQ(works->retryCount.load(), 1);
    // Over-long: the fields are at their places, the rest is ignored.
    Feed(StatusText("01").substr(0, 36) + "EXTRA;");
    EXPECT_EQ(works->ampStatus1.load(), 1);
}

TEST_F(Decode, RecoveryPhaseEndsOnTheStatusAnswer) {
    LogCapture log;
    works->errorRecoveryPhase.store(2);
    Feed(StatusText());
    EXPECT_EQ(works->errorRecoveryPhase.load(), 0);
    EXPECT_TRUE(log.contains(">>> ERRORI: End Gest Errori!!"));
}

}  // namespace
}  // namespace hfamp::test
