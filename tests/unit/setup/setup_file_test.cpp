// The setup file: defaults, conversions both ways, the echo, the write.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/setup_file.h"
#include "setup_rig.h"

namespace hfamp::test {
namespace {

// What a new unit's setup.txt holds, key by key in the file's order.
constexpr const char* kDefaultFile =
    "Passphrase: \n"
    "EnableKeyb: 1\n"
    "EnableSpi: 0\n"
    "EnableTouch: 0\n"
    "DelayedTouch: 0\n"
    "EnableGPIO: 1\n"
    "EnableRead: 0\n"
    "EnableWrite: 0\n"
    "EnableCAT: 0\n"
    "EnableLinear: 1\n"
    "EnableTime: 1\n"
    "WebSocket: 1\n"
    "Pitch: 2500\n"
    "Quality: 100\n"
    "AudioIn: plughw:1,0\n"
    "InChannels: 2\n"
    "AudioCompress: 30000\n"
    "AudioOut: plughw:1,0\n"
    "Server: 127.0.0.1\n"
    "TcpPort: 6666\n"
    "CatPort: /dev/KEVOCAT\n"
    "SerPort: /dev/KEVOSER\n"
    "LinPort: /dev/ttyAMA0\n"
    "NumAntenna: 1\n"
    "EnablePwrPeak: 0\n"
    "TempMode: 0\n"
    "FreqSensIn: 0\n"
    "FreqPeriodTime: 10\n"
    "AttenuatorTune: 0\n"
    "SWRescAutoTune: 0\n"
    "ViewTimeStr: 0\n"
    "ViewTemp: 0\n"
    "MaxTemperature: 700\n"
    "MaxTemperature2: 800\n"
    "AutoTuneMaxCicli: 0\n"
    "PowerUnits: 0\n"
    "SaveScreenIdx: 0\n"
    "AutoTuneMode: 0\n"
    "EnableFFT: 0\n"
    "Divide: 4\n"
    "MaxTempAllowed: 75\n"
    "MaxTempAllowed2: 85\n"
    "PSpar1: 1\n"
    "PSpar2: 1000\n"
    "Isteresi1: 3\n"
    "Isteresi2: 1\n"
    "PSpar3: 0\n"
    "PSpar4: 0\n"
    "OffsetPlot: 0\n"
    "RefLevelPlot: 0\n"
    "RefPosPlot: 10\n"
    "PointDivPlot: 10\n"
    "CatSerialPort: /dev/KEVO817\n"
    "TUNEenabled: 0\n"
    "TUNEpttout: 1\n"
    "NumBanco: 0\n"
    "GMpar1: 2\n"
    "GMpar2: 100\n"
    "Peak_media: 2\n"
    "Peak_ValDec: 10\n"
    "Peak_TimeDec: 1\n"
    "Peak_Time: 3000\n"
    "MAXbank: 3\n"
    "BTN_longpress_Time: 5\n"
    "EnableDebug: 0\n"
    "Enable1600: 1\n"
    "EnableLOGTemp: 0\n"
    "AudioBuffers: 20\n"
    "AutoTuneTipo: 0\n"
    "CPUTempVentola: 80\n"
    "CPUPercVentola: 70\n"
    "ChunkTime: 10.000000\n"
    "BufferingTime: 100.000000\n"
    "FANmode: 0\n"
    "ViewType: 1\n"
    "ViewTX: 0\n"
    "WTenable: 0\n"
    "WTposition: 0\n"
    "WTscroll: 0\n"
    "WTminVal: -140.000000\n"
    "WTmaxVal: -40.000000\n"
    "LocalRemote: 0\n"
    "HxrUsbVendor: 0000\n"
    "HxrUsbQuv: 0000\n"
    "HxrUsbT1: 0000\n"
    "HxrUsbT2: 0000\n";

// The ranges are compared by hand, so the result does not depend on the locale, and a negative
// char simply falls outside all three ranges.
bool IsAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// "A" and six of A-Z, a-z, 0-9.
bool IsPassphraseShape(const std::string& p) {
    // The length is tested first, so a short or empty string is refused before its characters
    // matter. The loop below tests the leading A again, which changes nothing.
    if (p.size() != 7 || p[0] != 'A') return false;
    for (char c : p)
        if (!IsAlnum(c)) return false;
    return true;
}

// The key of an echo line "Key: -value-", or empty.
std::string EchoKey(const std::string& line) {
    // The first ": -" ends the key. In "WTminVal: --140.000000-" it stands right after WTminVal,
    // and the second dash is the minus sign of the value.
    const std::size_t colon = line.find(": -");
    // The order of the tests matters: an empty line has no ": -" and is turned away before back()
    // is called, which is undefined on an empty string.
    if (colon == std::string::npos || colon == 0 || line.back() != '-') return {};
    // A key has only letters, digits and underscores. A message such as "setup.txt: ViewTX: -x-"
    // is therefore not taken for an echo, because the text before its ": -" contains a dot and a
    // space.
    for (std::size_t i = 0; i < colon; ++i)
        if (!IsAlnum(line[i]) && line[i] != '_') return {};
    return line.substr(0, colon);
}

// Covers the first start. readSetup answers 1 when it had to create the file, 0 when it read one,
// and -1 when one is there but cannot be opened.
TEST(SetupFile, MissingFileIsCreatedWithTheDefaultsInOrder) {
    Rig r;
    LogCapture log;
    EXPECT_EQ(readSetup(r.w), 1);
    const std::string file = r.get("setup.txt");
    EXPECT_EQ(file, kDefaultFile);
    EXPECT_EQ(SplitLines(file).size(), 86u);
    // The file holds the passphrase, so only its owner may read or write it.
    EXPECT_EQ(r.mode("setup.txt"), 0600u);
    EXPECT_TRUE(log.contains("Init Setup! "));
    EXPECT_TRUE(log.contains("can't open /opt/set/setup.txt"));

    // The run-time defaults are in the typed fields.
    EXPECT_EQ(r.w->TcpPort.load(), 6666);
    EXPECT_EQ(r.w->audioCompressIn.load(), 30000);
    // The file counts this value in tenths of a degree, so the 700 in the text is 70.0 here.
    // BTN_longpress_Time is scaled the same way: 5 becomes 0.5.
    EXPECT_FLOAT_EQ(r.w->MaxTemperature.load(), 70.0f);
    EXPECT_EQ(r.w->MAXbank.load(), 3);
    EXPECT_DOUBLE_EQ(TIME_LONG_PRESS.load(), 0.5);
    // These record fields hold the character from the file, so they are compared with '1' and not
    // with the number 1.
    EXPECT_EQ(r.record->serialLinkOn.load(), '1');
    EXPECT_EQ(r.record->catSerialOn.load(), '1');
    EXPECT_EQ(r.w->running.load(), 1);
    EXPECT_EQ(r.w->ModeWorkIdx.load(), -1);

    // Read back, the same file comes out again.
    EXPECT_EQ(readSetup(r.w), 0);
    EXPECT_EQ(r.record->FFTactive.load(), '1');  // Enable1600 comes after EnableFFT
    // This write starts from values that were parsed from text, so the comparison below covers the
    // whole round trip of all 86 lines, scaling and float formatting included.
    writeSetup(r.w);
    EXPECT_EQ(r.get("setup.txt"), kDefaultFile);
}

TEST(SetupFile, AFileThatExistsButCannotBeReadIsNotReplaced) {
    Rig r;
    // A link to itself is there, but cannot be opened.
    ASSERT_EQ(::symlink("setup.txt", r.sim.dir.file("setup.txt").c_str()), 0);
    LogCapture log;
    // Opening a link that points to itself fails with a loop error and not with "no such file",
    // and it fails for root too, where taking away the permissions would not help. That error must
    // give -1, not the 1 of a newly created file.
    EXPECT_EQ(readSetup(r.w), -1);
    EXPECT_TRUE(log.contains("can't open /opt/set/setup.txt"));
    EXPECT_FALSE(log.contains("Init Setup! "));
    // A write has to remount the file system first, so a count of zero shows that no write was
    // even tried.
    EXPECT_EQ(r.sim.platform->remountCount(), 0);
}

// One row of the conversion table: a single input line, a look at the value it produced, and the
// line expected after saving.
struct ConversionCase {
    // The line has no newline, which the loop adds, and it must contain a colon, because the key
    // is cut out with strchr.
    const char* line;                       // in the file
    // Takes the Rig because the values live in different places: in w, in record, or in globals
    // such as PeakDecrement, for which the argument stays unused.
    std::function<void(Rig&)> check;        // typed fields after reading
    // This may differ from the input where the conversion loses or normalises something:
    // EnableDebug 2 is saved as 0, and hex digits come back in lower case.
    const char* written;                    // the key's line after writeSetup
};

TEST(SetupFile, EachKindOfValueIsConvertedAndWrittenBack) {
    // OffsetPlot is divided by ten as a whole number, truncating toward zero: 25 becomes 2.0 and
    // is saved as 20, and -25 becomes -2.0 and is saved as -20. MaxTemperature and Peak_ValDec
    // keep their tenth: 655 is 65.5 and 15 is 1.5. NumAntenna counts from 1 in the file and from 0
    // in antennaIdx.
    const ConversionCase cases[] = {
        {"NumAntenna: 3", [](Rig& r) { EXPECT_EQ(r.w->antennaIdx.load(), 2); }, "NumAntenna: 3"},
        {"TempMode: 1", [](Rig& r) { EXPECT_EQ(r.w->TempMode.load(), 1); }, "TempMode: 1"},
        {"ViewType: 4", [](Rig& r) { EXPECT_EQ(r.w->ViewType.load(), 4); }, "ViewType: 4"},
        {"EnableDebug: 2", [](Rig& r) { EXPECT_EQ(r.w->EnableDebug.load(), 2); }, "EnableDebug: 0"},
        {"EnableDebug: 1", [](Rig& r) { EXPECT_EQ(r.w->EnableDebug.load(), 1); }, "EnableDebug: 1"},
        {"OffsetPlot: 25", [](Rig& r) { EXPECT_DOUBLE_EQ(r.w->OffsetPlot.load(), 2.0); }, "OffsetPlot: 20"},
        {"OffsetPlot: -25", [](Rig& r) { EXPECT_DOUBLE_EQ(r.w->OffsetPlot.load(), -2.0); }, "OffsetPlot: -20"},
        {"MaxTemperature: 655", [](Rig& r) { EXPECT_FLOAT_EQ(r.w->MaxTemperature.load(), 65.5f); },
         "MaxTemperature: 655"},
        {"SWRescAutoTune: 150", [](Rig& r) { EXPECT_FLOAT_EQ(r.w->SWRescAutoTune.load(), 1.5f); },
         "SWRescAutoTune: 150"},
        // 0.53 and 1.53 are not exact in binary; they must not lose a hundredth per save.
        {"SWRescAutoTune: 53", [](Rig& r) { EXPECT_FLOAT_EQ(r.w->SWRescAutoTune.load(), 0.53f); },
         "SWRescAutoTune: 53"},
        {"SWRescAutoTune: 153", [](Rig& r) { EXPECT_FLOAT_EQ(r.w->SWRescAutoTune.load(), 1.53f); },
         "SWRescAutoTune: 153"},
        {"Peak_ValDec: 15", [](Rig&) { EXPECT_DOUBLE_EQ(PeakDecrement.load(), 1.5); }, "Peak_ValDec: 15"},
        {"BTN_longpress_Time: 8", [](Rig&) { EXPECT_DOUBLE_EQ(TIME_LONG_PRESS.load(), 0.8); },
         "BTN_longpress_Time: 8"},
        {"Peak_media: 4", [](Rig&) { EXPECT_EQ(fattoremedia.load(), 4); }, "Peak_media: 4"},
        {"Peak_Time: 1500", [](Rig&) { EXPECT_EQ(TimerPeakSec.load(), 1500); }, "Peak_Time: 1500"},
        {"AudioCompress: 64000",
         [](Rig& r) {
             // One key feeds two fields, and both must follow it.
             EXPECT_EQ(r.w->audioCompressIn.load(), 64000);
             EXPECT_EQ(r.w->audioBitrate.load(), 64000);
         },
         "AudioCompress: 64000"},
        {"TcpPort: 7000", [](Rig& r) { EXPECT_EQ(r.w->TcpPort.load(), 7000); }, "TcpPort: 7000"},
        {"Divide: 8", [](Rig& r) { EXPECT_EQ(r.w->Divide.load(), 8); }, "Divide: 8"},
        {"TUNEenabled: 1", [](Rig& r) { EXPECT_EQ(r.w->TUNEenabled.load(), 1); }, "TUNEenabled: 1"},
        {"NumBanco: 7", [](Rig& r) { EXPECT_EQ(r.w->NumBanco.load(), 7); }, "NumBanco: 7"},
        {"RefLevelPlot: -30", [](Rig& r) { EXPECT_EQ(r.w->RefLevelPlot.load(), -30); }, "RefLevelPlot: -30"},
        {"WTenable: 1", [](Rig& r) { EXPECT_EQ(r.w->waterfallFlags.load(), 0x11); }, "WTenable: 1"},
        {"WTposition: 1", [](Rig& r) { EXPECT_EQ(r.w->waterfallFlags.load(), 0x22); }, "WTposition: 1"},
        {"WTminVal: -120.5", [](Rig& r) { EXPECT_DOUBLE_EQ(r.w->WTminVal.load(), -120.5); },
         "WTminVal: -120.500000"},
        {"ChunkTime: 20.0",
         [](Rig& r) {
             // A chunk time in milliseconds becomes a frame count at 48 frames per millisecond, so
             // 20 ms gives 960. Playback and capture get the same size.
             EXPECT_EQ(r.w->playFrames.load(), 960);
             EXPECT_EQ(r.w->captureFrames.load(), 960);
         },
         "ChunkTime: 20.000000"},
        {"BufferingTime: 200", [](Rig& r) { EXPECT_EQ(r.w->bufferingPackets.load(), 20); },
         "BufferingTime: 200.000000"},
        {"Server: 10.0.0.1", [](Rig& r) { EXPECT_STREQ(r.w->serverText, "10.0.0.1"); }, "Server: 10.0.0.1"},
        {"LinPort: /dev/ttyUSB0", [](Rig& r) { EXPECT_STREQ(r.record->LinPort, "/dev/ttyUSB0"); },
         "LinPort: /dev/ttyUSB0"},
        {"EnableRead: 1", [](Rig& r) { EXPECT_EQ(r.record->EnableRead.load(), '1'); }, "EnableRead: 1"},
        {"LocalRemote: 1", [](Rig& r) { EXPECT_EQ(r.w->LocalRemote.load(), 1); }, "LocalRemote: 1"},
        {"HxrUsbVendor: 1D5f", [](Rig& r) { EXPECT_EQ(r.w->hxrVendorId.load(), 0x1d5f); }, "HxrUsbVendor: 1d5f"},
        {"HxrUsbQuv: 00a1", [](Rig& r) { EXPECT_EQ(r.w->hxrQuvProductId.load(), 0x00a1); }, "HxrUsbQuv: 00a1"},
        {"HxrUsbT1: FFFF", [](Rig& r) { EXPECT_EQ(r.w->hxrT1ProductId.load(), 0xffff); }, "HxrUsbT1: ffff"},
        {"HxrUsbT2: 0002", [](Rig& r) { EXPECT_EQ(r.w->hxrT2ProductId.load(), 0x0002); }, "HxrUsbT2: 0002"},
        {"Passphrase: two words ",
         [](Rig& r) { EXPECT_STREQ(r.w->Passphrase, "two words "); },
         "Passphrase: two words "},
        // An empty character value is a NUL, and is written empty again;
        // a digit key keeps its value (the ranges have a test of their own).
        {"EnableSpi: ", [](Rig& r) { EXPECT_EQ(r.record->EnableSpi.load(), '\0'); }, "EnableSpi: "},
        {"FANmode: ", [](Rig& r) { EXPECT_EQ(r.w->FANmode.load(), 0); }, "FANmode: 0"},
    };
    // Each row writes its own one-line file and reads it with a new Rig, so the other keys stay at
    // their defaults and a failure points to the row named in the trace.
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.line);
        Rig r;
        r.put("setup.txt", std::string(c.line) + "\n");
        ASSERT_EQ(readSetup(r.w), 0);
        c.check(r);
        writeSetup(r.w);
        const std::string file = r.get("setup.txt");
        // Builds the key from the characters between the start of the line and the colon, so the
        // table need not name it twice.
        const std::string key(c.line, std::strchr(c.line, ':'));
        EXPECT_EQ(LineOf(file, key), c.written);
        // The input had one line, but a save writes the full set of keys.
        EXPECT_EQ(SplitLines(file).size(), 86u);
        // An empty character key is stored as '\0'. The write must turn it into no character at
        // all, since a NUL byte would otherwise end up in the text file.
        EXPECT_EQ(file.find('\0'), std::string::npos);
    }
}

