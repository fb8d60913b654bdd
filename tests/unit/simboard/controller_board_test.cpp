// The simulated controller board: its answers, its model seen through the
// status answer, its protections, its pseudo-terminal and its faults.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "sim/controller_board.h"

namespace hfamp::sim {
namespace {

// The fields of a status answer, as the unit reads them.
struct Status {
    // The second row holds raw four-digit readings, not watts, amperes or degrees. The nibbles are
    // flag bits: the tests expect n1 to carry 0x8 for stand-by, 0x4 for an active protection, 0x2
    // for high SWR and 0x1 for transmitting.
    int n0 = 0, n1 = 0, n3 = 0, prot = 0;
    int in = 0, fwd = 0, refl = 0, cur = 0, tBoard = 0, tSink = 0, peak = 0;
};

// Takes upper-case digits only: 'A' gives 10, but 'a' would give 42.
int HexDigit(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

Status ParseStatus(const std::string& a) {
    EXPECT_EQ(a.size(), 37u) << a;
    EXPECT_EQ(a.substr(0, 2), "ST");
    EXPECT_EQ(a.back(), ';');
    Status s;
    // EXPECT only records a failure and runs on, so an answer of the wrong length leaves here with
    // zero fields instead of being read at positions it may not have.
    if (a.size() != 37) return s;
    auto num = [&](std::size_t at) { return std::atoi(a.substr(at, 4).c_str()); };
    s.n0 = HexDigit(a[2]);
    s.n1 = HexDigit(a[3]);
    s.in = num(4);
    s.fwd = num(8);
    s.refl = num(12);
    s.cur = num(16);
    s.tBoard = num(20);
    s.tSink = num(24);
    // The low digit of the protection bits comes first, so "08" means 0x80. Position 31 is
    // skipped, and the peak reading takes 32 to 35, just before the semicolon at 36.
    s.prot = HexDigit(a[28]) + 16 * HexDigit(a[29]);
    s.n3 = HexDigit(a[30]);
    s.peak = num(32);
    return s;
}

// Quadratic from the offset 140 upwards, linear below it. Both branches give 4 * k * a * a at a
// reading of 140, about 0.40 W, so they join without a step. A reading of 3271 gives about 60 W.
double FwdWatts(int adc) {
    const double k = 5.15657894e-6, a = 140;
    return adc >= a ? k * (a + adc) * (a + adc) : 4 * k * a * adc;
}

// A board with the unit's start-up settings applied.
struct BoardFixture : ::testing::Test {
    ControllerBoard board;
    std::string ask(std::string_view text) { return board.answerFor(text); }
    Status status() { return ParseStatus(ask("ST;")); }
    // CPFFFF clears the reset bit 0x80 that is latched after power-on, and AB0 takes the stage out
    // of stand-by. Tests that expect amplified power call this first.
    void operate() {
        ASSERT_EQ(ask("CPFFFF;"), "CPFFFF;");
        ASSERT_EQ(ask("AB0;"), "AB0;");
    }
};

TEST_F(BoardFixture, AnswersEveryCommandWithItsLayout) {
    struct Case {
        const char* command;
        const char* answer;
    };
    // The rows run in order on one board, so a bare MT or GS reads back what an earlier row set.
    // The nine answers with '?' are the ones counted as unknown commands below; a '!' refuses a
    // value, such as 4096 where 4095 is accepted, and is not counted.
    const Case cases[] = {
        {"VSM;", "VSM1.04.02;"},
        {"SA2;", "SA2;"},
        {"SA4;", "SA!;"},
        {"SA;", "SA?;"},
        {"FA00014070000;", "FA00014070000;"},
        {"FA1407000;", "FA?;"},
        {"MT100049A30;", "MT100049A30;"},
        {"MT;", "MT100049A30;"},
        {"MT100810000;", "MT!;"},  // two networks at once
        {"MT1ZZ;", "MT?;"},
        {"FS10001;", "FS10001;"},
        {"CPFFFF;", "CPFFFF;"},
        {"CP;", "CPFFFF;"},
        {"AT10;", "AT10;"},
        {"AT12;", "AT?;"},
        {"MP1;", "MP1;"},
        {"MP0;", "MP0;"},
        {"AB0;", "AB0;"},
        {"AN1;", "AN1;"},
        {"AN2;", "AN!;"},
        {"TS4095409515003700;", "TS4095409515003700;"},
        {"TS4096409515003700;", "TS!;"},
        {"FN1100;", "FN1100;"},
        {"FN2035;", "FN2035;"},
        {"FN1101;", "FN!;"},
        {"PS0001100000800050;", "PS0001100000800050;"},
        {"SF3000004;", "SF3000004;"},
        {"SF30000a0;", "SF30000A0;"},
        {"GM00020100;", "GM00020100;"},
        {"GS;", "GS0000000000;"},
        {"GS0200000000;", "GS0200000000;"},
        {"GS;", "GS0200000000;"},
        {"GS02;", "GS?;"},
        {"CM1.000000000;", "CM1.000000000;"},
        {"CM2.500000000;", "CM!;"},
        {"CM1.0.0;", "CM?;"},
        {"ER0004;", "ER!;"},
        {"MR0;", "MR0;"},
        {"TU120;", "TU120;"},
        {"XY;", "XY?;"},
        {"ST1;", "ST?;"},
        {";", "??" "?;"},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.command), c.answer) << c.command;
    const BoardState s = board.state();
    EXPECT_EQ(s.antenna, 2);
    EXPECT_EQ(s.attenuator, 2);
    EXPECT_FALSE(s.bypass);
    EXPECT_EQ(s.input, 1);
    EXPECT_EQ(s.tunerWord, 0x00049A30u);
    EXPECT_EQ(s.tuner.l, 100);
    EXPECT_EQ(s.tuner.c, 37);
    EXPECT_EQ(s.fanPercent, 35);
    EXPECT_EQ(s.fanMode, 2);
    EXPECT_EQ(s.filterRelays, 0xA0u);
    EXPECT_EQ(s.toldFrequency, 14070000u);
    EXPECT_EQ(s.protectionParams, (std::array<int, 4>{1, 1000, 80, 50}));
    EXPECT_EQ(s.thresholds, (std::array<int, 4>{4095, 4095, 1500, 3700}));
    EXPECT_EQ(s.generalSettings, "0200000000");
    EXPECT_EQ(board.counters().unknownCommands, 9u);
}

std::string Unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(HexDigit(hex[i]) * 16 + HexDigit(hex[i + 1]));
    }
    return out;
}

