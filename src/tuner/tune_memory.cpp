/*
 * Keeps the antenna tuner's remembered settings: for each of three antenna tables, an L code, a C
 * code and a mode per frequency index. AtuIdxSearch turns txFrequency into an index;
 * LoadTuneFromMEM looks there, then for the nearest stored neighbour in the same segment, and
 * writes the result into the packed word tuneValue. InsertTuneToMem goes the other way, decoding
 * the word into an entry for the RAM table and its text file. tuneValue is the source that tuneC,
 * tuneL and tuneMode are refreshed from by ReadTnePar. Where both locks are needed, tuneFileLock
 * is taken before tuneTableLock.
 */
#include "tuner/tune_memory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/log.h"
#include "core/settings_files.h"
#include "core/works.h"
#include "ui/captions.h"

namespace hfamp {

// Each row is a segment's start in Hz and its index step. Every span must be an exact multiple of
// its step, or neighbouring segments no longer meet at the same frequency. Changing a row shifts
// the indices of all later segments, so tunes already in files, which are keyed by index, would
// move to other frequencies.
const std::array<AtuStep, kAtuStepRows> tabAtuStep{{
    {0, 2000},         {1800000, 2000},   {2000000, 4000},   {3500000, 4000},   {4000000, 5000},
    {5330000, 5000},   {5400000, 5000},   {7000000, 5000},   {7300000, 5000},   {10100000, 10000},
    {10150000, 10000}, {14000000, 10000}, {14350000, 10000}, {18000000, 10000}, {18170000, 10000},
    {21000000, 20000}, {21500000, 25000}, {24850000, 25000}, {25000000, 25000}, {28000000, 25000},
    {29700000, 50000}, {50000000, 50000}, {54000000, -1},
}};

namespace {

constexpr std::size_t kLineChars = 511;
// The last row only closes the segment that starts at 50 MHz. Its step of -1 must never be used as
// a divisor, so loops stop before it.
constexpr int kSegments = kAtuStepRows - 1;  // rows 0..21 hold indices

// Word bit of each L and C code bit, code bit 0 first.
constexpr std::array<int, 9> kLBits{1, 3, 5, 7, 13, 11, 9, 19, 21};
// The order is not monotonic: C code 1 sits at word bit 15, code 2 at bit 2. Nine bits give codes
// 0 to 511.
constexpr std::array<int, 9> kCBits{15, 2, 4, 6, 14, 12, 10, 8, 20};

constexpr std::uint32_t MaskOf(const std::array<int, 9>& bits) {
    std::uint32_t m = 0;
    for (int b : bits) m |= 1u << b;
    return m;
}
// PackTune and UpdateWord clear with the header's mask and set with these bit lists. If the two
// disagreed, old bits would survive a change or new ones would be dropped, so a mismatch stops the
// build.
static_assert(MaskOf(kCBits) == kTuneMaskC);
static_assert(MaskOf(kLBits) == kTuneMaskL);

// Spreads a code over its word bits. C code 5 has code bits 0 and 2 set, which go to word bits 15
// and 4, giving 0x8010.
constexpr std::uint32_t Scatter(unsigned code, const std::array<int, 9>& bits) {
    std::uint32_t w = 0;
    for (int i = 0; i < 9; ++i)
        if (code & (1u << i)) w |= 1u << bits[static_cast<std::size_t>(i)];
    return w;
}

// Inverse of Scatter; word bits outside the list are ignored. With the C list, 0x8010 gives back
// 5.
constexpr int Gather(std::uint32_t word, const std::array<int, 9>& bits) {
    int code = 0;
    for (int i = 0; i < 9; ++i)
        if (word & (1u << bits[static_cast<std::size_t>(i)])) code |= 1 << i;
    return code;
}

// First index of each segment, and its index count.
struct SegmentIndex {
    std::array<int, kSegments> first{};
    std::array<int, kSegments> count{};
};

// Lays the segments end to end by a running sum. Segment 0 has 1800000 / 2000 = 900 indices, so
// segment 1 starts at 900; that one has 200000 / 2000 = 100, so segment 2 starts at 1000.
SegmentIndex BuildSegments() {
    SegmentIndex s;
    int running = 0;
    for (int i = 0; i < kSegments; ++i) {
        const AtuStep& r = tabAtuStep[static_cast<std::size_t>(i)];
        const AtuStep& next = tabAtuStep[static_cast<std::size_t>(i) + 1];
        s.first[static_cast<std::size_t>(i)] = running;
        s.count[static_cast<std::size_t>(i)] = (next.start - r.start) / r.step;
        running += s.count[static_cast<std::size_t>(i)];
    }
    return s;
}

// Built once, on first use; the language makes that initialisation safe when several threads
// arrive together.
const SegmentIndex& Segments() {
    static const SegmentIndex s = BuildSegments();
    return s;
}

// Antenna index 0, 1 -> table 0, 1; anything else -> table 2.
std::size_t TableOf(int antennaIdx) {
    return antennaIdx == 0 ? 0 : antennaIdx == 1 ? 1 : 2;
}

// Antenna position 1 to 3 as used in the file names.
int PositionOf(int antennaIdx) { return static_cast<int>(TableOf(antennaIdx)) + 1; }

// The bank whose files a bank number names (any other number: bank 0).
std::int32_t BankOf(int bank) { return bank >= 1 && bank < kBanks ? bank : 0; }

// A file that is there but could not be read is never replaced by what
// the unit made of it; `source` is the file the table came from.
void RefuseSave(Works* works, const std::string& file, const std::string& source) {
    const std::string path = works->platform->settingsPath(file);
    if (source == file)
        LogError("not saving %s: it could not be read", path.c_str());
    else
        LogError("not saving %s: its tunes come from %s, which could not be read", path.c_str(),
                 works->platform->settingsPath(source).c_str());
}

// Read of one entry, the table lock held.
TuneEntry EntryLocked(const TuneTableArray& table, int index) {
    // An index outside the table reads as an empty entry, so callers need no range check of their
    // own.
    if (index < 0 || index >= kTuneEntries) return {};
    TuneEntry e = table[static_cast<std::size_t>(index)];
    // A tune stored as bypass is recalled as CL with its L and C. Only the returned copy changes;
    // the table, and so the file, keeps the stored mode.
    if (e.mode == TUNE_MODE_BYPASS) e.mode = TUNE_MODE_CL;
    return e;
}

int SearchBestLocked(const TuneTableArray& table, int index, int firstIdx, int endIdx) {
    // A match must be nearer than the segment's length. With index 3145 and the range 3110 to
    // 3145, an entry at 3110 is 35 away, not below 35, and is not taken.
    long long best = static_cast<long long>(endIdx) - firstIdx;
    int result = -1;
    const int lo = firstIdx < 0 ? 0 : firstIdx;
    const int hi = endIdx > kTuneEntries ? kTuneEntries : endIdx;
    for (int i = lo; i < hi; ++i) {
        if (table[static_cast<std::size_t>(i)].stored == 0) continue;
        long long d = static_cast<long long>(i) - index;
        if (d < 0) d = -d;
        // The strict comparison with an ascending scan lets the lower index win a tie: for index
        // 3130, entries at 3125 and 3135 are both 5 away and 3125 is returned.
        if (d < best) {
            best = d;
            result = i;
        }
    }
    return result;
}

bool IsBlank(std::string_view line) {
    for (char ch : line)
        if (ch != ' ' && ch != '\t') return false;
    return true;
}

// The mode caption of the manual tuning screen (key 1, second line).
void SetManualTuneModeCaption(Works* works, std::uint8_t mode) {
    // Does nothing unless the manual tuning screen is shown, so the caption of another screen is
    // not overwritten.
    if (works->screenId.load() != SCR_MANUAL_TUNE) return;
    SetCaption(works, SCR_MANUAL_TUNE, 1, 2, mode == TUNE_MODE_CL ? "CL" : mode == TUNE_MODE_LC ? " LC" : "ByP");
}

// Replaces the bits of `mask` in the word atomically (keys and autotune
// may change the word from two threads).
void UpdateWord(Works* works, std::uint32_t mask, std::uint32_t bits) {
    std::uint32_t old = works->tuneValue.load();
    // A failed exchange reloads old with the current word, so the new value is worked out again
    // from it and a change another thread made to other bits is kept.
    while (!works->tuneValue.compare_exchange_weak(old, (old & ~mask) | (bits & mask))) {
    }
}

}  // namespace

// Works on a plain value and leaves works alone. Codes are cut to nine bits, so 512 becomes 0.
std::uint32_t PackTuneC(std::uint32_t word, unsigned c) { return (word & ~kTuneMaskC) | Scatter(c & 0x1FF, kCBits); }

std::uint32_t PackTuneL(std::uint32_t word, unsigned l) { return (word & ~kTuneMaskL) | Scatter(l & 0x1FF, kLBits); }

// Changes the C bits of tuneValue but not tuneC; call ReadTnePar afterwards to bring the decoded
// fields into line. SetI behaves the same for L.
void SetC(Works* works, unsigned c) { UpdateWord(works, kTuneMaskC, Scatter(c & 0x1FF, kCBits)); }

void SetI(Works* works, unsigned l) { UpdateWord(works, kTuneMaskL, Scatter(l & 0x1FF, kLBits)); }

int DecodeCapacitaFromTuneval(std::uint32_t word) { return Gather(word, kCBits); }

int DecodeInduttanzaFromTuneval(std::uint32_t word) { return Gather(word, kLBits); }

// A valid word has exactly one mode bit. No bit gives TUNE_MODE_NONE silently, and any other
// combination is logged and gives the same result.
int DecodeModoFromTuneval(std::uint32_t word) {
    const std::uint32_t bits = word & kTuneMaskMode;
    switch (bits) {
        case 0: return TUNE_MODE_NONE;
        case kTuneBitCL: return TUNE_MODE_CL;
        case kTuneBitLC: return TUNE_MODE_LC;
        case kTuneBitBypass: return TUNE_MODE_BYPASS;
        default:
            ErrPrint("DecodeModoFromTuneval -> tune: 0x%x \n", bits);
            return TUNE_MODE_NONE;
    }
}

void SetMode(Works* works, std::uint8_t mode) {
    ErrPrint("SetMode ->: 0x%x \n", static_cast<unsigned>(mode));
    works->tuneMode.store(mode);
    switch (mode) {
        case TUNE_MODE_CL:
            UpdateWord(works, kTuneMaskMode, kTuneBitCL);
            works->atuBypassed.store(0);
            break;
        case TUNE_MODE_LC:
            UpdateWord(works, kTuneMaskMode, kTuneBitLC);
            works->atuBypassed.store(0);
            break;
        // NONE also sets the bypass bit, so the word is not left without a mode, while tuneMode
        // itself keeps NONE.
        case TUNE_MODE_NONE:
        case TUNE_MODE_BYPASS:
            UpdateWord(works, kTuneMaskMode, kTuneBitBypass);
            works->atuBypassed.store(1);
            break;
        default:
            return;
    }
    SetManualTuneModeCaption(works, mode);
}

// Refreshes the decoded fields from the word. It can also change the word: when the mode bits are
// empty or contradictory, the tuner is put in bypass and tuneMode follows.
void ReadTnePar(Works* works) {
    const std::uint32_t w = works->tuneValue.load();
    works->tuneC.store(DecodeCapacitaFromTuneval(w));
    works->tuneL.store(DecodeInduttanzaFromTuneval(w));
    const int mode = DecodeModoFromTuneval(w);
    works->tuneMode.store(static_cast<std::uint8_t>(mode));
    if (mode == TUNE_MODE_NONE) SetMode(works, TUNE_MODE_BYPASS);
}

// Finds the segment holding the frequency, then rounds to the nearest step. 14200000 falls in the
// segment from 14000000 with step 10000 and first index 3110: (200000 + 5000) / 10000 = 20, so the
// index is 3130. Each output pointer may be null.
int AtuIdxSearch(Works*, std::uint32_t frequency, int* segStart, int* segEnd, int* firstIdx, int* endIdx) {
    const SegmentIndex& seg = Segments();
    const long long f = frequency;
    int row = kSegments - 1;  // 50 MHz and up, whatever the frequency
    for (int i = 0; i < kSegments - 1; ++i) {
        if (tabAtuStep[static_cast<std::size_t>(i)].start <= f && tabAtuStep[static_cast<std::size_t>(i) + 1].start > f) {
            row = i;
            break;
        }
    }
    const long long s = tabAtuStep[static_cast<std::size_t>(row)].start;
    const long long p = tabAtuStep[static_cast<std::size_t>(row)].step;
    const long long e = tabAtuStep[static_cast<std::size_t>(row) + 1].start;
    const long long b = seg.first[static_cast<std::size_t>(row)];
    // Rounding up can reach the next segment's first index: 14346000 gives 3110 + 35 = 3145, which
    // equals endIdx. Callers therefore check the index itself before searching the range.
    long long index = b + (f - s + p / 2) / p;
    // Only possible in the last segment, above 54 MHz; the other rows are chosen with f below
    // their end.
    if (f > e) index += 1;
    if (segStart) *segStart = static_cast<int>(s);
    if (segEnd) *segEnd = static_cast<int>(e);
    if (firstIdx) *firstIdx = static_cast<int>(b);
    // Exclusive end, matching the loop in SearchBestLocked.
    if (endIdx) *endIdx = static_cast<int>(b + (e - s) / p);
    return static_cast<int>(index);
}

long AtuFreqfromIdx(int index) {
    const SegmentIndex& seg = Segments();
    if (index < 0) return 0;
    for (int i = 0; i < kSegments; ++i) {
        const int b = seg.first[static_cast<std::size_t>(i)];
        // The upper bound is included because a boundary index means the same frequency in both
        // segments: 3145 is 14000000 + 35 * 10000 = 14350000, the start of the next one.
        if (index >= b && index <= b + seg.count[static_cast<std::size_t>(i)]) {
            const AtuStep& r = tabAtuStep[static_cast<std::size_t>(i)];
            return static_cast<long>(r.start) + static_cast<long>(index - b) * r.step;
        }
    }
    // Above 54 MHz the index formula goes on with the last segment's step.
    const AtuStep& last = tabAtuStep[kSegments - 1];
    return static_cast<long>(last.start) +
           static_cast<long>(index - seg.first[kSegments - 1]) * last.step;
}

// Changes RAM only; the file follows when SaveTabAtu runs. An index outside the table is ignored.
void SaveTuneValsuTabRam(Works* works, TuneEntry entry, int index, int antennaIdx) {
    if (index < 0 || index >= kTuneEntries) return;
    std::lock_guard<std::mutex> lock(works->tuneTableLock);
    works->tuneTable[TableOf(antennaIdx)][static_cast<std::size_t>(index)] = entry;
}

void LoadTuneValFromTabRam(Works* works, TuneEntry* out, int index, int antennaIdx) {
    std::lock_guard<std::mutex> lock(works->tuneTableLock);
    *out = EntryLocked(works->tuneTable[TableOf(antennaIdx)], index);
}

int SearchBestTune(Works* works, int index, int firstIdx, int endIdx, int antennaIdx) {
    std::lock_guard<std::mutex> lock(works->tuneTableLock);
    return SearchBestLocked(works->tuneTable[TableOf(antennaIdx)], index, firstIdx, endIdx);
}

// The result is inverted against the name: 0 means a tune is available, at the index or nearby in
// the segment, and 1 means there is none.
int EsisteTuneValInTabRam(Works* works, int index, int firstIdx, int endIdx, int antennaIdx) {
    std::lock_guard<std::mutex> lock(works->tuneTableLock);
    const TuneTableArray& table = works->tuneTable[TableOf(antennaIdx)];
    if (EntryLocked(table, index).stored != 0) return 0;
    return SearchBestLocked(table, index, firstIdx, endIdx) == -1 ? 1 : 0;
}

void LoadTuneFromMEM(Works* works, int antennaIdx) {
    ErrPrint("LoadTuneFromMEM antenna %d\n", antennaIdx);
    int first = 0, end = 0;
    int index = AtuIdxSearch(works, works->txFrequency.load(), nullptr, nullptr, &first, &end);
    TuneEntry e;
    {
        // The lookup and the read of the nearest entry as one step.
        std::lock_guard<std::mutex> lock(works->tuneTableLock);
        const TuneTableArray& table = works->tuneTable[TableOf(antennaIdx)];
        e = EntryLocked(table, index);
        if (e.stored == 0) {
            const int best = SearchBestLocked(table, index, first, end);
            if (best != -1) {
                e = EntryLocked(table, best);
                index = best;
            }
        }
    }
    // The fields are refreshed from the word even when nothing is stored, and the comparison below
    // needs them to match it.
    const std::uint32_t w = works->tuneValue.load();
    works->tuneC.store(DecodeCapacitaFromTuneval(w));
    works->tuneL.store(DecodeInduttanzaFromTuneval(w));
    works->tuneMode.store(static_cast<std::uint8_t>(DecodeModoFromTuneval(w)));
    if (e.stored == 0) return;
    // Skips the rewrite when the tuner already has this setting. A bypassed tuner never matches,
    // because EntryLocked does not return bypass, so a stored tune brings it back into line.
    if (e.c == works->tuneC.load() && e.l == works->tuneL.load() && e.mode == works->tuneMode.load()) return;

    SetC(works, static_cast<std::uint16_t>(e.c));
    SetI(works, static_cast<std::uint16_t>(e.l));
    SetMode(works, e.mode);
    // Must come before the label, which prints tuneL and tuneC.
    ReadTnePar(works);
    ErrPrint(">>>>>>>>>>>>>>> MEMTUNE: load a Tune for %ld idx:%d -> C %d I %d!!\n",
             static_cast<long>(works->txFrequency.load()), index, works->tuneC.load(), works->tuneL.load());
    LabelMainStatoTune(works);
}

void InsertTuneToMem(Works* works, int bank, int antennaIdx) {
    const std::uint32_t f = works->txFrequency.load();
    const int index = AtuIdxSearch(works, f, nullptr, nullptr, nullptr, nullptr);
    ErrPrint("--------------> Save Tune To File idx %d (idx:%d)\n", static_cast<int>(f), index);
    // One read of the word supplies L, C and mode, so the entry cannot mix two settings if another
    // thread changes it meanwhile.
    const std::uint32_t w = works->tuneValue.load();
    TuneEntry e;
    e.stored = 1;
    e.mode = static_cast<std::uint8_t>(DecodeModoFromTuneval(w));
    e.l = static_cast<std::int16_t>(DecodeInduttanzaFromTuneval(w));
    e.c = static_cast<std::int16_t>(DecodeCapacitaFromTuneval(w));
    ErrPrint("-------------- Save TuneVal C:%i, L:%i, M:%c\n", e.c, e.l, static_cast<char>('0' + e.mode));
    StoreTuneEntry(works, bank, antennaIdx, index, e);
}

// Bank 3 with antennaIdx 1 gives atu_ant2_b3.txt. Bank 0, or a number out of range, gives the name
// without a bank suffix.
std::string TuneFileName(int bank, int antennaIdx) {
    const int pos = PositionOf(antennaIdx);
    if (bank >= 1 && bank < kBanks) return Format("atu_ant%d_b%d.txt", pos, bank);
    return Format("atu_ant%d.txt", pos);
}

// Reads six decimal numbers: index, frequency, stored, mode, L, C. The frequency must be present
// but is not used; the index alone places the tune. Text after the sixth number is ignored.
TuneLine ParseTuneLine(std::string_view line) {
    // strtoll needs a terminating zero, which a string_view does not promise.
    const std::string text(line);
    const char* p = text.c_str();
    long long v[6] = {};
    TuneLine out;
    for (int i = 0; i < 6; ++i) {
        char* end = nullptr;
        errno = 0;
        v[i] = std::strtoll(p, &end, 10);
        if (end == p) {
            // An index seen out of range is reported as such.
            if (i > 0 && (v[0] < 0 || v[0] >= kTuneEntries)) out.result = TuneLineResult::BadIndex;
            return out;
        }
        p = end;
    }
    if (v[0] < 0 || v[0] >= kTuneEntries) {
        out.result = TuneLineResult::BadIndex;
        return out;
    }
    out.result = TuneLineResult::Entry;
    out.index = static_cast<int>(v[0]);
    out.entry.stored = static_cast<std::uint8_t>(static_cast<unsigned long long>(v[2]));
    out.entry.mode = static_cast<std::uint8_t>(static_cast<unsigned long long>(v[3]));
    out.entry.l = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned long long>(v[4])));
    out.entry.c = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned long long>(v[5])));
    return out;
}