// The file is missing at first, so readSetup supplies the default of 70.0 from which the steps
// count down.
TEST(SetupFile, MenuStepsOfATenthSurviveTheScaledWrite) {
    Rig r;
    readSetup(r.w);
    float t = r.w->MaxTemperature.load();
    // Seven steps of 0.1f do not land exactly on 69.3, because each one is rounded to the float
    // grid; t ends near 69.30001. The saved value must still be 693.
    for (int i = 0; i < 7; ++i) t -= 0.1f;  // the menu's "-" key
    r.w->MaxTemperature.store(t);
    writeSetup(r.w);
    EXPECT_EQ(LineOf(r.get("setup.txt"), "MaxTemperature"), "MaxTemperature: 693");

    // A real fraction is truncated.
    r.w->MaxTemperature.store(65.57f);
    // 65.57 is 655.7 tenths and is saved as 655; 1.237 is 123.7 hundredths and is saved as 123.
    // The write thus has to forgive float noise, since 0.53f lies just below 0.53 and must give
    // 53, without rounding true fractions up.
    r.w->SWRescAutoTune.store(1.237f);
    writeSetup(r.w);
    EXPECT_EQ(LineOf(r.get("setup.txt"), "MaxTemperature"), "MaxTemperature: 655");
    EXPECT_EQ(LineOf(r.get("setup.txt"), "SWRescAutoTune"), "SWRescAutoTune: 123");
}