TEST(BoardEeprom, PagesCarryTheIdentity) {
    ControllerBoardOptions o;
    o.variant = '1';
    o.serialNumber = "SN-42";
    o.meterErrorPpm = 25;
    ControllerBoard board(o);
    const std::string p2 = board.answerFor("ER0002;");
    EXPECT_EQ(p2, "ER0002" "3031" "312E30330000" + std::string(48, 'F') + ";");
    board.setVariant('0');
    EXPECT_EQ(board.answerFor("ER0002;").substr(6, 4), "3030");
    const std::string p0 = board.answerFor("ER0000;");
    ASSERT_EQ(p0.size(), 6u + 64u + 1u);
    // An answer is six characters of header, 64 hex digits for 32 bytes and a semicolon. Going
    // through c_str() cuts the decoded page at its first zero byte, so what follows the text is
    // not compared.
    EXPECT_EQ(Unhex(p0.substr(6, 64)).c_str(), std::string("SN-42"));
    EXPECT_EQ(Unhex(board.answerFor("ER0001;").substr(6, 64)).c_str(), std::string("Bench Simulation"));
    // Page 3: the multiplier that undoes the meter's crystal error.
    const std::string m = Unhex(board.answerFor("ER0003;").substr(6, 22));
    // A crystal 25 ppm off needs 1 / 1.000025 = 0.999975000625, which is 0.999975001 to nine
    // decimals: eleven characters, hence the 22 hex digits read above.
    EXPECT_EQ(m, "0.999975001");
}

