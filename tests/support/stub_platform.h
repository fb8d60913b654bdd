// A machine with nothing behind it, for code that needs a Platform but not
// the simulated world: commands succeed and print nothing, no devices, no
// USB library, paths as given, a framebuffer of the size asked, a log that
// goes nowhere. Tests override what they watch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim_platform.h"

namespace hfamp::test {

class StubPlatform : public Platform {
public:
    StubPlatform() = default;
    StubPlatform(int width, int height, int bitsPerPixel) : fb_(width, height, bitsPerPixel) {}

    std::string settingsDir() const override { return "/nonexistent"; }
    int remountReadWrite() override { return 0; }
    int remountReadOnly() override { return 0; }
    int runCommand(const std::string&) override { return 0; }
    bool runCommandOutput(const std::string&, std::string& output) override {
        output.clear();
        return true;
    }
    FramebufferPort& framebuffer() override { return fb_; }
    GpioPort& gpio() override { return gpio_; }
    std::string findKeyboardDevice() override { return {}; }
    std::string backgroundPath(std::string_view baseName) const override { return std::string(baseName); }
    std::string fontPath(std::string_view unitPath) const override { return std::string(unitPath); }
    std::string devicePath(std::string_view configured) const override { return std::string(configured); }
    std::vector<std::string> listDevices(std::string_view) override { return {}; }
    bool listUsbDevices(std::vector<UsbDeviceId>& devices) override {
        devices.clear();
        return true;
    }
    void log(LogLevel, std::string_view) override {}

protected:
    SimFramebuffer fb_;
    SimGpio gpio_;
};

}  // namespace hfamp::test
