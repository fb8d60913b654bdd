// Run control and the front-panel mailbox: the fields start-up owns.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace hfamp {

class Platform;
struct FrameBuffer;
struct SetupRecord;

inline constexpr const char* kSwVersion = "01.061";

// The banner text of a port failure: the link and FT-817 threads write it,
// the supervisor reads it every frame.
class StartupErrorText {
public:
    static constexpr std::size_t kSize = 104;  // terminator included

    void set(std::string_view text) {
        std::lock_guard<std::mutex> lock(lock_);
        const std::size_t n = text.size() < kSize - 1 ? text.size() : kSize - 1;
        text.copy(text_, n);
        text_[n] = '\0';
    }
    // Copies the text, cut to fit `size` bytes with its terminator.
    void copy(char* out, std::size_t size) const {
        if (!out || size == 0) return;
        std::lock_guard<std::mutex> lock(lock_);
        std::size_t n = 0;
        while (n + 1 < size && text_[n] != '\0') {
            out[n] = text_[n];
            ++n;
        }
        out[n] = '\0';
    }
    std::string str() const {
        std::lock_guard<std::mutex> lock(lock_);
        return std::string(text_);
    }

private:
    mutable std::mutex lock_;
    char text_[kSize] = {};
};

struct RunState {
    Platform* platform = nullptr;          // the machine this run is on
    SetupRecord* setup = nullptr;          // the setup record (companion of works)

    std::atomic<std::int32_t> running{0};  // 1 while the program runs
    // Set by the shutdown before it clears the run characters: from then on
    // nothing is saved, so the next start still has its link and supervisor.
    std::atomic<bool> shuttingDown{false};
    std::atomic<std::int32_t> startupError{0};  // 1 link port, 2 FT-817 port; 0 none
    StartupErrorText startupErrorText;     // written before startupError is stored
    FrameBuffer* fb = nullptr;             // display handle; nullptr: no display
    char swVersion[20] = {};
    char backgroundName[64] = {};          // next picture for getPng (display lock)
    std::atomic<std::int64_t> lastActivityTime{0};  // MonotonicSeconds() of the last activity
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