TEST_F(BoardFixture, StatusShowsTheModelThroughTheUnitsConversions) {
    // Power-on: stand-by, microcontroller-reset bit, nothing transmitted.
    Status s = status();
    EXPECT_EQ(s.n1, 0x8);
    EXPECT_EQ(s.prot, 0x80);
    EXPECT_EQ(s.fwd, 0);
    EXPECT_EQ(s.tBoard, 2048);  // 25 C
    EXPECT_EQ(s.tSink, 2048);

    operate();
    board.setDrivePower(5);
    s = status();
    EXPECT_EQ(s.n1, 0x1);  // transmitting, amplifying
    EXPECT_EQ(s.prot, 0);
    EXPECT_NEAR(FwdWatts(s.fwd), 60, 0.5);
    // 60 W through the leakage of 0.007 is 0.42 W, which the reflected detector reads as about
    // 255, so 300 leaves a little room.
    EXPECT_LT(s.refl, 300);  // only the coupler's leakage
    EXPECT_NEAR(s.cur / 4096.0 * 14.05, 8.9, 0.1);
    // The peak reading has no offset, unlike the forward one: 60 W is about 3411 here and about
    // 3271 there.
    EXPECT_NEAR(5.15657894e-6 * s.peak * s.peak, 60, 0.5);

    // The 3 dB pad: 5 W becomes 2.5 W at the transistors.
    EXPECT_EQ(ask("AT10;"), "AT10;");
    s = status();
    EXPECT_EQ(s.n0, 0x8);
    // The expected value comes from the stage model and not from half of 60 W, because the stage
    // compresses: halving the drive does not halve the output.
    EXPECT_NEAR(FwdWatts(s.fwd), AmpStage::forVariant('0').output(5 * std::pow(10, -0.3), false), 0.5);
    // Stand-by: the drive goes straight through.
    EXPECT_EQ(ask("AB1;"), "AB1;");
    s = status();
    EXPECT_EQ(s.n1, 0x9);
    EXPECT_NEAR(FwdWatts(s.fwd), 5 * 0.977, 0.05);
    EXPECT_EQ(s.cur, 0);
    // Input 1 shows in nibble 0 bit 0.
    EXPECT_EQ(ask("AN1;"), "AN1;");
    EXPECT_EQ(status().n0, 0x9);
}

TEST_F(BoardFixture, TunerSetsTheReflectedPower) {
    operate();
    board.setLoad("12.5");
    board.setDrivePower(5);
    // Bypassed: SWR 4 at 60 W trips the high-SWR protection, the stage drops out.
    EXPECT_EQ(ask("MT100010000;"), "MT100010000;");
    // 12.5 Ohm against 50 is an SWR of 4, which sends back (3/5)^2 = 36 percent, 21.6 W of 60.
    // Both n1 bits, 0x4 and 0x2, have to show.
    Status s = status();
    EXPECT_EQ(s.n1 & 0x6, 0x6);
    EXPECT_EQ(s.cur, 0);
    EXPECT_NEAR(board.readings().swr, 4.0, 1e-9);
    // The best word brings it down; CP puts the stage back.
    const BestMatch best = bestSwr(14070000, *parseLoad("12.5"));
    // The search has to use the frequency the board transmits on, or the SWR compared below to
    // within 1e-9 would not agree.
    ASSERT_LT(best.swr, 1.2);
    char cmd[32];
    std::snprintf(cmd, sizeof cmd, "MT1%08X;", best.word);
    EXPECT_EQ(ask(cmd), cmd);
    EXPECT_EQ(ask("CPFFFF;"), "CPFFFF;");
    s = status();
    EXPECT_EQ(s.n1, 0x1);
    EXPECT_NEAR(board.readings().swr, best.swr, 1e-9);
    EXPECT_GT(s.cur, 0);
    // Antenna 2 still has its own (matched) 50 Ohm.
    ControllerBoard two;
    ASSERT_TRUE(two.setAntennaLoad(2, "200"));
    EXPECT_EQ(two.answerFor("SA2;"), "SA2;");
    EXPECT_NEAR(two.readings().swr, 4.0, 1e-9);
    EXPECT_EQ(two.answerFor("SA1;"), "SA1;");
    EXPECT_NEAR(two.readings().swr, 1.0, 1e-9);
}

