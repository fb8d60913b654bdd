#include "app/sim_world.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/clock.h"
#include "core/works.h"
#include "platform/sim/sim_platform.h"
#include "sim/controller_board.h"
#include "sim/front_panel_controller.h"
#include "sim/sound_card/asoundrc.h"
#include "sim/ft817.h"
#include "sim/iq_stream.h"
#include "sim/transceiver.h"
#include "tuner/autotune.h"
#include "ui/framebuffer.h"
#include "ui/png_snapshot.h"

namespace hfamp {

namespace {

// USB IDs of the simulated transceiver, made up for the simulator: no real
// device has them. The unit finds it by these (setup keys HxrUsbVendor and
// HxrUsbQuv); its audio codec is the C-Media part of the real one.
constexpr std::uint16_t kSimHxrVendor = 0xf0f0;
constexpr std::uint16_t kSimHxrQuv = 0x0001;
constexpr const char* kSimCatPort = "/dev/ttyUSB0";

}  // namespace

std::string FindAssetDir() {
    namespace fs = std::filesystem;
    for (const char* dir : {HFAMP_SOURCE_ASSET_DIR, HFAMP_INSTALLED_ASSET_DIR}) {
        std::error_code ec;
        if (fs::exists(fs::path(dir) / "start.png", ec)) return dir;
    }
    return ".";
}

namespace {

// The sound card in place of the unit's USB sound interface: an ALSA
// configuration in the settings folder, read by ALSA from the start, and
// the settings' default device name mapped to it. What is played is
// recorded to playback.raw (then playback.raw.0001, ... per opening).
void StartSoundCard(SimPlatform& platform, const SimWorldOptions& o) {
    namespace fs = std::filesystem;
    const std::string dir = platform.settingsDir();
    sim::SoundCardConfig card;
    card.capture.toneHz = o.audioToneHz;
    card.capture.toneDbfs = o.audioToneDbfs;
    card.capture.noise = o.audioNoise;
    card.capture.noiseDbfs = o.audioNoiseDbfs;
    card.capture.signalFile = o.audioFile;
    card.playbackFile = dir + "/playback.raw";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.path().filename().string().rfind("playback.raw", 0) == 0) fs::remove(entry.path(), ec);
    std::string error;
    const std::string rc = dir + "/asoundrc";
    if (!sim::WriteAsoundrc(rc, card, &error) || !sim::UseAsoundrc(rc, &error)) {
        // The unit runs on: its audio threads report the missing device.
        std::fprintf(stderr, "hfamp-sim: no sound card: %s\n", error.c_str());
        return;
    }
    platform.mapDevice("plughw:1,0", card.pcmName);
    char what[160];
    if (!o.audioFile.empty())
        std::snprintf(what, sizeof what, "loops %s", o.audioFile.c_str());
    else if (o.audioNoise)
        std::snprintf(what, sizeof what, "%g Hz at %g dBFS in noise at %g dBFS", o.audioToneHz, o.audioToneDbfs,
                      o.audioNoiseDbfs);
    else
        std::snprintf(what, sizeof what, "%g Hz at %g dBFS", o.audioToneHz, o.audioToneDbfs);
    std::fprintf(stderr, "hfamp-sim: sound card %s (plughw:1,0): capture %s; playback recorded to %s\n",
                 card.pcmName.c_str(), what, card.playbackFile.c_str());
}

// The installation's network settings, which the unit finds in its
// settings folder (it writes them only when the menu changes an address):
// a folder without them gets a static address on the simulated LAN.
void LayInterfacesFile(SimPlatform& platform) {
    const std::string path = platform.settingsPath("interfaces");
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return;
    std::FILE* f = std::fopen(path.c_str(), "wx");
    if (!f) return;
    std::fputs("# Ethernet of the unit (hfamp-sim)\n"
               "auto lo\n"
               "iface lo inet loopback\n"
               "\n"
               "auto eth0\n"
               "iface eth0 inet static\n"
               "address 192.168.1.20\n"
               "netmask 255.255.255.0\n"
               "gateway 192.168.1.1\n"
               "dns-nameservers 192.168.1.1\n",
               f);
    std::fclose(f);
}

}  // namespace

