#include "platform/sim/sim_usb.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace hfamp {

namespace {

// The steady clock keeps transfer timeouts unaffected by wall clock changes.
std::int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

SimUsbBus::SimUsbBus(std::function<bool(std::vector<UsbDeviceId>&)> list) : list_(std::move(list)) {}

SimUsbBus::~SimUsbBus() = default;

void SimUsbBus::attach(std::shared_ptr<SimUsbDevice> device) {
    if (!device) return;
    std::lock_guard<std::mutex> lock(lock_);
    devices_.push_back(std::move(device));
    changed_.notify_all();
}

// Handles to the device stay open. The wake-up lets a waiting handleEvents finish its pending
// transfers with NO_DEVICE.
void SimUsbBus::detach(const std::shared_ptr<SimUsbDevice>& device) {
    std::lock_guard<std::mutex> lock(lock_);
    devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
    changed_.notify_all();
}

// The caller holds lock_. With two attached devices of equal IDs, the one attached first is found.
std::shared_ptr<SimUsbDevice> SimUsbBus::deviceFor(const UsbDeviceId& id) const {
    for (const auto& d : devices_) {
        const UsbDeviceId its = d->usbId();
        if (its.vendor == id.vendor && its.product == id.product) return d;
    }
    return nullptr;
}

// The caller holds lock_. The pointer is compared, not dereferenced, so a null or already closed
// handle gives nullptr.
SimUsbBus::Handle* SimUsbBus::handleOf(libusb_device_handle* handle) const {
    for (const auto& h : handles_)
        if (reinterpret_cast<libusb_device_handle*>(h.get()) == handle) return h.get();
    return nullptr;
}

int SimUsbBus::init(int) {
    std::lock_guard<std::mutex> lock(lock_);
    initialised_ = true;
    return LIBUSB_SUCCESS;
}

void SimUsbBus::exit() {
    std::lock_guard<std::mutex> lock(lock_);
    initialised_ = false;
    listed_.clear();
}

long SimUsbBus::getDeviceList() {
    std::vector<UsbDeviceId> ids;
    // Called before lock_ is taken, because the list function takes the platform's own lock and
    // the two are better not nested. A failure leaves the former snapshot in place.
    if (!list_ || !list_(ids)) return LIBUSB_ERROR_IO;
    std::lock_guard<std::mutex> lock(lock_);
    if (!initialised_) return LIBUSB_ERROR_INVALID_PARAM;
    // Positions in this snapshot are the device numbers: three IDs return 3 and make 0, 1 and 2
    // valid until the list is freed or taken again.
    listed_ = std::move(ids);
    return static_cast<long>(listed_.size());
}

void SimUsbBus::freeDeviceList() {
    std::lock_guard<std::mutex> lock(lock_);
    listed_.clear();
}

int SimUsbBus::getDeviceDescriptor(long device, UsbDescriptor& descriptor) {
    std::lock_guard<std::mutex> lock(lock_);
    if (device < 0 || device >= static_cast<long>(listed_.size())) return LIBUSB_ERROR_NOT_FOUND;
    const UsbDeviceId& id = listed_[static_cast<std::size_t>(device)];
    descriptor.vendor = id.vendor;
    descriptor.product = id.product;
    descriptor.bus = 1;  // one root hub
    return LIBUSB_SUCCESS;
}

int SimUsbBus::open(long device, libusb_device_handle** handle) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!handle) return LIBUSB_ERROR_INVALID_PARAM;
    if (device < 0 || device >= static_cast<long>(listed_.size())) return LIBUSB_ERROR_NOT_FOUND;
    const UsbDeviceId id = listed_[static_cast<std::size_t>(device)];
    // The snapshot may be older than the attached devices, so a device unplugged since it was
    // listed is not found here.
    std::shared_ptr<SimUsbDevice> d = deviceFor(id);
    // Only the simulated devices can be talked to; the rest of the list
    // (hub, codec) belongs to drivers of the host.
    if (!d) return LIBUSB_ERROR_ACCESS;
    auto h = std::make_unique<Handle>();
    // The handle does not keep the device alive; users must lock this reference and be ready for
    // it to be gone.
    h->device = d;
    h->vendor = id.vendor;
    h->product = id.product;
    *handle = reinterpret_cast<libusb_device_handle*>(h.get());
    // Moving the unique_ptr leaves the Handle where it is, so the address given to the caller
    // stays valid until close.
    handles_.push_back(std::move(h));
    return LIBUSB_SUCCESS;
}

void SimUsbBus::close(libusb_device_handle* handle) {
    std::lock_guard<std::mutex> lock(lock_);
    // Transfers left behind stay queued; as their handle is no longer found, takeCompleted ends
    // them with NO_DEVICE unless they were cancelled.
    for (const Pending& p : pending_)
        if (p.transfer->dev_handle == handle)
            std::fprintf(stderr, "sim usb: device closed with a transfer in flight\n");
    handles_.erase(std::remove_if(handles_.begin(), handles_.end(),
                                  [&](const std::unique_ptr<Handle>& h) {
                                      return reinterpret_cast<libusb_device_handle*>(h.get()) == handle;
                                  }),
                   handles_.end());
}