// High SWR needs a mismatch and enough reflected power together, and it shows in n1 while the
// protection byte stays 0. At SWR 2.5, (1.5/3.5)^2 = 18 percent of 60 W comes back, 11 W, which
// sets the latch 0x02 instead. Either one stops the amplifying.
TEST(BoardProtection, HighSwrOrReflectedByPowerAndMismatch) {
    struct Case {
        const char* load;
        double drive;
        bool highSwr;
        int prot;
    };
    const Case cases[] = {
        {"12.5", 5, true, 0},    // SWR 4, 21 W back
        {"12.5", 0.5, false, 0}, // SWR 4, 2.6 W back: tolerated
        {"20", 5, false, 0x02},  // SWR 2.5, 11 W back: too much forward power
        {"37.5", 5, false, 0},   // SWR 1.33
    };
    for (const auto& c : cases) {
        ControllerBoardOptions o;
        o.load = c.load;
        o.driveWatts = c.drive;
        ControllerBoard b(o);
        b.answerFor("CPFFFF;");
        b.answerFor("AB0;");
        const Status s = ParseStatus(b.answerFor("ST;"));
        EXPECT_EQ((s.n1 & 0x2) != 0, c.highSwr) << c.load << " " << c.drive;
        EXPECT_EQ(s.prot, c.prot) << c.load << " " << c.drive;
        EXPECT_EQ(b.readings().amplifying, !c.highSwr && c.prot == 0) << c.load << " " << c.drive;
    }
}

TEST_F(BoardFixture, ProtectionLatchesTripAndClearOnCp) {
    struct Case {
        const char* what;
        const char* setup;  // a command that provokes it
        int bit;
    };
    // TS takes the limits for input, forward, reflected and current as raw readings, four digits
    // each. At 5 W drive the current reads about 2600 and passes a limit of 1000; the reflected
    // limit of 200 is passed by the coupler's leakage alone, about 255.
    const Case cases[] = {
        {"current", "TS4095409515001000;", 0x01},
        {"reflected", "TS4095409502003700;", 0x02},
        {"forward", "TS4095200015003700;", 0x04},
        {"input", "TS0500409515003700;", 0x20},
        {"filter", "SF3000006;", 0x10},
    };
    for (const auto& c : cases) {
        ControllerBoard b;
        b.answerFor("CPFFFF;");
        b.answerFor("AB0;");
        b.setDrivePower(5);
        ASSERT_EQ(ParseStatus(b.answerFor("ST;")).prot, 0) << c.what;
        b.answerFor(c.setup);
        Status s = ParseStatus(b.answerFor("ST;"));
        EXPECT_EQ(s.prot, c.bit) << c.what;
        EXPECT_EQ(s.n1 & 0x4, 0x4) << c.what;   // protection active
        EXPECT_EQ(s.cur, 0) << c.what;          // stage in stand-by
        EXPECT_FALSE(b.readings().amplifying) << c.what;
        // Still there after CP while the cause is: it trips again.
        b.answerFor("CPFFFF;");
        // CP lets the stage try again, the cause is met again and the same bit latches anew. That
        // is why the cause is removed first below and CP comes after it; in the other order the
        // latch would be set again.
        EXPECT_EQ(ParseStatus(b.answerFor("ST;")).prot & c.bit, c.bit) << c.what;
        // Gone with the cause.
        b.answerFor("TS4095409515003700;");
        b.answerFor("SF3000004;");
        b.answerFor("CPFFFF;");
        s = ParseStatus(b.answerFor("ST;"));
        EXPECT_EQ(s.prot, 0) << c.what;
        EXPECT_EQ(s.n1, 0x1) << c.what;
    }
}

TEST_F(BoardFixture, SensorFaultAndBandStandby) {
    operate();
    board.setDrivePower(5);
    board.setPowerSensorFault(true);
    Status s = status();
    EXPECT_EQ(s.prot, 0x08);
    EXPECT_EQ(s.fwd, 0);
    board.setPowerSensorFault(false);
    ask("CPFFFF;");
    EXPECT_EQ(status().prot, 0);

    // Transmitting on 14 MHz while the unit says 7 MHz: stand-by until it catches up.
    ask("FA00007100000;");
    s = status();
    EXPECT_EQ(s.prot, 0x40);
    EXPECT_EQ(s.cur, 0);
    ask("FA00014070000;");
    s = status();
    // No CP was sent here: unlike the latches, 0x40 follows the mismatch and goes once the told
    // frequency agrees with the carrier.
    EXPECT_EQ(s.prot, 0);
    EXPECT_GT(s.cur, 0);
    // A protection latched from outside stays until CP.
    board.tripProtection(0x02);
    EXPECT_EQ(status().prot, 0x02);
    ask("CP0001;");  // clears only the current latch
    EXPECT_EQ(status().prot, 0x02);
    // The digits after CP are a mask of the latches to clear, so 0001 left 0x02 standing and 0002
    // takes it away.
    ask("CP0002;");
    EXPECT_EQ(status().prot, 0);
}

