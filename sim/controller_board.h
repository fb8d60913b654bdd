// The simulated amplifier controller board on a pseudo-terminal.
//
// The board is the peer of the unit's link thread: it reads framed commands
// (two CRC digits, the text, ';'), acts on its relays and its model of the
// power stage, the tuner and the antenna, and answers with a frame whose CRC
// digits are upper case, as the real board does. It runs on its own thread
// and polls with time-outs; stop() ends it at once.
//
// Running it:
//   - hfamp-sim starts one and maps LinPort (/dev/ttyAMA0) to it; it prints
//     the pseudo-terminal's name. Anyone can talk to it by hand:
//       stty -F /dev/pts/N raw -echo && cat /dev/pts/N &
//       printf '4DST;' > /dev/pts/N      # status poll ("ST;" has CRC 0x4D)
//       printf 'C2VSM;' > /dev/pts/N     # firmware version
//     A frame with a wrong CRC is ignored, as the board does.
//   - In a test: construct it with ControllerBoardOptions, start(), open
//     slaveName() as the unit would open its serial port, and look at
//     commands(), state() and readings(); the inject*() calls make it
//     misbehave on purpose.
//
// What the board does beyond the bare protocol (its own firmware's choices):
//   - RF sense: it transmits while the drive is 0.1 W or more; the power
//     stage draws current only then. Stand-by ("AB1;") passes the drive
//     straight through (0.1 dB loss); the attenuator pads are only in front of
//     the transistors. "MP1;" (protection mode) compresses the stage at 30 %
//     of its rating.
//   - Protection latches (protection byte bits 0..5) trip when a reading goes
//     above its "TS" threshold (current, reflected, forward, input), when the
//     forward sensor reads nothing while the stage draws current (bit 3), or
//     when more than one band-filter relay is on while transmitting (bit 4).
//     A tripped latch, or the high-SWR trip, puts the stage in stand-by until
//     "CP" clears it. Reflected power above the "TS" threshold (or above a
//     quarter of the rated power) is a high-SWR trip (status nibble 1 bit 1)
//     when the SWR is above 3, else the reflected latch: a mismatch at low
//     power does not trip at all, so an autotune at low drive measures the
//     whole SWR range. Bit 6 is set while
//     transmitting on another band than the frequency the unit last sent with
//     "FA" (stand-by until the unit catches up). Bit 7 says the
//     microcontroller was reset (power-on, a spontaneous reset, "MR1;" then
//     "MR0;"); "CP" clears it. For 300 ms after a reset the board is busy
//     (status nibble 3 bit 3) and refuses relay commands with '&'.
//   - Refusals: "XX?;" for a command it does not know or cannot parse,
//     "XX!;" for a value out of range, "XX&;" for a relay command while busy.
//   - "MR1;" is answered, then the microcontroller is held in reset: nothing
//     but "MR0;" is answered until "MR0;" releases it.
//
// Answers (texts without the CRC digits):
//   "ST;"  -> "ST" n0 n1 IIII FFFF RRRR CCCC BBBB HHHH p0 p1 n3 "0" PPPP ";"
//             (hex nibbles n0, n1, n3; protection byte low p0, high p1; four
//             decimal digits each: input, forward, reflected, current, board
//             and heat-sink NTC, peak forward since the last poll)
//             n0: bit 3 the 3 dB pad, bit 2 the 2 dB pad, bit 0 input 1
//             n1: bit 0 transmitting, 1 high SWR, 2 protection active, 3 stand-by
//   "VSM;" -> "VSM" + 7 characters;  "FM;" -> "FM" + sensor-input digit + 11 digits
//   "ER000n;" -> "ER000n" + 32 bytes in upper-case hex: page 0 serial number,
//             1 maker (both NUL-padded text), 2 type, variant, 6 bytes of
//             hardware version, 3 the meter multiplier as 11 characters
//   "MT;" and "MT1xxxxxxxx;" -> "MT1%08X;" with the word in force
//   "GS;" and "GSxxxxxxxxxx;" -> "GS" + the 10 characters
//   "CPFFFF;" -> "CPFFFF;" (the mask: bits 0..7 clear those protection
//             bits, bit 8 the high-SWR trip; "CP;" clears all)
//   "SF30000xx;" -> "SF3%06X;"; every other command is echoed in its
//             canonical form ("SA2;", "AT10;", "FN1100;", "CM1.000000000;" ...).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/amp_model.h"
#include "sim/command_log.h"
#include "sim/controller_board_frame.h"
#include "sim/tuner_network.h"

