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
struct Works;

struct SimWorldOptions {
    std::string load = "50";                 // antenna load of the tuner
    std::uint32_t radioFrequencyHz = 14070000;
    double tuneAtSeconds = -1;               // start a complete tune then; < 0: never
    bool variant120 = false;
    double driveWatts = 0;
    double ambientC = 25;
    bool traceBoard = false;                 // print every command the board receives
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
    // Writes what the display shows to `file` as PNG (nothing without a display).
    void writeSnapshot(const std::string& file);

private:
    struct Devices;
    SimPlatform& platform_;
    SimWorldOptions options_;
    std::unique_ptr<Devices> devices_;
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
