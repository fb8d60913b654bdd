/*
 * Keeps the two-line texts above the six keys of every screen in one table, works->Novamenu, and
 * refreshes the lines that show a live value. InitCaptions lays the fixed texts first; after that
 * the value writers read atomics of works, format a short text and pass it to SetCaption. Readers
 * take copies through GetCaption or GetCaptionRow. Table access goes through captionLock, held
 * just for the copy, so formatting happens outside it. A value writer does nothing unless its
 * screen is current, so it has to be called after screenId has changed to that screen.
 */
#include "ui/captions.h"

#include <cstdio>
#include <cstring>

#include "core/works.h"
#include "tuner/band_filters.h"
#include "tuner/banks.h"
#include "tuner/tune_memory.h"
#include "ui/text.h"

namespace hfamp {

namespace {

struct InitialRow {
    const char* text[kCaptionKeys * 2];
    std::uint8_t flags;
};

// Line 1 / line 2 of keys 1..6; "" is a blank caption or a value line that
// its writer fills before the first drawing.
constexpr InitialRow kInitialCaptions[kCaptionScreens] = {
    /* 0 main */ {{"  MEM", "", " IN-ATT", "", "   ANT", "", "  TUNE", "", "   SET", "", "   VIEW ", ""}, 0x21},
    /* 1 menu list */ {{" BACK ", "", "", "", "    UP", "", "  DOWN", "", "", "", "  ENTER", ""}, 0},
    /* 2 menu edit */ {{"", "", "      <", "", "      >", "", "      - ", "", "     + ", "", "  ENTER", ""}, 0},
    /* 3 tune */
    {{" BACK ", "", " TUNE F", "   Off", "  TUNE", "   Off", "   ATU", "", "", "", "MANUAL", "Tune"}, 0},
    /* 4 manual tune */
    {{" BACK ", "", " down L", "", "   up L", "", " down C", "", "   up C", "", "STARTTX", ""}, 0x01},
    /* 5 reserved */ {{"", "", "", "", "", "", "", "", "", "", "", ""}, 0},
    /* 6 bank view */
    {{" BACK", "PWROFF", " INTERF", "", "    UP", "", "  DOWN", "", "   UTIL", "", " ENTER", ""}, 0x01},
    /* 7 bank edit */
    {{"BACK", "", "     < ", "", "      > ", "", "      - ", "", "     + ", "", "SAVE", ""}, 0},
    /* 8 save tune */ {{"  ESC", "", "  BANK", "", "   ANT", "", "", "", "", "", "   SAVE", ""}, 0},
    /* 9 utilities */ {{"BACK", "", "  COPY", "", "   RESET", "", "", "", "", "", "", ""}, 0},
    /* 10 bank copy */ {{"BACK", "", " ORIGIN", "", "  DEST", "", "", "", "", "", " START", "COPY"}, 0},
    /* 11 bank reset */ {{"BACK", "", " BANK", "", "", "", "", "", "", "", " START", "RESET"}, 0},
    /* 12 filter list */ {{" ESC", "", "", "", "     UP", "", "  DOWN", "", "", "", "  ENTER", ""}, 0},
    /* 13 filter edit */
    {{" BACK", "", "   NEXT", "", "   STEP", "", "      -", "", "       +", "", "   SAVE", ""}, 0},
    /* 14 information */ {{"BACK", "PWROFF", "", "", "", "", "", "", "", "", "", ""}, 0x01},
    /* 15 spectrum list */
    {{" ESC", "", "   SET", " Default", "     UP", "", "  DOWN", "", "   TYPE", "", "  ENTER", ""}, 0},
    /* 16 spectrum edit */
    {{" BACK", "", "   NEXT", "", "", "", "      -", "", "       +", "", "   SAVE", ""}, 0},
    /* 17 */ {{"", "", "", "", "", "", "", "", "", "", "", ""}, 0},
    /* 18 */ {{"", "", "", "", "", "", "", "", "", "", "", ""}, 0},
    /* 19 */ {{"", "", "", "", "", "", "", "", "", "", "", ""}, 0},
};

// A long caption is cut on a character boundary, so that its last
// character is never half a multi-byte sequence.
void CopyCaption(char* dst, const char* src) {
    // A null source counts as an empty text, and the copy below is then skipped, so memcpy never
    // sees the null pointer.
    std::size_t n = src ? std::strlen(src) : 0;
    if (n > kCaptionSize - 1) n = Utf8PrefixBytes(src, n, kCaptionSize - 1);
    if (n) std::memcpy(dst, src, n);
    // Zeroing the whole rest of the field terminates the text and leaves no tail of a longer
    // earlier caption. It also means dst must have room for kCaptionSize bytes even when the text
    // is short.
    std::memset(dst + n, 0, kCaptionSize - n);
}

// Keys and lines count from 1 but screens from 0; CaptionIndex relies on this check having passed.
bool ValidCaption(int screen, int key, int line) {
    return screen >= 0 && screen < kCaptionScreens && key >= 1 && key <= kCaptionKeys && (line == 1 || line == 2);
}

int CaptionIndex(int key, int line) { return (key - 1) * 2 + (line - 1); }

bool OnScreen(Works* works, int screen) { return works->screenId.load() == screen; }

}  // namespace

// Value lines go back to their initial text too, so this has to run before the value writers, not
// after them.
void InitCaptions(Works* works) {
    std::lock_guard<std::mutex> lock(works->captionLock);
    for (int s = 0; s < kCaptionScreens; ++s) {
        CaptionRow& row = works->Novamenu[static_cast<std::size_t>(s)];
        for (int i = 0; i < kCaptionKeys * 2; ++i) CopyCaption(row.text[i], kInitialCaptions[s].text[i]);
        row.flags = kInitialCaptions[s].flags;
    }
}

// A null text blanks the line. The caller must not hold captionLock, since a std::mutex cannot be
// locked twice by the same thread.
void SetCaption(Works* works, int screen, int key, int line, const char* text) {
    if (!ValidCaption(screen, key, line)) return;
    std::lock_guard<std::mutex> lock(works->captionLock);
    CopyCaption(works->Novamenu[static_cast<std::size_t>(screen)].text[CaptionIndex(key, line)], text);
}

void GetCaption(Works* works, int screen, int key, int line, char* out) {
    if (!out) return;
    if (!ValidCaption(screen, key, line)) {
        // Only the first byte is written here, whereas a valid request fills all kCaptionSize
        // bytes.
        out[0] = '\0';
        return;
    }
    std::lock_guard<std::mutex> lock(works->captionLock);
    std::memcpy(out, works->Novamenu[static_cast<std::size_t>(screen)].text[CaptionIndex(key, line)], kCaptionSize);
    out[kCaptionSize - 1] = '\0';
}

// One lock covers the whole row, so no single line is half written; two lines set by separate
// SetCaption calls can still be caught with one new and one old.
void GetCaptionRow(Works* works, int screen, CaptionRow* out) {
    if (!out) return;
    if (screen < 0 || screen >= kCaptionScreens) {
        *out = CaptionRow{};
        return;
    }
    std::lock_guard<std::mutex> lock(works->captionLock);
    *out = works->Novamenu[static_cast<std::size_t>(screen)];
}

void GetLblInterface(int source, char* destination) {
    if (!destination) return;
    // The source is tested for below zero before the cast, which would turn a negative number into
    // a huge index.
    CopyCaption(destination, source >= 0 && source < static_cast<int>(MODEwork.size())
                                 ? MODEwork[static_cast<std::size_t>(source)]
                                 : "");
}

void SetAttenuatorLabel(Works* works) {
    if (!OnScreen(works, SCR_MAIN)) return;
    // Twice the caption size lets SetCaption do the shortening on a character boundary, where
    // snprintf would cut at any byte.
    char text[kCaptionSize * 2];
    // Standby takes precedence over the step, which stays unchanged in attenuator and shows again
    // once ampBypassed is no longer 1.
    if (works->ampBypassed.load() == 1) {
        std::snprintf(text, sizeof text, "  %s", "StdBy");
    } else {
        // Being unsigned, the step needs only the upper bound check; one beyond the table shows as
        // "?dB".
        const unsigned att = works->attenuator.load();
        std::snprintf(text, sizeof text, "  %sdB", att < AttVectStr.size() ? AttVectStr[att] : "?");
    }
    SetCaption(works, SCR_MAIN, 2, 2, text);
}

void SetModeWorkLabel(Works* works) {
    if (!OnScreen(works, SCR_MAIN)) return;
    char text[kCaptionSize * 2];
    std::snprintf(text, sizeof text, "BANK%i", static_cast<int>(works->NumBanco.load()));
    SetCaption(works, SCR_MAIN, 1, 2, text);
}

void LabelByPassATU(Works* works) {
    if (!OnScreen(works, SCR_TUNE)) return;
    // Any non-zero atuBypassed counts as bypassed.
    SetCaption(works, SCR_TUNE, 4, 2, works->atuBypassed.load() ? "   ByP" : "   On");
}

// Fills three lines with three separate locks: L under "up L", C under "up C" and the network
// under "BACK".
void ImpostaLblManuale(Works* works) {
    if (!OnScreen(works, SCR_MANUAL_TUNE)) return;
    char text[kCaptionSize * 2];
    std::snprintf(text, sizeof text, "     %u", static_cast<unsigned>(works->tuneL.load()));
    SetCaption(works, SCR_MANUAL_TUNE, 3, 2, text);
    std::snprintf(text, sizeof text, "     %u", static_cast<unsigned>(works->tuneC.load()));
    SetCaption(works, SCR_MANUAL_TUNE, 5, 2, text);
    // The network is decoded from the tuner word itself, not taken from tuneMode. A word with no
    // network bit falls through to "ByP", the same as a real bypass.
    const int mode = DecodeModoFromTuneval(works->tuneValue.load());
    SetCaption(works, SCR_MANUAL_TUNE, 1, 2, mode == TUNE_MODE_CL ? "CL" : mode == TUNE_MODE_LC ? "LC" : "ByP");
}

void LabelSAVEATU(Works* works) {
    if (!OnScreen(works, SCR_SAVE_TUNE)) return;
    char text[kCaptionSize * 2];
    std::snprintf(text, sizeof text, "   %i", static_cast<int>(works->saveBank.load()));
    SetCaption(works, SCR_SAVE_TUNE, 2, 2, text);
    // saveAntenna counts from 0 while the display counts from 1, so 0 shows as antenna 1.
    std::snprintf(text, sizeof text, "     %i", static_cast<int>(works->saveAntenna.load()) + 1);
    SetCaption(works, SCR_SAVE_TUNE, 3, 2, text);
}

void LblCOPY(Works* works) {
    if (!OnScreen(works, SCR_BANK_COPY)) return;
    char text[kCaptionSize * 2];
    std::snprintf(text, sizeof text, "    %i", static_cast<int>(works->copyFromBank.load()));
    SetCaption(works, SCR_BANK_COPY, 2, 2, text);
    std::snprintf(text, sizeof text, "    %i", static_cast<int>(works->copyToBank.load()));
    SetCaption(works, SCR_BANK_COPY, 3, 2, text);
}

void LblRESET(Works* works) {
    if (!OnScreen(works, SCR_BANK_RESET)) return;
    const int bank = works->resetBank.load();
    char text[kCaptionSize * 2];
    // A resetBank equal to MAXbank is not shown as a number: it stands for the choice of every
    // bank.
    if (bank == works->MAXbank.load())
        std::snprintf(text, sizeof text, "  ALL");
    else
        std::snprintf(text, sizeof text, "    %i", bank);
    SetCaption(works, SCR_BANK_RESET, 2, 2, text);
}

void LblMenuAntenna(Works* works) {
    if (!OnScreen(works, SCR_BANK_VIEW)) return;
    // Exactly kCaptionSize bytes, because GetLblInterface fills that many and has already
    // shortened the text.
    char text[kCaptionSize];
    GetLblInterface(works->ModeWorkIdx.load(), text);
    SetCaption(works, SCR_BANK_VIEW, 2, 2, text);
}

void SetFilterStepLbl(Works* works) {
    // Read once, so both branches judge the same screen even if another thread switches it
    // meanwhile.
    const int screen = works->screenId.load();
    if (screen == SCR_FILTER_EDIT) {
        const int idx = works->filterStepIdx.load();
        char text[kCaptionSize * 2];
        // An index outside StepLBLFilter leaves a single space, which looks blank on the key.
        std::snprintf(text, sizeof text, " %s",
                      idx >= 0 && idx < static_cast<int>(StepLBLFilter.size())
                          ? StepLBLFilter[static_cast<std::size_t>(idx)]
                          : "");
        SetCaption(works, SCR_FILTER_EDIT, 3, 2, text);
    } else if (screen == SCR_SPECTRUM_LIST) {
        // Bit 0x80 of plotConfigFlags alone picks the text; the other bits are ignored.
        SetCaption(works, SCR_SPECTRUM_LIST, 5, 2, (works->plotConfigFlags.load() & 0x80) ? "  Single" : "    All");
    }
}

}  // namespace hfamp
