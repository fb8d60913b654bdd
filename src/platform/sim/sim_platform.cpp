#include "platform/sim/sim_platform.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fnmatch.h>
#include <sys/stat.h>

namespace hfamp {

SimFramebuffer::SimFramebuffer(int width, int height, int bitsPerPixel) {
    info_.xres = info_.xresVirtual = width;
    info_.yres = info_.yresVirtual = height;
    info_.bitsPerPixel = bitsPerPixel;
}

bool SimFramebuffer::open() {
    if (failOpen) return false;
    open_ = true;
    return true;
}

bool SimFramebuffer::readScreenInfo(ScreenInfo& info) {
    if (failReadInfo) return false;
    info = info_;
    return true;
}

bool SimFramebuffer::writeScreenInfo(const ScreenInfo& info) {
    if (failWriteInfo) return false;
    info_.xoffset = info.xoffset;
    info_.yoffset = info.yoffset;
    return true;
}

std::uint8_t* SimFramebuffer::map(std::size_t bytes) {
    if (failMap) return nullptr;
    std::lock_guard<std::mutex> lock(lock_);
    memory_.assign(bytes, 0);
    return memory_.data();
}

void SimFramebuffer::close() { open_ = false; }

std::uint32_t SimGpio::read(std::size_t word) { return word < 1024 ? regs_[word].load() : 0; }

void SimGpio::write(std::size_t word, std::uint32_t value) {
    if (word < 1024) regs_[word].store(value);
    std::lock_guard<std::recursive_mutex> lock(hookLock_);
    if (hook_) hook_(word, value);
}

void SimGpio::setWriteHook(WriteHook hook) {
    std::lock_guard<std::recursive_mutex> lock(hookLock_);
    hook_ = std::move(hook);
}

void SimGpio::setLevels(std::uint32_t levels) {
    regs_[13].store(levels);  // GPLEV0
}

void SimGpio::setLevelBits(std::uint32_t mask, std::uint32_t levels) {
    std::uint32_t old = regs_[13].load();
    while (!regs_[13].compare_exchange_weak(old, (old & ~mask) | (levels & mask))) {
    }
}

SimPlatform::SimPlatform(SimPlatformOptions options) : options_(std::move(options)) {
    // The transceiver's USB audio codec is there unless the world says otherwise.
    usbLines_ = {"Bus 001 Device 004: ID 0d8c:01af C-Media Electronics, Inc. USB Audio Device"};
}

int SimPlatform::remountReadWrite() {
    std::lock_guard<std::mutex> lock(lock_);
    ++remounts_;
    return remountRwResult;
}

int SimPlatform::remountReadOnly() {
    std::lock_guard<std::mutex> lock(lock_);
    ++remounts_;
    return remountRoResult;
}

void SimPlatform::setCommandAnswer(const std::string& prefix, CommandAnswer answer) {
    std::lock_guard<std::mutex> lock(lock_);
    answers_.insert(answers_.begin(), {prefix, std::move(answer)});
}

void SimPlatform::setUsbDevices(std::vector<std::string> lsusbLines) {
    std::lock_guard<std::mutex> lock(lock_);
    usbLines_ = std::move(lsusbLines);
}

void SimPlatform::setUsbDeviceIds(std::vector<UsbDeviceId> ids) {
    std::lock_guard<std::mutex> lock(lock_);
    usbIds_ = std::move(ids);
}

bool SimPlatform::listUsbDevices(std::vector<UsbDeviceId>& devices) {
    std::lock_guard<std::mutex> lock(lock_);
    devices = usbIds_;
    return !failUsbList;
}

// The simulated devices are the configured names mapped to pseudo-terminals
// (std::map keeps them sorted, as the shell's glob does).
std::vector<std::string> SimPlatform::listDevices(std::string_view pattern) {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<std::string> out;
    const std::string pat(pattern);
    for (const auto& [configured, actual] : devices_)
        if (::fnmatch(pat.c_str(), configured.c_str(), FNM_PATHNAME) == 0) out.push_back(configured);
    return out;
}

void SimPlatform::setProcessorTemperatures(float cpu, float gpu) {
    std::lock_guard<std::mutex> lock(lock_);
    cpuTemp_ = cpu;
    gpuTemp_ = gpu;
}

void SimPlatform::setUpdateResult(SimUpdateResult result) {
    std::lock_guard<std::mutex> lock(lock_);
    updateResult_ = result;
}

std::vector<std::string> SimPlatform::commandsRun() const {
    std::lock_guard<std::mutex> lock(lock_);
    return commands_;
}

namespace {

// Counts or lists the simulated lsusb lines that contain `pattern`, as the
// unit's "lsusb | grep X" and "lsusb|grep X |wc -l" pipelines do.
std::string LsusbPipeline(const std::string& command, const std::vector<std::string>& lines) {
    std::string pattern;
    auto g = command.find("grep");
    if (g != std::string::npos) {
        auto p = command.find_first_not_of(' ', g + 4);
        auto e = command.find_first_of(" |", p);
        if (p != std::string::npos) pattern = command.substr(p, e == std::string::npos ? e : e - p);
    }
    std::string out;
    int count = 0;
    for (const auto& l : lines) {
        if (pattern.empty() || l.find(pattern) != std::string::npos) {
            out += l + "\n";
            ++count;
        }
    }
    if (command.find("wc -l") != std::string::npos) return std::to_string(count) + "\n";
    return out;
}

// What the installation's update scripts print: progress lines, then
// "ALLOK", an error report ("KEVOE", its number from the eleventh
// character on, after the line that explains it), or nothing conclusive.
std::string UpdateScriptOutput(SimUpdateResult result) {
    std::string out = "Checking for updates...\nDownloading package 01.062\n";
    switch (result) {
        case SimUpdateResult::Ok: out += "Installing package 01.062\nALLOK\n"; break;
        case SimUpdateResult::Error: out += "Package checksum mismatch\nKEVOE err 17 package check failed\n"; break;
        case SimUpdateResult::None: out += "Connection to the update server lost\n"; break;
    }
    return out;
}

}  // namespace

int SimPlatform::answer(const std::string& command, std::string* output) {
    CommandAnswer custom;
    std::vector<std::string> usb;
    float cpu, gpu;
    SimUpdateResult update;
    {
        std::lock_guard<std::mutex> lock(lock_);
        commands_.push_back(command);
        for (auto& [prefix, fn] : answers_) {
            if (command.compare(0, prefix.size(), prefix) == 0) {
                custom = fn;
                break;
            }
        }
        usb = usbLines_;
        cpu = cpuTemp_;
        gpu = gpuTemp_;
        update = updateResult_;
    }
    std::string out;
    int status = 0;
    if (custom) {
        status = custom(command, out);
    } else if (command.rfind("my_temp", 0) == 0) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1f\ntemp=%.1f'C\n", cpu, gpu);
        out = buf;
    } else if (command.rfind("my_kevo", 0) == 0) {
        // Same version offered as installed: no update; the address in use.
        out = "01.061   001.000\n" + lanAddress(false) + "\n";
    } else if (command.rfind("sudo ifdown", 0) == 0) {
        lanAddress(true);  // the interfaces come up with the file as it is now
    } else if (command.rfind("lsusb", 0) == 0) {
        out = LsusbPipeline(command, usb);
    } else if (command == "/opt/QuvZef/getpack.sh" || command == "/opt/QuvZef/getpack2.sh") {
        out = UpdateScriptOutput(update);
    }
    // Everything else (reboot, ifdown/ifup, fbgrab, mixer, stty, tput, the
    // root file system's remounts, the service shell) is recorded and
    // succeeds without effect.
    if (output) *output = std::move(out);
    return status;
}