struct SimWorld::Devices {
    std::unique_ptr<sim::ControllerBoard> board;
    std::unique_ptr<sim::Ft817> ft817;
    std::unique_ptr<sim::FrontPanelController> panel;
    std::unique_ptr<sim::Transceiver> transceiver;
    std::shared_ptr<sim::IqStream> iq;  // the transceiver's USB I/Q device
};

SimWorld::SimWorld(SimPlatform& platform, SimWorldOptions options)
    : platform_(platform), options_(std::move(options)), devices_(std::make_unique<Devices>()) {
    controls_.driveWatts = options_.driveWatts;
    controls_.transmit = options_.driveWatts > 0;
    controls_.load = options_.load;
    controls_.radioFrequencyHz = options_.radioFrequencyHz;
    controls_.ambientC = options_.ambientC;
}

SimWorld::~SimWorld() { stop(); }

bool SimWorld::start() {
    sim::ControllerBoardOptions board;
    board.variant = options_.variant120 ? '1' : '0';
    board.load = options_.load;
    board.driveWatts = options_.driveWatts;
    board.ambientC = options_.ambientC;
    board.frequencyHz = options_.radioFrequencyHz;
    devices_->board = std::make_unique<sim::ControllerBoard>(board);
    if (!devices_->board->start()) {
        std::fprintf(stderr, "hfamp-sim: controller board: %s\n", devices_->board->lastError().c_str());
        return false;
    }
    try {
        devices_->ft817 = std::make_unique<sim::Ft817>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hfamp-sim: FT-817: %s\n", e.what());
        return false;
    }
    devices_->ft817->setFrequency(options_.radioFrequencyHz);
    devices_->ft817->start();
    try {
        devices_->transceiver = std::make_unique<sim::Transceiver>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hfamp-sim: transceiver: %s\n", e.what());
        return false;
    }
    devices_->transceiver->setFrequency(options_.radioFrequencyHz);
    // The transceiver is the radio at the amplifier's input: its carrier is
    // the board's drive, whoever keys it (the world's controls, or the unit
    // with "TU120;TX2;" and "RX;"). --drive W keys it from the start.
    devices_->transceiver->setDrivePower(options_.driveWatts);
    devices_->transceiver->setTransmitting(options_.driveWatts > 0);
    devices_->transceiver->onCarrier([this](bool on, double watts) {
        std::lock_guard<std::mutex> lock(controlsLock_);
        controls_.transmit = on;
        if (on) controls_.driveWatts = watts;
        applyDrive();
    });
    devices_->transceiver->start();
    // Its I/Q stream hears what it is tuned to, and its own carrier.
    sim::IqStreamOptions iq;
    iq.vendor = kSimHxrVendor;
    iq.product = kSimHxrQuv;
    devices_->iq = std::make_shared<sim::IqStream>(iq);
    devices_->iq->follow([trx = devices_->transceiver.get()] {
        return sim::IqStream::Radio{trx->frequency(), trx->transmitting(), trx->drivePower()};
    });
    platform_.attachUsbDevice(devices_->iq);

    // The front-panel controller answers on the GPIO register file; its
    // switch-off command ends the program as a power cut would.
    devices_->panel = std::make_unique<sim::FrontPanelController>(platform_.simGpio(), options_.variant120);
    sim::ControllerBoard* boardPtr = devices_->board.get();
    devices_->panel->setOutputPower([boardPtr] { return boardPtr->readings().forwardW; });
    devices_->panel->onPowerOff([] {
        std::fprintf(stderr, "hfamp-sim: the front panel switched the power off\n");
        std::fflush(stderr);
        std::_Exit(0);
    });
    devices_->panel->attach();

    // The default device paths of the settings lead to the simulated devices.
    platform_.mapDevice("/dev/ttyAMA0", devices_->board->slaveName());
    platform_.mapDevice("/dev/KEVO817", devices_->ft817->slaveName());
    platform_.mapDevice("/dev/KEVOSER", devices_->transceiver->slaveName());
    StartSoundCard(platform_, options_);
    LayInterfacesFile(platform_);
    // Its CAT port is the one USB serial device, found by the unit's search.
    platform_.mapDevice(kSimCatPort, devices_->transceiver->catSlaveName());
    platform_.setUsbDevices({
        "Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub",
        "Bus 001 Device 003: ID f0f0:0001 hfamp-sim HXR transceiver (simulated)",
        "Bus 001 Device 004: ID 0d8c:01af C-Media Electronics, Inc. USB Audio Device",
    });
    platform_.setUsbDeviceIds({{0x1d6b, 0x0002}, {kSimHxrVendor, kSimHxrQuv}, {0x0d8c, 0x01af}});
    std::fprintf(stderr, "hfamp-sim: controller board on %s (LinPort /dev/ttyAMA0)\n",
                 devices_->board->slaveName().c_str());
    std::fprintf(stderr, "hfamp-sim: FT-817 on %s (CatSerialPort /dev/KEVO817)\n",
                 devices_->ft817->slaveName().c_str());
    std::fprintf(stderr, "hfamp-sim: transceiver on %s (SerPort /dev/KEVOSER)\n",
                 devices_->transceiver->slaveName().c_str());
    std::fprintf(stderr, "hfamp-sim: transceiver CAT port on %s (%s), USB %04x:%04x with its I/Q stream\n",
                 devices_->transceiver->catSlaveName().c_str(), kSimCatPort, kSimHxrVendor, kSimHxrQuv);
    if (options_.traceBoard || options_.traceCat) {
        traceThread_ = std::thread([this] {
            std::size_t seen = 0, catSeen = 0, keysSeen = 0;
            while (!stopTrace_.load()) {
                if (options_.traceBoard) {
                    for (const std::string& cmd : devices_->board->commandsFrom(seen)) {
                        std::fprintf(stderr, "board <- %s\n", cmd.c_str());
                        ++seen;
                    }
                }
                if (options_.traceCat) {
                    const auto cat = devices_->transceiver->catCommands();
                    for (; catSeen < cat.size(); ++catSeen) std::fprintf(stderr, "cat <- %s\n", cat[catSeen].c_str());
                    // Key commands with their arrival time, for timing checks.
                    const auto keys = devices_->transceiver->keyEvents();
                    for (; keysSeen < keys.size(); ++keysSeen)
                        std::fprintf(stderr, "cat key %s at %lld us\n", keys[keysSeen].down ? "down" : "up",
                                     static_cast<long long>(keys[keysSeen].atUs));
                }
                SleepMs(50);
            }
        });
    }
    return true;
}