int SimUsbBus::kernelDriverActive(libusb_device_handle* handle, int) {
    std::lock_guard<std::mutex> lock(lock_);
    return handleOf(handle) ? 0 : LIBUSB_ERROR_NO_DEVICE;  // no kernel driver takes a vendor interface
}

int SimUsbBus::detachKernelDriver(libusb_device_handle* handle, int) {
    std::lock_guard<std::mutex> lock(lock_);
    return handleOf(handle) ? LIBUSB_ERROR_NOT_FOUND : LIBUSB_ERROR_NO_DEVICE;
}

int SimUsbBus::claimInterface(libusb_device_handle* handle, int interface) {
    std::lock_guard<std::mutex> lock(lock_);
    Handle* h = handleOf(handle);
    if (!h) return LIBUSB_ERROR_NO_DEVICE;
    std::shared_ptr<SimUsbDevice> d = h->device.lock();
    // The reference can still be locked while someone else holds an unplugged device, so being
    // plugged in is decided by devices_.
    if (!d || std::find(devices_.begin(), devices_.end(), d) == devices_.end()) return LIBUSB_ERROR_NO_DEVICE;
    if (interface != 0) return LIBUSB_ERROR_NOT_FOUND;
    h->claimed = true;
    return LIBUSB_SUCCESS;
}

int SimUsbBus::releaseInterface(libusb_device_handle* handle, int interface) {
    std::lock_guard<std::mutex> lock(lock_);
    Handle* h = handleOf(handle);
    if (!h) return LIBUSB_ERROR_NO_DEVICE;
    if (interface != 0 || !h->claimed) return LIBUSB_ERROR_NOT_FOUND;
    h->claimed = false;
    return LIBUSB_SUCCESS;
}

int SimUsbBus::controlTransfer(libusb_device_handle* handle, std::uint8_t requestType, std::uint8_t request,
                               std::uint16_t value, std::uint16_t index, unsigned char* data, std::uint16_t length,
                               unsigned) {
    std::shared_ptr<SimUsbDevice> d;
    {
        std::lock_guard<std::mutex> lock(lock_);
        Handle* h = handleOf(handle);
        if (!h) return LIBUSB_ERROR_INVALID_PARAM;
        d = h->device.lock();
        if (!d || std::find(devices_.begin(), devices_.end(), d) == devices_.end()) return LIBUSB_ERROR_NO_DEVICE;
    }
    if (length > 0 && !data) return LIBUSB_ERROR_INVALID_PARAM;
    // Runs without lock_, so other bus calls can proceed meanwhile; d keeps the device alive even
    // if it is detached during the call.
    return d->control(requestType, request, value, index, data, length);
}

// A genuine libusb transfer with no isochronous packets, since submitTransfer takes bulk ones
// only. Release it through freeTransfer.
libusb_transfer* SimUsbBus::allocTransfer() { return libusb_alloc_transfer(0); }

void SimUsbBus::freeTransfer(libusb_transfer* transfer) {
    if (!transfer) return;
    {
        std::lock_guard<std::mutex> lock(lock_);
        const auto it = std::find_if(pending_.begin(), pending_.end(),
                                     [&](const Pending& p) { return p.transfer == transfer; });
        if (it != pending_.end()) {
            // The library would go on writing into it; here it is only dropped.
            std::fprintf(stderr, "sim usb: a transfer in flight was freed\n");
            // Must leave the queue before the memory is released, or takeCompleted would read a
            // freed transfer. Its callback is not run.
            pending_.erase(it);
        }
    }
    libusb_free_transfer(transfer);
}

int SimUsbBus::submitTransfer(libusb_transfer* transfer) {
    if (!transfer) return LIBUSB_ERROR_INVALID_PARAM;
    std::lock_guard<std::mutex> lock(lock_);
    Handle* h = handleOf(transfer->dev_handle);
    if (!h) return LIBUSB_ERROR_INVALID_PARAM;
    std::shared_ptr<SimUsbDevice> d = h->device.lock();
    if (!d || std::find(devices_.begin(), devices_.end(), d) == devices_.end()) return LIBUSB_ERROR_NO_DEVICE;
    // Bit 0x80 of the endpoint address means device to host: 0x81 is accepted, 0x01 refused. A
    // null buffer is allowed only with length 0.
    if (transfer->type != LIBUSB_TRANSFER_TYPE_BULK || (transfer->endpoint & 0x80) == 0 || transfer->length < 0 ||
        (transfer->length > 0 && !transfer->buffer) || !transfer->callback)
        return LIBUSB_ERROR_NOT_SUPPORTED;
    for (const Pending& p : pending_)
        if (p.transfer == transfer) return LIBUSB_ERROR_BUSY;
    // The timeout counts from this stamp, so time spent queued behind other transfers is included.
    pending_.push_back({transfer, NowUs(), false});
    changed_.notify_all();
    return LIBUSB_SUCCESS;
}

