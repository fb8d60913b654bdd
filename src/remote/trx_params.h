// The transceiver parameter record: what the transceiver's parameter
// blocks say, decoded. The transceiver link writes it under serMut; every
// other reader works on a copy.
#pragma once

#include <cstdint>

namespace hfamp {

struct TrxParams {
    std::int32_t status0Bit6 = 0;
    std::int32_t useVfoB = 0;          // the operating frequency is VFO B's
    std::int32_t freqIsVfoB = 0;       // the block's frequency belongs to VFO B
    std::int32_t frequency = 0;        // operating frequency, Hz
    std::int32_t rawFrequency = 0;     // frequency carried by the block
    std::int32_t vfoAFrequency = 0;
    std::int32_t vfoBFrequency = 0;
    std::int32_t memoryFrequency = 0;
    std::int32_t prevFrequency = 0;
    std::int32_t lastFrequency = 0;
    std::int32_t transmitting = 0;     // the transceiver transmits
    std::int32_t status9Bit5 = 0;
    std::int32_t status9Bit4 = 0;
    std::int32_t mode = 0;             // mode of the operating VFO
    std::int32_t reportedMode = 0;
    std::int32_t vfoAMode = 0;
    std::int32_t vfoBMode = 0;
    std::int32_t volumeSelect = 0;
    std::int32_t status10Bit3 = 0;
    std::int32_t status10Bit2 = 0;
    std::int32_t status10Bit1 = 0;
    std::int32_t reserved22 = 0;       // never written
    std::int32_t clientAudioGate = 0;  // +1: client audio is played
    std::int32_t squelch = 0;
    std::int32_t status12Bit2 = 0;
    std::int32_t status13Low = 0;
    std::int32_t status12Low = 0;
    std::int32_t status12Mid = 0;
    std::int32_t status12Sum = 0;
    std::int32_t nr = 0;
    std::int32_t nb = 0;
    std::int32_t status13Bit5 = 0;
    std::int32_t status13Bit4 = 0;
    std::int32_t set16 = 0;
    std::int32_t set17 = 0;
    std::int32_t set18 = 0;
    std::int32_t set19High = 0;
    std::int32_t set19Low = 0;
    std::int32_t att = 0;
    std::int32_t lp = 0;
    std::int32_t an = 0;
    std::int32_t status20Bit0 = 0;
    std::int32_t volume = 0;
    std::int32_t volumeAux = 0;
    std::int32_t volumeSide = 0;
    std::int32_t pitch = 0;
    std::int32_t level21 = 0;
    std::int32_t offset = 0;           // Hz, signed
    std::int32_t status11Bit5 = 0;     // antenna input wanted by the transceiver
    std::int32_t pttOutRequest = 0;    // the transceiver asks for the PTT output
    std::int32_t memoryMode = 0;
    std::int32_t status0Bits23 = 0;
};

static_assert(sizeof(TrxParams) == 52 * sizeof(std::int32_t), "52 fields of 32 bits");

}  // namespace hfamp