TEST(SetupFile, LinesEndingInCrLfReadLikeLf) {
    Rig r;
    r.put("setup.txt", "LinPort: /dev/ttyUSB1\r\nNumAntenna: 2\r\nPitch: 700\r\n");
    ASSERT_EQ(readSetup(r.w), 0);
    // A carriage return left at the end of a text value would become part of the device path,
    // which would then name no existing device.
    EXPECT_STREQ(r.record->LinPort, "/dev/ttyUSB1");
    EXPECT_EQ(r.w->antennaIdx.load(), 1);
    EXPECT_STREQ(r.record->Pitch, "700");
}

TEST(SetupFile, LaterLineOfAKeyWinsAndUnknownLinesAreIgnored) {
    Rig r;
    r.put("setup.txt",
          "PSpar1: 5\n"
          "pspar1: 9\n"          // keys are case-sensitive
          "PSpar1:6\n"           // no space: no match
          "# PSpar1: 8\n"
          "PSpar1: 7\n");
    ASSERT_EQ(readSetup(r.w), 0);
    // The first and the last line both match, and the last one decides. The lines in between that
    // match no key do not stop the reading.
    EXPECT_EQ(r.w->PSpar1.load(), 7);
}

TEST(SetupFile, ValuesLongerThanTheirFieldAreCut) {
    Rig r;
    // Together with the 12 characters of "Passphrase: " this makes a line of 162 characters. The
    // first 99 are kept, so 99 - 12 = 87 characters of the value remain and the other 63 are
    // dropped.
    const std::string longSecret(150, 'p');
    r.put("setup.txt",
          "LinPort: /dev/a-very-long-device-name\n"
          "Divide: 12345\n"
          "MaxTempAllowed: 1234567\n"
          "Pitch: 12345678901234\n"
          "Passphrase: " + longSecret + "\n"
          "Quality: 42\n");
    ASSERT_EQ(readSetup(r.w), 0);
    EXPECT_STREQ(r.record->LinPort, "/dev/a-very-");      // 12 characters
    EXPECT_STREQ(r.record->SerPort, "/dev/KEVOSER");      // the next field is untouched
    EXPECT_EQ(r.record->NumAntenna.load(), '1');
    // The record keeps just two characters of text, while the number is parsed from the whole
    // value. The two therefore differ here, as the next line shows.
    EXPECT_STREQ(r.record->Divide, "12");
    EXPECT_EQ(r.w->Divide.load(), 12345);                 // written from the typed field
    // Unlike Divide, this number follows the cut text: 1234567 is shortened to 12345 and the typed
    // field holds the same 12345.
    EXPECT_STREQ(r.record->MaxTempAllowed, "12345");
    EXPECT_EQ(r.w->MaxTempAllowed.load(), 12345);         // what is kept is what is saved
    EXPECT_STREQ(r.record->Pitch, "123456789");
    // The line reader cuts at 99 characters: 87 of them are the passphrase.
    EXPECT_EQ(std::string(r.w->Passphrase), std::string(87, 'p'));
    EXPECT_STREQ(r.record->Quality, "42");                // the tail made no extra line

    writeSetup(r.w);
    const std::string file = r.get("setup.txt");
    // The save takes the number from the typed field, so the text "12" in the record does not
    // reach the file. LinPort exists only as text, so there the cut value is what gets saved.
    EXPECT_EQ(LineOf(file, "Divide"), "Divide: 12345");
    EXPECT_EQ(LineOf(file, "MaxTempAllowed"), "MaxTempAllowed: 12345");
    EXPECT_EQ(LineOf(file, "LinPort"), "LinPort: /dev/a-very-");
}

