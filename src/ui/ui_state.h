// Fields of works: display, front-panel input, key dispatch, screens and menu.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace hfamp {

// Screens (screenId). 5 is reserved and never entered.
enum : std::int32_t {
    SCR_MAIN = 0,
    SCR_MENU_LIST = 1,
    SCR_MENU_EDIT = 2,
    SCR_TUNE = 3,
    SCR_MANUAL_TUNE = 4,
    SCR_BANK_VIEW = 6,
    SCR_BANK_EDIT = 7,
    SCR_SAVE_TUNE = 8,
    SCR_UTIL = 9,
    SCR_BANK_COPY = 10,
    SCR_BANK_RESET = 11,
    SCR_FILTER_LIST = 12,
    SCR_FILTER_EDIT = 13,
    SCR_INFO = 14,
    SCR_SPECTRUM_LIST = 15,
    SCR_SPECTRUM_EDIT = 16,
};

// overlayFlags: which full-screen page replaces the view image.
inline constexpr std::uint8_t kOverlayInfo = 0x01;
inline constexpr std::uint8_t kOverlayBank = 0x02;
inline constexpr std::uint8_t kOverlayFilter = 0x04;
inline constexpr std::uint8_t kOverlaySpectrum = 0x08;

// keyUiFlags: the message line, highest priority first (0x08 asks the menu
// page for the software-update status).
inline constexpr std::uint8_t kUiSecondFunction = 0x01;
inline constexpr std::uint8_t kUiBypassNotSaved = 0x02;
inline constexpr std::uint8_t kUiUpdateStatus = 0x08;
inline constexpr std::uint8_t kUiLocked = 0x10;
inline constexpr std::uint8_t kUiTuneNotEnabled = 0x20;
inline constexpr std::uint8_t kUiBypassActive = 0x40;
inline constexpr std::uint8_t kUiWaitingTune = 0x80;

// serviceFlags.
inline constexpr std::uint8_t kServiceFwUpdateSelected = 0x01;
inline constexpr std::uint8_t kServiceRemoteOn = 0x02;
inline constexpr std::uint8_t kServiceFwUpdateRunning = 0x04;
inline constexpr std::uint8_t kServiceSwUpdateSelected = 0x08;

// The key caption table: per screen, two lines for each of the six keys
// and a flag byte (bit k-1: key k has a long-press function).
inline constexpr int kCaptionScreens = 20;
inline constexpr int kCaptionKeys = 6;
inline constexpr int kCaptionSize = 12;  // bytes of one caption line, NUL included

struct CaptionRow {
    char text[kCaptionKeys * 2][kCaptionSize] = {};  // key 1 line 1, key 1 line 2, key 2 line 1, ...
    std::uint8_t flags = 0;
};

struct UiState {
    std::atomic<std::int32_t> screenId{SCR_MAIN};
    std::atomic<std::uint8_t> overlayFlags{0};
    std::atomic<std::uint8_t> keyUiFlags{0};
    std::atomic<std::uint8_t> serviceFlags{0};
    std::atomic<std::uint8_t> powerOffState{0};   // 0 normal, 1-2 releasing the key, 3 switching off

    // Front-panel controller link (GPIO thread).
    std::atomic<std::uint8_t> tinyCmdActive{0xFF};  // byte being sent; 0xFF idle
    std::atomic<std::uint8_t> tinyPollIdx{0};       // next status query, 0..5
    std::atomic<std::int32_t> tinyPollCountdown{0}; // polls before the next command may start

    // Edit state of the key screens that the captions show.
    std::atomic<std::int32_t> saveBank{0};
    std::atomic<std::int32_t> saveAntenna{0};
    std::atomic<std::int32_t> copyFromBank{0};
    std::atomic<std::int32_t> copyToBank{0};
    std::atomic<std::int32_t> resetBank{0};
    std::atomic<std::int32_t> filterStepIdx{0};
    std::atomic<std::uint8_t> plotConfigFlags{0};  // bit 7 "Single", bit 0 spectrum pages armed

    std::atomic<std::int32_t> menuIdx{0};          // selected setup-menu item
    std::atomic<std::int32_t> menuCount{0};        // setup-menu items, the last one advanced only
    std::atomic<std::uint8_t> advancedMenu{0};     // 1: the advanced item is visible (front panel)
    // Setup-menu arming flags (0/1): set by the value keys, used by ENTER.
    std::atomic<std::uint8_t> filterPagesArmed{0};
    std::atomic<std::uint8_t> passGenArmed{0};
    std::atomic<std::uint8_t> turnOffArmed{0};
    std::atomic<std::uint8_t> advancedDefaultArmed{0};
    std::atomic<std::int32_t> updateResult{0};     // last software update, 0 none or success (-1: no result)

    // Filter pages: selection and the working copy of the selected row.
    std::atomic<std::int32_t> filterRow{0};        // 0..7
    std::atomic<std::int32_t> filterColumn{0};     // 0 start, 1 stop, 2 enabled
    std::atomic<std::uint32_t> editStart{0};
    std::atomic<std::uint32_t> editStop{0};
    std::atomic<std::uint8_t> editEnabled{0};
    std::atomic<std::uint8_t> filterEditResult{0}; // 0 none, 1 modified, 2 start > stop, 3 not saved

    // Spectrum pages: selection and the working copy of the selected row.
    std::atomic<std::int32_t> plotRow{0};          // 0..11
    std::atomic<std::int32_t> plotColumn{0};       // 0 offset, 1 level, 2 position, 3 divisions
    std::atomic<double> editOffset{0.0};
    std::atomic<std::int32_t> editRefLevel{0};     // -200..200
    std::atomic<std::int32_t> editRefPos{0};       // 0..10
    std::atomic<std::int32_t> editPointDiv{1};     // 1..20

    std::atomic<std::uint8_t> manualTuneToggle{0}; // MANUAL alternates entering and staying

    // Captions are rewritten by the key, follow and tune code and drawn by
    // the supervisor: every access goes through the caption functions,
    // which hold captionLock for the copy only.
    mutable std::mutex captionLock;
    std::array<CaptionRow, kCaptionScreens> Novamenu{};
};

}  // namespace hfamp
