// Calibration rows, detector offsets, the unit's name and info.txt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "amp/telemetry.h"
#include "core/calibration_files.h"
#include "setup_rig.h"

namespace hfamp::test {
namespace {

// The tests put a small text file into the rig's settings directory, call the reader or writer
// under test on the works record, then check the record, the log and the file left behind. The
// three offsets are stored here because ReadConfigFile adds them to the detector readings when it
// works out its factors, so they must be in the record before it runs. The offset tests start from
// these same non-zero values, and InfoRig adds the readings that info.txt reports.
struct CalRig : Rig {
    CalRig() {
        w->KostPWRIN.store(150);
        w->KostFORW.store(140);
        w->KostREFL.store(100);
    }
};

// A factor is the watts divided by the square of reading plus offset, with KostFORW for forward,
// KostREFL for reflected and KostPWRIN for input. In the first row that is 100 / (1000 + 140)², 50
// / (500 + 100)² and 10 / (100 + 150)².
TEST(ConfigFile, RowsParseInCNotationWithTheOffsets) {
    CalRig r;
    r.put("config.txt",
          "; start end refW fwdReading ...\n"
          "1800000 30000000 100 1000 50 500 10 100 -0.007 12 25 100 600 1 2 3 4 5 6 7 8 9 10 11\n"
          "0x1C9C380\t030000000 100\n"       // hexadecimal and octal frequencies, the rest missing
          "\n"                                // an empty line is a row too
          "7000000 7300000 1e2 1000 abc 5\n");  // parsing stops where a number is missing
    LogCapture log;
    ReadConfigFile(r.w);
    // The file has five lines but four rows: the line starting with a semicolon is dropped, while
    // the blank line counts.
    ASSERT_EQ(r.w->calRowCount, 4);
    ASSERT_EQ(r.w->calTable.size(), 4u);

    const CalRow& a = r.w->calTable[0];
    EXPECT_EQ(a.startHz, 1800000u);
    EXPECT_EQ(a.endHz, 30000000u);
    EXPECT_NEAR(a.kFwd, 100.0 / (1140.0 * 1140.0), 1e-10);  // ≈ 7.6947e-5
    EXPECT_NEAR(a.kRefl, 50.0 / (600.0 * 600.0), 1e-10);
    EXPECT_NEAR(a.kIn, 10.0 / (250.0 * 250.0), 1e-10);
    EXPECT_FLOAT_EQ(a.kReflCorr, -0.007f);
    EXPECT_FLOAT_EQ(a.limPwrIn, 12.0f);
    EXPECT_FLOAT_EQ(a.limCurrent, 25.0f);
    EXPECT_FLOAT_EQ(a.limRefl, 100.0f);
    EXPECT_FLOAT_EQ(a.limFwd, 600.0f);
    // The spare columns alternate between the two arrays: 1 goes to spareA[0], 2 to spareB[0], and
    // so on up to 9 and 10 in the last pair, with 11 left for the single spare.
    EXPECT_EQ(a.spareA[0], 1);
    EXPECT_EQ(a.spareB[0], 2);
    EXPECT_EQ(a.spareA[4], 9);
    EXPECT_EQ(a.spareB[4], 10);
    EXPECT_EQ(a.spare, 11);

    const CalRow& b = r.w->calTable[1];
    // 0x1C9C380 is 30000000 in decimal. The leading zero of the second column makes it octal, so
    // the end is 6291456 and not thirty million.
    EXPECT_EQ(b.startHz, 30000000u);
    EXPECT_EQ(b.endHz, 030000000u);
    // With no reading in the row only the offset is left in the divisor, so the factor is 100 /
    // 140², about 0.0051. The reflected one has no watts either and becomes 0 / 100², which is 0.
    EXPECT_FLOAT_EQ(b.kFwd, 100.0f / (140.0f * 140.0f));  // column 4 missing: 0
    EXPECT_FLOAT_EQ(b.kRefl, 0.0f);
    EXPECT_FLOAT_EQ(b.limFwd, 0.0f);

    // The blank line keeps its place in the table with zeros, so the row after it is at index 3.
    EXPECT_EQ(r.w->calTable[2].startHz, 0u);

    const CalRow& d = r.w->calTable[3];
    EXPECT_NEAR(d.kFwd, 100.0 / (1140.0 * 1140.0), 1e-10);
    EXPECT_FLOAT_EQ(d.kRefl, 0.0f);  // "abc" stops the scan: every later column is 0
    EXPECT_FLOAT_EQ(d.limPwrIn, 0.0f);

    EXPECT_TRUE(log.contains("N row Config File 4 \n"));
    // The echo shows the computed factors and not the columns read: 0.0001389 is 50 / 360000 and
    // 0.0001600 is 10 / 62500.
    EXPECT_TRUE(log.contains(
        "->1800000,30000000,0.0000769,0.0001389,0.0001600,-0.0070000 (10.00,100.00) Soglie: PWIN 12.0, "
        "Corrente: 25.0, REFL: 100.0, FWD: 600.0\n"));
}

// Both cases end with no rows, and the log tells them apart: a file of comments reports a count of
// 0, a missing file reports that it was not found.
TEST(ConfigFile, CommentsOnlyOrNoFileGiveNoRows) {
    {
        CalRig r;
        r.put("config.txt", "; nothing\n;here\r\n");
        LogCapture log;
        ReadConfigFile(r.w);
        EXPECT_EQ(r.w->calRowCount, 0);
        EXPECT_TRUE(r.w->calTable.empty());
        EXPECT_TRUE(log.contains("N row Config File 0 \n"));
    }
    {
        CalRig r;
        LogCapture log;
        ReadConfigFile(r.w);
        EXPECT_EQ(r.w->calRowCount, 0);
        EXPECT_TRUE(log.contains("Config File not FOUND!!"));
        EXPECT_TRUE(log.contains("can't open /opt/set/config.txt"));
        EXPECT_FALSE(r.has("config.txt"));  // only its first save creates it
    }
}

// A factor that would divide by zero or come out infinite is skipped for
// the channel's built-in one: a NaN reached every power and info.txt.
TEST(ConfigFile, FactorsThatAreNotNumbersGiveWayToTheBuiltInOnes) {
    // With all offsets at 0 a blank row gives 0 / 0, which is NaN, and a reading of 0 under 100 W
    // gives 100 / 0, which is infinite. The correction is taken as it stands with no division, so
    // a missing one is a plain 0 and stays. In the last case 1e39 is above the largest float,
    // about 3.4e38, so channel 2 must fall back even though dividing by 250² would bring the
    // result back into range.
    struct Case {
        const char* name;
        const char* file;
        bool offsets;                 // config_offset.txt's values, or none at all
        std::vector<int> builtIn;     // channels whose built-in factor serves
    } cases[] = {
        {"blank row, no offsets", "\n30000000\n", false, {0, 1, 2}},
        {"reading 0 with offset 0", "1800000 30000000 100 0 50 0 10 0 -0.01\n30000000\n", false, {0, 1, 2}},
        {"inf and nan in the columns", "1800000 30000000 inf 1000 nan 500 10 100 inf\n30000000\n", true,
         {0, 1, 3}},
        {"1e39 beyond the float range", "1800000 30000000 100 1000 50 500 1e39 100 -0.01\n30000000\n", true,
         {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CalRig r;
        // CalRig has already stored working offsets, so the cases that need a zero divisor must
        // clear them before the file is read.
        if (!c.offsets) {
            r.w->KostPWRIN.store(0);
            r.w->KostFORW.store(0);
            r.w->KostREFL.store(0);
        }
        r.put("config.txt", c.file);
        LogCapture log;
        ReadConfigFile(r.w);
        ASSERT_EQ(r.w->calRowCount, 2);
        // 14.07 MHz lies between the 1.8 and 30 MHz of the first row in the cases that give it a
        // range.
        r.w->txFrequency.store(14070000);
        const char* names[] = {"forward", "reflected", "input", "reflected correction"};
        // The channel number is also the index into names: 0 forward, 1 reflected, 2 input, 3
        // reflected correction.
        for (int ch = 0; ch < 4; ++ch) {
            const float k = SearchK(r.w, ch);
            EXPECT_TRUE(std::isfinite(k)) << names[ch];
            const bool builtIn = std::find(c.builtIn.begin(), c.builtIn.end(), ch) != c.builtIn.end();
            if (builtIn) {
                EXPECT_FLOAT_EQ(k, BuiltInK(ch)) << names[ch];
            }
            // Checked in both directions: the message must appear for a channel that falls back
            // and must be absent for one whose own factor was kept.
            EXPECT_EQ(log.contains(std::string("config.txt row 1: ") + names[ch] + " factor skipped"), builtIn)
                << names[ch];
            // A finite factor is not enough by itself, the power computed from it has to be finite
            // too.
            EXPECT_TRUE(std::isfinite(CalcolaWatt(0.0f, 500.0f, k))) << names[ch];
        }
        EXPECT_FALSE(log.contains("nan")) << "the row echo";
    }
}

// The record starts with 150, 140 and 100 from CalRig, so an expected 0 shows that loading clears
// an offset the file does not give. Hexadecimal 0x8C is 140 and octal 017 is 15. When a key is
// repeated the last line wins, so -5 followed by 7 leaves 7.
TEST(ConfigOffsetFile, ValuesInCNotationAndAbsentKeys) {
    struct Case {
        const char* file;
        int pwrIn, fwd, refl;
    } cases[] = {
        {"KostPWRIN: 150\nKostFORW: 0x8C\nKostREFL: 017\n", 150, 140, 15},
        {"KostFORW: 120\r\n", 0, 120, 0},                 // absent keys stay 0
        {"; comment\nKostREFL: -5\nKostREFL: 7\n", 0, 0, 7},
        {"KostPWRIN: x\nKostFORW:140\n", 0, 0, 0},        // no number / no space: nothing
        {"KostPWRIN: 99999999999\n", 0, 0, 0},            // does not fit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        CalRig r;
        r.put("config_offset.txt", c.file);
        LoadConfigOffsetFile(r.w);
        EXPECT_EQ(r.w->KostPWRIN.load(), c.pwrIn);
        EXPECT_EQ(r.w->KostFORW.load(), c.fwd);
        EXPECT_EQ(r.w->KostREFL.load(), c.refl);
        EXPECT_EQ(r.get("config_offset.txt"), c.file);  // never rewritten when it is there
    }
}

// A rejected value leaves its offset at 0, and the log quotes the text between dashes. The valid
// KostREFL after the two bad lines is still loaded and draws no message, so one bad line does not
// end the reading.
TEST(ConfigOffsetFile, AValueThatIsNoNumberInRangeIsLogged) {
    CalRig r;
    r.put("config_offset.txt", "KostPWRIN: 99999999999\nKostFORW: x\nKostREFL: 100\n");
    LogCapture log;
    LoadConfigOffsetFile(r.w);
    EXPECT_EQ(r.w->KostPWRIN.load(), 0);
    EXPECT_EQ(r.w->KostREFL.load(), 100);
    EXPECT_TRUE(log.contains(
        "config_offset.txt: KostPWRIN: -99999999999- is not a number in range, the offset stays 0"));
    EXPECT_TRUE(log.contains("config_offset.txt: KostFORW: -x- is not a number in range"));
    EXPECT_FALSE(log.contains("config_offset.txt: KostREFL"));
}

// The echo prints the converted number in decimal, so 0x8C in the file appears as 140.
TEST(ConfigOffsetFile, EchoesEachOffset) {
    CalRig r;
    r.put("config_offset.txt", "KostFORW: 0x8C\n");
    LogCapture log;
    LoadConfigOffsetFile(r.w);
    EXPECT_TRUE(log.contains("************ KostFORW: 140\n"));
}

// Here loading also writes: with no file present the defaults go into the record and into a new
// file, in decimal and in a fixed key order.
TEST(ConfigOffsetFile, MissingFileIsCreatedWithTheDefaults) {
    CalRig r;
    LoadConfigOffsetFile(r.w);
    EXPECT_EQ(r.w->KostPWRIN.load(), 150);
    EXPECT_EQ(r.w->KostFORW.load(), 140);
    EXPECT_EQ(r.w->KostREFL.load(), 100);
    EXPECT_EQ(r.get("config_offset.txt"), "KostPWRIN: 150\nKostFORW: 140\nKostREFL: 100\n");
    // One remount to read-write for the new file and one back to read-only.
    EXPECT_EQ(r.sim.platform->remountCount(), 2);

    // The factors of config.txt use them.
    r.put("config.txt", "1800000 30000000 100 1000\n");
    ReadConfigFile(r.w);
    ASSERT_EQ(r.w->calRowCount, 1);
    // 100 / (1000 + 140)² with the default forward offset of 140.
    EXPECT_NEAR(r.w->calTable[0].kFwd, 7.6947e-5, 1e-9);
}

// A non-zero result makes the read-write remount fail, and the writer must then stop before it
// creates the file.
TEST(ConfigOffsetFile, WriteNeedsTheRemount) {
    CalRig r;
    r.sim.platform->remountRwResult = 1;
    LogCapture log;
    writeConfigOffset(r.w);
    EXPECT_FALSE(r.has("config_offset.txt"));
    EXPECT_TRUE(log.contains("can't mount rw /opt/set/ error "));
}

// Each line replaces the one before, so an empty last line gives an empty name even when a real
// name stands above it.
TEST(NameFile, LastLineIsTheName) {
    struct Case {
        const char* file;
        const char* name;
    } cases[] = {
        {"first\nQUV ZEF 1200\n", "QUV ZEF 1200"},
        {"IK0ABC\r\n", "IK0ABC"},
        {"one\ntwo", "two"},
        {"name\n\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        CalRig r;
        r.put("name.txt", c.file);
        LogCapture log;
        LoadNameQUVZEF(r.w);
        EXPECT_STREQ(r.w->unitName, c.name);
        EXPECT_TRUE(log.contains(std::string("************ NOME: ") + c.name + "\n"));
    }
    CalRig r;
    // The old name is put in first so that the check proves a missing file clears it.
    std::strcpy(r.w->unitName, "stale");
    LoadNameQUVZEF(r.w);
    EXPECT_STREQ(r.w->unitName, "");

    // A line of 150 characters is cut to 99.
    r.put("name.txt", std::string(150, 'n') + "\n");
    LoadNameQUVZEF(r.w);
    EXPECT_EQ(std::string(r.w->unitName), std::string(99, 'n'));
}

// Fixed readings for the report, chosen so that each prints as a recognisable number: an ADC
// current of 2048 gives 007.0A, for example. The type and variant are the characters '0' and '1',
// not the numbers, and together they print as EU and 120W.
struct InfoRig : CalRig {
    InfoRig() {
        std::strcpy(w->dateTimeText, "2024-05-01 12:00:00");
        std::strcpy(w->swVersion, "01.061");
        std::strcpy(w->boardVersion, "FW1.23");
        std::strcpy(w->eePage0, "SN000123");
        std::strcpy(w->eePage1, "QUV Company");
        std::strcpy(w->eePage2, "HW2");
        w->ampType.store('0');
        w->ampVariant.store('1');
        w->pwrFwd.store(100.0f);
        w->pwrRefl.store(2.5f);
        w->pwrIn.store(5.0f);
        w->swr.store(1.4f);
        w->adcCurrent.store(2048.0f);
        w->temp1.store(40.0f);
        w->temp2.store(45.5f);
        w->cpuTemp.store(50.0f);
        w->gpuTemp.store(48.0f);
        w->MaxTemperature.store(70.0f);
        w->fanPercentSent.store(35);
        w->ampStatus0.store(0x0C);
        w->ampStatus1.store(0x01);
        w->retryTotal.store(3);
        w->linkRestarts.store(1);
        w->tinyVersion.store(0x0A);
        w->tinyAdc12V.store(100);
        w->tinyAdc15V.store(120);
        w->tinyAdcAmp.store(200);
    }
    // The voltages come from the same conversion the program uses, so the tests check the layout
    // of this line and not the conversion itself. The version 0x0A is printed in hexadecimal,
    // hence "ver. a".
    std::string Volts() {
        return Format("ver. a, V12: %02.01fV, V15: %02.01fV, Vamp: %02.01fV\n", CalvTensVadcAmp(w, 100),
                      CalvTensVadcAmp(w, 120), CalvTensVadcAmp(w, 200));
    }
};

TEST(InfoFile, CelsiusContents) {
    InfoRig r;
    WrInfoFile(r.w);
    // The whole file is compared, so the spaces before some line ends are part of the expected
    // format.
    EXPECT_EQ(r.get("info.txt"),
              "TIME: 2024-05-01 12:00:00\n"
              "SW ver. 01.061\nFW ver. FW1.23\nHW ver. HW2\n"
              "Serial Number: SN000123 \nCompany: QUV Company\nTYPE: EU\nMAXPOWER: 120W\n"
              "FWD:100.0 \nRFL:2.5 \nPW:5.0 \nSWR:1.4\n"
              "Current:007.0A (2048.0), Tbrd:40.00°C, Thsk:45.50°C\n"
              "CPU:50.0°C, GPU:48.0°C\n"
              "Set Point Alarm 70.00°C, FAN: 35% \n"
              "State 0x0c 0x01,ES:3,ER:1 \n" +
                  r.Volts());
}

TEST(InfoFile, FahrenheitContents) {
    InfoRig r;
    r.w->TempMode.store(1);
    WrInfoFile(r.w);
    const std::string text = r.get("info.txt");
    // Each reading is converted as C × 9 / 5 + 32: 40 gives 104, 45.5 gives 113.9 and 70 gives
    // 158. The set point has one decimal here but two in the Celsius report.
    EXPECT_NE(text.find("Current:007.0A (2048.0), Tbrd:104.00°F, Thsk:113.90°F\n"), std::string::npos) << text;
    EXPECT_NE(text.find("CPU:122.0°F, GPU:118.4°F\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Set Point Alarm 158.0°F, FAN: 35% \n"), std::string::npos) << text;
}

TEST(InfoFile, UnknownModelAndUnterminatedIdentity) {
    InfoRig r;
    r.w->ampType.store('2');
    r.w->ampVariant.store(0xFF);
    // The field is filled to its last byte, so the writer must stop at the field's size. If it
    // looked for a terminator it would run on into whatever follows, and the text after the serial
    // number would not match.
    std::memset(r.w->eePage0, 'S', sizeof r.w->eePage0);  // no terminator
    WrInfoFile(r.w);
    const std::string text = r.get("info.txt");
    EXPECT_NE(text.find("\nTYPE: \nMAXPOWER: \n"), std::string::npos) << text;
    EXPECT_NE(text.find("Serial Number: " + std::string(sizeof r.w->eePage0, 'S') + " \nCompany: QUV Company\n"),
              std::string::npos)
        << text;
}

// The earlier info.txt must survive, so the remount has to succeed before the old file is touched.
TEST(InfoFile, FailedRemountIsLoggedTwiceAndWritesNothing) {
    InfoRig r;
    r.put("info.txt", "old\n");
    r.sim.platform->remountRwResult = 1;
    LogCapture log;
    WrInfoFile(r.w);
    EXPECT_EQ(r.get("info.txt"), "old\n");
    EXPECT_EQ(log.count("can't mount rw /opt/set/ error "), 2u);  // system log and error stream
}

}  // namespace
}  // namespace hfamp::test
