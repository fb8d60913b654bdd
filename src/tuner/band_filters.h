// The band filter table: which of the eight board filters serves which
// frequencies, its file filter.txt, and the choice of the filter for the
// operating frequency.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tuner/tuner_state.h"

namespace hfamp {

struct Works;

inline constexpr const char* kFilterFile = "filter.txt";

// Edit steps of the filter edit screen and their labels.
inline constexpr std::array<std::uint32_t, 4> StepFilterVal{10000, 100000, 1000000, 10000000};
inline constexpr std::array<const char*, 4> StepLBLFilter{"10kHz", "100kHz", "1MHz", "10MHz"};

// Loads filter.txt into filterRows (all rows disabled first). Returns 0, or
// -1 when the file is missing ("Filter File not FOUND!!").
int LoadTabFiltri(Works* works);
// Rewrites filter.txt from filterRows.
void SaveTabFiltri(Works* works);
// Chooses the first enabled row holding txFrequency; queues CMD_SF_SET when
// the relay byte changes.
void SetFilterFromfreq(Works* works);

// A row of the table, read or written whole (the filter edit screen).
FilterRow GetFilterRow(Works* works, int row);
void SetFilterRow(Works* works, int row, const FilterRow& value);

// strtoul of a 32-bit unsigned long: base from the prefix (0x, 0, decimal),
// a leading '-' negates, a value out of range gives 0xFFFFFFFF. The same on
// every machine, as the files were written on a 32-bit one.
std::uint32_t ParseCUnsigned32(const char* text, char** end);

// Parses one row line of filter.txt (not a comment). C-notation numbers.
FilterRow ParseFilterLine(std::string_view line);
// True when a line of filter.txt carries a row (not a comment, not blank).
bool IsFilterRowLine(std::string_view line);
// The file's content for a table.
std::string FormatFilterFile(const std::array<FilterRow, kFilterRows>& rows);

}  // namespace hfamp