// Only marks the transfer. It stays in flight, and its memory must stay valid, until handleEvents
// delivers the callback with status CANCELLED.
int SimUsbBus::cancelTransfer(libusb_transfer* transfer) {
    std::lock_guard<std::mutex> lock(lock_);
    for (Pending& p : pending_) {
        if (p.transfer != transfer) continue;
        if (p.cancelled) return LIBUSB_ERROR_NOT_FOUND;
        p.cancelled = true;
        changed_.notify_all();
        return LIBUSB_SUCCESS;
    }
    return LIBUSB_ERROR_NOT_FOUND;
}

int SimUsbBus::inFlight() const {
    std::lock_guard<std::mutex> lock(lock_);
    return static_cast<int>(pending_.size());
}

// The caller holds lock_. Returns one finished transfer, already off the queue so that its
// callback may submit it again, or nullptr with waitUs set to the microseconds until the next
// look, -1 if no time is known.
libusb_transfer* SimUsbBus::takeCompleted(std::int64_t nowUs, std::int64_t& waitUs) {
    waitUs = -1;
    auto finish = [&](std::deque<Pending>::iterator it, libusb_transfer_status status, int length) {
        libusb_transfer* t = it->transfer;
        t->status = status;
        t->actual_length = length;
        pending_.erase(it);
        return t;
    };
    // Cancelled transfers go first, wherever they stand in the queue and whether or not their
    // device is still there.
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
        if (it->cancelled) return finish(it, LIBUSB_TRANSFER_CANCELLED, 0);

    // A bulk endpoint fills its transfers one after the other.
    std::vector<std::pair<const SimUsbDevice*, unsigned char>> started;
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        libusb_transfer* t = it->transfer;
        Handle* h = handleOf(t->dev_handle);
        std::shared_ptr<SimUsbDevice> d = h ? h->device.lock() : nullptr;
        if (!d || std::find(devices_.begin(), devices_.end(), d) == devices_.end())
            return finish(it, LIBUSB_TRANSFER_NO_DEVICE, 0);
        const std::pair<const SimUsbDevice*, unsigned char> key{d.get(), t->endpoint};
        // With two transfers queued on 0x81 and one on 0x82 of the same device, the second on 0x81
        // is passed over until the first has left.
        if (std::find(started.begin(), started.end(), key) != started.end()) continue;
        started.push_back(key);

        const std::int64_t ready = d->bulkReadyInUs(t->endpoint, t->length);
        // Timeouts are in milliseconds: submitted at 5,000,000 us with a timeout of 100, a
        // transfer is due at 5,100,000 us. Zero means no timeout.
        const bool timedOut = t->timeout > 0 && nowUs >= it->submittedUs + std::int64_t{t->timeout} * 1000;
        if (ready == 0 || timedOut) {
            // A timed-out transfer still collects the bytes that have arrived, and reports them in
            // actual_length.
            const int n = t->length > 0 ? d->bulkIn(t->endpoint, t->buffer, t->length) : 0;
            if (n < 0) return finish(it, n == LIBUSB_ERROR_PIPE ? LIBUSB_TRANSFER_STALL : LIBUSB_TRANSFER_ERROR, 0);
            return finish(it, ready == 0 ? LIBUSB_TRANSFER_COMPLETED : LIBUSB_TRANSFER_TIMED_OUT, n);
        }
        // A negative ready time means the device cannot say when, which leaves the timeout alone
        // to set the wait. Ready in 3000 us with 2000 us left gives 2000.
        std::int64_t wait = ready > 0 ? ready : -1;
        if (t->timeout > 0) {
            const std::int64_t left = it->submittedUs + std::int64_t{t->timeout} * 1000 - nowUs;
            wait = wait < 0 ? left : std::min(wait, left);
        }
        if (wait >= 0) waitUs = waitUs < 0 ? wait : std::min(waitUs, wait);
    }
    return nullptr;
}

int SimUsbBus::handleEvents(int timeoutMs) {
    // Zero or a negative timeout makes a single pass that delivers what is ready without sleeping.
    const std::int64_t deadline = NowUs() + std::int64_t{std::max(timeoutMs, 0)} * 1000;
    std::unique_lock<std::mutex> lock(lock_);
    bool ran = false;
    for (;;) {
        std::int64_t waitUs = -1;
        if (libusb_transfer* t = takeCompleted(NowUs(), waitUs)) {
            lock.unlock();
            t->callback(t);  // may submit, cancel or free: the lock is not held
            lock.lock();
            ran = true;
            // The callback may have changed the queue, so the search starts again from the front.
            continue;
        }
        const std::int64_t now = NowUs();
        // Reached once nothing more is ready: return if a callback has run, otherwise wait on
        // until the deadline.
        if (ran || now >= deadline) return LIBUSB_SUCCESS;
        const std::int64_t left = deadline - now;
        // Sleeps to the nearer of the next transfer's time and the deadline: 3000 and 50000 us
        // give 3000. An early wake-up does no harm, as the loop looks at everything afresh.
        changed_.wait_for(lock, std::chrono::microseconds(waitUs < 0 ? left : std::min(waitUs, left)));
    }
}

}  // namespace hfamp
