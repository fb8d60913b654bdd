// The maker's transceiver on its serial parameter/spectrum link, seen from
// the transceiver's side.
//
// The transceiver sits on the master side of a pseudo-terminal; the unit
// opens slaveName() (115 200 Bd raw on a real port; a pseudo-terminal
// ignores the line settings). It streams two kinds of blocks, each a type
// byte, a sub-type byte, four length characters ('0' + nibble, least
// significant nibble first) and the body:
//
//   type 1, sub-type '1': its state, 31 bytes, five times a second
//     byte 0      flags: bit 5 VFO B in use, bit 4 this block's frequency is
//                 VFO B's (blocks alternate between VFO A and VFO B)
//     bytes 1-8   frequency in Hz, eight hex nibbles, most significant first
//     byte 9      0x80 | bit 6 transmitting | mode (0 LSB, 1 USB, 2 AM,
//                 3 FM, 4 CW, 5 DIG, 6 CW-R) of the VFO of bytes 1-8
//     byte 10     0x40 | bit 0 client audio allowed
//     byte 11     0x40 | bit 5 amplifier input wanted | bit 4 PTT out
//                 wanted | squelch (0-15)
//     bytes 12-20 DSP and front-end settings (fixed values)
//     byte 21     211 + S-meter;  byte 22 volume (0-127)
//     bytes 23-25 CW pitch in Hz, three nibbles;  bytes 26-30 offset in
//                 Hz, five nibbles, 20-bit two's complement
//   type 0, sub-type '0': its spectrum, 1024 bins of 187.5 Hz centred on the
//     operating frequency, one byte each (dBm + 192), ten times a second: a
//     noise floor near -125 dBm with noise, the band's fixed stations, a few
//     weaker signals near the operating frequency that drift slowly and fade
//     (from a seeded generator: a seed gives the same spectra), and its own
//     carrier in the middle while it transmits.
//
// Commands it takes (';'-terminated text):
//   "RX;"        back to receive (carrier off)
//   "TU120;"     tune mode;  "TX2;"  transmit (the tune carrier)
//   "PT00;"      the amplifier has taken the PTT-out request: it is dropped
//   "TQnnnn;"    drive power, W x 1000
//   anything else is recorded and ignored.
// onCarrier() hears every change of its carrier (on/off, watts), so a
// simulation can feed the amplifier's input with it.
//
// Use:
//   hfamp::sim::Transceiver trx;          // creates the pseudo-terminal
//   trx.setFrequency(14'070'000);          // the VFO in use
//   trx.start();                           // streams on its own thread
//   open(trx.slaveName().c_str(), ...)     // or map "/dev/KEVOSER" to it
//   trx.waitForCommand("RX;", 2000);       // what the unit sent
//   trx.setSilent(true);                   // stops streaming (alarm tests)
//   trx.injectGarbage({0x01, 0x99});       // bytes before the next block
//   trx.injectOversizedLength(2100);       // next state block claims 2100 bytes
//   trx.setShortSpectrum(600);             // spectrum blocks of 600 bytes
//   trx.injectHighTypes(5);                // five type bytes above 14
//   trx.setRefuseTransmit(true);           // takes "TX" but gives no carrier
//   trx.seedSpectrum(7);                   // another set of drifting signals
//
// Its CAT port (the USB serial device of the real one) is a second
// pseudo-terminal, catSlaveName(), that answers ';'-terminated commands:
//   "DT;"        "DT001;" (who it is)
//   "FA;" "FB;"  the frequency of VFO A or B, "FA00014200000;"
//   "FAn;" "FBn;" sets it (eleven digits)
//   "IF;"        "IF" + the frequency in use (eleven digits) + "0;" (RX) or "1;" (TX)
//   "MD;"        "MD" + its mode digit + ";"
//   "RX;" "TX;"  back to receive, transmit (no answer)
//   "CI2;" "CI0;" CW key down, key up (no answer; each kept with the
//                monotonic time it arrived, keyEvents())
//   anything else "?;"
//
// In hfamp-sim it is created at start with --radio-freq, mapped to SerPort
// (/dev/KEVOSER) and its CAT port to /dev/ttyUSB0, and both slave names are
// printed; its carrier drives the simulated board. By hand: stty -F
// /dev/pts/N raw -echo; od -An -tx1 < /dev/pts/N shows the blocks, and
// printf 'TX2;' > /dev/pts/N keys it; on the CAT port, printf 'FA;' and read
// the answer with cat.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/command_log.h"

