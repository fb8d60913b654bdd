// The key caption table Novamenu and the writers of the caption lines that
// show a value. Keys are 1..6 (left to right), lines 1 and 2.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/ui_state.h"

namespace hfamp {

struct Works;

// Lays the initial captions and long-press flags of every screen.
void InitCaptions(Works* works);

// One caption line, cut to kCaptionSize - 1 bytes. Out-of-range screen,
// key or line: nothing happens.
void SetCaption(Works* works, int screen, int key, int line, const char* text);
// Copies one caption line into out (kCaptionSize bytes); "" when out of range.
void GetCaption(Works* works, int screen, int key, int line, char* out);
// Copies a whole screen row (captions and flags); an empty row when out of range.
void GetCaptionRow(Works* works, int screen, CaptionRow* out);

// Copies the interface label of frequency source 0, 1 or 2 into a caption
// line of kCaptionSize bytes ("" for any other source).
void GetLblInterface(int source, char* destination);

// Value writers; each acts only while its screen is current.
void SetAttenuatorLabel(Works* works);  // SCR_MAIN key 2
void SetModeWorkLabel(Works* works);    // SCR_MAIN key 1
void LabelByPassATU(Works* works);      // SCR_TUNE key 4
void ImpostaLblManuale(Works* works);   // SCR_MANUAL_TUNE keys 3, 5, 1
void LabelSAVEATU(Works* works);        // SCR_SAVE_TUNE keys 2, 3
void LblCOPY(Works* works);             // SCR_BANK_COPY keys 2, 3
void LblRESET(Works* works);            // SCR_BANK_RESET key 2
void LblMenuAntenna(Works* works);      // SCR_BANK_VIEW key 2
void SetFilterStepLbl(Works* works);    // SCR_FILTER_EDIT key 3, SCR_SPECTRUM_LIST key 5

}  // namespace hfamp
