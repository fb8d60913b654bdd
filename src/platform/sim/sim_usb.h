// The desk's USB: the library's calls answered by simulated devices.
//
// A simulated device is seen as the host sees one over the wire: its IDs,
// its answers to control requests and the bytes its bulk IN endpoints have
// ready. The bus does what the library does around that: the device list,
// opening and claiming, and bulk transfers that complete, in the order
// they were submitted, once the device has their bytes (or time out, are
// cancelled, or find the device gone), their handlers run by
// handleEvents() on the caller's thread.
//
// Use (SimPlatform owns one; its list is the platform's USB IDs):
//   platform.attachUsbDevice(device);  // answers for the IDs it carries
//   platform.usb()->init(3); ...       // as on the unit
//   platform.detachUsbDevice(device);  // unplugged: transfers end "no device"
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/platform.h"

namespace hfamp {

class SimUsbDevice {
public:
    virtual ~SimUsbDevice() = default;
    virtual UsbDeviceId usbId() const = 0;
    // A control transfer: the bytes answered (IN, bit 7 of requestType) or
    // taken, or a libusb error (LIBUSB_ERROR_PIPE: the request stalls).
    virtual int control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                        std::uint8_t* data, std::uint16_t length) = 0;
    // Bulk IN on `endpoint`: copies up to `length` of the bytes it has
    // ready now and returns how many; a libusb error for an endpoint it
    // does not have.
    virtual int bulkIn(std::uint8_t endpoint, std::uint8_t* data, int length) = 0;
    // Microseconds until `bytes` bytes are ready at `endpoint` (0: now);
    // negative when they will not come (nothing streams).
    virtual std::int64_t bulkReadyInUs(std::uint8_t endpoint, int bytes) = 0;
};

class SimUsbBus final : public UsbHost {
public:
    // `list` gives the attached devices' IDs in the library's order; false
    // when the list fails as a broken USB stack would.
    explicit SimUsbBus(std::function<bool(std::vector<UsbDeviceId>&)> list);
    ~SimUsbBus() override;

    // The device answering for its IDs (the first attached one with them).
    void attach(std::shared_ptr<SimUsbDevice> device);
    void detach(const std::shared_ptr<SimUsbDevice>& device);

    int init(int logLevel) override;
    void exit() override;
    long getDeviceList() override;
    void freeDeviceList() override;
    int getDeviceDescriptor(long device, UsbDescriptor& descriptor) override;
    int open(long device, libusb_device_handle** handle) override;
    void close(libusb_device_handle* handle) override;
    int kernelDriverActive(libusb_device_handle* handle, int interface) override;
    int detachKernelDriver(libusb_device_handle* handle, int interface) override;
    int claimInterface(libusb_device_handle* handle, int interface) override;
    int releaseInterface(libusb_device_handle* handle, int interface) override;
    int controlTransfer(libusb_device_handle* handle, std::uint8_t requestType, std::uint8_t request,
                        std::uint16_t value, std::uint16_t index, unsigned char* data, std::uint16_t length,
                        unsigned timeoutMs) override;
    libusb_transfer* allocTransfer() override;
    void freeTransfer(libusb_transfer* transfer) override;
    int submitTransfer(libusb_transfer* transfer) override;
    int cancelTransfer(libusb_transfer* transfer) override;
    int handleEvents(int timeoutMs) override;

    // Transfers submitted and not yet completed (tests).
    int inFlight() const;

private:
    struct Handle {
        std::weak_ptr<SimUsbDevice> device;
        std::uint16_t vendor = 0, product = 0;
        bool claimed = false;
    };
    struct Pending {
        libusb_transfer* transfer = nullptr;
        std::int64_t submittedUs = 0;
        bool cancelled = false;
    };
    std::shared_ptr<SimUsbDevice> deviceFor(const UsbDeviceId& id) const;  // under lock_
    Handle* handleOf(libusb_device_handle* handle) const;                // under lock_
    // The next transfer that can complete now, taken off the queue with
    // its status and length set; nullptr and the time to wait otherwise.
    libusb_transfer* takeCompleted(std::int64_t nowUs, std::int64_t& waitUs);  // under lock_

    std::function<bool(std::vector<UsbDeviceId>&)> list_;
    mutable std::mutex lock_;
    std::condition_variable changed_;  // a cancel, a submission or an unplug
    std::vector<std::shared_ptr<SimUsbDevice>> devices_;
    std::vector<UsbDeviceId> listed_;
    bool initialised_ = false;
    std::vector<std::unique_ptr<Handle>> handles_;
    std::deque<Pending> pending_;
};

}  // namespace hfamp