namespace hfamp::sim {

class Transceiver {
public:
    static constexpr int kModeLsb = 0, kModeUsb = 1, kModeAm = 2, kModeFm = 3, kModeCw = 4, kModeDig = 5,
                         kModeCwr = 6;

    // Throws std::runtime_error when no pseudo-terminal can be had. The seed
    // chooses the drifting signals and the noise of the spectrum.
    explicit Transceiver(std::uint32_t seed = 1234);
    ~Transceiver();
    Transceiver(const Transceiver&) = delete;
    Transceiver& operator=(const Transceiver&) = delete;

    const std::string& slaveName() const { return slave_; }
    const std::string& catSlaveName() const { return catSlave_; }

    void start();
    void stop();

    // Its state (thread-safe).
    void setFrequency(std::uint32_t hz);            // the VFO in use
    void setVfoFrequency(int vfo, std::uint32_t hz);  // 0 A, 1 B
    void useVfoB(bool b);
    void setMode(int mode);                         // of the VFO in use
    void setTransmitting(bool on);                  // the operator keys it (carrier at drive power)
    void setDrivePower(double watts);
    void setPitch(int hz);
    void setOffset(int hz);
    void setPttOutRequest(bool on);
    void setAmplifierInput(int input);              // 0 or 1
    void setSquelch(int level);                     // 0..15
    void setClientAudio(bool allowed);
    std::uint32_t frequency() const;                // of the VFO in use
    bool transmitting() const;
    double drivePower() const;
    bool pttOutRequest() const;

    void setParameterIntervalMs(int ms) { parameterMs_.store(ms); }
    void setSpectrumIntervalMs(int ms) { spectrumMs_.store(ms); }

    // Hears every change of the carrier: (true, W) on or new power, (false, 0) off.
    void onCarrier(std::function<void(bool on, double watts)> listener);

    // Faults for tests.
    void setSilent(bool silent) { silent_.store(silent); }
    void injectGarbage(std::vector<std::uint8_t> bytes);  // once, before the next block
    void injectOversizedLength(int length);    // the next state block claims (and sends) this many bytes
    void setShortSpectrum(int bytes);          // spectrum blocks of this many bytes; 0: whole
    void injectHighTypes(int count);           // type bytes above 14 before the next block
    void sendRaw(const std::vector<std::uint8_t>& bytes);  // onto the line now
    // A transceiver that will not transmit (a PTT interlock): "TX" commands
    // are recorded and ignored, setTransmitting() still keys it.
    void setRefuseTransmit(bool refuse) { refuseTransmit_.store(refuse); }

    // Restarts the spectrum's signals and noise from `seed`.
    void seedSpectrum(std::uint32_t seed);
    // The next spectrum block as it would go on the line, header included;
    // it advances the drifting signals as a sent block does (tests).
    std::vector<std::uint8_t> nextSpectrumBlock();

    // Blocks sent since start.
    int parameterBlocks() const { return parameterBlocks_.load(); }
    int spectrumBlocks() const { return spectrumBlocks_.load(); }

    // Every command received (with its ';'), in order.
    std::vector<std::string> commands() const;
    std::size_t commandCount() const;
    // Index of the first command at or after `from` starting with prefix,
    // waiting up to timeoutMs for it.
    std::optional<std::size_t> waitForCommand(std::string_view prefix, int timeoutMs, std::size_t from = 0) const;
    void clearCommands();

