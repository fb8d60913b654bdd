// Fields of works: what the board's answers carry, decoded.
#pragma once

#include <atomic>
#include <cstdint>

namespace ampctl {

struct TelemetryState {
    std::atomic<std::uint8_t> ampStatus0{0};
    std::atomic<std::uint8_t> ampStatus1{0};   // bit 0 transmitting, 1 high SWR, 2 protection, 3 bypassed
    std::atomic<std::uint8_t> ampStatus2{0};   // protection byte
    std::atomic<std::uint8_t> ampStatus3{0};   // bit 3 board busy
    std::atomic<float> pwrIn{0.0f};            // W
    std::atomic<float> pwrFwd{0.0f};           // W
    std::atomic<float> pwrRefl{0.0f};          // W
    std::atomic<float> swr{0.0f};
    std::atomic<float> adcCurrent{0.0f};       // A = adcCurrent / 4096 * 14.05
    std::atomic<float> temp1{0.0f};            // board, °C
    std::atomic<float> temp2{0.0f};            // heat sink, °C

    // Identity from the board; written by the link thread once, read by others.
    char boardVersion[7] = {};
    char eePage0[32] = {};                     // serial number
    char eePage1[32] = {};                     // manufacturer text
    char eePage2[6] = {};                      // hardware version
    std::atomic<std::uint8_t> ampType{0xFF};   // '0' EU, '1' USA
    std::atomic<std::uint8_t> ampVariant{0xFF};  // '0' 60 W, '1' 120 W
};

}  // namespace ampctl
