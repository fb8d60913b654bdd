// Run control and the front-panel mailbox: the fields start-up owns.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace hfamp {

class Platform;
struct FrameBuffer;
struct SetupRecord;

inline constexpr const char* kSwVersion = "01.061";

struct RunState {
    Platform* platform = nullptr;          // the machine this run is on
    SetupRecord* setup = nullptr;          // the setup record (companion of works)

    std::atomic<std::int32_t> running{0};  // 1 while the program runs
    std::atomic<std::int32_t> startupError{0};  // 1 link port, 2 FT-817 port; 0 none
    char startupErrorText[104] = {};       // written before startupError is stored
    FrameBuffer* fb = nullptr;             // display handle; nullptr: no display
    char swVersion[20] = {};
    char backgroundName[64] = {};          // next picture for getPng (display lock)
    std::atomic<std::time_t> lastActivityTime{0};
    std::atomic<std::int32_t> ModeWorkIdx{-1};  // 0 meter, 1 transceiver, 2 FT-817

    // Front-panel controller mailbox and what the controller reports.
    std::atomic<std::uint8_t> tinyCmdRequest{0};
    std::mutex tinyCmdWriters;             // one writer tests and fills the mailbox at a time
    std::atomic<std::uint8_t> tinyVersion{0};
    std::atomic<std::uint8_t> tinyAdc12V{0};
    std::atomic<std::uint8_t> tinyAdc15V{0};
    std::atomic<std::uint8_t> tinyAdcAmp{0};
    std::atomic<std::uint8_t> tinyState{0};
    std::atomic<std::uint8_t> loadDone{0};
};

// Process-wide start-up control.
extern std::atomic<int> startInitThread;  // 1 while the "Loading" countdown runs
extern std::atomic<int> waitQUV;          // countdown length in seconds

}  // namespace hfamp