TEST(SetupFile, UnparsableNumbersKeepThePreviousValue) {
    Rig r;
    // The values fail in different ways: no digits at all, a number too large for its type (70000
    // is over 65535, 300 is over 255), and an empty value. The last line is the contrast, since
    // its leading 12 is accepted.
    r.put("setup.txt",
          "PSpar2: abc\n"
          "MaxTemperature: hot\n"
          "TcpPort: 70000\n"      // does not fit 16 bits
          "TUNEpttout: 300\n"     // does not fit a byte
          "ChunkTime: fast\n"
          "WTmaxVal: \n"
          "GMpar1: 12abc\n");     // a leading number is a number
    ASSERT_EQ(readSetup(r.w), 0);
    EXPECT_EQ(r.w->PSpar2.load(), 1000);
    // The text in the record does take the bad value; only the number is protected. Code that
    // needs a usable number must read the typed field.
    EXPECT_STREQ(r.record->PSpar2, "abc");
    EXPECT_FLOAT_EQ(r.w->MaxTemperature.load(), 70.0f);
    EXPECT_EQ(r.w->TcpPort.load(), 6666);
    EXPECT_EQ(r.w->TUNEpttout.load(), 1);
    EXPECT_FLOAT_EQ(r.record->ChunkTime.load(), 10.0f);
    EXPECT_DOUBLE_EQ(r.w->WTmaxVal.load(), -40.0);
    EXPECT_EQ(r.w->GMpar1.load(), 12);

    writeSetup(r.w);
    const std::string file = r.get("setup.txt");
    // Saving from the typed field replaces the bad text in the file by the number in use.
    EXPECT_EQ(LineOf(file, "PSpar2"), "PSpar2: 1000");
    EXPECT_EQ(LineOf(file, "TcpPort"), "TcpPort: 6666");
    EXPECT_EQ(LineOf(file, "ChunkTime"), "ChunkTime: 10.000000");
}

// BufferingTime is turned into packets at the moment its line is read, by dividing it by the
// current chunk time. A later ChunkTime does not recompute the result.
TEST(SetupFile, OrderOfChunkTimeAndBufferingTimeMatters) {
    // Worked through: 100 / 20 = 5 packets. With the lines swapped the default of 10 ms still
    // applies, so 100 / 10 = 10. In the third row 60 / 5 = 12, and 5 ms at 48 frames per
    // millisecond is 240 frames.
    struct Case {
        const char* file;
        int frames, packets;
    } cases[] = {
        {"ChunkTime: 20\nBufferingTime: 100\n", 960, 5},
        {"BufferingTime: 100\nChunkTime: 20\n", 960, 10},  // divided by the ChunkTime then in effect
        {"ChunkTime: 5\nBufferingTime: 60\n", 240, 12},
        {"TcpPort: 7000\n", 480, 10},  // neither: the default 10 ms packets, 100 ms pre-buffer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Rig r;
        r.put("setup.txt", c.file);
        ASSERT_EQ(readSetup(r.w), 0);
        EXPECT_EQ(r.w->playFrames.load(), c.frames);
        EXPECT_EQ(r.w->captureFrames.load(), c.frames);
        EXPECT_EQ(r.w->bufferingPackets.load(), c.packets);
    }
}

TEST(SetupFile, ZeroChunkTimeLeavesThePreBufferAlone) {
    Rig r;
    // Stored before the read, so the test can tell a pre-buffer left alone from one that was
    // recomputed.
    r.w->bufferingPackets.store(10);
    // The first pair would divide 100 by zero. The second pair brings values that are not finite,
    // which must change neither the chunk time nor the packet count.
    r.put("setup.txt", "ChunkTime: 0\nBufferingTime: 100\nChunkTime: nan\nBufferingTime: inf\n");
    ASSERT_EQ(readSetup(r.w), 0);
    EXPECT_EQ(r.w->bufferingPackets.load(), 10);
    // Zero is accepted as a chunk time and gives zero frames. The nan that follows is refused and
    // does not bring the default back.
    EXPECT_EQ(r.w->playFrames.load(), 0);
}