namespace hfamp::sim {

struct ControllerBoardOptions {
    char variant = '0';                 // '0' 60 W, '1' 120 W
    std::string load = "50";            // every antenna; see parseLoad()
    double driveWatts = 0;              // from the transceiver
    double ambientC = 25;
    std::uint32_t frequencyHz = 14070000;  // of the drive

    // Identity in the EEPROM and the firmware.
    std::string firmwareVersion = "1.04.02";  // "VSM" answer: 7 characters
    std::string serialNumber = "SIM-000001";  // page 0, up to 31 characters
    std::string maker = "Bench Simulation";   // page 1, up to 31 characters
    char type = '0';                          // page 2: '0' EU, '1' USA
    std::string hardwareVersion = "1.03";     // page 2, up to 5 characters
    double meterErrorPpm = 0;   // the meter's crystal; page 3 holds the correction
    bool meterNeedsCarrier = true;  // the meter reads 0 without RF

    double ratedDriveW = 5;     // drive that gives the rated output
    double swrTrip = 3.0;
    TunerNetworkParams tuner;
};

// The relay and setting state the unit has commanded.
struct BoardState {
    int antenna = 1;             // "SA": 1..3
    int attenuator = 0;          // "AT": bit 1 the 3 dB pad, bit 0 the 2 dB pad
    bool bypass = true;          // "AB1": stand-by
    int input = 0;               // "AN": 0..1
    std::uint32_t filterRelays = 0;  // "SF3xxxxxx"
    std::uint32_t tunerWord = 0;     // "MT1"
    TunerSetting tuner;
    int fanPercent = 50;         // "FN"
    int fanMode = 1;             // the digit after "FN"
    bool protectionMode = false; // "MP1"
    std::array<int, 4> thresholds{4095, 4095, 1500, 3700};  // "TS": input, forward, reflected, current
    std::array<int, 4> protectionParams{};  // "PS"
    std::array<int, 2> genericParams{};     // "GM"
    std::string generalSettings = "0000000000";  // "GS"
    std::uint32_t toldFrequency = 0;  // "FA"
    int sensorInput = 0;              // "FS" first digit
    int gatePeriod = 1;               // "FS" four digits: 10 ms units
    double meterMultiplier = 1.0;     // "CM"
    std::uint8_t latches = 0x80;      // latched protection bits (bit 6 also live)
    bool highSwr = false;
    bool inReset = false;             // between "MR1;" and "MR0;"
    char variant = '0';
};

struct BoardCounters {
    std::size_t frames = 0;           // frames that ended with ';'
    std::size_t badCrcFrames = 0;     // ignored
    std::size_t upperCaseCrcFrames = 0;  // good frames whose digits were A-F
    std::size_t overflows = 0;        // bytes dropped without a ';'
    std::size_t unknownCommands = 0;  // answered with '?'
    std::size_t answers = 0;
    std::size_t droppedAnswers = 0;   // could not be written
    std::size_t silenced = 0;         // commands swallowed by a silence fault
    std::size_t resets = 0;           // microcontroller resets after power-on
};

// What the model computes at this moment.
struct BoardReadings {
    bool transmitting = false;
    bool amplifying = false;
    bool bandStandby = false;
    double inputW = 0;        // drive at the input connector
    double forwardW = 0;
    double reflectedW = 0;
    double swr = 1;
    Impedance tunerInput{kSystemOhms, 0};
    double currentA = 0;
    double lossW = 0;         // dissipated in the stage
    double boardC = 25;
    double heatsinkC = 25;
    std::uint16_t adcInput = 0, adcForward = 0, adcReflected = 0, adcCurrent = 0;
    std::uint16_t adcBoard = 0, adcHeatsink = 0;
};

class ControllerBoard {
public:
    explicit ControllerBoard(ControllerBoardOptions options = {});
    ~ControllerBoard();
    ControllerBoard(const ControllerBoard&) = delete;
    ControllerBoard& operator=(const ControllerBoard&) = delete;

    // Opens the pseudo-terminal (raw) and starts the thread. False with
    // lastError() when the terminal cannot be made or the load is unknown.
    bool start();
    void stop();
    bool running() const { return thread_.joinable(); }
    std::string slaveName() const;
    std::string lastError() const;

