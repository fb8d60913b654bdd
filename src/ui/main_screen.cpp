#include "ui/main_screen.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "amp/alarms.h"
#include "amp/link.h"
#include "amp/telemetry.h"
#include "core/thread_starters.h"
#include "core/works.h"
#include "net/lan.h"
#include "remote/trx_params.h"
#include "tuner/banks.h"
#include "tuner/tune_memory.h"
#include "ui/captions.h"
#include "ui/framebuffer.h"
#include "ui/setup_menu.h"
#include "ui/text.h"

namespace hfamp {

namespace {

// Caption pens of keys 1..6: line 1 (font 0) and line 2 (font 1).
constexpr int kCaptionX1[6] = {20, 143, 276, 409, 542, 675};
constexpr int kCaptionX2[6] = {25, 153, 286, 419, 552, 695};
// Both caption lines lie inside the key bar, which DrawKeyBar repaints from row 420 to 479; a
// caption placed outside it would not be erased on the next pass.
constexpr int kCaptionY1 = 445;
constexpr int kCaptionY2 = 472;

struct Rgb {
    std::uint8_t r, g, b;
};
constexpr Rgb kOrange{250, 150, 0};
constexpr Rgb kText{250, 250, 250};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBoxText{0, 200, 255};
constexpr Rgb kGreen{0, 200, 0};
constexpr Rgb kServiceRed{250, 0, 0};

// The longest text TextIn cuts to fit.
constexpr std::size_t kMaxFittedText = 160;

// Texts keep this many columns clear of a box's outline.
constexpr int kBoxMargin = 2;

// The power-off messages sit between the message line and the alarm tiles
// (rows 356 .. 369 in slot 10), so that tiles do not cover them.
constexpr int kPowerOffSlot = 10;
constexpr int kPowerOffX = 5;
constexpr int kPowerOffY = 369;

// Null and empty texts draw nothing, so callers may pass an optional text, such as the result of
// MessageLineText, without testing it.
void Text(FrameBuffer* fb, int slot, int x, int y, const char* s, Rgb c) {
    if (fb && s && s[0]) putString(slot, x, y, s, c.r, c.g, c.b, fb);
}

// The next smaller slot of the same face (DejaVu Sans 30, 22, 20, 18, 14;
// DejaVu Sans Bold 24, 21), -1 for none.
int SmallerSlot(int slot) {
    // The chains are 9, 1, 8, 10, 6 and 0, 11. They must stay free of loops, because TextIn
    // follows them until -1.
    switch (slot) {
        case 9: return 1;
        case 1: return 8;
        case 8: return 10;
        case 10: return 6;
        case 0: return 11;
        default: return -1;
    }
}

// A text that must stay within the columns [left, right). It keeps its
// slot and pen x when it fits there; else it moves left, but not past
// left; else it takes the next smaller slot of its face and tries again;
// in the smallest slot it is cut, on a character boundary, to what fits.
// Slots that measure nothing (not loaded) are passed over.
void TextIn(FrameBuffer* fb, int slot, int x, int y, const char* s, int left, int right, Rgb c) {
    if (!fb || !s || !s[0]) return;
    int smallest = -1;
    for (int f = slot; f >= 0; f = SmallerSlot(f)) {
        const int w = getStringSpace(f, s);
        if (w == 0) continue;
        smallest = f;
        // Here right is exclusive. With x 10, left 3, right 105 and a width of 100, the text would
        // end at 110, but from the left edge it ends at 103, so it moves to x 5.
        if (x + w <= right || left + w <= right) {
            Text(fb, f, x + w <= right ? x : right - w, y, s, c);
            return;
        }
    }
    // No slot could measure the text, so there is no font to cut it for and nothing is drawn.
    if (smallest < 0) return;
    char cut[kMaxFittedText];
    const std::size_t length = std::strlen(s);
    // At most 159 bytes are taken, which leaves room for the terminator in cut.
    std::size_t n = Utf8PrefixBytes(s, length, sizeof cut - 1);
    for (;;) {
        std::memcpy(cut, s, n);
        cut[n] = '\0';
        // The test for n == 0 must come first: n is unsigned, and n - 1 below would wrap to a huge
        // length.
        if (n == 0 || left + getStringSpace(smallest, cut) <= right) break;
        n = Utf8PrefixBytes(s, length, n - 1);
    }
    Text(fb, smallest, left, y, cut, c);
}

// Holds the display lock for a whole composition, when there is a display.
std::unique_lock<std::recursive_mutex> LockDisplay(FrameBuffer* fb) {
    // Without a display the returned lock is empty and owns no mutex, so callers need no branch.
    // The mutex is recursive because a thread that already holds it may enter another drawing
    // function.
    return fb ? std::unique_lock<std::recursive_mutex>(fb->lock) : std::unique_lock<std::recursive_mutex>();
}

// Scales the raw reading linearly, with 4096 counts standing for 14.05 A; a reading of 2048 gives
// about 7.03 A.
float AmpCurrent(Works* works) { return works->adcCurrent.load() / 4096.0f * 14.05f; }

// Takes Celsius and converts for display only, when TempMode is 1; the stored readings are not
// touched.
float DisplayTemp(Works* works, float celsius) {
    return works->TempMode.load() == 1 ? ConversionCelsius_to_Fahrenheit(celsius) : celsius;
}

// Writes current values into the caption table. LoadButtons calls it before GetCaptionRow,
// otherwise the bar would show the values of the previous pass.
void UpdateCaptionValues(Works* works, int screen) {
    char text[kCaptionSize * 2];
    if (screen == SCR_TUNE && !(works->TUNEenabled.load() & 0x80)) {
        // The autotune state sits on key 2 while fine tuning is requested and on key 3 otherwise.
        // Bit 0x80 of TUNEenabled leaves both captions untouched.
        const int key = works->fineTuneRequest.load() ? 2 : 3;
        SetCaption(works, SCR_TUNE, key, 2, works->autotuneState.load() == 0 ? "   Off" : "    On");
    }
    if (screen == SCR_MAIN) {
        // The index counts from 0 and the display from 1, so index 0 is shown as antenna 1.
        std::snprintf(text, sizeof text, "     %d", static_cast<int>(works->antennaIdx.load()) + 1);
        SetCaption(works, SCR_MAIN, 3, 2, text);
        SetAttenuatorLabel(works);
        SetModeWorkLabel(works);
        std::snprintf(text, sizeof text, "    %d", static_cast<int>(works->ViewType.load()));
        SetCaption(works, SCR_MAIN, 6, 2, text);
    }
    // These helpers run for every screen, not just the one being shown.
    SetFilterStepLbl(works);
    LblCOPY(works);
    LblRESET(works);
    LabelSAVEATU(works);
    ImpostaLblManuale(works);
    LabelByPassATU(works);
    LblMenuAntenna(works);
}

void DrawKeyBar(FrameBuffer* fb, std::uint8_t flags) {
    // The background goes first: it erases the old captions and marks, and the lines below are
    // drawn on top of it.
    for (const KeySlot& s : kKeySlots) FillRows(fb, s.x0, 420, s.x1 + 1, 479, 40, 40, 40);
    // Bit 0x01 underlines the leftmost key and bit 0x20 the rightmost, each with an orange bar two
    // rows high.
    if (flags & 0x01)
        for (int y = 478; y <= 479; ++y) DrawHorizontalLine(2, y, 128, kOrange.r, kOrange.g, kOrange.b, fb);
    if (flags & 0x20)
        for (int y = 478; y <= 479; ++y) DrawHorizontalLine(667, y, 797, kOrange.r, kOrange.g, kOrange.b, fb);
    // The top edges stop beside the separator columns drawn below: the first ends at column 129
    // and its separator stands at 130. Changing one list means changing the other.
    constexpr KeySlot kTopEdges[6] = {{1, 129}, {134, 262}, {267, 395}, {400, 529}, {533, 662}, {666, 798}};
    for (const KeySlot& e : kTopEdges) DrawHorizontalLine(e.x0, 420, e.x1 + 1, 120, 120, 120, fb);
    for (int x : {130, 263, 396, 529, 662, 799}) DrawLine(x, 420, x, 479, 120, 120, 120, fb);
}

void DrawCaptions(Works* works, FrameBuffer* fb, int screen, const CaptionRow& row) {
    const bool blankArrows =
        screen == SCR_MENU_EDIT &&
        !(works->menuIdx.load() >= kMenuFirstAddress && works->menuIdx.load() <= kMenuLastAddress);
    const bool resetKey = (screen == SCR_MAIN || screen == SCR_TUNE) && VerifyError(works) == 1;
    for (int k = 0; k < kCaptionKeys; ++k) {
        if (blankArrows && (k == 1 || k == 2)) continue;  // " " draws nothing
        if (resetKey && k == 5) {
            Text(fb, 0, 690, kCaptionY1, "RESET", kOrange);
            Text(fb, 1, 695, kCaptionY2, " Error ", kOrange);
            continue;
        }
        Text(fb, 0, kCaptionX1[k], kCaptionY1, row.text[k * 2], kOrange);
        Text(fb, 1, kCaptionX2[k], kCaptionY2, row.text[k * 2 + 1], kOrange);
    }
}

// Raw readings for service, drawn by DrawParameters only while EnableDebug is set.
void DrawServiceLines(Works* works, FrameBuffer* fb) {
    char text[160];
    std::snprintf(text, sizeof text, "PW %04d FWD %04d REFL %04d  (%X) REF:%02.02fW",
                  static_cast<int>(works->adcPwrIn.load()), static_cast<int>(works->adcFwd.load()),
                  static_cast<int>(works->adcRefl.load()), static_cast<unsigned>(works->tinyAdcAmp.load()),
                  static_cast<double>(works->pwrRefl.load()));
    Text(fb, 8, 15, 245, text, kServiceRed);
    // Zeroed first, so that the line below prints an empty text if the helper writes nothing.
    char mode[8] = {};
    DetermineTumeMemMode(works, mode);
    std::snprintf(text, sizeof text, "freq %lu L%i,C%i,%s",
                  static_cast<unsigned long>(works->measuredFrequency.load()),
                  static_cast<int>(works->tuneL.load()), static_cast<int>(works->tuneC.load()), mode);
    Text(fb, 8, 510, 245, text, kServiceRed);
    std::snprintf(text, sizeof text, "SWR:%02.02f", static_cast<double>(works->swr.load()));
    Text(fb, 8, 345, 165, text, kServiceRed);
    std::snprintf(text, sizeof text, "PWR IN:%02.01f", static_cast<double>(works->pwrIn.load()));
    Text(fb, 8, 550, 135, text, kServiceRed);
}

void DrawTuneLabel(Works* works, FrameBuffer* fb) {
    char label[kTuneLabelSize];
    {
        // The label is copied so that the lock is not held while fonts are measured and drawn; the
        // last byte is then forced to zero in case the source fills the whole array.
        std::lock_guard<std::mutex> lock(works->tuneLabelLock);
        std::memcpy(label, works->tuneLabel, sizeof label);
    }
    label[sizeof label - 1] = '\0';
    if (!label[0]) return;
    // Right-aligned to column 790: a label 200 columns wide starts at 590.
    Text(fb, 8, 790 - getStringSpace(8, label), 350, label, kText);
}

// Draws two rows of boxes: operating state above, temperatures and supply below. The caller holds
// the display lock.
void DrawStatusBoxes(Works* works, FrameBuffer* fb) {
    for (const KeySlot& b : kStatusBoxes) DrawRect(works, b.x0, 278, b.x1, 303, 200, 200, 200);
    // Each text stays inside its box.
    auto boxText = [fb](int box, int x, const char* s, Rgb c) {
        // The + 1 steps past the outline, and the right limit is exclusive. A box from 5 to 120
        // gives text columns 8 to 117, so two columns stay clear on either side.
        TextIn(fb, 8, x, 298, s, kStatusBoxes[box].x0 + kBoxMargin + 1, kStatusBoxes[box].x1 - kBoxMargin, c);
    };

    char text[64];
    const int source = works->ModeWorkIdx.load();
    // An index outside the table gives an empty text, which leaves the box blank instead of
    // reading past the names.
    boxText(0, 10, source >= 0 && source < static_cast<int>(MODEwork.size()) ? MODEwork[source] : "", kBoxText);
    boxText(1, 125, (works->ampStatus0.load() & 0x01) ? "Coax:RX+TX" : "  Coax:RTX", kBoxText);
    FormatBandBox(works, text, sizeof text);
    boxText(2, 275, text, kBoxText);
    // Standby takes precedence: while the amplifier is bypassed, the attenuator step is not shown.
    if (works->ampBypassed.load() == 1) {
        std::snprintf(text, sizeof text, "Att %s", "StdBy");
    } else {
        // Held as unsigned, so the single upper bound also catches a negative value; anything
        // outside the table shows as "?".
        const unsigned att = works->attenuator.load();
        std::snprintf(text, sizeof text, "Att %sdB", att < AttVectStr.size() ? AttVectStr[att] : "?");
    }
    boxText(3, 415, text, kBoxText);
    std::snprintf(text, sizeof text, "Ant %d", static_cast<int>(works->antennaIdx.load()) + 1);
    boxText(4, 535, text, kBoxText);
    boxText(5, 615, works->atuBypassed.load() ? "Atu: ByP" : "Atu: On", kBoxText);
    if (works->LocalRemote.load() == 1)
        boxText(6, 725, "Remote", works->remoteRestart.load() == 1 ? kServiceRed : kBoxText);
    else
        boxText(6, 725, "Local", kBoxText);

    // Row 2: temperatures, supply.
    char line[128];
    DrawRect(works, kTempBox.x0, 307, kTempBox.x1, 332, 100, 100, 100);
    const bool fahrenheit = works->TempMode.load() == 1;
    std::snprintf(line, sizeof line,
                  fahrenheit ? "PA1:%04.01f°F   P2:%04.01f°F    CPU:%04.01f°F"
                             : "PA1:%04.01f°C   P2:%04.01f°C    CPU:%04.01f°C",
                  static_cast<double>(DisplayTemp(works, works->temp1.load())),
                  static_cast<double>(DisplayTemp(works, works->temp2.load())),
                  static_cast<double>(DisplayTemp(works, works->cpuTemp.load())));
    TextIn(fb, 8, 10, 327, line, kTempBox.x0 + kBoxMargin + 1, kTempBox.x1 - kBoxMargin, kGreen);
    DrawRect(works, kSupplyBox.x0, 307, kSupplyBox.x1, 332, 100, 100, 100);
    const float volts = CalvTensVadcAmp(works, works->tinyAdcAmp.load());
    const double amps = static_cast<double>(AmpCurrent(works));
    // The voltage is replaced by dashes only when both conditions hold: a variant other than '1'
    // and a reading above 20 V. The current is shown in either case.
    if (works->ampVariant.load() != '1' && volts > 20.0f)
        std::snprintf(line, sizeof line, "PA Voltage: -----       Current: %04.01fA", amps);
    else
        std::snprintf(line, sizeof line, "PA Voltage: %04.01fV       Current: %04.01fA", static_cast<double>(volts),
                      amps);
    TextIn(fb, 8, 415, 327, line, kSupplyBox.x0 + kBoxMargin + 1, kSupplyBox.x1 - kBoxMargin, kGreen);
}

}  // namespace

// Reads the digits on both sides of the first dot, looking at no more than maxChars characters.
// "12.3b" gives 12 and 3, "1.2.3" gives 1 and 2, and "7" gives 7 and 0. A null text gives 0 and 0,
// and either result pointer may be null.
void SplitVersion(const char* text, int maxChars, int* major, int* minor) {
    int a = 0;
    int b = 0;
    if (text) {
        int n = 0;
        while (n < maxChars && text[n]) ++n;
        int dot = -1;
        for (int i = 0; i < n; ++i)
            if (text[i] == '.') {
                dot = i;
                break;
            }
        auto number = [text](int from, int to) {
            int v = 0;
            // Stops at the first character that is not a digit, so a part that starts with a
            // letter counts as 0: "v1.2" gives 0 and 2.
            for (int i = from; i < to && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + (text[i] - '0');
            return v;
        };
        if (dot < 0) {
            a = number(0, n);
        } else {
            a = number(0, dot);
            b = number(dot + 1, n);
        }
    }
    if (major) *major = a;
    if (minor) *minor = b;
}

// Writes the band box's text for the transmit frequency; a null or empty buffer is left alone.
void FormatBandBox(Works* works, char* out, std::size_t size) {
    if (!out || size == 0) return;
    const std::uint32_t f = works->txFrequency.load();
    // Tested before the band table, so this range shows NOPA even if a row covers it. Both ends
    // belong to it: 28000000 Hz is NOPA, 28000001 Hz goes to the table.
    if (f >= 26000000u && f <= 28000000u) {
        std::snprintf(out, size, "NOPA");
        return;
    }
    // One byte longer than a row's name, so a name that fills its field still ends in a zero.
    char name[sizeof(BandRow::name) + 1] = {};
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(works->bandLock);
        // The count is limited to the size of the table, so a wrong value cannot lead the loop
        // past its end.
        const int count = std::clamp(static_cast<int>(works->bandCount.load()), 0, kBandRows);
        for (int r = 0; r < count; ++r) {
            const BandRow& row = works->bandRows[static_cast<std::size_t>(r)];
            // Both limits belong to the band. The search does not stop at a match, so where rows
            // overlap the last one gives the name.
            if (row.start <= f && f <= row.stop) {
                std::memcpy(name, row.name, sizeof row.name);
                found = true;
            }
        }
    }
    name[sizeof name - 1] = '\0';
    std::snprintf(out, size, "Band:%s", found ? name : "---");
}

// Returns the first message that applies, so the order of the tests is their priority: the
// second-function notice hides all others, and the tune hint appears only when no flag is set.
// Null means an empty line.
const char* MessageLineText(Works* works) {
    const std::uint8_t f = works->keyUiFlags.load();
    if (f & kUiSecondFunction) return "Entering second function...";
    if (f & kUiBypassNotSaved) return "ATU ByPass not saved!";
    if (f & kUiLocked) return "Locked operation.";
    if (f & kUiTuneNotEnabled) return "TUNE not Enabled.";
    if (f & kUiBypassActive) return "ByPass active.";
    if (f & kUiWaitingTune) return "Waiting for Tune...";
    if (works->autotuneState.load() != 0) return "Press Tune Key to abort";
    return nullptr;
}

// Returns 1 when the alarm list holds anything besides the four temperature codes. DrawCaptions
// uses it to offer RESET, so a list with temperature alarms alone keeps the normal key.
int VerifyError(Works* works) {
    std::int32_t codes[kAlarmSlots];
    const int n = CopyAlarmList(works, codes, kAlarmSlots);
    for (int i = 0; i < n; ++i) {
        const std::int32_t c = codes[i];
        if (c != ERR_TEMP1_HIGH && c != ERR_TEMP2_HIGH && c != ERR_TEMP1_WARN && c != ERR_TEMP2_WARN) return 1;
    }
    return 0;
}

void DrawTastoErrore(Works* works, int x0, int x1, int listPosition) {
    FrameBuffer* fb = works->fb;
    AlarmTile tile;
    // The list may have changed since the caller counted it; a position that no longer yields a
    // tile draws nothing.
    if (!fb || !GetAlarmTile(works, listPosition, &tile)) return;
    auto lock = LockDisplay(fb);
    // Red marks an error; an entry without that flag gets the orange of the captions.
    const Rgb fill = (tile.flags & kAlarmError) ? Rgb{255, 30, 0} : kOrange;
    FillRows(fb, x0, 370, x1, 414, fill.r, fill.g, fill.b);
    DrawLine(x0, 370, x0, 415, 255, 255, 255, fb);
    DrawLine(x1, 370, x1, 415, 255, 255, 255, fb);
    DrawHorizontalLine(x0 + 1, 370, x1, 255, 255, 255, fb);
    DrawHorizontalLine(x0 + 1, 415, x1, 255, 255, 255, fb);
    Text(fb, 10, x0 + 4, 390, tile.line1, kText);
    Text(fb, 10, x0 + 4, 410, tile.line2, kText);
}

// Shows up to six alarms with the highest list position leftmost, and none while an overlay is
// open.
void DrawError(Works* works) {
    if (works->overlayFlags.load() != 0) return;
    const int n = works->alarmCount.load();
    // With 2 alarms the base is 6, so positions 5 to 2 are skipped and 1 and 0 fill the last two
    // slots. With 8 the slots show 7 down to 2, and positions 0 and 1 are not drawn.
    const int base = std::max(n, 6);
    for (int k = 1; k <= 6; ++k) {
        const int position = base - k;
        if (position >= 0 && position < n)
            DrawTastoErrore(works, kTileSlots[k - 1].x0, kTileSlots[k - 1].x1, position);
    }
}

// Paints the TX mark while bit 0 of ampStatus1 is set, in view types up to 3 and without an
// overlay. It erases nothing: the mark disappears when the area under it is repainted.
void ViewStatusTX(Works* works) {
    FrameBuffer* fb = works->fb;
    if (!fb || works->ViewType.load() > 3 || works->overlayFlags.load() != 0 || !(works->ampStatus1.load() & 0x01))
        return;
    auto lock = LockDisplay(fb);
    FillRows(fb, 375, 175, 430, 209, 250, 0, 0);
    Text(fb, 8, 390, 200, "TX", kWhite);
}

void ViewStatusInfo(Works* works, const TrxParams& trx) {
    if (!(works->overlayFlags.load() & kOverlayInfo)) return;
    if (works->setup) {
        char off = '0';
        // The exchange from '0' to '1' succeeds for one caller only, so repeated passes do not
        // start the thread again. It stands before the display test, so the link also starts
        // without a screen.
        if (works->setup->serialLinkOn.compare_exchange_strong(off, '1')) StartThreadQUV(works);
    }
    FrameBuffer* fb = works->fb;
    if (!fb) return;
    auto lock = LockDisplay(fb);

    char boardVersion[sizeof works->boardVersion];
    char page0[sizeof works->eePage0];
    char page1[sizeof works->eePage1];
    char page2[sizeof works->eePage2];
    {
        // The four identity texts are copied in one go so that they belong together, and the lock
        // is released before the slow drawing.
        std::lock_guard<std::mutex> id(works->identityLock);
        std::memcpy(boardVersion, works->boardVersion, sizeof boardVersion);
        std::memcpy(page0, works->eePage0, sizeof page0);
        std::memcpy(page1, works->eePage1, sizeof page1);
        std::memcpy(page2, works->eePage2, sizeof page2);
    }
    boardVersion[sizeof boardVersion - 1] = page0[sizeof page0 - 1] = page1[sizeof page1 - 1] =
        page2[sizeof page2 - 1] = '\0';

    int swA, swB, fwA, fwB, hwA, hwB;
    SplitVersion(works->swVersion, 20, &swA, &swB);
    SplitVersion(boardVersion, 20, &fwA, &fwB);
    SplitVersion(page2, 6, &hwA, &hwB);

    char line[192];
    // A null label leaves the left column empty, for a row that continues the one above it.
    auto row = [fb](int y, const char* label, const char* value) {
        if (label) Text(fb, 8, 5, y, label, kWhite);
        Text(fb, 8, 180, y, value, kWhite);
    };
    std::snprintf(line, sizeof line, "SW ver. %i.%i, FW ver. %i.%i, HW ver. %i.%i", swA, swB, fwA, fwB, hwA, hwB);
    row(110, "VERSION", line);
    std::snprintf(line, sizeof line, "%s (%s), TYPE: %s, MAXPOWER: %s", page0, page1,
                  works->ampType.load() == '1' ? "USA" : "EU", works->ampVariant.load() == '1' ? "120W" : "60W");
    row(132, "SN", line);
    std::snprintf(line, sizeof line, "FWD:%02.01f, RFL:%02.01f , PW:%02.01f, SWR:%02.01f",
                  static_cast<double>(works->pwrFwd.load()), static_cast<double>(works->pwrRefl.load()),
                  static_cast<double>(works->pwrIn.load()), static_cast<double>(works->swr.load()));
    row(154, "POWER", line);
    // With the serial link on, the row shows the transmit frequency, otherwise the measured one;
    // the value in brackets is the transceiver's own.
    const bool linkOn = works->setup && works->setup->serialLinkOn.load() == '1';
    std::snprintf(line, sizeof line, "%ldHz(%ld)",
                  static_cast<long>(linkOn ? works->txFrequency.load() : works->measuredFrequency.load()),
                  static_cast<long>(trx.frequency));
    row(176, "FREQUENCY", line);
    const bool fahrenheit = works->TempMode.load() == 1;
    std::snprintf(line, sizeof line,
                  fahrenheit ? "Current:%05.01fA (%05.01f), Tbrd:%04.02f°F, Thsk:%04.02f°F"
                             : "Current:%05.01fA (%05.01f), Tbrd:%04.02f°C, Thsk:%04.02f°C",
                  static_cast<double>(AmpCurrent(works)), static_cast<double>(works->adcCurrent.load()),
                  static_cast<double>(DisplayTemp(works, works->temp1.load())),
                  static_cast<double>(DisplayTemp(works, works->temp2.load())));
    row(198, "TEMPERATURE", line);
    std::snprintf(line, sizeof line, fahrenheit ? "CPU:%4.01f°F, GPU:%4.01f°F" : "CPU:%2.01f°C, GPU:%2.01f°C",
                  static_cast<double>(DisplayTemp(works, works->cpuTemp.load())),
                  static_cast<double>(DisplayTemp(works, works->gpuTemp.load())));
    row(220, nullptr, line);
    std::snprintf(line, sizeof line,
                  fahrenheit ? "Set Point Alarm %4.01f°F, FAN: %i%%" : "Set Point Alarm %04.02f°C, FAN: %i%%",
                  static_cast<double>(DisplayTemp(works, works->MaxTemperature.load())),
                  static_cast<int>(works->fanPercentSent.load()));
    row(242, nullptr, line);
    {
        // Held over both rows so that the four addresses match. It is taken while the display lock
        // is held, so code that owns lanParamLock must not wait for the display, or the two
        // threads would block each other.
        std::lock_guard<std::mutex> lock(lanParamLock);
        std::snprintf(line, sizeof line, "IP:%s, NetMask:%s ", IP, NetMask);
        row(264, "LAN", line);
        std::snprintf(line, sizeof line, "Gateway:%s, DNS:%s ", Gateway, DNS);
        row(286, nullptr, line);
    }
    std::snprintf(line, sizeof line, "State (Lin:%02x %i) S0:%02x S1:%02x,ES:%d,ER:%d",
                  static_cast<unsigned>(DBGlinear.load()), static_cast<int>(CNTchkerr.load()),
                  static_cast<unsigned>(works->ampStatus0.load()), static_cast<unsigned>(works->ampStatus1.load()),
                  static_cast<int>(works->retryTotal.load()), static_cast<int>(works->linkRestarts.load()));
    row(308, "STATUS", line);
    row(330, nullptr, ExistError(works, ERR_QUV_EXTIO) ? "No EXT IO data" : "EXT IO connected");
    std::snprintf(line, sizeof line, "ver. %x (%x), V12: %02.01fV, V15: %02.01fV, Vamp: %02.01fV",
                  static_cast<unsigned>(works->tinyVersion.load()), static_cast<unsigned>(works->tinyState.load()),
                  static_cast<double>(CalvTensVadcAmp(works, works->tinyAdc12V.load())),
                  static_cast<double>(CalvTensVadcAmp(works, works->tinyAdc15V.load())),
                  static_cast<double>(CalvTensVadcAmp(works, works->tinyAdcAmp.load())));
    row(352, "AMPL", line);
    if (works->screenId.load() == SCR_INFO) Text(fb, 8, 320, 400, works->dateTimeText, kWhite);
}

void DrawParameters(Works* works) {
    // After a failed start nothing is drawn here, which leaves the picture on the screen as it is.
    if (works->startupError.load() > 0) return;
    FrameBuffer* fb = works->fb;
    auto lock = LockDisplay(fb);
    // Drawn ahead of the branches below, so the shutdown text is issued on menu and overlay
    // screens too, not just on the main one.
    const std::uint8_t powerOff = works->powerOffState.load();
    if (powerOff == 1 || powerOff == 2)
        Text(fb, kPowerOffSlot, kPowerOffX, kPowerOffY, "Release Button to Shut Down", kText);
    else if (powerOff == 3)
        Text(fb, kPowerOffSlot, kPowerOffX, kPowerOffY, "Shut Down...", kText);

    const int screen = works->screenId.load();
    // Each branch from here on is a full replacement of the main screen and returns. The menu
    // comes first, so it stays usable during a firmware update.
    if (screen == SCR_MENU_LIST || screen == SCR_MENU_EDIT) {
        DrawMenuPages(works, fb);
        return;
    }
    if (works->serviceFlags.load() & kServiceFwUpdateRunning) {
        Text(fb, 8, 10, 400, "FW UPDATE: please update firmware with FlashMagic and then reset hardware", kText);
        return;
    }
    const std::uint8_t overlay = works->overlayFlags.load();
    // Bank, filter and spectrum pages replace the main screen.
    if (overlay & (kOverlayBank | kOverlayFilter | kOverlaySpectrum)) {
        DrawMenuPages(works, fb);
        return;
    }
    // The information rows are left to ViewStatusInfo, which LoadButtons calls later in the same
    // pass.
    if (overlay & kOverlayInfo) return;

    if (works->EnableDebug.load()) DrawServiceLines(works, fb);
    Text(fb, 8, 5, 350, MessageLineText(works), kText);
    DrawTuneLabel(works, fb);
    DrawStatusBoxes(works, fb);
}

void DrawCloseMessage(FrameBuffer* fb) {
    if (!fb) return;
    constexpr const char* kClose = "Error! Close Program! Restart hw.";
    const int w = getStringSpace(9, kClose);
    // From x 330 the message runs past the right edge of an 800-pixel
    // display; it is centred under the start picture instead.
    int x = 330;
    // A message 600 wide would end at 930 on an 800-pixel display, so it starts at 100. The lower
    // limit of 0 covers one wider than the display, which TextIn then shrinks or cuts.
    if (x + w > fb->width) x = std::max(0, (fb->width - w) / 2);
    TextIn(fb, 9, x, 400, kClose, 0, fb->width, kWhite);
}

// One complete pass over the screen. Without a display the caption values are still refreshed, and
// an open information overlay can still start the serial link.
void LoadButtons(Works* works, const TrxParams& trx) {
    if (!works) return;
    const int screen = works->screenId.load();
    UpdateCaptionValues(works, screen);
    FrameBuffer* fb = works->fb;
    if (fb) {
        // This lock covers the bar and its captions together, so no other thread that takes it can
        // draw between the erased background and the new texts. The calls after the block lock for
        // themselves.
        auto lock = LockDisplay(fb);
        CaptionRow row;
        GetCaptionRow(works, screen, &row);
        DrawKeyBar(fb, row.flags);
        DrawCaptions(works, fb, screen, row);
    }
    DrawParameters(works);
    DrawError(works);
    ViewStatusInfo(works, trx);
    ViewStatusTX(works);
}

}  // namespace hfamp
