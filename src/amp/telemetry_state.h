// Fields of works: what the board's answers carry, decoded.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace hfamp {

struct TelemetryState {
    std::atomic<std::uint8_t> ampStatus0{0};   // bits 2, 3: 2 dB and 3 dB pads in; bit 0 receive path
    std::atomic<std::uint8_t> ampStatus1{0};   // bit 0 transmitting, 1 high SWR, 2 protection, 3 bypassed
    std::atomic<std::uint8_t> ampStatus2{0};   // protection byte
    std::atomic<std::uint8_t> ampStatus3{0};   // bit 3 board busy
    std::atomic<std::uint16_t> adcPwrIn{0};    // raw readings
    std::atomic<std::uint16_t> adcFwd{0};
    std::atomic<std::uint16_t> adcRefl{0};
    std::atomic<float> pwrIn{0.0f};            // W
    std::atomic<float> pwrFwd{0.0f};           // W
    std::atomic<float> pwrRefl{0.0f};          // W
    std::atomic<float> swr{0.0f};
    std::atomic<float> adcCurrent{0.0f};       // A = adcCurrent / 4096 * 14.05
    std::atomic<float> temp1{0.0f};            // board, °C
    std::atomic<float> temp2{0.0f};            // heat sink, °C
    std::atomic<float> pwrPeakInst{0.0f};      // W, while EnablePwrPeak is 1
    std::atomic<std::uint32_t> measuredFrequency{0};  // Hz, last non-zero meter reading

    // Identity from the board: written by the link thread, read by others.
    // Hold identityLock for every access of the texts (or use the copies
    // from telemetry.h). Each text is NUL-terminated within its array.
    std::mutex identityLock;
    char boardVersion[8] = {};                 // 7 characters
    char eePage0[33] = {};                     // serial number, 32 bytes
    char eePage1[33] = {};                     // manufacturer text, 32 bytes
    char eePage2[7] = {};                      // hardware version, 6 bytes
    char generalSettings[12] = {};             // 10 characters
    std::atomic<std::uint8_t> ampType{0xFF};   // '0' EU, '1' USA
    std::atomic<std::uint8_t> ampVariant{0xFF};  // '0' 60 W, '1' 120 W

    std::atomic<std::uint8_t> attenuatorActual{0};  // setting confirmed by "AT" (0..3)
    std::atomic<std::uint8_t> ampBypassed{1};       // 1 bypassed / stand-by
    std::atomic<std::int32_t> antennaIn{0};         // amplifier input echoed by "AN"
    std::atomic<std::uint8_t> microResetFlags{0};   // bit 0 "MR0" answered, bit 1 alarm raised since
    std::atomic<std::uint8_t> autotuneState{0};     // 0 none, 1 running, 2 clear trip first, 3 one more poll
};

}  // namespace hfamp
