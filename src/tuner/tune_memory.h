// The tuner word and the tune memory: packing of L, C and the network mode
// into tuneValue, the frequency-to-index step table, the three RAM tables of
// stored tunes of the current bank, their files atu_ant<A>[_b<B>].txt,
// recall and store, and the tune line of the main screen.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tuner/tuner_state.h"

namespace hfamp {

struct Works;

// Network modes (tuneMode).
enum : std::uint8_t {
    TUNE_MODE_NONE = 0,    // no network bit: treated as bypass
    TUNE_MODE_CL = 1,      // bit 23
    TUNE_MODE_LC = 2,      // bit 18
    TUNE_MODE_BYPASS = 3,  // bit 16
};

inline constexpr std::uint32_t kTuneMaskC = 0x0010D554;
inline constexpr std::uint32_t kTuneMaskL = 0x00282AAA;
inline constexpr std::uint32_t kTuneMaskMode = 0x00850000;
inline constexpr std::uint32_t kTuneBitCL = 0x00800000;
inline constexpr std::uint32_t kTuneBitLC = 0x00040000;
inline constexpr std::uint32_t kTuneBitBypass = 0x00010000;

// Texts of the tune line.
inline constexpr const char* kTuneLabelLoaded = "Tune Data Loaded (L%i,C%i,%s)";
inline constexpr const char* kTuneLabelNoData = "No Tune Data Available (L0,C0)";
inline constexpr const char* kTuneLabelBypassed = "Antenna Tuner Bypassed";

// Step table: segment start and step in Hz; a step of -1 ends it.
struct AtuStep {
    std::int32_t start;
    std::int32_t step;
};
inline constexpr int kAtuStepRows = 23;
extern const std::array<AtuStep, kAtuStepRows> tabAtuStep;
inline constexpr int kAtuLastIndex = 4649;  // index of 54 MHz

// The tuner word.
void SetC(Works* works, unsigned c);
void SetI(Works* works, unsigned l);
void SetMode(Works* works, std::uint8_t mode);
int DecodeCapacitaFromTuneval(std::uint32_t word);
int DecodeInduttanzaFromTuneval(std::uint32_t word);
int DecodeModoFromTuneval(std::uint32_t word);
void ReadTnePar(Works* works);
// Pure packing, for callers that build a word without touching works.
std::uint32_t PackTuneC(std::uint32_t word, unsigned c);
std::uint32_t PackTuneL(std::uint32_t word, unsigned l);

// Frequency to tune index. Any out pointer may be null: segment start and
// end in Hz, first index of the segment and its end index (one past).
int AtuIdxSearch(Works* works, std::uint32_t frequency, int* segStart, int* segEnd, int* firstIdx,
                 int* endIdx);
// Index to nominal frequency (start of its step).
long AtuFreqfromIdx(int index);

// The RAM tables (antenna index 0, 1, anything else = position 1, 2, 3).
void SaveTuneValsuTabRam(Works* works, TuneEntry entry, int index, int antennaIdx);
void LoadTuneValFromTabRam(Works* works, TuneEntry* out, int index, int antennaIdx);
// Nearest stored entry within [firstIdx, endIdx); -1 when none.
int SearchBestTune(Works* works, int index, int firstIdx, int endIdx, int antennaIdx);
// 1 when neither the index nor its segment holds a stored tune, else 0.
int EsisteTuneValInTabRam(Works* works, int index, int firstIdx, int endIdx, int antennaIdx);

// Recall for CMD_MT_MEM; the link thread holds tunevalLock.
void LoadTuneFromMEM(Works* works, int antennaIdx);
// Stores the present word at txFrequency's index and rewrites the file.
void InsertTuneToMem(Works* works, int bank, int antennaIdx);
// The store itself, one step from table to file: into the RAM table when
// it holds `bank`, and the bank's file rewritten; when the table holds
// another bank, into the file of `bank` alone. A file that could not be
// read is not rewritten.
void StoreTuneEntry(Works* works, int bank, int antennaIdx, int index, TuneEntry entry);
// A missing file loads empty; an unreadable one too, and is then kept
// from being rewritten until it has been read.
void LoadTabAtu(Works* works, int bank, int antennaIdx);
void SaveTabAtu(Works* works, int bank, int antennaIdx);
// The file of `bank` and `antennaIdx` read into `table` alone, for a look
// at another bank: the tables in use stay as they are. A rewrite renames
// its file into place, so the read sees the old file or the new one whole.
// False when the file is there but could not be read (`table` empty).
bool ReadTuneTableFile(Works* works, int bank, int antennaIdx, TuneTableArray& table);

// "CL", "LC" or "ByP" from tuneValue; out holds at least 4 characters.
void DetermineTumeMemMode(Works* works, char* out);
void LabelMainStatoTune(Works* works);

// The tune line, read and written whole.
void SetTuneLabel(Works* works, std::string_view text);
std::string GetTuneLabel(Works* works);

// File name of a tune table in the settings folder.
std::string TuneFileName(int bank, int antennaIdx);

// One line of a tune table file (not a comment).
enum class TuneLineResult { Entry, BadIndex, Malformed };
struct TuneLine {
    TuneLineResult result = TuneLineResult::Malformed;
    int index = -1;
    TuneEntry entry;
};
TuneLine ParseTuneLine(std::string_view line);
// The file's content for a table.
std::string FormatTuneFile(const TuneTableArray& table);

}  // namespace hfamp