TEST_F(BoardFixture, FrequencyMeter) {
    EXPECT_EQ(ask("FM;"), "FM000000000000;");  // no carrier
    board.setDrivePower(0.5);
    // The gate time sets the step: 10 ms of 7123456 Hz holds 71234 whole cycles, so the answer is
    // 7123400, while 100 ms holds 712345 and gives 7123450.
    board.setFrequency(7123456);
    EXPECT_EQ(ask("FM;"), "FM000007123400;");  // 10 ms gate: 100 Hz steps
    ask("FS00010;");                           // 100 ms gate
    EXPECT_EQ(ask("FM;"), "FM000007123450;");
    ask("FS10010;");  // the digit of the sensor input leads the reading
    EXPECT_EQ(ask("FM;").substr(0, 3), "FM1");
    ask("CM1.500000000;");
    // The multiplier acts before the reading is cut to the gate's step: 7123456 * 1.5 = 10685184
    // becomes 10685180, where scaling the cut reading 7123450 would give 10685175.
    EXPECT_EQ(board.meterReading(), 10685180u);
}

TEST_F(BoardFixture, ThermalFollowsDissipationFanAndAmbient) {
    operate();
    ask("FN1000;");
    board.setDrivePower(5);
    board.advanceTime(600);
    const BoardReadings hot = board.readings();
    EXPECT_GT(hot.heatsinkC, 60);
    EXPECT_GT(hot.boardC, 40);
    EXPECT_LT(status().tSink, NtcAdc(60));  // hotter reads lower
    ask("FN1100;");
    board.setDrivePower(0);
    board.setAmbient(10);
    board.advanceTime(3600);
    const BoardReadings cold = board.readings();
    EXPECT_LT(cold.heatsinkC, 13);
    EXPECT_GT(cold.heatsinkC, 10);
}

TEST(BoardVariant, StageFollowsTheVariant) {
    ControllerBoardOptions o;
    o.variant = '1';
    o.driveWatts = 2;
    ControllerBoard board(o);
    board.answerFor("CPFFFF;");
    board.answerFor("AB0;");
    EXPECT_NEAR(board.readings().forwardW, AmpStage::forVariant('1').output(2, false), 1e-9);
    board.answerFor("MP1;");
    EXPECT_LT(board.readings().forwardW, 0.31 * 120);
}

TEST(BoardReset, MicroResetAndMrHold) {
    ControllerBoard board;
    board.answerFor("CPFFFF;");
    board.answerFor("SA3;");
    board.answerFor("AB0;");
    EXPECT_EQ(ParseStatus(board.answerFor("ST;")).prot, 0);
    board.injectMicroReset();
    const BoardState s = board.state();
    EXPECT_EQ(s.antenna, 1);
    EXPECT_TRUE(s.bypass);
    EXPECT_EQ(s.latches, 0x80);
    Status st = ParseStatus(board.answerFor("ST;"));
    EXPECT_EQ(st.prot, 0x80);
    EXPECT_EQ(st.n3, 0x8);  // busy while it starts
    // While busy, the board refuses a command that would change something with '&', and the
    // antenna stays as it was.
    EXPECT_EQ(board.answerFor("SA2;"), "SA&;");
    board.setBusy(true);
    EXPECT_EQ(board.answerFor("MT;"), "MT100000000;");  // a read is fine
    board.setBusy(false);
    EXPECT_EQ(board.counters().resets, 1u);

    // Held in reset: silent except for the release.
    board.answerFor("CPFFFF;");
    EXPECT_EQ(board.answerFor("MR1;"), "MR1;");
    EXPECT_TRUE(board.state().inReset);
    EXPECT_EQ(board.answerFor("ST;"), "");
    EXPECT_EQ(board.answerFor("VSM;"), "");
    EXPECT_EQ(board.answerFor("MR0;"), "MR0;");
    EXPECT_FALSE(board.state().inReset);
    // CP was sent before MR1 to clear the reset bit, so that 0x80 here marks the second reset and
    // is not left over from the first.
    EXPECT_EQ(board.state().latches, 0x80);
    EXPECT_EQ(board.counters().resets, 2u);
}

