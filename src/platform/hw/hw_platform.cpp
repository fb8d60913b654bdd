#include "platform/hw/hw_platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/wait.h>
#include <fcntl.h>
#include <glob.h>
#include <libusb.h>
#include <linux/fb.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

namespace hfamp {
namespace {

class LinuxFramebuffer final : public FramebufferPort {
public:
    ~LinuxFramebuffer() override { close(); }
    bool open() override {
        fd_ = ::open("/dev/fb0", O_RDWR | O_CLOEXEC);
        return fd_ >= 0;
    }
    bool readScreenInfo(ScreenInfo& info) override {
        if (::ioctl(fd_, FBIOGET_VSCREENINFO, &var_) != 0) return false;
        info.xres = static_cast<int>(var_.xres);
        info.yres = static_cast<int>(var_.yres);
        info.xresVirtual = static_cast<int>(var_.xres_virtual);
        info.yresVirtual = static_cast<int>(var_.yres_virtual);
        info.xoffset = static_cast<int>(var_.xoffset);
        info.yoffset = static_cast<int>(var_.yoffset);
        info.bitsPerPixel = static_cast<int>(var_.bits_per_pixel);
        return true;
    }
    bool writeScreenInfo(const ScreenInfo& info) override {
        var_.xoffset = static_cast<__u32>(info.xoffset);
        var_.yoffset = static_cast<__u32>(info.yoffset);
        return ::ioctl(fd_, FBIOPUT_VSCREENINFO, &var_) == 0;
    }
    std::uint8_t* map(std::size_t bytes) override {
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (p == MAP_FAILED) return nullptr;
        mapped_ = static_cast<std::uint8_t*>(p);
        mappedSize_ = bytes;
        return mapped_;
    }
    void close() override {
        if (mapped_) ::munmap(mapped_, mappedSize_);
        mapped_ = nullptr;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    fb_var_screeninfo var_{};
    std::uint8_t* mapped_ = nullptr;
    std::size_t mappedSize_ = 0;
};

class MappedGpio final : public GpioBus {
public:
    explicit MappedGpio(volatile std::uint32_t* regs) : regs_(regs) {}
    std::uint32_t read(std::size_t word) override { return regs_[word]; }
    void write(std::size_t word, std::uint32_t value) override { regs_[word] = value; }

private:
    volatile std::uint32_t* regs_;
};

class DevMemGpio final : public GpioPort {
public:
    bool open() override {
        fd_ = ::open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
        return fd_ >= 0;
    }
    GpioBus* map() override {
        void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0x3F200000);
        int saved = errno;
        ::close(fd_);
        fd_ = -1;
        errno = saved;
        if (p == MAP_FAILED) return nullptr;
        bus_ = std::make_unique<MappedGpio>(static_cast<volatile std::uint32_t*>(p));
        return bus_.get();
    }

private:
    int fd_ = -1;
    std::unique_ptr<MappedGpio> bus_;
};

// libusb itself, on a context of its own.
class Libusb final : public UsbHost {
public:
    ~Libusb() override {
        freeDeviceList();
        // A transfer that never came back keeps the context: ending it
        // under the transfer would free what the kernel still writes into.
    }
    int init(int logLevel) override {
        // A context left by a run whose transfers did not come back is not
        // ended under them; this run takes a new one.
        ctx_ = nullptr;
        const int r = libusb_init(&ctx_);
        if (r < 0) {
            ctx_ = nullptr;
            return r;
        }
        libusb_set_option(ctx_, LIBUSB_OPTION_LOG_LEVEL, logLevel);
        return r;
    }
    void exit() override {
        freeDeviceList();
        if (ctx_) libusb_exit(ctx_);
        ctx_ = nullptr;
    }
    long getDeviceList() override {
        freeDeviceList();
        const ssize_t n = libusb_get_device_list(ctx_, &list_);
        if (n < 0) {
            list_ = nullptr;
            count_ = 0;
            return static_cast<long>(n);
        }
        count_ = static_cast<long>(n);
        return count_;
    }
    void freeDeviceList() override {
        if (list_) libusb_free_device_list(list_, 1);
        list_ = nullptr;
        count_ = 0;
    }
    int getDeviceDescriptor(long device, UsbDescriptor& descriptor) override {
        if (device < 0 || device >= count_) return LIBUSB_ERROR_NOT_FOUND;
        libusb_device_descriptor d{};
        const int r = libusb_get_device_descriptor(list_[device], &d);
        if (r < 0) return r;
        descriptor.vendor = d.idVendor;
        descriptor.product = d.idProduct;
        descriptor.bus = libusb_get_bus_number(list_[device]);
        return r;
    }
    int open(long device, libusb_device_handle** handle) override {
        if (device < 0 || device >= count_) return LIBUSB_ERROR_NOT_FOUND;
        return libusb_open(list_[device], handle);
    }
    void close(libusb_device_handle* handle) override { libusb_close(handle); }
    int kernelDriverActive(libusb_device_handle* handle, int interface) override {
        return libusb_kernel_driver_active(handle, interface);
    }
    int detachKernelDriver(libusb_device_handle* handle, int interface) override {
        return libusb_detach_kernel_driver(handle, interface);
    }
    int claimInterface(libusb_device_handle* handle, int interface) override {
        return libusb_claim_interface(handle, interface);
    }
    int releaseInterface(libusb_device_handle* handle, int interface) override {
        return libusb_release_interface(handle, interface);
    }
    int controlTransfer(libusb_device_handle* handle, std::uint8_t requestType, std::uint8_t request,
                        std::uint16_t value, std::uint16_t index, unsigned char* data, std::uint16_t length,
                        unsigned timeoutMs) override {
        return libusb_control_transfer(handle, requestType, request, value, index, data, length, timeoutMs);
    }
    libusb_transfer* allocTransfer() override { return libusb_alloc_transfer(0); }
    void freeTransfer(libusb_transfer* transfer) override { libusb_free_transfer(transfer); }
    int submitTransfer(libusb_transfer* transfer) override { return libusb_submit_transfer(transfer); }
    int cancelTransfer(libusb_transfer* transfer) override { return libusb_cancel_transfer(transfer); }
    int handleEvents(int timeoutMs) override {
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        return libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
    }

private:
    libusb_context* ctx_ = nullptr;
    libusb_device** list_ = nullptr;
    long count_ = 0;
};

// popen succeeds as long as the shell starts; a command the shell cannot
// find or execute shows only in its status (127, 126).
bool ShellCouldNotRun(int status) {
    return status != -1 && WIFEXITED(status) && (WEXITSTATUS(status) == 127 || WEXITSTATUS(status) == 126);
}

class HardwarePlatform final : public Platform {
public:
    HardwarePlatform() { ::openlog("hfamp", LOG_PID, LOG_USER); }
    ~HardwarePlatform() override { ::closelog(); }