namespace {

// The static address of the settings folder's interfaces file, as the
// installation's network scripts read it: the first "address" line, its
// value without a prefix length. Empty when there is none.
std::string StaticAddress(const std::string& file) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return {};
    std::string found;
    char line[512];
    while (found.empty() && std::fgets(line, sizeof line, f)) {
        char word[32], value[64];
        if (std::sscanf(line, " %31s %63[^/ \t\r\n]", word, value) == 2 && std::string(word) == "address")
            found = value;
    }
    std::fclose(f);
    return found;
}

}  // namespace

std::string SimPlatform::lanAddress(bool restart) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (lanUp_ && !restart) return lanAddress_;
    }
    std::string address = StaticAddress(settingsPath("interfaces"));
    if (address.empty()) address = "127.0.0.1";
    std::lock_guard<std::mutex> lock(lock_);
    lanAddress_ = address;
    lanUp_ = true;
    return address;
}

int SimPlatform::runCommand(const std::string& command) { return answer(command, nullptr); }

bool SimPlatform::runCommandOutput(const std::string& command, std::string& output) {
    // -1 is a command that could not be started; any other status, 127
    // and 126 included, is what the program itself returned.
    return answer(command, &output) != -1;
}

void SimPlatform::setCommandMissing(const std::string& prefix) {
    setCommandAnswer(prefix, [](const std::string&, std::string& output) {
        output.clear();
        return -1;
    });
}

std::string SimPlatform::backgroundPath(std::string_view baseName) const {
    return options_.assetDir + "/" + std::string(baseName) + ".png";
}

std::string SimPlatform::fontPath(std::string_view unitPath) const {
    // The unit links PT Sans from fonts-paratype under /opt/fonts.
    static const std::pair<const char*, const char*> kMap[] = {
        {"/opt/fonts/PTS55F_W.ttf", "/usr/share/fonts/truetype/paratype/PTS55F.ttf"},
        {"/opt/fonts/PTS75F_W.ttf", "/usr/share/fonts/truetype/paratype/PTS75F.ttf"},
    };
    for (auto& [from, to] : kMap)
        if (unitPath == from) return to;
    return std::string(unitPath);
}

void SimPlatform::mapDevice(const std::string& configured, const std::string& actual) {
    std::lock_guard<std::mutex> lock(lock_);
    devices_[configured] = actual;
}

void SimPlatform::unmapDevice(const std::string& configured) {
    std::lock_guard<std::mutex> lock(lock_);
    devices_.erase(configured);
}

std::string SimPlatform::systemPath(std::string_view unitPath) const {
    // Never the host's own files: without a folder there are none.
    if (options_.rootDir.empty()) return {};
    return options_.rootDir + std::string(unitPath);
}

std::string SimPlatform::devicePath(std::string_view configured) const {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = devices_.find(std::string(configured));
    return it == devices_.end() ? std::string(configured) : it->second;
}

std::time_t SimPlatform::wallTime() const {
    return std::time(nullptr) + static_cast<std::time_t>(wallClockOffset_.load());
}

void SimPlatform::jumpWallClock(std::int64_t seconds) { wallClockOffset_.fetch_add(seconds); }

void SimPlatform::log(LogLevel level, std::string_view line) {
    if (!options_.logToStderr) return;
    // Stamped with the simulated wall clock, as syslog stamps with the unit's.
    auto now = std::chrono::system_clock::now() + std::chrono::seconds(wallClockOffset_.load());
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    std::string_view body = line;
    while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    std::fprintf(stderr, "%s.%03d %s %.*s\n", stamp, static_cast<int>(ms),
                 level == LogLevel::Info ? "info " : "error", static_cast<int>(body.size()), body.data());
}

}  // namespace hfamp
