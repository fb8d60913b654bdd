// A simulated Yaesu FT-817 on its CAT port, seen from the radio's side.
//
// The radio sits on the master side of a pseudo-terminal; whoever wants to
// talk to it opens slaveName() (38 400 Bd 8N2 on a real port; a
// pseudo-terminal ignores the line settings). It takes 5-byte CAT commands
// (four parameter bytes, then the opcode) and answers as the radio does:
//
//   0x03 read frequency and mode -> 4 bytes BCD frequency in 10 Hz units,
//                                   most significant first, then the mode
//   0x01 set frequency (P1..P4 BCD, 10 Hz units)   -> no answer
//   0x07 set mode (P1)                             -> no answer
//   0xE7 read receive status, 0xF7 read transmit status -> 1 byte
//   anything else                                  -> ignored, no answer
//
// Bytes of a command that stop arriving for more than 200 ms are dropped,
// as the radio resynchronises on a pause.
//
// Use:
//   hfamp::sim::Ft817 radio;            // creates the pseudo-terminal
//   radio.setFrequency(14'234'560);      // Hz; kept in 10 Hz steps
//   radio.start();                       // answers on its own thread
//   open(radio.slaveName().c_str(), ...) // or map "/dev/KEVO817" to it
//   radio.setSilent(true);               // stops answering (time-out tests)
//   radio.setRawAnswer({0x01, 0x42, 0x3A, 0x56, 0x01});  // next answers verbatim
//   radio.setAnswerLength(4);            // answers cut to 4 bytes
//   radio.appendToNextAnswer({0x00});    // one 6-byte answer
//   radio.prependToNextAnswer({0x00});   // a stray byte just before one answer
//   radio.sendStray({0x00});             // a stray byte on the line, now
//   radio.setSplitAnswer(2, 100);        // answers in two pieces, 100 ms apart
//
// In hfamp-sim the FT-817 is created at start with --radio-freq and its
// slave name is printed, so a person can also attach with a terminal tool.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hfamp::sim {

class Ft817 {
public:
    // Modes of the read answer.
    static constexpr std::uint8_t kModeLsb = 0x00, kModeUsb = 0x01, kModeCw = 0x02, kModeCwr = 0x03,
                                  kModeAm = 0x04, kModeFm = 0x08, kModeDig = 0x0A, kModePkt = 0x0C;

    Ft817();  // throws std::runtime_error when no pseudo-terminal can be had
    ~Ft817();
    Ft817(const Ft817&) = delete;
    Ft817& operator=(const Ft817&) = delete;

    const std::string& slaveName() const { return slave_; }

    void start();
    void stop();

    // The VFO. Frequencies are held in 10 Hz steps (the last digit is dropped).
    void setFrequency(std::uint32_t hz);
    std::uint32_t frequency() const;
    void setMode(std::uint8_t mode);
    std::uint8_t mode() const;
    // The five bytes a read answers with now, without faults.
    std::vector<std::uint8_t> frequencyAnswer() const;

    // Faults for tests.
    void setSilent(bool silent) { silent_.store(silent); }
    // Every read answer is these bytes instead of the VFO (empty: back to normal).
    void setRawAnswer(std::vector<std::uint8_t> bytes);
    // Read answers are cut to n bytes (5 or more: whole).
    void setAnswerLength(int n) { answerLength_.store(n); }
    // The next read answer goes out with these bytes after it, or before
    // it, in the same write; once.
    void appendToNextAnswer(std::vector<std::uint8_t> bytes);
    void prependToNextAnswer(std::vector<std::uint8_t> bytes);
    // True while a bad answer set above has not gone out yet.
    bool badAnswerPending() const;
    // Writes these bytes onto the line at once, outside any answer.
    void sendStray(const std::vector<std::uint8_t>& bytes);
    // Read answers go out in two writes: the first firstBytes bytes, then
    // after gapMs the rest (firstBytes 0: in one write).
    void setSplitAnswer(int firstBytes, int gapMs);

    // Read-frequency commands received since start.
    int readCommands() const { return readCommands_.load(); }
    // Every complete command received, in order.
    std::vector<std::vector<std::uint8_t>> commands() const;

private:
    void run();
    void handle(const std::uint8_t* cmd);
    void send(const std::uint8_t* bytes, std::size_t n);
    void sendLocked(const std::uint8_t* bytes, std::size_t n);

    int master_ = -1;
    int slaveKeep_ = -1;  // keeps the line up while the program closes and reopens it
    std::string slave_;
    std::thread thread_;
    std::atomic<bool> running_{false};

    mutable std::mutex lock_;
    std::vector<std::uint8_t> frequencyAnswerLocked() const;  // under lock_
    std::uint32_t tenHz_ = 1407000;  // 14.070 MHz
    std::uint8_t mode_ = kModeUsb;
    std::optional<std::vector<std::uint8_t>> raw_;
    std::vector<std::vector<std::uint8_t>> commands_;
    std::vector<std::uint8_t> appendNext_, prependNext_;

    std::mutex sendLock_;  // one write on the line at a time (answers and stray bytes)
    std::atomic<int> splitFirst_{0};
    std::atomic<int> splitGapMs_{0};

    std::atomic<bool> silent_{false};
    std::atomic<int> answerLength_{5};
    std::atomic<int> readCommands_{0};
};

}  // namespace hfamp::sim
