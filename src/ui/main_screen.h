// The main screen around the meters: the key bar and its captions, the
// status boxes, the message and tune lines, the alarm tiles, the "TX" box
// and the information page. Everything is redrawn from works on every
// refresh, into the draw buffer (between fbSetBack and fbRealize); the
// display remembers the calls and redraws only what changed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hfamp {

struct Works;
struct TrxParams;
struct FrameBuffer;

// Key bar, captions, screen content, alarm tiles, information page, TX box.
// trx is the caller's copy of the transceiver parameters.
void LoadButtons(Works* works, const TrxParams& trx);

// 1 when an alarm other than the temperature alarms 2, 22, 23, 24 is listed.
int VerifyError(Works* works);
// The six alarm tiles above the key bar.
void DrawError(Works* works);
// One tile from x0 to x1 for the alarm at list position listPosition.
void DrawTastoErrore(Works* works, int x0, int x1, int listPosition);
// The "TX" box while the amplifier transmits.
void ViewStatusTX(Works* works);
// The information page (overlay bit 0).
void ViewStatusInfo(Works* works, const TrxParams& trx);
// Screen content: power-off messages, service lines, message and tune
// lines, status boxes.
void DrawParameters(Works* works);

// The closing screen's text, drawn into the draw buffer in slot 9 on
// baseline 400 (the caller sets the background before and realizes after).
void DrawCloseMessage(FrameBuffer* fb);

// Texts of the screen, composed without drawing.
// The band box: "Band:<name>", "Band:---" or "NOPA".
void FormatBandBox(Works* works, char* out, std::size_t size);
// The message line; nullptr when nothing applies.
const char* MessageLineText(Works* works);
// Splits "major.minor" at its first '.' within the first maxChars
// characters; missing parts read as 0.
void SplitVersion(const char* text, int maxChars, int* major, int* minor);

// Slot columns of the key bar and of the alarm tiles, keys 1..6.
struct KeySlot {
    int x0, x1;  // inclusive
};
inline constexpr KeySlot kKeySlots[6] = {{0, 129}, {133, 262}, {266, 395}, {399, 528}, {532, 661}, {665, 798}};
inline constexpr KeySlot kTileSlots[6] = {{5, 130}, {133, 263}, {266, 396}, {399, 529}, {532, 662}, {665, 795}};
// Status box outlines: row 1 (rows 278 .. 303), then the two boxes of row 2
// (rows 307 .. 332).
inline constexpr KeySlot kStatusBoxes[7] = {{1, 110},   {115, 260}, {265, 400}, {405, 520},
                                            {525, 600}, {605, 710}, {715, 799}};
inline constexpr KeySlot kTempBox = {1, 400};
inline constexpr KeySlot kSupplyBox = {405, 799};

}  // namespace hfamp
