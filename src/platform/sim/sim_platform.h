// The desk's platform: a settings folder of the user's, no remounts, shell
// commands answered by the simulated world, the display in memory.
//
// Run it through hfamp-sim; tests build one directly on a temp folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim_usb.h"

namespace hfamp {

// An 800 x 480 x 32-bit display kept in memory.
class SimFramebuffer final : public FramebufferPort {
public:
    SimFramebuffer(int width = 800, int height = 480, int bitsPerPixel = 32);
    bool open() override;
    bool readScreenInfo(ScreenInfo& info) override;
    bool writeScreenInfo(const ScreenInfo& info) override;
    std::uint8_t* map(std::size_t bytes) override;
    void close() override;

    // What the display shows (fbRealize copies into it); lock while reading.
    std::mutex& memoryLock() { return lock_; }
    const std::vector<std::uint8_t>& memory() const { return memory_; }
    const ScreenInfo& info() const { return info_; }
    bool isOpen() const { return open_; }

    // Test hooks: make a step of the open sequence fail.
    bool failOpen = false;
    bool failReadInfo = false;
    bool failWriteInfo = false;
    bool failMap = false;

private:
    std::mutex lock_;
    ScreenInfo info_;
    std::vector<std::uint8_t> memory_;
    bool open_ = false;
};

// A GPIO register file in memory. A device (the simulated front panel)
// may watch writes and drive input levels. The registers are atomic words
// and the hook is called under its own lock, not copied: the key poll
// writes and reads them a few times every 2.5 ms.
class SimGpio final : public GpioPort, public GpioBus {
public:
    // Pull-ups hold the keys (GPIO22..27) and the panel's data line high.
    SimGpio() { regs_[13].store(0x0FC00010); }
    bool open() override { return !failOpen; }
    GpioBus* map() override { return failMap ? nullptr : this; }
    std::uint32_t read(std::size_t word) override;
    void write(std::size_t word, std::uint32_t value) override;

    using WriteHook = std::function<void(std::size_t word, std::uint32_t value)>;
    void setWriteHook(WriteHook hook);
    void setLevels(std::uint32_t levels);  // GPLEV0 as the inputs drive it
    // Sets only the GPLEV0 bits of `mask` (keys and the panel's data line
    // are driven by different devices).
    void setLevelBits(std::uint32_t mask, std::uint32_t levels);

    bool failOpen = false;
    bool failMap = false;

private:
    std::atomic<std::uint32_t> regs_[1024] = {};
    std::recursive_mutex hookLock_;  // held while the hook runs; a hook may write
    WriteHook hook_;
};

struct SimPlatformOptions {
    std::string settingsDir;
    std::string assetDir;                  // where the background PNGs are
    bool logToStderr = true;               // system log on standard error
    // Folder standing for the unit's root file system (files such as
    // /opt/good); empty: the simulated unit has none of them.
    std::string rootDir;
};

// What the simulated installation's update scripts report.
enum class SimUpdateResult { Ok, Error, None };

class SimPlatform final : public Platform {
public:
    explicit SimPlatform(SimPlatformOptions options);

    std::string settingsDir() const override { return options_.settingsDir; }
    int remountReadWrite() override;
    int remountReadOnly() override;
    int runCommand(const std::string& command) override;
    bool runCommandOutput(const std::string& command, std::string& output) override;
    FramebufferPort& framebuffer() override { return fb_; }
    GpioPort& gpio() override { return gpio_; }
    std::string findKeyboardDevice() override { return keyboardDevice_; }
    std::string backgroundPath(std::string_view baseName) const override;
    std::string fontPath(std::string_view unitPath) const override;
    std::string devicePath(std::string_view configured) const override;
    std::string systemPath(std::string_view unitPath) const override;
    std::vector<std::string> listDevices(std::string_view pattern) override;
    bool listUsbDevices(std::vector<UsbDeviceId>& devices) override;
    // The USB library's calls on the IDs of setUsbDeviceIds(), answered by
    // the attached simulated devices.
    UsbHost* usb() override { return &usbBus_; }
    std::string webSocketBindAddress() const override { return "127.0.0.1"; }
    void log(LogLevel level, std::string_view line) override;
    // The real clock moved by the offset the simulated world has set.
    std::time_t wallTime() const override;

    // The simulated world's side.
    SimFramebuffer& simFramebuffer() { return fb_; }
    SimGpio& simGpio() { return gpio_; }
    void mapDevice(const std::string& configured, const std::string& actual);
    void unmapDevice(const std::string& configured);  // the device is unplugged
    void setKeyboardDevice(std::string path) { keyboardDevice_ = std::move(path); }
    // Answers for a command whose text starts with `prefix` (the answer's
    // status is the command's; -1: it could not be started).
    using CommandAnswer = std::function<int(const std::string& command, std::string& output)>;
    void setCommandAnswer(const std::string& prefix, CommandAnswer answer);
    // The installation lacks the command: it cannot be started (-1).
    void setCommandMissing(const std::string& prefix);
    // What "lsusb" prints (one line a device) and what the USB library
    // lists; failUsbList makes the list fail as a broken USB stack would.
    void setUsbDevices(std::vector<std::string> lsusbLines);
    void setUsbDeviceIds(std::vector<UsbDeviceId> ids);
    // A simulated device behind the IDs it carries (plugged in, unplugged).
    void attachUsbDevice(std::shared_ptr<SimUsbDevice> device) { usbBus_.attach(std::move(device)); }
    void detachUsbDevice(const std::shared_ptr<SimUsbDevice>& device) { usbBus_.detach(device); }
    SimUsbBus& simUsb() { return usbBus_; }
    bool failUsbList = false;
    void setProcessorTemperatures(float cpu, float gpu);
    // Outcome of the update scripts (getpack.sh, getpack2.sh); Ok by default.
    void setUpdateResult(SimUpdateResult result);
    // Every command run, in order (tests read this).
    std::vector<std::string> commandsRun() const;
    // Remount results for tests (0 = success).
    int remountRwResult = 0;
    int remountRoResult = 0;
    int remountCount() const { return remounts_; }
    // Sets the simulated wall clock forward (or back) by `seconds`, as an
    // operator or a time server would on the unit.
    void jumpWallClock(std::int64_t seconds);
    std::int64_t wallClockOffset() const { return wallClockOffset_.load(); }

private:
    int answer(const std::string& command, std::string* output);
    // The address in use; read from the interfaces file at the first call
    // and when the interfaces are restarted.
    std::string lanAddress(bool restart);

    SimPlatformOptions options_;
    SimFramebuffer fb_;
    SimGpio gpio_;
    std::string keyboardDevice_;
    mutable std::mutex lock_;
    std::map<std::string, std::string> devices_;
    std::vector<std::pair<std::string, CommandAnswer>> answers_;
    std::vector<std::string> usbLines_;
    std::vector<UsbDeviceId> usbIds_;
    std::vector<std::string> commands_;
    float cpuTemp_ = 47.2f;
    float gpuTemp_ = 46.7f;
    SimUpdateResult updateResult_ = SimUpdateResult::Ok;
    int remounts_ = 0;
    // The address the simulated interfaces were last brought up with.
    std::string lanAddress_;
    bool lanUp_ = false;
    std::atomic<std::int64_t> wallClockOffset_{0};  // seconds
    SimUsbBus usbBus_{[this](std::vector<UsbDeviceId>& ids) { return listUsbDevices(ids); }};
};

}  // namespace hfamp
