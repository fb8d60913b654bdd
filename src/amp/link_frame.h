// Frames of the board link: two CRC-8 hex digits, then the text up to ';'.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hfamp {

inline constexpr int kLinkRxSize = 512;      // receive buffer
inline constexpr int kLinkRxOverflow = 500;  // bytes without ';' before they are discarded
inline constexpr int kLinkTextMax = 96;      // longest command text

// Receive buffer of the link thread; data is NUL-terminated at len.
// Bytes read from the port but not yet handled wait in `in` (one read
// takes what the port holds; the state machine still handles them one at
// a time, and those after a frame's ';' are handled with the next answer).
struct LinkRxBuffer {
    char data[kLinkRxSize + 1] = {};
    int len = 0;
    std::uint8_t in[kLinkRxSize] = {};
    int inLen = 0;
    int inPos = 0;
    void clear() {
        len = 0;
        data[0] = '\0';
    }
};

// Writes the frame of `text` (`length` bytes) into out: two lower-case
// CRC digits and the text. Returns the frame length, or -1 when it would
// not fit in outSize bytes.
int FormatLinkFrame(const char* text, int length, char* out, int outSize);

// Checks a received frame (CRC digits, text, ';'): true when the two
// first bytes equal the text's CRC as upper-case hex. expected receives
// the digits computed (NUL-terminated, 3 bytes).
bool CheckLinkFrame(const char* frame, int length, char expected[3]);

}  // namespace hfamp