    std::string settingsDir() const override { return "/opt/set"; }
    int remountReadWrite() override { return runCommand("mount -o remount defaults,rw /opt/set"); }
    int remountReadOnly() override { return runCommand("mount -v -n -o remount -r /opt/set"); }

    int runCommand(const std::string& command) override {
        int status = std::system(command.c_str());
        if (status == -1) return -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return status;
    }
    bool runCommandOutput(const std::string& command, std::string& output) override {
        output.clear();
        std::FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return false;
        char buf[512];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
        return !ShellCouldNotRun(::pclose(pipe));
    }

    FramebufferPort& framebuffer() override { return fb_; }
    GpioPort& gpio() override { return gpio_; }

    std::string findKeyboardDevice() override {
        glob_t g{};
        std::string found;
        if (::glob("/dev/input/by-id/*-event-kbd", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
            found = g.gl_pathv[0];
        ::globfree(&g);
        return found;
    }

    // Backgrounds are found in the working directory, as "%s.png".
    std::string backgroundPath(std::string_view baseName) const override {
        return std::string(baseName) + ".png";
    }
    std::string fontPath(std::string_view unitPath) const override { return std::string(unitPath); }
    std::string devicePath(std::string_view configured) const override { return std::string(configured); }
    std::vector<std::string> listDevices(std::string_view pattern) override {
        std::vector<std::string> out;
        glob_t g{};
        if (::glob(std::string(pattern).c_str(), 0, nullptr, &g) == 0)
            for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
        ::globfree(&g);
        return out;
    }
    bool listUsbDevices(std::vector<UsbDeviceId>& devices) override {
        devices.clear();
        libusb_context* ctx = nullptr;
        if (libusb_init(&ctx) < 0) return false;
        libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, 3);
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx, &list);
        bool ok = n >= 0;
        for (ssize_t i = 0; ok && i < n; ++i) {
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(list[i], &d) < 0) ok = false;
            else devices.push_back({d.idVendor, d.idProduct});
        }
        if (n >= 0) libusb_free_device_list(list, 1);
        libusb_exit(ctx);
        return ok;
    }
    UsbHost* usb() override { return &usb_; }
    std::string webSocketBindAddress() const override { return "0.0.0.0"; }
    std::time_t wallTime() const override { return std::time(nullptr); }

    void log(LogLevel level, std::string_view line) override {
        ::syslog(level == LogLevel::Info ? LOG_INFO : LOG_ERR, "%.*s", static_cast<int>(line.size()),
                 line.data());
    }

private:
    LinuxFramebuffer fb_;
    DevMemGpio gpio_;
    Libusb usb_;
};

}  // namespace

std::unique_ptr<Platform> MakeHardwarePlatform() { return std::make_unique<HardwarePlatform>(); }

}  // namespace hfamp
