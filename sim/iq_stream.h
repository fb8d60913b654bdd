// The maker's transceiver's USB I/Q device, seen from the device's side.
//
// It answers vendor IN control requests (request type 0xC0):
//   0xFF value 0 index 0, 2 bytes      driver version (major, minor)
//   0xA2 index 0x0151, value 0x404C    hardware version (major, minor)
//                      value 0x4000    serial number, 32 bytes of text padded with NULs
//                      value 0x4028    global calibration offset, dB  } 4 bytes each,
//                      value 0x402C    low-pass filter offset, dB     } a little-endian
//                      value 0x4030    attenuator offset, dB          } float
//   0xE1 value 0 index 0xE900          stop the sample stream (answers 0x00)
//   0xE1 value 0 index 0xE800          empty the sample FIFO (answers 0xE8)
//   0xE1 value 1 index 0xE900          start the sample stream (answers 0xE9)
// and stalls anything else. An answer longer than the request's length is
// cut to it. While it streams, bulk endpoint 0x86 delivers complex samples
// at 192 000 a second, I then Q, each a signed 32-bit little-endian
// integer (8 bytes a sample): a 32768-byte transfer fills in about 21 ms.
// Its FIFO holds 16384 samples; a host that reads slower loses the oldest.
//
// The samples are what its receiver hears around the frequency it is tuned
// to: the band's fixed stations (those the serial spectrum shows), white
// noise of -95 dBm over the 192 kHz (about -125 dBm in 187.5 Hz) and its
// own carrier at the centre while it transmits. A host reads them in dBm by
// adding 21.4 - globalOffset + lpOffset dB (its low-pass filter is always
// in) to a sample's level against full scale.
//
// Use:
//   auto iq = std::make_shared<hfamp::sim::IqStream>(hfamp::sim::IqStreamOptions{});
//   iq->follow([&trx] { return hfamp::sim::IqStream::Radio{trx.frequency(), ...}; });
//   platform.attachUsbDevice(iq);   // with its IDs on the platform's USB list
// In hfamp-sim it is the simulated transceiver's, on the USB list with the
// transceiver's IDs (f0f0:0001), tuned and keyed as the transceiver is.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/sim_usb.h"

namespace hfamp::sim {

struct IqStreamOptions {
    std::uint16_t vendor = 0xf0f0;
    std::uint16_t product = 0x0001;
    std::string serial = "HXRQUV-SIM-00000001";
    std::uint8_t driverVersion[2] = {1, 4};
    std::uint8_t hardwareVersion[2] = {2, 1};
    float globalOffset = 18.4f;
    float lpOffset = 1.5f;
    float attOffset = 12.0f;
    std::uint32_t seed = 4321;  // of its noise
};

class IqStream final : public SimUsbDevice {
public:
    static constexpr int kSampleRate = 192000;
    static constexpr int kFifoSamples = 16384;
    static constexpr std::uint8_t kEndpoint = 0x86;

    // What its receiver is tuned to.
    struct Radio {
        std::uint32_t hz = 14070000;
        bool transmitting = false;
        double watts = 0;  // its carrier while transmitting
    };

    explicit IqStream(IqStreamOptions options);

    // Where the radio state comes from (asked for every batch of samples);
    // without it, 14.070 MHz, receiving.
    void follow(std::function<Radio()> radio);

    UsbDeviceId usbId() const override { return {options_.vendor, options_.product}; }
    int control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                std::uint8_t* data, std::uint16_t length) override;
    int bulkIn(std::uint8_t endpoint, std::uint8_t* data, int length) override;
    std::int64_t bulkReadyInUs(std::uint8_t endpoint, int bytes) override;

    bool streaming() const;
    std::uint64_t samplesSent() const;
    std::uint64_t samplesLost() const;  // overwritten in the FIFO before a host read them

private:
    std::int64_t producedNow() const;  // under lock_: samples made since the stream started
    void synthesize(std::uint64_t first, int count, std::uint8_t* out, const Radio& radio);  // under lock_

    const IqStreamOptions options_;
    std::vector<float> noise_;  // unit normal values, read from a random place per batch
    mutable std::mutex lock_;
    std::function<Radio()> radio_;
    bool streaming_ = false;
    std::int64_t startUs_ = 0;
    std::uint64_t read_ = 0;  // samples the host has taken (or lost)
    std::uint64_t sent_ = 0;
    std::uint64_t lost_ = 0;
    std::uint32_t rng_;
};

}  // namespace hfamp::sim