// Writes stored entries only, in index order. The frequency is worked out from the index for the
// reader of the file, so index 3130 is written with 14200000.
std::string FormatTuneFile(const TuneTableArray& table) {
    std::string out;
    for (int i = 0; i < kTuneEntries; ++i) {
        const TuneEntry& e = table[static_cast<std::size_t>(i)];
        if (e.stored == 0) continue;
        out += Format("%i %ld %i %i %i %i\n", i, AtuFreqfromIdx(i), e.stored, e.mode, e.l, e.c);
    }
    return out;
}

namespace {

// Reads a table file into `table` (left empty when the file is missing or
// unreadable). The caller holds tuneFileLock.
ReadResult ReadTuneFile(Works* works, int bank, int antennaIdx, TuneTableArray& table) {
    table.fill(TuneEntry{});
    int lines = 0;
    int lineNo = 0;
    const std::string file = TuneFileName(bank, antennaIdx);
    const ReadResult read = ReadSettingsFile(*works->platform, file, kLineChars, [&](std::string_view line) {
        ++lineNo;
        if (!line.empty() && line.front() == ';') return true;
        if (IsBlank(line)) return true;
        ++lines;
        const TuneLine t = ParseTuneLine(line);
        switch (t.result) {
            case TuneLineResult::Entry:
                table[static_cast<std::size_t>(t.index)] = t.entry;
                break;
            case TuneLineResult::BadIndex:
                ErrPrint("LoadTabAtu Errore idx\n");
                std::fputs("LoadTabAtu Errore idx", stdout);
                std::fflush(stdout);
                break;
            case TuneLineResult::Malformed:
                ErrPrint("LoadTabAtu: line %d is not a tune, skipped\n", lineNo);
                break;
        }
        // Stops after kTuneEntries lines. Malformed lines count too, comments and blank lines do
        // not. When an index is repeated, the later line wins.
        return lines < kTuneEntries;
    });
    if (read == ReadResult::Unreadable) {
        // Part of a file is not the file: nothing of it is used.
        table.fill(TuneEntry{});
        LogError("can't read %s: its tunes are not used and it is not rewritten",
                 works->platform->settingsPath(file).c_str());
    }
    return read;
}

}  // namespace

