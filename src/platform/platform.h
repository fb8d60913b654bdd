// The seam between the Parts and the machine they run on.
//
// Everything that differs between the unit (hfamp on the Raspberry Pi) and
// the desk (hfamp-sim) sits behind this interface: the settings folder, the
// remount and shell commands, the framebuffer, the GPIO registers, the
// keyboard device, where backgrounds and fonts are found, device paths and
// the system log. Serial ports, sockets and the libraries are real in both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

struct libusb_device_handle;
struct libusb_transfer;

namespace hfamp {

enum class LogLevel { Info, Error };

// Screen information of the framebuffer driver (the fields the display uses).
struct ScreenInfo {
    int xres = 0, yres = 0;
    int xresVirtual = 0, yresVirtual = 0;
    int xoffset = 0, yoffset = 0;
    int bitsPerPixel = 0;
};

// The display device: /dev/fb0 on the unit, memory in the simulator. The
// display code drives the steps and logs their failure texts.
class FramebufferPort {
public:
    virtual ~FramebufferPort() = default;
    virtual bool open() = 0;
    virtual bool readScreenInfo(ScreenInfo& info) = 0;
    virtual bool writeScreenInfo(const ScreenInfo& info) = 0;
    // Maps `bytes` of display memory shared and writable; nullptr on failure.
    virtual std::uint8_t* map(std::size_t bytes) = 0;
    virtual void close() = 0;
};

// Access to the BCM GPIO register block (offsets in 32-bit words).
class GpioBus {
public:
    virtual ~GpioBus() = default;
    virtual std::uint32_t read(std::size_t word) = 0;
    virtual void write(std::size_t word, std::uint32_t value) = 0;
};

// The register block's device: on the unit /dev/gpiomem, or /dev/mem at
// the block's address from the device tree.
class GpioPort {
public:
    virtual ~GpioPort() = default;
    virtual bool open() = 0;        // false: it cannot be opened, or the board has no such block
    virtual GpioBus* map() = 0;     // nullptr: the mapping failed (errno set)
};

// Vendor and product ID of an attached USB device.
struct UsbDeviceId {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
};

// A device of the USB library's list: its IDs and its bus.
struct UsbDescriptor {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint8_t bus = 0;
};

// The USB library as the USB spectrum reader uses it: libusb-1.0's calls,
// their return codes (LIBUSB_SUCCESS, LIBUSB_ERROR_*) and its transfer
// records, on one context of its own. libusb itself on the unit; in the
// simulator the simulated devices answer. One user at a time.
class UsbHost {
public:
    virtual ~UsbHost() = default;
    virtual int init(int logLevel) = 0;  // libusb_init and the library's log level
    virtual void exit() = 0;             // once everything below is given back
    // The attached devices (libusb_get_device_list): how many, or an
    // error. The list stays until freeDeviceList(); devices are named by
    // their place in it.
    virtual long getDeviceList() = 0;
    virtual void freeDeviceList() = 0;
    virtual int getDeviceDescriptor(long device, UsbDescriptor& descriptor) = 0;
    virtual int open(long device, libusb_device_handle** handle) = 0;
    virtual void close(libusb_device_handle* handle) = 0;
    virtual int kernelDriverActive(libusb_device_handle* handle, int interface) = 0;
    virtual int detachKernelDriver(libusb_device_handle* handle, int interface) = 0;
    virtual int claimInterface(libusb_device_handle* handle, int interface) = 0;
    virtual int releaseInterface(libusb_device_handle* handle, int interface) = 0;
    // Bytes transferred, or an error.
    virtual int controlTransfer(libusb_device_handle* handle, std::uint8_t requestType, std::uint8_t request,
                                std::uint16_t value, std::uint16_t index, unsigned char* data, std::uint16_t length,
                                unsigned timeoutMs) = 0;
    virtual libusb_transfer* allocTransfer() = 0;
    virtual void freeTransfer(libusb_transfer* transfer) = 0;  // never one in flight
    virtual int submitTransfer(libusb_transfer* transfer) = 0;
    virtual int cancelTransfer(libusb_transfer* transfer) = 0;
    // Runs the handlers of the transfers that complete within timeoutMs
    // (libusb_handle_events_timeout_completed); success or an error.
    virtual int handleEvents(int timeoutMs) = 0;
};

class Platform {
public:
    virtual ~Platform() = default;

    // Settings folder without the trailing slash ("/opt/set" on the unit).
    virtual std::string settingsDir() const = 0;
    std::string settingsPath(std::string_view file) const {
        std::string p = settingsDir();
        p += '/';
        p += file;
        return p;
    }

    // Remount the settings folder; 0 on success, else the command's status.
    virtual int remountReadWrite() = 0;
    virtual int remountReadOnly() = 0;

    // Runs a shell command; returns its exit status, -1 when it could not start.
    virtual int runCommand(const std::string& command) = 0;
    // Runs a shell command and collects what it prints on standard output.
    // Returns false when the command could not be started: the shell did
    // not start, or the program the command line starts with is not there
    // or cannot be executed. A program that ran returns true whatever its
    // status, 127 and 126 included.
    virtual bool runCommandOutput(const std::string& command, std::string& output) = 0;

    // The display device and the GPIO register device (owned by the platform).
    virtual FramebufferPort& framebuffer() = 0;
    virtual GpioPort& gpio() = 0;

    // Path of the service keyboard's event device, empty when there is none.
    virtual std::string findKeyboardDevice() = 0;

    // Path of a background picture by its base name ("status" -> ".../status.png").
    virtual std::string backgroundPath(std::string_view baseName) const = 0;
    // Maps a font path of the font table to the file on this machine.
    virtual std::string fontPath(std::string_view unitPath) const = 0;
    // Maps a device path from the settings (LinPort, CatSerialPort, ...) to
    // the device to open; the unit opens the path as given.
    virtual std::string devicePath(std::string_view configured) const = 0;
    // Maps a file of the unit's root file system outside the settings
    // folder ("/opt/good") to the file on this machine; empty when this
    // machine has no such file system.
    virtual std::string systemPath(std::string_view unitPath) const { return std::string(unitPath); }

    // Device files matching a shell pattern ("/dev/ttyUSB*"), in the
    // shell's (sorted) order; empty when none match. Each is opened
    // through devicePath().
    virtual std::vector<std::string> listDevices(std::string_view pattern) = 0;

    // The attached USB devices, in the USB library's list order. False
    // when the library cannot be initialised or a descriptor read fails.
    virtual bool listUsbDevices(std::vector<UsbDeviceId>& devices) = 0;
    // The USB library for the I/Q stream (owned by the platform); nullptr
    // where this machine has none.
    virtual UsbHost* usb() { return nullptr; }

    // Local address the WebSocket server binds: every address on the unit,
    // the loopback only on the desk.
    virtual std::string webSocketBindAddress() const { return "0.0.0.0"; }

    // The wall clock, for what shows or stamps the date and time (the clock
    // on the screen, time stamps a peer reads). It can be set and it jumps:
    // no timer or time-out is measured with it.
    virtual std::time_t wallTime() const { return std::time(nullptr); }

    // System log (syslog on the unit, standard error with times on the desk).
    virtual void log(LogLevel level, std::string_view line) = 0;
};

}  // namespace hfamp
