// Fields of works: the alarm list and its recovery.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace hfamp {

inline constexpr int kAlarmSlots = 28;       // one slot per alarm code
inline constexpr int kAlarmTextSize = 30;    // each descriptor line, NUL included

// Descriptor flag bits.
inline constexpr std::uint8_t kAlarmError = 0x01;      // red tile; otherwise an orange warning
inline constexpr std::uint8_t kAlarmProtection = 0x02; // raising it sets alarmState bit 0
inline constexpr std::uint8_t kAlarmTemporary = 0x04;  // the reset key simply clears it

// alarmState bits.
inline constexpr std::uint8_t kAlarmStateProtection = 0x01;  // a protection alarm is active
inline constexpr std::uint8_t kAlarmStateResetDone = 0x02;   // reset sent, board to confirm
inline constexpr std::uint8_t kAlarmStateTemporary = 0x04;   // temporary warnings wait for reset

struct AlarmDescriptor {
    std::uint8_t flags = 0;
    char line1[kAlarmTextSize] = {};
    char line2[kAlarmTextSize] = {};
};

struct AlarmState {
    // Guards alarmList, alarmDesc and every change of alarmCount. Taken
    // briefly; nothing else is locked or called while it is held.
    mutable std::mutex alarmLock;
    std::array<std::int32_t, kAlarmSlots> alarmList{};   // oldest first, no duplicates
    std::atomic<std::int32_t> alarmCount{0};             // 0..28; readable without the lock
    std::array<AlarmDescriptor, kAlarmSlots> alarmDesc{};

    std::atomic<std::uint8_t> alarmState{0};             // kAlarmState* bits
    // Bit 0 set from start-up until the board answers "CP": alarms are ignored.
    std::atomic<std::uint8_t> alarmsMuted{1};
    // 0 idle; 1 reset commands queued in burst mode; 2 burst sent, finish on next status.
    std::atomic<std::uint8_t> errorRecoveryPhase{0};
};

}  // namespace hfamp