TEST(BoardStart, RefusesAnUnknownLoad) {
    ControllerBoardOptions o;
    o.load = "banana";
    ControllerBoard board(o);
    EXPECT_FALSE(board.start());
    EXPECT_NE(board.lastError().find("banana"), std::string::npos);
    EXPECT_FALSE(board.setLoad("nope"));
    EXPECT_FALSE(board.setAntennaLoad(4, "50"));
}

// ---- over the pseudo-terminal ------------------------------------------

// The unit's end of the line.
class UnitPort {
public:
    // Raw mode matters: frames end in ';' without a newline, so a line-buffered terminal would
    // hold them back. With VMIN and VTIME at 0, read() returns at once when nothing is there and
    // leaves the waiting to poll() in readFrame. If the open fails, fd_ stays negative and ok()
    // tells.
    explicit UnitPort(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return;
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        ::tcsetattr(fd_, TCSANOW, &t);
    }
    ~UnitPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void sendRaw(std::string_view bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
    // Puts the CRC of the text in front as two lower-case hex digits. The board would accept
    // upper-case ones too, but counts them.
    void send(std::string_view text) {
        char d[3];
        std::snprintf(d, sizeof d, "%02x", BoardCrc8(text));
        sendRaw(std::string(d) + std::string(text));
    }
    // Bytes up to and including the first ';', or what came within timeoutMs.
    std::string readFrame(int timeoutMs = 2000) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            char c;
            // Reads byte by byte, so that anything after the ';' stays in the terminal for the
            // next call. On a timeout the caller gets what came so far, and an empty string is how
            // the tests recognise silence.
            while (::read(fd_, &c, 1) == 1) {
                out += c;
                if (c == ';') return out;
            }
        }
        return out;
    }
    std::string exchange(std::string_view text) {
        send(text);
        return readFrame();
    }

private:
    int fd_ = -1;
};

struct LineFixture : ::testing::Test {
    ControllerBoard board;
    std::unique_ptr<UnitPort> unit;
    // The board has to be started before its slave name can open the port. A failed ASSERT in
    // SetUp keeps the test body from running, so the tests use the unit without checking it.
    void SetUp() override {
        ASSERT_TRUE(board.start()) << board.lastError();
        unit = std::make_unique<UnitPort>(board.slaveName());
        ASSERT_TRUE(unit->ok());
    }
};

TEST_F(LineFixture, FramesBothWays) {
    unit->sendRaw("c2VSM;");
    EXPECT_EQ(unit->readFrame(), FrameAnswer("VSM1.04.02;"));
    unit->sendRaw("4dST;");
    const std::string st = unit->readFrame();
    ASSERT_EQ(st.size(), 39u);
    EXPECT_EQ(st.substr(2, 2), "ST");
    char d[3];
    std::snprintf(d, sizeof d, "%02X", BoardCrc8(st.substr(2)));
    EXPECT_EQ(st.substr(0, 2), d);  // upper-case digits
    // A wrong CRC is ignored; the next good frame is answered.
    unit->sendRaw("00ST;");
    unit->sendRaw("FAMR0;");  // upper-case digits from the unit: accepted, counted
    // The frame with the wrong CRC got no answer, or that would be read here first. It is missing
    // from the command log below as well, which holds the texts without their CRC digits.
    EXPECT_EQ(unit->readFrame(), "FAMR0;");
    const BoardCounters c = board.counters();
    EXPECT_EQ(c.badCrcFrames, 1u);
    EXPECT_EQ(c.upperCaseCrcFrames, 1u);
    EXPECT_EQ(board.commands(), (std::vector<std::string>{"VSM;", "ST;", "MR0;"}));
    EXPECT_EQ(board.waitForCommand("MR", 0), std::optional<std::size_t>(2));
    EXPECT_FALSE(board.waitForCommand("ZZ", 10).has_value());
}

