// The six soft keys and the front-panel controller, read through the GPIO
// registers by the GPIO thread, and the service keyboard (keyb thread).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace hfamp {

struct Works;
class GpioBus;

// Register words of the BCM GPIO block.
inline constexpr std::size_t GPFSEL0 = 0;
inline constexpr std::size_t GPFSEL1 = 1;
inline constexpr std::size_t GPFSEL2 = 2;
inline constexpr std::size_t GPSET0 = 7;
inline constexpr std::size_t GPCLR0 = 10;
inline constexpr std::size_t GPLEV0 = 13;
inline constexpr std::size_t GPPUD = 37;
inline constexpr std::size_t GPPUDCLK0 = 38;

// Pins (BCM numbering).
inline constexpr int kPinPanelData = 4;
inline constexpr int kPinPanelClock = 6;
inline constexpr int kPinFwUpdate = 13;
inline constexpr int kPinAlwaysHigh = 16;
inline constexpr int kPinKey1 = 22;  // keys 1..6 on 22..27, pressed reads 0
inline constexpr std::uint32_t kKeyPinsMask = 0x0FC00000;

// Priority command for the front-panel controller (0 = none).
extern std::atomic<std::uint8_t> tempflag_processextREMLOCOFF;

// Time base of key timing and the power-off sequence, in µs. Monotonic
// wall time: processor time would stretch a hold by the CPU load.
using PanelClockFn = std::int64_t (*)();
std::int64_t PanelMonotonicUs();
extern std::atomic<PanelClockFn> panelClock;
// The pause between the link's steps (µs); tests of the bit sequence skip it.
using PanelPauseFn = void (*)(std::int64_t us);
extern std::atomic<PanelPauseFn> panelPause;
// Where key events go: DecodeTasto (tests put a recorder here).
using KeyDispatchFn = int (*)(Works* works, int key, int longFlags);
extern std::atomic<KeyDispatchFn> panelKeyDispatch;

// Per-thread state of the key logic.
struct PanelKeys {
    int level[6] = {1, 1, 1, 1, 1, 1};        // accepted level, 1 released
    int prevLevel[6] = {-1, -1, -1, -1, -1, -1};
    int bounce[6] = {};
    std::uint8_t timing = 0;                   // key whose hold is being timed
    std::uint8_t fired = 0;                    // keys whose long press ended the press
    int repeats = 0;
    std::int64_t holdStart = 0;
    int comboCount = 0;
    std::int64_t powerOffStamp = 0;
};

// Output shadow words and the link's own state.
struct PanelLink {
    std::uint32_t high = 0;  // bits wanted high (GPSET0)
    std::uint32_t low = 0;   // bits wanted low (GPCLR0)
    bool emptyMailbox = false;
};

// Register set-up of the thread start (directions, GPIO13 high, pull-ups).
void PanelSetupGpio(GpioBus& bus, PanelLink& link);
// The front-panel controller link's share of one poll.
void PanelLinkPoll(Works* works, GpioBus& bus, PanelLink& link);
// The keys' share of one poll, on the GPLEV0 word read for the keys.
void PanelKeyPoll(Works* works, PanelKeys& keys, std::uint32_t levels);
// One whole poll without its sleep.
void PanelPoll(Works* works, GpioBus& bus, PanelLink& link, PanelKeys& keys);

// Thread bodies.
void GPIO(Works* works);
// Service keys of the USB keyboard the platform finds; ends with the
// program or on F12. A keyboard that fails or goes away is closed and
// looked for again after the pause, as at the start.
void keyb(Works* works);
// The keyboard thread's pause between searches (20 s): returns early once
// `running` clears. Tests put a gate of their own here.
using KeybWaitFn = void (*)(Works* works, int ms);
void KeybWaitWhileRunning(Works* works, int ms);
extern std::atomic<KeybWaitFn> keybLookAgain;

}  // namespace hfamp
