#include "platform/hw/hw_platform.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/wait.h>
#include <fcntl.h>
#include <glob.h>
#include <libusb.h>
#include <linux/fb.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include "core/log.h"

namespace hfamp {
namespace {

// Keeps the descriptor, the mapping and the driver's last screen information together, so that
// close() can release the first two and a later write can reuse the third.
class LinuxFramebuffer final : public FramebufferPort {
public:
    ~LinuxFramebuffer() override { close(); }
    bool open() override {
        fd_ = ::open("/dev/fb0", O_RDWR | O_CLOEXEC);
        return fd_ >= 0;
    }
    bool readScreenInfo(ScreenInfo& info) override {
        // The driver's whole structure stays in var_, because writeScreenInfo() hands it back with
        // fields that ScreenInfo does not carry.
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
        // Only the offsets are taken from the caller; changes to resolution or depth in `info` are
        // ignored. Without an earlier successful read, the rest of var_ would still be zero.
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
    // Can be called repeatedly: the null pointer and -1 mark what is already released, so the
    // destructor may follow an explicit close.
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

// The GPIO block lies 0x200000 into the peripherals, which the VideoCore
// bus sees at 0x7E000000 on every BCM2835/6/7 and BCM2711; the soc node's
// ranges say where the ARM sees them (0x3F000000 on a Pi 3, 0xFE000000 on
// a Pi 4).
constexpr std::uint64_t kGpioBusAddress = 0x7E200000;
constexpr std::uint64_t kGpioBlockBytes = 4096;

// Register words (datasheet byte offsets / 4).
constexpr std::size_t kGppud = 0x94 / 4;
constexpr std::size_t kGppudClk0 = 0x98 / 4;
constexpr std::size_t kGppudClk1 = 0x9C / 4;
constexpr std::size_t kPupPdnCntrl0 = 0xE4 / 4;  // BCM2711: two bits a pin, 16 pins a word
constexpr unsigned kBcm2711Pins = 58;

static_assert(sizeof(off_t) == 8, "a Pi 4's GPIO block lies above 2 GiB: mmap needs 64-bit offsets");

// A device-tree property, whole; nullopt when it cannot be read or is
// larger than any looked at here.
std::optional<std::string> ReadProperty(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || out.size() + static_cast<std::size_t>(n) > 4096) {
            ::close(fd);
            if (n == 0) return out;
            return std::nullopt;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::uint32_t BigEndianCell(std::string_view bytes, std::size_t cell) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 4 * cell;
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint64_t Cells(std::string_view bytes, std::size_t first, int count) {
    std::uint64_t v = 0;
    for (int i = 0; i < count; ++i) v = (v << 32) | BigEndianCell(bytes, first + static_cast<std::size_t>(i));
    return v;
}

// #address-cells or #size-cells: `absent` when the node has none, nullopt
// when it is not one cell of 1 or 2 (no address here needs more than 64 bits).
std::optional<int> CellCount(const std::string& path, int absent) {
    if (::access(path.c_str(), F_OK) != 0) return absent;
    const auto v = ReadProperty(path);
    if (!v || v->size() != 4) return std::nullopt;
    const std::uint32_t n = BigEndianCell(*v, 0);
    if (n < 1 || n > 2) return std::nullopt;
    return static_cast<int>(n);
}

// A device-tree string for the log: printable, bounded.
std::string Printable(std::string_view s) {
    std::string out;
    for (char c : s.substr(0, 64)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
    return out;
}

class MappedGpio final : public GpioBus {
public:
    MappedGpio(volatile std::uint32_t* regs, bool bcm2711Pulls) : regs_(regs), bcm2711Pulls_(bcm2711Pulls) {}
    std::uint32_t read(std::size_t word) override { return regs_[word]; }
    void write(std::size_t word, std::uint32_t value) override {
        if (bcm2711Pulls_ && word == kGppud) {
            pull_ = value & 3;
        } else if (bcm2711Pulls_ && (word == kGppudClk0 || word == kGppudClk1)) {
            SetPulls(word == kGppudClk0 ? 0 : 32, value);
        } else {
            regs_[word] = value;
        }
    }

private:
    // GPPUD says 0 off, 1 down, 2 up; the BCM2711's field 0 off, 1 up, 2 down.
    void SetPulls(unsigned firstPin, std::uint32_t mask) {
        static constexpr std::uint32_t kField[4] = {0, 2, 1, 0};
        for (unsigned bit = 0; bit < 32; ++bit) {
            const unsigned pin = firstPin + bit;
            if ((mask & (1u << bit)) == 0 || pin >= kBcm2711Pins) continue;
            const std::size_t word = kPupPdnCntrl0 + pin / 16;
            const unsigned shift = 2 * (pin % 16);
            regs_[word] = (regs_[word] & ~(3u << shift)) | (kField[pull_] << shift);
        }
    }

    volatile std::uint32_t* regs_;
    bool bcm2711Pulls_;
    std::uint32_t pull_ = 0;
};

class BcmGpioPort final : public GpioPort {
public:
    explicit BcmGpioPort(std::string root) : root_(std::move(root)) {}
    ~BcmGpioPort() override {
        if (fd_ >= 0) ::close(fd_);
        if (mapped_) ::munmap(mapped_, kGpioBlockBytes);
    }
    bool open() override {
        const GpioBlock block = FindGpioBlock(root_);
        if (!block.refused.empty()) {
            LogError("GPIO: %s: the keys cannot be read", block.refused.c_str());
            return false;
        }
        bcm2711Pulls_ = block.bcm2711Pulls;
        if (!block.gpiomem.empty()) {
            fd_ = ::open(block.gpiomem.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
            if (fd_ >= 0) {
                offset_ = 0;
                return true;
            }
            LogError("GPIO: can't open %s, error %d", block.gpiomem.c_str(), errno);
            if (block.mem.empty()) return false;
        }
        fd_ = ::open(block.mem.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
        offset_ = static_cast<off_t>(block.address);
        return fd_ >= 0;
    }
    GpioBus* map() override {
        void* p = ::mmap(nullptr, kGpioBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, offset_);
        int saved = errno;
        ::close(fd_);
        fd_ = -1;
        errno = saved;
        if (p == MAP_FAILED) return nullptr;
        mapped_ = p;
        bus_ = std::make_unique<MappedGpio>(static_cast<volatile std::uint32_t*>(p), bcm2711Pulls_);
        return bus_.get();
    }

private:
    std::string root_;
    int fd_ = -1;
    off_t offset_ = 0;
    bool bcm2711Pulls_ = false;
    void* mapped_ = nullptr;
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

// The shell's builtins and reserved words: no file to find.
constexpr std::string_view kShellWords[] = {
    ".",     ":",     "[",       "alias",  "bg",      "break",  "cd",       "command", "continue", "echo",
    "eval",  "exec",  "exit",    "export", "false",   "fg",     "getopts",  "hash",    "jobs",     "kill",
    "local", "printf", "pwd",    "read",   "readonly", "return", "set",     "shift",   "test",     "times",
    "trap",  "true",  "type",    "ulimit", "umask",   "unalias", "unset",   "wait",    "if",       "for",
    "while", "until", "case",    "{",      "!",
};

bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// An executable file that the kernel can start: a "#!" script also needs
// its interpreter (the shell reports a missing one as 127 too).
bool CanExecute(const std::string& path, int depth = 0) {
    if (!IsExecutableFile(path)) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // executable but not readable: only exec can tell
    char head[256];
    const ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    if (n < 2 || head[0] != '#' || head[1] != '!') return true;
    const std::string_view line(head + 2, static_cast<std::size_t>(n) - 2);
    const std::size_t start = line.find_first_not_of(" \t");
    const std::size_t eol = line.find('\n');
    // No interpreter: the shell runs it itself. No line end in sight: the
    // line is longer than we read, leave it to the kernel.
    if (start == std::string_view::npos || eol == std::string_view::npos || start >= eol) return true;
    const std::string_view rest = line.substr(start, eol - start);
    const std::string interpreter(rest.substr(0, rest.find_first_of(" \t\r")));
    return depth >= 4 || CanExecute(interpreter, depth + 1);
}

// The program a command line starts with, as a plain word; nullopt when
// only the shell can tell (quotes, expansions, assignments, redirections,
// a subshell).
std::optional<std::string> FirstProgram(std::string_view command) {
    const std::size_t start = command.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) return std::nullopt;
    command.remove_prefix(start);
    const std::size_t end = command.find_first_of(" \t\n;&|<>()");
    const std::string_view word = command.substr(0, end);
    if (word.empty()) return std::nullopt;
    if (end != std::string_view::npos && (command[end] == '<' || command[end] == '>')) return std::nullopt;
    for (std::string_view w : kShellWords)
        if (word == w) return std::string(word);
    if (word.find_first_of("'\"\\$`*?[]~=#{}!") != std::string_view::npos) return std::nullopt;
    return std::string(word);
}

// Whether the shell will find and execute the program `command` starts
// with, searched as the shell searches PATH.
bool ProgramFound(const std::string& command) {
    const std::optional<std::string> program = FirstProgram(command);
    if (!program) return true;
    for (std::string_view w : kShellWords)
        if (*program == w) return true;
    if (program->find('/') != std::string::npos) return CanExecute(*program);
    const char* env = std::getenv("PATH");
    const std::string_view path = env ? env : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t colon = path.find(':', at);
        if (colon == std::string_view::npos) colon = path.size();
        const std::string_view dir = path.substr(at, colon - at);
        std::string candidate;
        candidate.reserve(dir.size() + 2 + program->size());
        candidate.append(dir.empty() ? std::string_view(".") : dir);
        candidate.push_back('/');
        candidate.append(*program);
        if (IsExecutableFile(candidate)) return CanExecute(candidate);
        at = colon + 1;
    }
    return false;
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
        // popen starts the shell whatever follows; the program is looked
        // for first, so that its own status (127 and 126 too) stays its
        // result and never reads as "not there".
        if (!ProgramFound(command)) return false;
        std::FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return false;
        char buf[512];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
        ::pclose(pipe);
        return true;
    }

    FramebufferPort& framebuffer() override { return fb_; }
    GpioPort& gpio() override { return *gpio_; }

    std::string findKeyboardDevice() override {
        glob_t g{};
        std::string found;
        // glob sorts its matches, so with several keyboards the first name in that order wins.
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
    std::unique_ptr<GpioPort> gpio_ = MakeGpioPort("");
    Libusb usb_;
};

}  // namespace

std::unique_ptr<Platform> MakeHardwarePlatform() { return std::make_unique<HardwarePlatform>(); }

GpioBlock FindGpioBlock(const std::string& root) {
    GpioBlock block;
    const std::string dt = root + "/proc/device-tree";
    const auto compatible = ReadProperty(dt + "/compatible");
    if (!compatible || compatible->empty()) {
        block.refused = "no device tree (" + dt + "/compatible), so no known GPIO block";
        return block;
    }
    bool known = false;
    std::string_view rest = *compatible;
    std::string_view first = rest.substr(0, rest.find('\0'));
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        const std::string_view name = rest.substr(0, end);
        if (name == "brcm,bcm2712") {
            // The Pi 5's pins are in the RP1 chip; the BCM2712's own GPIO
            // is another block with other registers.
            block.refused = "this board (brcm,bcm2712) has its GPIO in the RP1 chip, not the BCM GPIO block";
            return block;
        }
        if (name == "brcm,bcm2835" || name == "brcm,bcm2836" || name == "brcm,bcm2837") known = true;
        if (name == "brcm,bcm2711") known = block.bcm2711Pulls = true;
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    if (!known) {
        block.refused = "unknown board \"" + Printable(first) + "\", no known GPIO block";
        block.bcm2711Pulls = false;
        return block;
    }
    const std::string gpiomem = root + "/dev/gpiomem";
    if (::access(gpiomem.c_str(), F_OK) == 0) block.gpiomem = gpiomem;
    const auto ranges = ReadProperty(dt + "/soc/ranges");
    const auto childCells = CellCount(dt + "/soc/#address-cells", 1);
    const auto sizeCells = CellCount(dt + "/soc/#size-cells", 1);
    const auto parentCells = CellCount(dt + "/#address-cells", 0);
    std::optional<std::uint64_t> address;
    if (ranges && childCells && sizeCells && parentCells)
        address = GpioAddressFromRanges(*ranges, *childCells, *parentCells, *sizeCells);
    if (address) {
        block.mem = root + "/dev/mem";
        block.address = *address;
    }
    if (block.gpiomem.empty() && block.mem.empty())
        block.refused = "no GPIO block address in " + dt + "/soc/ranges and no " + gpiomem;
    return block;
}

std::optional<std::uint64_t> GpioAddressFromRanges(std::string_view ranges, int childCells, int parentCells,
                                                   int sizeCells) {
    if (childCells < 1 || childCells > 2 || parentCells < 0 || parentCells > 2 || sizeCells < 1 || sizeCells > 2 ||
        ranges.empty())
        return std::nullopt;
    const auto cells = static_cast<std::size_t>(childCells);
    if (parentCells == 0) {
        // No #address-cells at the root: a 64-bit parent address (Pi 4)
        // shows as a zero high cell; no Pi has its peripherals at 0.
        if (ranges.size() < 4 * (cells + 1)) return std::nullopt;
        parentCells = BigEndianCell(ranges, cells) == 0 ? 2 : 1;
    }
    const auto entryCells = static_cast<std::size_t>(childCells + parentCells + sizeCells);
    if (ranges.size() % (4 * entryCells) != 0) return std::nullopt;
    for (std::size_t at = 0; at < ranges.size() / 4; at += entryCells) {
        const std::uint64_t child = Cells(ranges, at, childCells);
        const std::uint64_t parent = Cells(ranges, at + cells, parentCells);
        const std::uint64_t size = Cells(ranges, at + cells + static_cast<std::size_t>(parentCells), sizeCells);
        if (child > kGpioBusAddress) continue;
        const std::uint64_t into = kGpioBusAddress - child;
        if (into > size || size - into < kGpioBlockBytes) continue;
        const std::uint64_t address = parent + into;
        if (address < parent || address > static_cast<std::uint64_t>(INT64_MAX) - kGpioBlockBytes ||
            address % kGpioBlockBytes != 0)
            return std::nullopt;
        return address;
    }
    return std::nullopt;
}

std::unique_ptr<GpioPort> MakeGpioPort(std::string root) { return std::make_unique<BcmGpioPort>(std::move(root)); }

std::unique_ptr<GpioBus> MakeMappedGpio(volatile std::uint32_t* regs, bool bcm2711Pulls) {
    return std::make_unique<MappedGpio>(regs, bcm2711Pulls);
}

}  // namespace hfamp