    // The CAT port: every command received (with its ';'), in order.
    std::vector<std::string> catCommands() const;
    std::optional<std::size_t> waitForCatCommand(std::string_view prefix, int timeoutMs,
                                                 std::size_t from = 0) const;
    // The CW key commands, with the steady clock's time of arrival in µs.
    struct KeyEvent {
        bool down = false;      // "CI2;" (true) or "CI0;"
        std::int64_t atUs = 0;
    };
    std::vector<KeyEvent> keyEvents() const;
    bool keyDown() const;
    // Bytes onto the CAT port now, as unsolicited answers (tests).
    void catSendRaw(std::string_view bytes);
    // A CAT port that answers nothing (a device that is not this radio).
    void setCatSilent(bool silent) { catSilent_.store(silent); }

private:
    struct Vfo {
        std::uint32_t hz = 14070000;
        int mode = kModeUsb;
    };
    // A signal near the operating frequency that drifts and fades.
    struct Drifter {
        double offsetHz = 0;       // from the operating frequency
        double driftHzPerS = 0;
        double peakDbm = -100;     // level at the top of its fade
        double fadeDepthDb = 0;
        double fadePeriodS = 10;
        double fadePhase = 0;
        double halfWidthBins = 0;  // 0: a carrier
    };
    static constexpr int kDrifters = 5;
    void respawn(Drifter& d, double offsetHz);  // under lock_
    void run();
    void handle(const std::string& command);
    void handleCat(const std::string& command);
    void runCat();
    void sendCat(std::string_view text);
    std::vector<std::uint8_t> parameterBlock();
    std::vector<std::uint8_t> spectrumBlock();
    bool sendBlock(const std::vector<std::uint8_t>& bytes);
    void sendAll(const std::uint8_t* bytes, std::size_t n);
    void carrierChanged();  // tells the listener the carrier as it is now

    int master_ = -1;
    int slaveKeep_ = -1;  // keeps the line up while the program closes and reopens it
    std::string slave_;
    int catMaster_ = -1;
    int catSlaveKeep_ = -1;
    std::string catSlave_;
    std::thread thread_;
    std::thread catThread_;
    std::atomic<bool> running_{false};

    mutable std::mutex lock_;
    Vfo vfo_[2];
    bool vfoB_ = false;
    bool nextBlockVfoB_ = false;
    bool transmitting_ = false;
    bool tuneMode_ = false;
    double driveW_ = 5.0;
    int pitch_ = 700;
    int offset_ = 0;
    bool pttOut_ = false;
    int ampInput_ = 0;
    int squelch_ = 0;
    bool clientAudio_ = true;
    std::vector<std::uint8_t> garbage_;
    int oversized_ = 0;
    int shortSpectrum_ = 0;
    int highTypes_ = 0;
    CommandLog commandLog_;  // every command received, in order
    CommandLog catLog_;      // every command on the CAT port, in order
    std::vector<KeyEvent> keyEvents_;
    bool keyDown_ = false;
    std::function<void(bool, double)> carrierListener_;
    std::mt19937 noise_;
    std::mt19937 drift_;
    Drifter drifters_[kDrifters];
    double spectrumSeconds_ = 0;  // simulated time of the spectrum blocks

    std::mutex sendLock_;  // one write on the line at a time
    std::mutex listenerLock_;
    std::atomic<bool> silent_{false};
    std::atomic<bool> refuseTransmit_{false};
    std::atomic<bool> catSilent_{false};
    std::mutex catSendLock_;
    std::atomic<int> parameterMs_{200};
    std::atomic<int> spectrumMs_{100};
    std::atomic<int> parameterBlocks_{0};
    std::atomic<int> spectrumBlocks_{0};
};

}  // namespace hfamp::sim
