// Fields of works: band filters, memory banks, tune memory and tuner word,
// factory reset.
//
// The tables are read by the supervisor and link threads while the keys and
// the remote client change them, so each has its own short lock: a row or a
// stored tune is always read and written whole. Take one of these locks at
// a time and call nothing that blocks while holding it. bandFileLock and
// tuneFileLock are the exceptions: each is held across its table's file and
// taken before the table's own lock and the settings writer's lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace hfamp {

inline constexpr int kFilterRows = 8;
inline constexpr int kBandRows = 11;
inline constexpr int kBanks = 20;          // bank files exist for banks 0..19
inline constexpr int kTuneEntries = 5000;  // tune indices 0..4999
inline constexpr int kTuneTables = 3;      // antenna positions 1..3
inline constexpr int kTuneLabelSize = 64;

// One band filter; row i drives relay bit i.
struct FilterRow {
    std::uint32_t start = 0;   // Hz
    std::uint32_t stop = 0;    // Hz, inclusive
    std::uint8_t enabled = 0;  // exactly 1 = enabled
};

// One band of a memory bank.
struct BandRow {
    char name[8] = {};             // at most 7 characters, NUL-terminated
    std::uint32_t start = 0;       // Hz
    std::uint32_t stop = 0;        // Hz, inclusive
    std::uint8_t ampEnable = 0;    // 1 amplifier in operation, 0 standby
    std::uint8_t antenna = 0;      // 1..3; 0 keep the present antenna
    std::uint8_t atuBypass = 0;    // 1 tuner bypassed
    std::uint8_t attenuator = 0;   // step 0..3 (AttVectStr)
    float pwrIn = 0.0f;            // W asked of the transceiver; 0 not set
};

// One stored tune.
struct TuneEntry {
    std::uint8_t stored = 0;  // non-zero: holds a tune
    std::uint8_t mode = 0;    // network mode 1..3
    std::int16_t l = 0;       // L code
    std::int16_t c = 0;       // C code
};

using TuneTableArray = std::array<TuneEntry, kTuneEntries>;

struct TunerState {
    // Band filter table.
    mutable std::mutex filterLock;                    // guards filterRows, filterUnread
    std::array<FilterRow, kFilterRows> filterRows{};
    bool filterUnread = false;                        // the file is there but was not read: keep it
    std::atomic<std::uint8_t> filterRelays{0};        // relay byte last queued, 0 none

    // Band table of the selected bank. A load, or a change and its save,
    // runs whole under bandFileLock, from the file to the table.
    mutable std::mutex bandFileLock;
    mutable std::mutex bandLock;                      // guards bandRows, bandTableBank, bandUnread (and bandCount changes)
    std::array<BandRow, kBandRows> bandRows{};
    std::int32_t bandTableBank = -1;                  // bank whose file the rows came from; -1 none yet
    bool bandUnread = false;                          // the rows stand in for a file that was not read
    std::atomic<std::int32_t> bandCount{0};           // valid rows 0..11
    std::atomic<std::int32_t> bandRowIdx{-1};         // row of the last follow; 100 none; -1 due
    std::atomic<std::int32_t> bankTableRow{0};        // bank table screen selection
    std::atomic<std::int32_t> bankTableColumn{-1};    // 0 pwrIn .. 4 atuBypass; -1 none

    // Operating attenuator and what the main screen shows of it.
    std::atomic<std::uint8_t> attenuator{0};          // 0..3, sent by CMD_AT_OPER
    std::atomic<std::uint8_t> attenuatorShown{0};     // 0..3, 4 standby

    // Tuner word and its decoded parts.
    std::atomic<std::uint32_t> tuneValue{0};
    std::atomic<std::int32_t> tuneC{0};               // 0..511
    std::atomic<std::int32_t> tuneL{0};               // 0..511
    std::atomic<std::uint8_t> tuneMode{0};            // 0..3
    std::atomic<std::uint8_t> atuBypassed{0};         // 1 while the tuner is bypassed

    // Stored tunes of the current bank: table 0, 1, 2 = antenna position 1, 2, 3.
    // A load or a store of a table runs whole under tuneFileLock, from the
    // file to the table; each table knows the bank file it holds.
    mutable std::mutex tuneFileLock;
    mutable std::mutex tuneTableLock;                 // guards tuneTable, tuneTableBank, tuneUnread
    std::array<TuneTableArray, kTuneTables> tuneTable{};
    std::array<std::int32_t, kTuneTables> tuneTableBank{};  // bank 0..19 whose file each table holds
    std::array<bool, kTuneTables> tuneUnread{};       // that file is there but was not read: keep it

    // Tune line of the main screen.
    mutable std::mutex tuneLabelLock;                 // guards tuneLabel
    char tuneLabel[kTuneLabelSize] = {};

    // "Factory Default" menu item: 1 armed ("Set Default").
    std::atomic<std::uint8_t> factoryResetArmed{0};
};

}  // namespace hfamp