void SimWorld::stop() {
    stopPresses_.store(true);
    if (pressThread_.joinable()) pressThread_.join();
    stopTune_.store(true);
    if (tuneThread_.joinable()) tuneThread_.join();
    stopTrace_.store(true);
    if (traceThread_.joinable()) traceThread_.join();
    if (devices_->panel) devices_->panel->detach();
    if (devices_->iq) {
        platform_.detachUsbDevice(devices_->iq);
        devices_->iq->follow(nullptr);
    }
    if (devices_->transceiver) devices_->transceiver->stop();
    if (devices_->ft817) devices_->ft817->stop();
    if (devices_->board) devices_->board->stop();
}

void SimWorld::attach(Works* works) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        works_ = works;
    }
    if (!works) {
        stopTune_.store(true);
        if (tuneThread_.joinable()) tuneThread_.join();
        return;
    }
    // The simulated installation's transceiver IDs, before the settings
    // are read: a settings folder that names IDs of its own keeps them, a
    // new one is written with these.
    if (works->hxrVendorId.load() == 0 && works->hxrQuvProductId.load() == 0) {
        works->hxrVendorId.store(kSimHxrVendor);
        works->hxrQuvProductId.store(kSimHxrQuv);
    }
    if (!options_.presses.empty() && !pressThread_.joinable()) {
        pressThread_ = std::thread([this] {
            struct Edge {
                std::int64_t atMs;
                int key;
                bool down;
            };
            std::vector<Edge> edges;
            const std::int64_t start = NowMs();
            for (const SimWorldOptions::KeyPress& p : options_.presses) {
                const auto at = start + static_cast<std::int64_t>(p.atSeconds * 1000);
                edges.push_back({at, p.key, true});
                edges.push_back({at + static_cast<std::int64_t>(p.holdSeconds * 1000), p.key, false});
            }
            std::stable_sort(edges.begin(), edges.end(),
                             [](const Edge& a, const Edge& b) { return a.atMs < b.atMs; });
            for (const Edge& e : edges) {
                while (!stopPresses_.load() && NowMs() < e.atMs) SleepMs(5);
                if (stopPresses_.load()) return;
                std::fprintf(stderr, "hfamp-sim: key %d %s\n", e.key, e.down ? "down" : "up");
                setKey(e.key, e.down);
            }
        });
    }
    if (options_.tuneAtSeconds >= 0 && !tuneThread_.joinable()) {
        stopTune_.store(false);
        tuneThread_ = std::thread([this] {
            auto at = NowMs() + static_cast<std::int64_t>(options_.tuneAtSeconds * 1000);
            const auto every = static_cast<std::int64_t>(options_.tuneEverySeconds * 1000);
            for (;;) {
                while (!stopTune_.load() && NowMs() < at) SleepMs(20);
                {
                    std::lock_guard<std::mutex> lock(lock_);
                    if (stopTune_.load() || !works_) return;
                    std::fprintf(stderr, "hfamp-sim: starting a complete tune\n");
                    GoTune(works_);
                }
                if (every <= 0) return;
                at += every;
            }
        });
    }
}