TEST(SetupFile, LaterOfEnableFftAndEnable1600SetsFftActive) {
    // Both keys write the same field, so the order of the lines decides. A saved file has
    // EnableFFT before Enable1600, which means that reading one back ends with '1' whatever
    // EnableFFT says.
    struct Case {
        const char* file;
        char fftActive;
    } cases[] = {
        {"EnableFFT: 0\nEnable1600: 0\n", '1'},  // Enable1600 always sets it
        {"Enable1600: 0\nEnableFFT: 0\n", '0'},
        {"Enable1600: 1\nEnableFFT: 1\n", '1'},
        {"EnableFFT: 0\n", '0'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Rig r;
        r.put("setup.txt", c.file);
        ASSERT_EQ(readSetup(r.w), 0);
        EXPECT_EQ(r.record->FFTactive.load(), c.fftActive);
    }
}

// The set points are in tenths of a degree and the limits in whole degrees, so 900 means 90.0 and
// is lowered to a limit of 75. The limits are applied after the whole file is read, so the order
// of these lines does not matter.
TEST(SetupFile, TemperatureLimitsAreClampedAfterReading) {
    struct Case {
        const char* file;
        // A set point that the row does not mention keeps its default, 70.0 or 80.0, and limits
        // not mentioned are 75 and 85.
        float t1, t2;
    } cases[] = {
        {"MaxTemperature: 150\nMaxTempAllowed: 75\n", 20.0f, 80.0f},  // 15.0 raised to the floor
        {"MaxTemperature: 100\n", 20.0f, 80.0f},
        {"MaxTemperature: 900\nMaxTempAllowed: 75\n", 75.0f, 80.0f},
        {"MaxTemperature: 655\nMaxTempAllowed: 60\n", 60.0f, 80.0f},
        {"MaxTemperature2: 990\n", 70.0f, 85.0f},
        {"MaxTemperature2: -50\nMaxTempAllowed2: 90\n", 70.0f, 20.0f},
        {"MaxTemperature: 700\nMaxTempAllowed: 10\n", 10.0f, 80.0f},  // the maximum wins over the floor
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Rig r;
        r.put("setup.txt", c.file);
        ASSERT_EQ(readSetup(r.w), 0);
        EXPECT_FLOAT_EQ(r.w->MaxTemperature.load(), c.t1);
        EXPECT_FLOAT_EQ(r.w->MaxTemperature2.load(), c.t2);
    }
}

// Calls the clamp directly, without a file. Each set point has its own upper limit, while both
// share the floor of 20.
TEST(SetupFile, VerifyTemperatureClampsBothSetPoints) {
    Rig r;
    r.w->MaxTempAllowed.store(75);
    r.w->MaxTempAllowed2.store(85);
    r.w->MaxTemperature.store(19.9f);
    r.w->MaxTemperature2.store(85.1f);
    VerifyTemperature(r.w);
    EXPECT_FLOAT_EQ(r.w->MaxTemperature.load(), 20.0f);
    EXPECT_FLOAT_EQ(r.w->MaxTemperature2.load(), 85.0f);
    // A value between the floor and the limit must pass through unchanged.
    r.w->MaxTemperature.store(74.9f);
    VerifyTemperature(r.w);
    EXPECT_FLOAT_EQ(r.w->MaxTemperature.load(), 74.9f);
}

TEST(SetupFile, EchoListsEveryKeyInOrderButNeverThePassphrase) {
    Rig r;
    std::string file = kDefaultFile;
    // Replaces just the empty prefix of the first line; the newline after it stays, so the other
    // 85 lines are the defaults.
    file.replace(0, std::strlen("Passphrase: "), "Passphrase: Zq9Secret");
    r.put("setup.txt", file);
    LogCapture log;
    ASSERT_EQ(readSetup(r.w), 0);
    // The save runs under the same log capture, so the checks below cover what both the read and
    // the write put in the log.
    writeSetup(r.w);

    // This is nearly the order of the file, but FANmode appears twice, after NumAntenna and again
    // after BufferingTime. The 85 keys without the passphrase therefore give 86 entries. As the
    // whole list is compared, an extra echo from the save would fail too.
    const std::vector<std::string> expectedOrder = {
        "EnableKeyb", "EnableSpi", "EnableTouch", "DelayedTouch", "EnableGPIO", "EnableRead", "EnableWrite",
        "EnableCAT", "EnableLinear", "EnableTime", "WebSocket", "Pitch", "Quality", "AudioIn", "InChannels",
        "AudioCompress", "AudioOut", "Server", "TcpPort", "CatPort", "SerPort", "LinPort", "NumAntenna",
        "FANmode", "EnablePwrPeak", "TempMode", "FreqSensIn", "FreqPeriodTime", "AttenuatorTune",
        "SWRescAutoTune", "ViewTimeStr", "ViewTemp", "MaxTemperature", "MaxTemperature2", "AutoTuneMaxCicli",
        "PowerUnits", "SaveScreenIdx", "AutoTuneMode", "EnableFFT", "Divide", "MaxTempAllowed",
        "MaxTempAllowed2", "PSpar1", "PSpar2", "Isteresi1", "Isteresi2", "PSpar3", "PSpar4", "OffsetPlot",
        "RefLevelPlot", "RefPosPlot", "PointDivPlot", "CatSerialPort", "TUNEenabled", "TUNEpttout", "NumBanco",
        "GMpar1", "GMpar2", "Peak_media", "Peak_ValDec", "Peak_TimeDec", "Peak_Time", "MAXbank",
        "BTN_longpress_Time", "EnableDebug", "Enable1600", "EnableLOGTemp", "AudioBuffers", "AutoTuneTipo",
        "CPUTempVentola", "CPUPercVentola", "ChunkTime", "BufferingTime", "FANmode", "ViewType", "ViewTX",
        "WTenable", "WTposition", "WTscroll", "WTminVal", "WTmaxVal", "LocalRemote", "HxrUsbVendor", "HxrUsbQuv",
        "HxrUsbT1", "HxrUsbT2"};
    std::vector<std::string> order;
    for (const std::string& line : log.lines()) {
        if (const std::string key = EchoKey(line); !key.empty()) order.push_back(key);
        // The search runs over all captured lines and not just the echoes, so an error message
        // that quoted the passphrase would be caught as well.
        EXPECT_EQ(line.find("Zq9Secret"), std::string::npos) << line;
    }
    EXPECT_EQ(order, expectedOrder);
    // Divide shows two values, the text of the record and then the typed number. Scaled fields
    // appear in file units, so 70.0 is echoed as 700 and 0.5 as 5.
    for (const char* line : {"EnableKeyb: -1-", "AudioIn: -plughw:1,0-", "TcpPort: -6666-", "Divide: -4- -4-",
                             "MaxTemperature: -700-", "Peak_ValDec: -10-", "BTN_longpress_Time: -5-",
                             "ChunkTime: -10.000000-", "WTminVal: --140.000000-", "NumAntenna: -1-"})
        EXPECT_EQ(log.count(line), 1u) << line;
    EXPECT_EQ(log.count("FANmode: -0-"), 2u);
    // Keeping the passphrase out of the log must not keep it out of the file.
    EXPECT_EQ(LineOf(r.get("setup.txt"), "Passphrase"), "Passphrase: Zq9Secret");
}

TEST(SetupFile, ScaledValuesAreEchoedAsTheyWillBeSaved) {
    Rig r;
    r.put("setup.txt", "MaxTemperature: 150\nSWRescAutoTune: 153\n");
    LogCapture log;
    ASSERT_EQ(readSetup(r.w), 0);
    // 150 is 15.0 degrees, raised to 20.0 and echoed as 200. This holds only if the echo comes
    // after the clamping.
    EXPECT_TRUE(log.contains("MaxTemperature: -200-"));  // after the floor of 20 °C
    EXPECT_TRUE(log.contains("SWRescAutoTune: -153-"));
}

TEST(SetupFile, FileIsPrivateEvenWhenItWasNot) {
    Rig r;
    r.put("setup.txt", "Passphrase: Abc1234\n");
    // Sets the mode explicitly, so the starting point does not depend on the umask of the test
    // run.
    ASSERT_EQ(::chmod(r.sim.dir.file("setup.txt").c_str(), 0644), 0);
    ASSERT_EQ(readSetup(r.w), 0);
    writeSetup(r.w);
    EXPECT_EQ(r.mode("setup.txt"), 0600u);
    EXPECT_EQ(LineOf(r.get("setup.txt"), "Passphrase"), "Passphrase: Abc1234");
}

TEST(SetupFile, FailedRemountWritesNothing) {
    Rig r;
    r.put("setup.txt", "Pitch: 700\n");
    ASSERT_EQ(readSetup(r.w), 0);
    // Set after the read, so the failure affects only the save. The old content must remain byte
    // for byte, which means that nothing may be truncated or replaced before the remount has
    // succeeded.
    r.sim.platform->remountRwResult = 1;
    LogCapture log;
    writeSetup(r.w);
    EXPECT_EQ(r.get("setup.txt"), "Pitch: 700\n");
    EXPECT_TRUE(log.contains("can't mount rw /opt/set/ error "));
}

// Follows the complete reset through to the file and back, so a value that was set in memory but
// lost on the way to the text would show.
TEST(SetupFile, CompleteResetLeavesTheResetValues) {
    Rig r;
    // Starts from values that differ from the reset values, so each later check proves a change.
    r.put("setup.txt",
          "TempMode: 1\nFreqSensIn: 0\nAttenuatorTune: 0\nSaveScreenIdx: 2\nAutoTuneMode: 0\n"
          "PSpar3: 1\nPSpar4: 2\nLinPort: /dev/ttyUSB9\nMaxTempAllowed: 60\nOffsetPlot: 30\n");
    ASSERT_EQ(readSetup(r.w), 0);
    InitCompleteVar(r.w);
    // InitCompleteVar leaves 100 packets here, not the 10 that a read works out from the default
    // times of 100 ms and 10 ms.
    EXPECT_EQ(r.w->bufferingPackets.load(), 100);
    EXPECT_STREQ(r.record->LinPort, "/dev/ttyAMA0");
    // What the factory reset runs next.
    InitGlobalVar(r.w);
    // The order is InitGlobalVar, initSetup, writeSetup. InitGlobalVar must not undo what
    // InitCompleteVar has just set, such as FreqSensIn 1 and PSpar3 80.
    initSetup(r.w);
    writeSetup(r.w);
    // The second read applies the range checks again, so reset values such as 3 for AttenuatorTune
    // and 4 for SaveScreenIdx have to lie within the accepted digits.
    ASSERT_EQ(readSetup(r.w), 0);
    EXPECT_EQ(r.w->FreqSensIn.load(), 1);
    EXPECT_EQ(r.w->AttenuatorTune.load(), 3);
    EXPECT_EQ(r.w->SaveScreenIdx.load(), 4);
    EXPECT_EQ(r.w->AutoTuneMode.load(), 1);
    EXPECT_EQ(r.w->PSpar3.load(), 80);
    EXPECT_EQ(r.w->PSpar4.load(), 50);
    EXPECT_EQ(r.w->TempMode.load(), 0);
    EXPECT_EQ(r.w->MaxTempAllowed.load(), 75);
    EXPECT_DOUBLE_EQ(r.w->OffsetPlot.load(), 0.0);
    const std::string file = r.get("setup.txt");
    EXPECT_EQ(LineOf(file, "FreqSensIn"), "FreqSensIn: 1");
    EXPECT_EQ(LineOf(file, "PSpar3"), "PSpar3: 80");
    EXPECT_EQ(LineOf(file, "LinPort"), "LinPort: /dev/ttyAMA0");
}

// The complete reset depends on this: it calls InitCompleteVar first, and the values set there
// survive only because InitGlobalVar leaves these fields alone.
TEST(SetupFile, InitGlobalVarKeepsTheKeysItDoesNotList) {
    Rig r;
    r.w->FreqSensIn.store(1);
    r.w->PSpar3.store(80);
    r.w->TempMode.store(1);
    // The contrast to the three fields above: this one is reset, from 50.0 back to 70.0.
    r.w->MaxTemperature.store(50.0f);
    InitGlobalVar(r.w);
    EXPECT_EQ(r.w->FreqSensIn.load(), 1);
    EXPECT_EQ(r.w->PSpar3.load(), 80);
    EXPECT_EQ(r.w->TempMode.load(), 1);
    EXPECT_FLOAT_EQ(r.w->MaxTemperature.load(), 70.0f);
    EXPECT_STREQ(r.record->AudioIn, "plughw:1,0");
    EXPECT_EQ(r.record->AutoTuneTipo.load(), '0');
}

TEST(SetupFile, ConcurrentWritersEachLeaveAWholeFile) {
    Rig r;
    // Creates the file before the threads start, so they compete over saving and not over the
    // first creation.
    ASSERT_EQ(readSetup(r.w), 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop goes on changing t, while the
        // Rig is shared by reference on purpose.
        threads.emplace_back([&r, t] {
            for (int i = 0; i < 10; ++i) {
                // The values differ per thread and step, up to 3 * 100 + 9 = 309, so writers keep
                // changing the content while others save it.
                r.w->PSpar1.store(t * 100 + i);
                writeSetup(r.w);
            }
        });
    }
    // All threads must have ended before the final save, otherwise PSpar1 could change between the
    // write and the comparison.
    for (auto& th : threads) th.join();
    writeSetup(r.w);  // the last write has the last value
    const std::string file = r.get("setup.txt");
    EXPECT_EQ(SplitLines(file).size(), 86u);
    EXPECT_EQ(LineOf(file, "PSpar1"), "PSpar1: " + std::to_string(r.w->PSpar1.load()));
    // No temporary file may be left behind once the writers are done.
    EXPECT_FALSE(r.has(".setup.txt.tmp"));
}

// A digit key whose value is an index or goes to the board takes only the
// characters its users can take; anything else keeps the value it had.
TEST(SetupFile, DigitKeysOutsideTheirRangeKeepTheirValue) {
    // The accepted characters per key, with both ends included. NumAntenna alone starts at '1'.
    const struct {
        const char* key;
        char lo, hi;
    } keys[] = {
        {"NumAntenna", '1', '3'},     {"EnablePwrPeak", '0', '1'}, {"TempMode", '0', '1'},
        {"FreqSensIn", '0', '9'},     {"AttenuatorTune", '0', '3'}, {"ViewTimeStr", '0', '9'},
        {"ViewTemp", '0', '9'},       {"AutoTuneMaxCicli", '0', '4'}, {"PowerUnits", '0', '1'},
        {"SaveScreenIdx", '0', '5'},  {"AutoTuneMode", '0', '9'},  {"Isteresi1", '0', '9'},
        {"Isteresi2", '0', '9'},      {"EnableDebug", '0', '2'},   {"EnableLOGTemp", '0', '1'},
        {"FANmode", '0', '2'},        {"ViewType", '0', '5'},      {"ViewTX", '0', '5'},
        {"WTscroll", '0', '1'},       {"LocalRemote", '0', '1'},
    };
    for (const auto& k : keys) {
        const std::string key = k.key;
        // The complete default line, such as "NumAntenna: 1", is what the save must produce after
        // a refused value.
        const std::string def = LineOf(kDefaultFile, key);
        const std::string in[] = {std::string(1, k.lo), std::string(1, k.hi)};
        for (const std::string& v : in) {
            SCOPED_TRACE(key + ": " + v);
            Rig r;
            r.put("setup.txt", key + ": " + v + "\n");
            LogCapture log;
            ASSERT_EQ(readSetup(r.w), 0);
            writeSetup(r.w);
            // Debug level 2 is accepted on reading but saved as 0, so it is the one valid value
            // that does not come back from the file.
            const std::string written = (key == "EnableDebug" && v == "2") ? "0" : v;
            EXPECT_EQ(LineOf(r.get("setup.txt"), key), key + ": " + written);
            EXPECT_FALSE(log.contains("out of range"));
        }
        // The characters just outside each end catch a bound that is off by one: for NumAntenna
        // these are '0' and '4'. With '9' as the upper end the next character is a colon, which
        // must count as a value and not as the end of a key. The empty value and "x" complete the
        // set.
        const std::string out[] = {"", std::string(1, static_cast<char>(k.lo - 1)),
                                   std::string(1, static_cast<char>(k.hi + 1)), "x"};
        for (const std::string& v : out) {
            SCOPED_TRACE(key + ": -" + v + "-");
            Rig r;
            r.put("setup.txt", key + ": " + v + "\n");
            LogCapture log;
            ASSERT_EQ(readSetup(r.w), 0);
            writeSetup(r.w);
            EXPECT_EQ(LineOf(r.get("setup.txt"), key), def);
            EXPECT_TRUE(log.contains("setup.txt: " + key + ": -" + v + "- is out of range")) << key;
        }
    }

    // The value kept is the one before, and the board gets antenna 1..3.
    Rig r;
    // The empty second NumAntenna follows a valid 3, so the 3 must stay and not the default of 1.
    // For SaveScreenIdx, 9 is beyond '5', so its default of 0 stays.
    r.put("setup.txt", "NumAntenna: 3\nNumAntenna: \nSaveScreenIdx: 9\n");
    ASSERT_EQ(readSetup(r.w), 0);
    EXPECT_EQ(r.w->antennaIdx.load(), 2);
    EXPECT_EQ(r.record->NumAntenna.load(), '3');
    EXPECT_EQ(r.w->SaveScreenIdx.load(), 0);
}

// A USB ID is four hex digits; anything else keeps the value it had (the
// default 0000, which matches no device). The resets keep an installation's
// IDs, as they keep its passphrase.
TEST(SetupFile, UsbIdsAreFourHexDigitsAndSurviveTheResets) {
    // The last three have the right length of four and would be accepted by strtol in base 16,
    // which allows a 0x prefix, leading blanks and a sign. Each character therefore has to be
    // checked as a hex digit.
    for (const char* v : {"", "12", "12345", "12g4", "0x12", " 123", "-001"}) {
        SCOPED_TRACE(std::string("HxrUsbVendor: -") + v + "-");
        Rig r;
        r.put("setup.txt", std::string("HxrUsbVendor: ") + v + "\n");
        LogCapture log;
        ASSERT_EQ(readSetup(r.w), 0);
        EXPECT_EQ(r.w->hxrVendorId.load(), 0);
        EXPECT_TRUE(log.contains(std::string("setup.txt: HxrUsbVendor: -") + v + "- is not four hex digits, 0000 stays"));
        // Besides the message about the refused text, the normal echo must show the value in use.
        EXPECT_TRUE(log.contains("HxrUsbVendor: -0000-"));
        writeSetup(r.w);
        EXPECT_EQ(LineOf(r.get("setup.txt"), "HxrUsbVendor"), "HxrUsbVendor: 0000");
    }

    Rig r;
    r.put("setup.txt", "HxrUsbVendor: abcd\nHxrUsbQuv: 0102\nHxrUsbQuv: zz\nHxrUsbT2: 0304\n");
    ASSERT_EQ(readSetup(r.w), 0);
    EXPECT_EQ(r.w->hxrVendorId.load(), 0xabcd);
    EXPECT_EQ(r.w->hxrQuvProductId.load(), 0x0102);  // a bad later line keeps the earlier value
    EXPECT_EQ(r.w->hxrT1ProductId.load(), 0);        // missing: the default
    EXPECT_EQ(r.w->hxrT2ProductId.load(), 0x0304);
    // Runs the complete reset and the save, then reads the file back, so the IDs have to survive
    // both in memory and in the text.
    InitCompleteVar(r.w);
    InitGlobalVar(r.w);
    initSetup(r.w);
    writeSetup(r.w);
    ASSERT_EQ(readSetup(r.w), 0);
    const std::string file = r.get("setup.txt");
    EXPECT_EQ(LineOf(file, "HxrUsbVendor"), "HxrUsbVendor: abcd");
    EXPECT_EQ(LineOf(file, "HxrUsbQuv"), "HxrUsbQuv: 0102");
    EXPECT_EQ(LineOf(file, "HxrUsbT1"), "HxrUsbT1: 0000");
    EXPECT_EQ(LineOf(file, "HxrUsbT2"), "HxrUsbT2: 0304");
}

// inf, nan and numbers beyond the float range are never stored or saved.
TEST(SetupFile, NonFiniteFloatsKeepTheirValue) {
    const char* keys[] = {"ChunkTime", "BufferingTime", "WTminVal", "WTmaxVal"};
    // 1e39 is a valid double but exceeds the largest float, about 3.4e38. It is refused for
    // WTminVal and WTmaxVal as well, although those fields are compared as doubles.
    const char* values[] = {"inf", "-inf", "nan", "1e39", "-1e39", "INFINITY"};
    for (const char* key : keys) {
        for (const char* v : values) {
            SCOPED_TRACE(std::string(key) + ": " + v);
            Rig r;
            r.put("setup.txt", std::string(key) + ": " + v + "\n");
            LogCapture log;
            ASSERT_EQ(readSetup(r.w), 0);
            EXPECT_TRUE(log.contains(std::string("setup.txt: ") + key + ": -" + v + "- is not a finite number"));
            // All four fields are checked in each round, so a bad value under one key cannot
            // disturb another unnoticed.
            EXPECT_DOUBLE_EQ(r.w->WTminVal.load(), -140.0);
            EXPECT_DOUBLE_EQ(r.w->WTmaxVal.load(), -40.0);
            EXPECT_FLOAT_EQ(r.record->ChunkTime.load(), 10.0f);
            EXPECT_FLOAT_EQ(r.record->BufferingTime.load(), 100.0f);
            writeSetup(r.w);
            EXPECT_EQ(LineOf(r.get("setup.txt"), key), LineOf(kDefaultFile, key));
        }
    }
}

// The shutdown clears the run characters: a save after it has begun would
// start the next run without link or supervisor.
TEST(SetupFile, NothingIsSavedOnceTheShutdownHasBegun) {
    Rig r;
    r.put("setup.txt", "Pitch: 700\n");
    ASSERT_EQ(readSetup(r.w), 0);
    r.w->shuttingDown.store(true);
    // Stands for what the shutdown does to the run characters. A save now would write
    // EnableLinear: 0 in place of the default 1.
    r.record->EnableLinear.store('0');
    LogCapture log;
    writeSetup(r.w);
    EXPECT_EQ(r.get("setup.txt"), "Pitch: 700\n");
    // The save gives up before the remount, so the file system is not touched during the shutdown.
    EXPECT_EQ(r.sim.platform->remountCount(), 0);
    EXPECT_TRUE(log.contains("setup.txt not saved: the program is shutting down"));
    // A factory reset then does not bring the run back either.
    r.w->running.store(0);
    // Without a shutdown, initialisation leaves running at 1, as the first test shows. While
    // shuttingDown is set it must keep the 0.
    InitGlobalVar(r.w);
    EXPECT_EQ(r.w->running.load(), 0);
}

// A file that is there but could not be read is not replaced by a later
// save of the run (defaults and all); the factory reset still writes.
TEST(SetupFile, AnUnreadableFileIsNotSavedOverUntilTheFactoryReset) {
    Rig r;
    ASSERT_EQ(::symlink("setup.txt", r.sim.dir.file("setup.txt").c_str()), 0);
    // The failed read has to be remembered, because the later save is refused on account of it.
    ASSERT_EQ(readSetup(r.w), -1);
    LogCapture log;
    // Gives the save something new to store, so the refusal is not just a lack of changes.
    r.w->PSpar1.store(5);
    writeSetup(r.w);
    EXPECT_EQ(r.sim.platform->remountCount(), 0);
    EXPECT_TRUE(log.contains("setup.txt not saved: it could not be read at start"));

    // The same three calls that were harmless for a readable file must here put an end to the
    // refusal and write all the keys.
    InitGlobalVar(r.w);  // what the factory reset runs
    initSetup(r.w);
    writeSetup(r.w);
    // Reading the file succeeds only if the link to itself has been replaced by a real file;
    // writing through the link would fail like the read did.
    EXPECT_EQ(SplitLines(r.get("setup.txt")).size(), 86u);
    EXPECT_EQ(readSetup(r.w), 0);
}

TEST(Passphrase, GeneratedOnesAreSevenCharactersFromTheAlphabet) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // The position of a character in this string is its index in counts, so the order is free but
    // the length must stay 62.
    std::array<int, 62> counts{};
    constexpr int kDraws = 10000;
    for (int i = 0; i < kDraws; ++i) {
        // Seven characters and the terminating NUL.
        char p[8];
        ASSERT_TRUE(GeneratePassphrase(p, sizeof p));
        ASSERT_TRUE(IsPassphraseShape(p)) << p;
        // Starts at 1 because the first character is fixed as 'A' and would distort the counts.
        // The shape check above guarantees that find succeeds, so the index stays within 0 to 61.
        for (int j = 1; j < 7; ++j) ++counts[alphabet.find(p[j])];
    }
    // Uniform: chi-square with 61 degrees of freedom stays far below 130
    // (p < 1e-6); a modulo bias on the first eight symbols gives ~700.
    const double expected = kDraws * 6.0 / 62;
    double chi2 = 0;
    for (int c : counts) chi2 += (c - expected) * (c - expected) / expected;
    // An even draw gives a sum near 61 on average, so the limit leaves wide room for chance.
    EXPECT_LT(chi2, 130.0);

    // One byte too short for seven characters and the NUL. It is filled beforehand so that the
    // check can see it emptied: on failure the caller gets an empty string, not old text or half a
    // passphrase.
    char small[7] = "xxxxx";
    EXPECT_FALSE(GeneratePassphrase(small, sizeof small));
    EXPECT_STREQ(small, "");
}

