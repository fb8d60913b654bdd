// Text: TrueType faces in numbered font slots, drawn with FreeType into the
// draw buffer.
//
// Each slot keeps a glyph cache: a code point is rendered by FreeType once
// and drawn from memory after that, with the same pixels. putString takes
// the display lock of the record it draws into; the font tables and caches
// have their own lock (taken after the display lock), so getStringSpace,
// which has no record, is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hfamp {

class Platform;
struct FrameBuffer;
struct FbRect;

inline constexpr int kFontSlots = 20;

// One row of the font table loaded at start-up.
struct FontTableEntry {
    int slot;
    const char* fileName;
    int pixelSize;
};
// The twelve loads of start-up, in order (slot 0 twice, slot 3 never).
extern const FontTableEntry kFontTable[12];

// Loads face 0 of `fileName` into `fontSlot` at `pixelSize` pixels. The
// platform maps the path to this machine's file (nullptr: as given).
// 0 on success, -1 after logging the failure (the slot stays empty).
int TTFLoad(const char* fileName, int pixelSize, int fontSlot, const Platform* platform = nullptr);
// Runs the start-up loads of kFontTable.
void TTFLoadTable(const Platform* platform);
// Empties every slot and frees the faces (tests; end of the program).
void TTFUnloadAll();

// Draws UTF-8 `text` with its pen starting at x on baseline y.
int putString(int fontSlot, int x, int y, const char* text, std::uint8_t red, std::uint8_t green,
              std::uint8_t blue, FrameBuffer* fb);
// Every pixel putString would touch on fb, as one rectangle (empty when
// none).
void TextBounds(FrameBuffer* fb, int fontSlot, int x, int y, const char* text, FbRect* box);
// Changes whenever a slot is loaded or emptied: the same call may then
// draw other pixels.
std::uint64_t TextFontGeneration();
// Width of `text` in whole pixels when drawn with the slot.
int getStringSpace(int fontSlot, const char* text);

// Decodes the code point at `position` of `text` (`length` bytes) and
// advances `position`. Returns -1 at the end of the text, else 1 with
// `valid` 1 and the code point, or `valid` 0 and code point 0.
int utf8_get_next_char(const char* text, std::size_t length, std::size_t& position, int& valid,
                       std::uint32_t& codePoint);

// Bytes of the longest start of `text` (`length` bytes) that ends on a
// character boundary, as utf8_get_next_char steps, and is at most maxBytes
// long: a text cut there never ends inside a multi-byte character.
std::size_t Utf8PrefixBytes(const char* text, std::size_t length, std::size_t maxBytes);

// The blend of one 8-bit channel with coverage a.
inline std::uint8_t BlendChannel(std::uint8_t old, std::uint8_t channel, std::uint8_t a) {
    // (255 - a) * old / 255 by multiply and shift: exact for 0..65025.
    const unsigned p = (255u - a) * old;
    return static_cast<std::uint8_t>(((p * 32897u) >> 23) + (channel & a));
}

// BlendChannel on the three channels of a blue-green-red pixel at once,
// each in a 16-bit lane of one word: (255 - a) * old fits a lane, and
// (p + 1 + (p >> 8)) >> 8 is the same quotient by 255 for every such p.
// colour comes from BlendColour.
inline std::uint64_t BlendColour(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    return blue | (static_cast<std::uint64_t>(green) << 16) | (static_cast<std::uint64_t>(red) << 32);
}
inline void BlendPixel(std::uint8_t* d, std::uint64_t colour, std::uint8_t a) {
    constexpr std::uint64_t kLanes = 0x000000FF00FF00FFull;
    constexpr std::uint64_t kOnes = 0x0000000100010001ull;
    const std::uint64_t old = d[0] | (static_cast<std::uint64_t>(d[1]) << 16) | (static_cast<std::uint64_t>(d[2]) << 32);
    const std::uint64_t p = old * (255u - a);
    const std::uint64_t q = ((p + ((p >> 8) & kLanes) + kOnes) >> 8) & kLanes;
    const std::uint64_t v = q + (colour & (a * kOnes));
    d[0] = static_cast<std::uint8_t>(v);
    d[1] = static_cast<std::uint8_t>(v >> 16);
    d[2] = static_cast<std::uint8_t>(v >> 32);
}

// Glyph cache control and its counter of FreeType calls (tests and
// benchmarks: steady-state drawing adds nothing to the counter).
void TextSetCacheEnabled(bool enabled);
std::uint64_t TextFreeTypeCalls();

}  // namespace hfamp
