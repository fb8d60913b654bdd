// A simulated front-panel controller on the GPIO register file, seen from
// the controller's side of its bit-serial link.
//
// The processor drives the clock (GPIO6) and, while sending, the data line
// (GPIO4). The controller latches a data bit on every falling clock edge
// while GPIO4 is an output of the processor, most significant bit first;
// after eight bits it has a command. When the processor turns GPIO4 into an
// input, the controller puts its 12-bit answer on the line, one bit per
// falling clock edge, most significant first (the top four bits are 0).
// Turning GPIO4 back into an output ends the exchange.
//
//   0xD0 version          0xD1 12 V rail        0xD2 15 V rail
//   0xD3 PA supply        0xD5 and x5 commands: state (bit 0 remote)
//   0x95 remote on        0xA5 remote off       0x85 switch the unit off
//
// The rails are 8-bit ADC readings (full scale 3.3 V behind a divider of
// 118:18, or 348:18 on the 120 V variant); the PA supply sags with the
// current the stage draws for its output power.
//
// Use:
//   hfamp::sim::FrontPanelController panel(platform.simGpio());
//   panel.setOutputPower([&] { return board.readings().forwardW; });
//   panel.onPowerOff([] { /* cut the power */ });
//   panel.attach();                   // watches the register writes
//   panel.setKey(1, true);            // key 1 held down
//   panel.setSilent(true);            // never drives the answer (line floats high)
//   panel.setGarbage(true);           // answers noise
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace hfamp {
class SimGpio;
}

namespace hfamp::sim {

class FrontPanelController {
public:
    explicit FrontPanelController(SimGpio& gpio, bool variant120 = false);
    ~FrontPanelController();

    void attach();
    void detach();

    void setOutputPower(std::function<double()> watts);
    void onPowerOff(std::function<void()> cut);
    void setKey(int key, bool down);  // key 1..6
    void setSilent(bool silent) { silent_.store(silent); }
    void setGarbage(bool garbage) { garbage_.store(garbage); }
    void setVersion(std::uint8_t version) { version_.store(version); }

    bool remote() const { return (state_.load() & 0x01) != 0; }
    std::vector<std::uint8_t> commands() const;  // every command received, in order
    int powerOffs() const { return powerOffs_.load(); }

    // Readings as the controller would answer them now.
    std::uint8_t adc12V() const;
    std::uint8_t adc15V() const;
    std::uint8_t adcPa() const;
    double paSupplyVolts() const;

    // Called with every register write (the write hook of the register file).
    void onWrite(std::size_t word, std::uint32_t value);

private:
    std::uint16_t answerFor(std::uint8_t command);
    void driveData(bool high);
    std::uint8_t toAdc(double volts) const;

    SimGpio& gpio_;
    const bool variant120_;
    mutable std::mutex lock_;
    std::function<double()> watts_;
    std::function<void()> cut_;
    std::vector<std::uint8_t> commands_;
    std::atomic<bool> silent_{false};
    std::atomic<bool> garbage_{false};
    std::atomic<std::uint8_t> version_{12};
    std::atomic<std::uint8_t> state_{0};
    std::atomic<int> powerOffs_{0};
    std::uint32_t keyLevels_ = 0x0FC00000;  // all released

    // Wire state, under lock_.
    bool clock_ = true;
    bool data_ = true;
    bool dataFromProcessor_ = true;
    int bitsIn_ = 0;
    std::uint8_t command_ = 0;
    std::uint16_t answer_ = 0;
    int bitsOut_ = 0;
    std::uint32_t noise_ = 0x2545F491;
};

}  // namespace hfamp::sim