    // The world around the board.
    void setDrivePower(double watts);
    bool setLoad(std::string_view name);                    // every antenna
    bool setAntennaLoad(int antenna, std::string_view name);  // antenna 1..3
    void setLoad(const Load& load);
    void setFrequency(std::uint32_t hz);
    void setAmbient(double celsius);
    void setVariant(char variant);  // '0' or '1': the stage and EEPROM page 2
    // Runs the thermal model forward without waiting (tests).
    void advanceTime(double seconds);

    // Faults. count < 0 lasts until clearFaults(); onlyFor limits the fault
    // to commands starting with that text (empty: every command).
    void injectSilence(int count, std::string onlyFor = {});       // no answer, not executed
    void injectBadCrc(int count, std::string onlyFor = {});
    void injectLowerCaseCrc(int count, std::string onlyFor = {});
    void injectRefusal(char kind, int count, std::string onlyFor = {});  // '?', '!' or '&'
    void injectGarbage(std::string bytes, int count, std::string onlyFor = {});  // sent before the answer
    // Only the first `bytes` bytes of the framed answer go out (a line that
    // drops out mid-answer); the command is executed.
    void injectPartialAnswer(std::size_t bytes, int count, std::string onlyFor = {});
    void setAnswerDelayMs(int ms);
    void injectMicroReset();               // as if the microcontroller restarted now
    void tripProtection(std::uint8_t bits);  // latch protection bits now
    void setPowerSensorFault(bool on);     // the forward detector reads nothing
    void setBusy(bool on);
    void clearFaults();                    // all of the above back to normal

    // Observation (thread-safe).
    std::vector<std::string> commands() const;  // texts without CRC, in order
    std::vector<std::string> commandsFrom(std::size_t from) const;  // the ones after the first `from`
    std::size_t commandCount() const;
    // Index of the first command at or after `from` that starts with
    // prefix, waiting up to timeoutMs for it to arrive.
    std::optional<std::size_t> waitForCommand(std::string_view prefix, int timeoutMs,
                                              std::size_t from = 0) const;
    void clearCommands();
    BoardState state() const;
    BoardCounters counters() const;
    BoardReadings readings();
    std::uint32_t meterReading();  // what "FM" answers now

    // Runs one command text (with its ';', without CRC) through the board as
    // if it had arrived, without faults; returns the answer text, empty when
    // the board does not answer.
    std::string answerFor(std::string_view text);

private:
    enum class FaultKind { Silence, BadCrc, LowerCase, Refusal, Garbage, Partial };
    struct Fault {
        FaultKind kind;
        int remaining;
        std::string onlyFor;
        char refusal = '?';
        std::string garbage;
        std::size_t keep = 0;  // Partial: bytes of the answer sent
    };
    using Clock = std::chrono::steady_clock;

    void run();
    void handleFrame(const ReceivedFrame& frame);
    bool waitOrStop(int ms);
    void writeAll(const std::string& bytes);

    // Under lock_.
    void addFault(Fault f);
    std::optional<Fault> takeFault(FaultKind kind, std::string_view text);
    void powerOnReset();
    bool busy() const;
    std::string execute(std::string_view text);
    std::string statusAnswer();
    std::string eepromAnswer(int page) const;
    BoardReadings compute() const;
    void evaluate();
    void advance(double seconds);
    std::uint32_t meterNow() const;

    ControllerBoardOptions options_;
    mutable std::mutex lock_;
    std::string error_;

    // The world.
    AmpStage stage_;
    ThermalModel thermal_;
    TunerNetwork network_;
    std::array<Load, 3> loads_;
    double driveW_ = 0;
    double ambientC_ = 25;
    std::uint32_t frequencyHz_ = 0;
    bool loadOk_ = true;

    // The board.
    BoardState state_;
    BoardReadings readings_;
    double peakW_ = 0;
    Clock::time_point busyUntil_{};
    bool forcedBusy_ = false;
    bool sensorFault_ = false;
    int answerDelayMs_ = 0;
    std::vector<Fault> faults_;
    CommandLog commandLog_;  // every command received, in order
    BoardCounters counters_;
    BoardFrameReader reader_;

    // The terminal and the thread.
    int master_ = -1;
    int slaveKeep_ = -1;
    int wakeRead_ = -1, wakeWrite_ = -1;
    std::string slaveName_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace hfamp::sim