sim::Transceiver* SimWorld::transceiver() { return devices_->transceiver.get(); }

void SimWorld::setKey(int key, bool down) {
    if (devices_->panel) devices_->panel->setKey(key, down);
}

WorldControls SimWorld::controls() const {
    WorldControls c;
    {
        std::lock_guard<std::mutex> lock(controlsLock_);
        c = controls_;
    }
    // The unit may have changed them ("TQ", "TX", "RX;").
    if (devices_->transceiver) {
        c.driveWatts = devices_->transceiver->drivePower();
        c.transmit = devices_->transceiver->transmitting();
    }
    return c;
}

WorldReadings SimWorld::readings() {
    WorldReadings w;
    if (!devices_->board) return w;
    const sim::BoardReadings r = devices_->board->readings();
    w.transmitting = r.transmitting;
    w.inputW = r.inputW;
    w.forwardW = r.forwardW;
    w.reflectedW = r.reflectedW;
    w.swr = r.swr;
    w.currentA = r.currentA;
    w.heatsinkC = r.heatsinkC;
    w.boardC = r.boardC;
    return w;
}

void SimWorld::applyDrive() {
    if (devices_->board) devices_->board->setDrivePower(controls_.transmit ? controls_.driveWatts : 0.0);
}

// Through the transceiver, so that the unit sees it transmit in its
// parameter blocks (and tunes by itself in work mode 1); its carrier then
// drives the board. Without one the board gets the drive directly.
bool SimWorld::setDrive(double watts) {
    if (!std::isfinite(watts) || watts < 0 || watts > 200) return false;
    if (devices_->transceiver) {
        {
            std::lock_guard<std::mutex> lock(controlsLock_);
            controls_.driveWatts = watts;
        }
        devices_->transceiver->setDrivePower(watts);  // calls the carrier listener: no lock held
        return true;
    }
    std::lock_guard<std::mutex> lock(controlsLock_);
    controls_.driveWatts = watts;
    applyDrive();
    return true;
}

void SimWorld::setTransmit(bool on) {
    if (devices_->transceiver) {
        {
            std::lock_guard<std::mutex> lock(controlsLock_);
            controls_.transmit = on;
        }
        devices_->transceiver->setTransmitting(on);
        return;
    }
    std::lock_guard<std::mutex> lock(controlsLock_);
    controls_.transmit = on;
    applyDrive();
}

bool SimWorld::setLoad(const std::string& name) {
    std::lock_guard<std::mutex> lock(controlsLock_);
    if (!devices_->board || !devices_->board->setLoad(name)) return false;
    controls_.load = name;
    return true;
}

bool SimWorld::setRadioFrequency(std::uint32_t hz) {
    if (hz < 100000 || hz > 60000000) return false;
    std::lock_guard<std::mutex> lock(controlsLock_);
    controls_.radioFrequencyHz = hz;
    if (devices_->board) devices_->board->setFrequency(hz);
    if (devices_->ft817) devices_->ft817->setFrequency(hz);
    if (devices_->transceiver) devices_->transceiver->setFrequency(hz);
    return true;
}

bool SimWorld::setAmbient(double celsius) {
    if (!std::isfinite(celsius) || celsius < -40 || celsius > 80) return false;
    std::lock_guard<std::mutex> lock(controlsLock_);
    controls_.ambientC = celsius;
    if (devices_->board) devices_->board->setAmbient(celsius);
    return true;
}