// Returns true for a missing file as well, with an empty table. It takes no lock itself, so the
// caller must hold tuneFileLock.
bool ReadTuneTableFile(Works* works, int bank, int antennaIdx, TuneTableArray& table) {
    return ReadTuneFile(works, bank, antennaIdx, table) != ReadResult::Unreadable;
}

void LoadTabAtu(Works* works, int bank, int antennaIdx) {
    auto table = std::make_unique<TuneTableArray>();
    std::lock_guard<std::mutex> fileLock(works->tuneFileLock);
    const bool unread = ReadTuneFile(works, bank, antennaIdx, *table) == ReadResult::Unreadable;
    const std::size_t t = TableOf(antennaIdx);
    // Taken only after the file has been read, so lookups do not wait for the disk. Table, bank
    // and unread mark change together under it, since the save functions rely on their agreement.
    std::lock_guard<std::mutex> lock(works->tuneTableLock);
    works->tuneTable[t] = *table;
    works->tuneTableBank[t] = BankOf(bank);
    works->tuneUnread[t] = unread;
}

// The bank names the destination, which may differ from the bank the table was loaded from. The
// table is copied under its lock and written after that lock is released.
void SaveTabAtu(Works* works, int bank, int antennaIdx) {
    ErrPrint("SaveTabAtu Bank%i , antenna %i\n", bank, antennaIdx);
    const std::size_t t = TableOf(antennaIdx);
    const std::string file = TuneFileName(bank, antennaIdx);
    auto table = std::make_unique<TuneTableArray>();
    std::lock_guard<std::mutex> fileLock(works->tuneFileLock);
    int source;
    bool unread;
    {
        std::lock_guard<std::mutex> lock(works->tuneTableLock);
        *table = works->tuneTable[t];
        source = works->tuneTableBank[t];
        unread = works->tuneUnread[t];
    }
    // After a failed read the table was emptied, so writing it would replace the tunes still in
    // the file.
    if (unread) {
        RefuseSave(works, file, TuneFileName(source, antennaIdx));
        return;
    }
    WriteSettingsFile(*works->platform, file, FormatTuneFile(*table));
}

