// The simulated world of hfamp-sim: the devices on their pseudo-terminals,
// mapped to the device paths the settings name, and the desk's extras
// (display snapshots, a scheduled tune).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hfamp {

class SimPlatform;
struct ScreenInfo;
namespace sim {
class Transceiver;
}
struct Works;

// The world around the unit that a person at the desk may change while it
// runs (the live front panel's controls).
struct WorldControls {
    double driveWatts = 0;            // carrier of the simulated transceiver
    bool transmit = false;            // the carrier is on
    std::string load = "50";          // antenna load of the tuner
    std::uint32_t radioFrequencyHz = 14070000;
    double ambientC = 25;
};

// What the simulated amplifier does now, for a person to read.
struct WorldReadings {
    bool transmitting = false;
    double inputW = 0, forwardW = 0, reflectedW = 0, swr = 1;
    double currentA = 0, heatsinkC = 25, boardC = 25;
};

struct SimWorldOptions {
    std::string load = "50";                 // antenna load of the tuner
    std::uint32_t radioFrequencyHz = 14070000;
    double tuneAtSeconds = -1;               // start a complete tune then; < 0: never
    double tuneEverySeconds = 0;             // and again at this period; 0: once
    bool variant120 = false;
    double driveWatts = 0;
    double ambientC = 25;
    bool traceBoard = false;                 // print every command the board receives
    bool traceCat = false;                   // print every command on the transceiver's CAT port
    // What the sound card's capture delivers: receiver-like, a tone in
    // band-limited noise, unless a looped raw S16_LE stereo file is named.
    double audioToneHz = 700;                // 0: no tone
    double audioToneDbfs = -20;
    bool audioNoise = true;
    double audioNoiseDbfs = -50;
    std::string audioFile;
    // Soft keys pressed on the simulated front panel, timed from the start.
    struct KeyPress {
        int key = 1;                         // 1..6
        double atSeconds = 0;
        double holdSeconds = 0.2;
    };
    std::vector<KeyPress> presses;
};

// Folder with the background pictures: the source tree's assets/ when the
// program runs from its build folder, else the installed ones.
std::string FindAssetDir();

class SimWorld {
public:
    SimWorld(SimPlatform& platform, SimWorldOptions options);
    ~SimWorld();

    // Starts the devices and maps their pseudo-terminals; false on failure.
    bool start();
    void stop();
    // The running program's record (nullptr when it ends).
    void attach(Works* works);
    // A soft key (1..6) held down or released on the simulated front panel.
    void setKey(int key, bool down);
    // The simulated unit's platform (its wall clock, devices, commands).
    SimPlatform& platform() { return platform_; }
    // The simulated transceiver on SerPort (nullptr before start()).
    sim::Transceiver* transceiver();
    // Writes what the display shows to `file` as PNG (nothing without a display).
    void writeSnapshot(const std::string& file);
    // Copies what the display shows; false while there is no display.
    bool copyDisplay(std::vector<std::uint8_t>& pixels, ScreenInfo& info);
    // True once the display shows anything but black (the first frame).
    bool displayShown();

    // The world's controls. Each setter returns false (and changes nothing)
    // for a value the simulated devices do not take.
    WorldControls controls() const;
    WorldReadings readings();
    // Drive power and transmit switch of the simulated transceiver; its
    // carrier keys the board.
    bool setDrive(double watts);
    void setTransmit(bool on);
    bool setLoad(const std::string& name);
    bool setRadioFrequency(std::uint32_t hz);
    bool setAmbient(double celsius);
    // Latches protection bits on the simulated board, as a fault would
    // (0x01 current, 0x02 reflected, 0x04 forward, 0x20 input power).
    void tripProtection(std::uint8_t bits);

    // Faults of the devices' lines, by name; the Is* checks tell a name the
    // setters take. Board: "silent" (no answer), "garbage" (line noise
    // before every answer), "refuse-?", "refuse-!", "refuse-&" (every
    // command refused so), "reset" (its microcontroller restarts now, once),
    // "normal" (the line faults end). Transceiver: "silent", "normal".
    // FT-817: "nonbcd" (its frequency answers carry a digit that is not
    // BCD), "normal".
    static bool IsBoardFault(const std::string& name);
    static bool IsTransceiverFault(const std::string& name);
    static bool IsFt817Fault(const std::string& name);
    bool setBoardFault(const std::string& name);
    bool setTransceiverFault(const std::string& name);
    bool setFt817Fault(const std::string& name);

private:
    struct Devices;
    SimPlatform& platform_;
    SimWorldOptions options_;
    std::unique_ptr<Devices> devices_;
    void applyDrive();  // under controlsLock_

    mutable std::mutex controlsLock_;
    WorldControls controls_;
    std::mutex lock_;
    Works* works_ = nullptr;
    std::atomic<bool> stopTune_{false};
    std::thread tuneThread_;
    std::atomic<bool> stopTrace_{false};
    std::thread traceThread_;
    std::atomic<bool> stopPresses_{false};
    std::thread pressThread_;
};

}  // namespace hfamp
