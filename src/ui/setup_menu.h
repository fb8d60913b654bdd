// The setup menu: its items, their value texts and the effect of each key.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hfamp {

struct Works;
struct FrameBuffer;

inline constexpr int kMenuItems = 38;
inline constexpr int kMenuTextSize = 64;  // value texts, NUL included

struct MenuItem {
    int code;
    char title[21];  // two labels need all twenty characters and the NUL
    char label[21];
    std::uint8_t flags[2];  // [0] not editable, [1] address item
};

extern const MenuItem menuPar[kMenuItems];

// Item indices the key and drawing code need by name.
inline constexpr int kMenuPassphrase = 3;
inline constexpr int kMenuWebPanel = 4;
inline constexpr int kMenuFirstAddress = 24;
inline constexpr int kMenuLastAddress = 27;

// Writes the value text of `item` into out (kMenuTextSize bytes).
void LoadParameterMenu(Works* works, char* out, int item, int unused = 0);

// Applies action 0 ENTER, 1 -, 2 +, 3 <, 4 > to item menuIdx. Returns 1
// when the item's value keys auto-repeat, else 0.
int ModifyParameter(Works* works, int action);

// New remote passphrase, saved. Returns false when none could be drawn.
bool GenerateNewPassPhrase(Works* works);

// Address editing: text := "a.b.c.d" of the octets; ModifyIP steps the
// octet under the cursor (- / + modulo 256) or moves the cursor (< / >,
// wrapping) and returns the new cursor.
void SplitAddrInv(char* text, std::size_t size, const std::uint8_t octets[4]);
int ModifyIP(int action, int cursor, std::uint8_t octets[4]);

// The software-update status line the menu page shows while keyUiFlags
// asks for it.
void UpdateStatusText(Works* works, char* out, std::size_t size);

// The page part of DrawParameters: the menu page on the two menu screens,
// else the bank, filter or spectrum page of overlayFlags. Returns true when
// it drew a page (the caller then draws nothing more). Call with the
// display lock.
bool DrawMenuPages(Works* works, FrameBuffer* fb);

}  // namespace hfamp