// Stores one tune and rewrites its bank's file. If the file could not be read, the tune stays
// usable in RAM while the bank is held, but is not written. An index out of range changes no
// entry.
void StoreTuneEntry(Works* works, int bank, int antennaIdx, int index, TuneEntry entry) {
    const std::size_t t = TableOf(antennaIdx);
    const bool inRange = index >= 0 && index < kTuneEntries;
    const std::string file = TuneFileName(bank, antennaIdx);
    auto table = std::make_unique<TuneTableArray>();
    // From the table to the file in one step: no load and no other store
    // comes in between.
    std::lock_guard<std::mutex> fileLock(works->tuneFileLock);
    bool held;
    bool unread = false;
    {
        std::lock_guard<std::mutex> lock(works->tuneTableLock);
        // BankOf maps invalid numbers to 0, as LoadTabAtu did when it recorded the bank, so both
        // sides compare alike.
        held = works->tuneTableBank[t] == BankOf(bank);
        if (held) {
            if (inRange) works->tuneTable[t][static_cast<std::size_t>(index)] = entry;
            *table = works->tuneTable[t];
            unread = works->tuneUnread[t];
        }
    }
    if (!held) {
        // The table holds another bank now (the bank changed meanwhile):
        // the tune goes into its own bank's file only.
        unread = ReadTuneFile(works, bank, antennaIdx, *table) == ReadResult::Unreadable;
        if (inRange) (*table)[static_cast<std::size_t>(index)] = entry;
    }
    ErrPrint("SaveTabAtu Bank%i , antenna %i\n", bank, antennaIdx);
    if (unread) {
        RefuseSave(works, file, file);
        return;
    }
    WriteSettingsFile(*works->platform, file, FormatTuneFile(*table));
}

