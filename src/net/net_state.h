// Fields of works: LAN settings, update and remote service.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace hfamp {

inline constexpr int kLanStatusSize = 32;

struct NetState {
    // Connection text of the last status query; written by the query
    // thread, drawn by the supervisor: both hold lanStatusLock.
    mutable std::mutex lanStatusLock;
    char lanStatus[kLanStatusSize] = "No Conn";
    std::atomic<std::uint8_t> lanInfoBusy{0};      // 1 while a status query runs
    std::atomic<std::int64_t> lanInfoTime{0};      // end of the last query, MonotonicSeconds(); 0 none
    std::atomic<std::uint8_t> updateState{0};      // 0 none, 1 newer software, 2 it needs newer firmware
    std::atomic<int> fwRequiredMajor{0};           // board firmware the offered software needs
    std::atomic<int> fwRequiredMinor{0};
    // The line before the update script's last error line ("0" while a run
    // starts); written by the menu's thread, read by the status page: both
    // hold updateMessageLock.
    mutable std::mutex updateMessageLock;
    char updateMessage[128] = {};
};

}  // namespace hfamp
