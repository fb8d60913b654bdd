// Factory reset: deleting the bank and tune files, and the "Factory
// Default" of the setup menu.
#pragma once

#include <string>

namespace hfamp {

struct Works;

// Settings file of a bank (0..19) and kind (0..2 tune tables of antenna
// positions 1..3, 3 the band table); empty when there is none.
std::string ConfFileName(int bank, int kind);
// Deletes one of them. A missing file is fine.
void DeleteFileConf(Works* works, int bank, int kind);
// Deletes every bank, restores the setup defaults, re-initialises the board.
void InitVar_Default(Works* works);

// Start values of the tuner fields that InitGlobalVar lays again.
void InitTunerDefaults(Works* works);

}  // namespace hfamp
