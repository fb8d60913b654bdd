// The screen state machine of the six soft keys: what each key does on
// every screen, short and long press.
#pragma once

#include <cstdint>

namespace hfamp {

struct Works;

// Soft keys, left to right.
inline constexpr int KEY_1 = 1;
inline constexpr int KEY_2 = 2;
inline constexpr int KEY_3 = 3;
inline constexpr int KEY_4 = 4;
inline constexpr int KEY_5 = 5;
inline constexpr int KEY_6 = 6;
inline constexpr int kKeyCount = 6;

// longFlags: 0 for a short press; bit (key - 1) set for a long press or a
// repeat of that key.
inline constexpr int kLongNone = 0;
inline constexpr int kLongKey1 = 0x01;
inline constexpr int kLongKey2 = 0x02;
inline constexpr int kLongKey3 = 0x04;
inline constexpr int kLongKey4 = 0x08;
inline constexpr int kLongKey5 = 0x10;
inline constexpr int kLongKey6 = 0x20;
constexpr int LongFlagOf(int key) { return (key >= 1 && key <= kKeyCount) ? (1 << (key - 1)) : 0; }

// Handles one key event on the current screen (GPIO thread). key 1..6;
// returns non-zero to ask for auto-repeat while the key is held.
int DecodeTasto(Works* works, int key, int longFlags);

// Closes the information overlay; 1 if it was open.
int EscFromStatus(Works* works);

}  // namespace hfamp