void SimWorld::tripProtection(std::uint8_t bits) {
    if (devices_->board) devices_->board->tripProtection(bits);
}

bool SimWorld::IsBoardFault(const std::string& name) {
    return name == "silent" || name == "garbage" || name == "refuse-?" || name == "refuse-!" ||
           name == "refuse-&" || name == "reset" || name == "normal";
}

bool SimWorld::IsTransceiverFault(const std::string& name) { return name == "silent" || name == "normal"; }

bool SimWorld::IsFt817Fault(const std::string& name) { return name == "nonbcd" || name == "normal"; }

bool SimWorld::setBoardFault(const std::string& name) {
    if (!IsBoardFault(name) || !devices_->board) return false;
    sim::ControllerBoard& board = *devices_->board;
    if (name == "reset") {
        // A restart is an event, not a state of the line: other faults stay.
        board.injectMicroReset();
        return true;
    }
    board.clearFaults();
    if (name == "silent") {
        board.injectSilence(-1);
    } else if (name == "garbage") {
        // Noise as a loose connector makes it: no ';', so nothing of it
        // ends a frame on its own; the answer behind it arrives whole.
        static const char kNoise[] = "\xff\x00#~\x13\x7fGARBAGE\x80 ";
        board.injectGarbage(std::string(kNoise, sizeof kNoise - 1), -1);
    } else if (name.rfind("refuse-", 0) == 0) {
        board.injectRefusal(name.back(), -1);
    }
    return true;
}

bool SimWorld::setTransceiverFault(const std::string& name) {
    if (!IsTransceiverFault(name) || !devices_->transceiver) return false;
    devices_->transceiver->setSilent(name == "silent");
    return true;
}

bool SimWorld::setFt817Fault(const std::string& name) {
    if (!IsFt817Fault(name) || !devices_->ft817) return false;
    if (name == "normal") {
        devices_->ft817->setRawAnswer({});
        return true;
    }
    // The VFO as the radio would send it, with the tens-of-kHz byte's low
    // digit out of the BCD range (a glitch in its memory, not a new frequency).
    std::vector<std::uint8_t> answer = devices_->ft817->frequencyAnswer();
    answer[2] = static_cast<std::uint8_t>((answer[2] & 0xF0) | 0x0A);
    devices_->ft817->setRawAnswer(std::move(answer));
    return true;
}

bool SimWorld::copyDisplay(std::vector<std::uint8_t>& pixels, ScreenInfo& info) {
    std::lock_guard<std::mutex> worldLock(lock_);
    if (!works_ || !works_->fb) return false;
    DisplayLock displayLock(works_->fb->lock);
    SimFramebuffer& fb = platform_.simFramebuffer();
    std::lock_guard<std::mutex> lock(fb.memoryLock());
    if (!fb.isOpen() || fb.memory().empty()) return false;
    pixels.assign(fb.memory().begin(), fb.memory().end());
    info = fb.info();
    return true;
}

bool SimWorld::displayShown() {
    std::lock_guard<std::mutex> worldLock(lock_);
    if (!works_ || !works_->fb) return false;
    DisplayLock displayLock(works_->fb->lock);
    SimFramebuffer& fb = platform_.simFramebuffer();
    std::lock_guard<std::mutex> lock(fb.memoryLock());
    if (!fb.isOpen()) return false;
    const auto& m = fb.memory();
    return std::any_of(m.begin(), m.end(), [](std::uint8_t b) { return b != 0; });
}

void SimWorld::writeSnapshot(const std::string& file) {
    // The display lock keeps fbRealize out while the picture is copied.
    std::lock_guard<std::mutex> worldLock(lock_);
    if (!works_ || !works_->fb) return;
    DisplayLock displayLock(works_->fb->lock);
    SimFramebuffer& fb = platform_.simFramebuffer();
    std::lock_guard<std::mutex> lock(fb.memoryLock());
    if (!fb.isOpen() || fb.memory().empty()) return;
    std::string error;
    if (WriteDisplayPng(fb.memory().data(), fb.memory().size(), fb.info(), file, &error) != 0)
        std::fprintf(stderr, "hfamp-sim: snapshot %s: %s\n", file.c_str(), error.c_str());
}

}  // namespace hfamp