TEST_F(LineFixture, FaultInjection) {
    // Silence for two commands, then the board is back.
    board.injectSilence(2);
    unit->send("VSM;");
    EXPECT_EQ(unit->readFrame(300), "");
    unit->send("SA2;");
    EXPECT_EQ(unit->readFrame(300), "");
    EXPECT_EQ(board.state().antenna, 1);  // not carried out
    EXPECT_EQ(unit->exchange("SA2;"), FrameAnswer("SA2;"));
    EXPECT_EQ(board.counters().silenced, 2u);

    // Bad CRC on status answers only.
    board.injectBadCrc(1, "ST");
    // The fault is tied to answers that start with ST, so this one arrives intact and does not use
    // up the count of one.
    EXPECT_EQ(unit->exchange("VSM;"), FrameAnswer("VSM1.04.02;"));
    std::string bad = unit->exchange("ST;");
    ASSERT_GT(bad.size(), 2u);
    char d[3];
    std::snprintf(d, sizeof d, "%02X", BoardCrc8(bad.substr(2)));
    EXPECT_NE(bad.substr(0, 2), d);

    // Lower-case digits.
    board.injectLowerCaseCrc(1);
    EXPECT_EQ(unit->exchange("MR0;"), "faMR0;");

    // Refusals, each kind.
    for (char k : {'?', '!', '&'}) {
        board.injectRefusal(k, 1);
        EXPECT_EQ(unit->exchange("SA3;"), FrameAnswer(std::string("SA") + k + ";"));
    }
    EXPECT_EQ(board.state().antenna, 2);  // refused commands are not carried out

    // Garbage in front of the answer.
    board.injectGarbage("\x01zz", 1);
    EXPECT_EQ(unit->exchange("MR0;"), "\x01zz" + FrameAnswer("MR0;"));

    // Until cleared.
    board.injectSilence(-1, "FM");
    unit->send("FM;");
    EXPECT_EQ(unit->readFrame(200), "");
    unit->send("FM;");
    EXPECT_EQ(unit->readFrame(200), "");
    board.clearFaults();
    EXPECT_EQ(unit->exchange("FM;"), FrameAnswer("FM000000000000;"));
}

TEST_F(LineFixture, AnswerDelayAndMicroReset) {
    board.setAnswerDelayMs(150);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(unit->exchange("MR0;"), FrameAnswer("MR0;"));
    // Only a lower bound is checked, so a slow machine cannot fail the test. The clock starts
    // before sending, which puts the whole delay inside the measured time.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
    board.setAnswerDelayMs(0);

    unit->exchange("CPFFFF;");
    EXPECT_EQ(ParseStatus(unit->exchange("ST;").substr(2)).prot, 0);
    board.injectMicroReset();
    EXPECT_EQ(ParseStatus(unit->exchange("ST;").substr(2)).prot, 0x80);
}

TEST(BoardLine, StopsPromptlyAndStartsAgain) {
    ControllerBoard board;
    ASSERT_TRUE(board.start());
    board.setAnswerDelayMs(30000);
    {
        UnitPort unit(board.slaveName());
        unit.send("ST;");
        // Waits until the board has logged the command, so that stop() meets an answer with most
        // of its 30 seconds still to go. Without this it might stop an idle board and prove
        // nothing.
        ASSERT_TRUE(board.waitForCommand("ST", 2000).has_value());
    }
    board.stop();  // does not sit out the delay
    EXPECT_FALSE(board.running());
    // The long delay has to go before the next exchange, because readFrame gives up after two
    // seconds.
    board.setAnswerDelayMs(0);
    ASSERT_TRUE(board.start());
    UnitPort unit(board.slaveName());
    EXPECT_EQ(unit.exchange("MR0;"), FrameAnswer("MR0;"));
    board.stop();
    // Stopping a board that is already stopped has to be harmless.
    board.stop();
}

}  // namespace
}  // namespace hfamp::sim