TEST(Passphrase, EnsureFillsAnEmptyOneAndSavesIt) {
    Rig r;
    r.put("setup.txt", "Passphrase: \nPitch: 700\n");
    ASSERT_EQ(readSetup(r.w), 0);
    LogCapture log;
    // EnsurePassphrase answers 1 when it generated a passphrase and 0 when one was already there.
    EXPECT_EQ(EnsurePassphrase(r.w), 1);
    // A copy, so the second call below can be compared with the value from the first.
    const std::string secret = r.w->Passphrase;
    EXPECT_TRUE(IsPassphraseShape(secret)) << secret;
    EXPECT_EQ(LineOf(r.get("setup.txt"), "Passphrase"), "Passphrase: " + secret);
    EXPECT_EQ(LineOf(r.get("setup.txt"), "Pitch"), "Pitch: 700");
    EXPECT_EQ(r.mode("setup.txt"), 0600u);
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;

    // The first call has already saved once, so the count is compared with this value and not with
    // zero.
    const int remounts = r.sim.platform->remountCount();
    EXPECT_EQ(EnsurePassphrase(r.w), 0);
    EXPECT_EQ(r.w->Passphrase, secret);
    EXPECT_EQ(r.sim.platform->remountCount(), remounts);  // nothing to save
}

TEST(Passphrase, EnsureKeepsAnExistingOne) {
    Rig r;
    r.put("setup.txt", "Passphrase: mine\n");
    ASSERT_EQ(readSetup(r.w), 0);
    // The existing passphrase does not have the shape of a generated one, being shorter and
    // without the leading A. It is still kept, since only an empty one is replaced.
    EXPECT_EQ(EnsurePassphrase(r.w), 0);
    EXPECT_STREQ(r.w->Passphrase, "mine");
    // A save would have written all 86 lines, so the single line shows that none took place.
    EXPECT_EQ(r.get("setup.txt"), "Passphrase: mine\n");
}

}  // namespace
}  // namespace hfamp::test
