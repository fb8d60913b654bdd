// Memory banks and their per-band settings: the band table of the selected
// bank, its files antenna.txt / antenna_b<N>.txt, the factory band plan and
// the operations behind the bank, attenuator, antenna and interface keys.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tuner/tuner_state.h"

namespace hfamp {

struct Works;

// Attenuator step texts (dB) and, at 4, standby.
inline constexpr std::array<const char*, 5> AttVectStr{"0", "2", "3", "5", "StdBy"};
// Interface labels by ModeWorkIdx.
inline constexpr std::array<const char*, 3> MODEwork{"Generic", "HXRQUV", " FT-817"};

// Bank table screen columns (bankTableColumn).
enum : std::int32_t {
    BANK_COL_PWRIN = 0,
    BANK_COL_ATTENUATOR = 1,
    BANK_COL_AMPENABLE = 2,
    BANK_COL_ANTENNA = 3,
    BANK_COL_ATUBYPASS = 4,
};

// File name of a bank's band table in the settings folder.
std::string BankFileName(int bank);

// Reads the band table of `bank`; returns its interface 0..2 (1 when the
// file is missing or names none). bandRowIdx becomes -1.
int LoadTabConfig(Works* works, int bank);
// Rewrites the bank's file from the band table and ModeWorkIdx.
void SaveTabConfig(Works* works, int bank);
// Factory band plan; keepSettings 0 also lays the factory settings.
void InitTabAntenna(Works* works, int keepSettings);
// Band table, the three tune tables of `bank`, then the interface threads.
void LoadAllBankTable(Works* works, int bank);
// Writes the present amplifier state into the row of the present band, then the file.
void SaveToBank(Works* works, int bank, int antennaIdx);
// Service: every row to antenna 1, tuner bypassed, attenuator `step` (> 3: standby).
void SaveToBankDebug(Works* works, int bank, int step);
// IN-ATT: applies attenuatorShown (already advanced by the caller).
void SetAtt(Works* works);
// ANT: applies antennaIdx (already advanced by the caller).
void SetAnt(Works* works);
// BANK: next bank, saved in the setup file, loaded.
void ChangeBanco(Works* works);
// INTERF: next interface, applied and saved into the bank.
void ChangeInterfaceBanco(Works* works);
// Starts or stops the transceiver-link and FT-817 threads for ModeWorkIdx.
void SetModeWorkIDX(Works* works);
// + / − on the bank table screen (RAM only).
void ModifytabAntenna(Works* works, int down);

// The band table under its lock.
// First row 0..bandCount-1 holding `frequency`; -1 when none. `out` gets the row.
int SearchBandRow(Works* works, std::uint32_t frequency, BandRow* out = nullptr);
// Row `row` (0..10); false when out of range.
bool GetBandRow(Works* works, int row, BandRow* out);
// Copies the whole table; returns bandCount.
int CopyBandTable(Works* works, std::array<BandRow, kBandRows>* out);

// Parsing of the bank file, line by line (not comments).
enum class BankLineKind { Comment, Interface, Row, Other };
struct BankLine {
    BankLineKind kind = BankLineKind::Other;
    int interfaceIdx = -1;  // Interface: 0..2; -1 an unknown '!' line
    BandRow row;            // Row
};
BankLine ParseBankLine(std::string_view line);
// The file's content for a table.
std::string FormatBankFile(int modeWorkIdx, const std::array<BandRow, kBandRows>& rows, int count);

}  // namespace hfamp