// The caller's buffer must hold at least 4 bytes, for "ByP" and its terminator.
void DetermineTumeMemMode(Works* works, char* out) {
    const int mode = DecodeModoFromTuneval(works->tuneValue.load());
    const char* text = mode == TUNE_MODE_CL ? "CL" : mode == TUNE_MODE_LC ? "LC" : "ByP";
    std::memcpy(out, text, std::strlen(text) + 1);
}

void LabelMainStatoTune(Works* works) {
    char mode[4];
    DetermineTumeMemMode(works, mode);
    SetTuneLabel(works, Format("Tune Data Loaded (L%i,C%i,%s)", works->tuneL.load(), works->tuneC.load(), mode));
}

void SetTuneLabel(Works* works, std::string_view text) {
    std::lock_guard<std::mutex> lock(works->tuneLabelLock);
    // Longer text is cut to leave room for the terminator.
    const std::size_t n = text.size() < sizeof works->tuneLabel - 1 ? text.size() : sizeof works->tuneLabel - 1;
    std::memcpy(works->tuneLabel, text.data(), n);
    works->tuneLabel[n] = '\0';
}

// Returns a copy made under the lock, so the caller can use it while another thread sets a new
// label.
std::string GetTuneLabel(Works* works) {
    std::lock_guard<std::mutex> lock(works->tuneLabelLock);
    return std::string(works->tuneLabel);
}

}  // namespace hfamp
