/*
 * Keeps the band table of the selected bank in RAM, mirrors it to one text file per bank, and
 * carries changes of attenuator, antenna, bank and work mode to the board and the serial links. A
 * load parses the file into a local array and publishes it in one step; a key action queues its
 * board command, then SaveToBank updates the row holding txFrequency and rewrites the file.
 * bandLock guards the rows, bandFileLock a whole load or save, and where both are needed
 * bandFileLock is taken first. bandTableBank records which bank the rows came from, and bandUnread
 * blocks saving rows that merely stand in for an unreadable file.
 */
#include "tuner/banks.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "amp/alarms.h"
#include "amp/commands.h"
#include "cat/cat_serial.h"
#include "core/log.h"
#include "core/settings_files.h"
#include "core/setup_file.h"
#include "core/thread_starters.h"
#include "core/works.h"
#include "tuner/band_filters.h"
#include "tuner/frequency_follow.h"
#include "tuner/tune_memory.h"

namespace hfamp {

namespace {

constexpr std::size_t kLineChars = 511;

struct PlanRow {
    const char* name;
    std::uint32_t start;
    std::uint32_t stop;
};

// Limits are in Hz. There must be an entry for each of the kBandRows rows: a missing one would
// have a null name, which LayFactoryPlan passes to strlen.
constexpr std::array<PlanRow, kBandRows> kFactoryPlan{{
    {"160m", 1800000, 2000000},
    {"80m", 3500000, 4000000},
    {"60m", 5330500, 5450000},
    {"40m", 7000000, 7300000},
    {"30m", 10100000, 10150000},
    {"20m", 14000000, 14350000},
    {"17m", 18068000, 18168000},
    {"15m", 21000000, 21450000},
    {"12m", 24890000, 24990000},
    {"10m", 28000000, 29700000},
    {"6m", 50000000, 54000000},
}};

// With keepSettings only names and limits are replaced, and the settings stay with their row
// index, whatever band stood there before. Otherwise each band also starts with the amplifier off,
// antenna 1, the tuner bypassed and no input power.
void LayFactoryPlan(std::array<BandRow, kBandRows>& rows, bool keepSettings) {
    for (int i = 0; i < kBandRows; ++i) {
        BandRow& r = rows[static_cast<std::size_t>(i)];
        const PlanRow& p = kFactoryPlan[static_cast<std::size_t>(i)];
        // Clearing the whole field first leaves no tail of a longer old name: "6m" over "160m"
        // would otherwise keep the last two letters.
        std::memset(r.name, 0, sizeof r.name);
        std::memcpy(r.name, p.name, std::strlen(p.name));
        r.start = p.start;
        r.stop = p.stop;
        if (!keepSettings) {
            r.ampEnable = 0;
            r.antenna = 1;
            r.atuBypass = 1;
            r.attenuator = 0;
            r.pwrIn = 0.0f;
        }
    }
}

bool IsBlank(std::string_view line) {
    for (char ch : line)
        if (ch != ' ' && ch != '\t') return false;
    return true;
}

// Values that index the label tables or go to the board stay in range.
void NormaliseRow(BandRow& r) {
    // The fields are unsigned bytes, so a "-1" in the file arrives here as 255 and is caught by
    // the upper bound.
    if (r.attenuator > 3) r.attenuator = 0;
    if (r.antenna > 3) r.antenna = 1;
    if (!(r.pwrIn >= 0.0f)) r.pwrIn = 0.0f;  // NaN too
    if (r.pwrIn > 5.0f) r.pwrIn = 5.0f;
}

// The caller holds bandLock. Both limits count as inside the band, the first matching row wins,
// and -1 means that no band holds the frequency.
int FindRowLocked(const Works* works, std::uint32_t f) {
    const int count = works->bandCount.load();
    for (int i = 0; i < count && i < kBandRows; ++i) {
        const BandRow& r = works->bandRows[static_cast<std::size_t>(i)];
        if (r.start <= f && f <= r.stop) return i;
    }
    return -1;
}

// Thread starts and stops of SetModeWorkIDX, one at a time.
std::mutex g_modeWorkLock;
// Increments of NumBanco and ModeWorkIdx by keys and remote commands.
std::mutex g_bankStepLock;

}  // namespace

// Bank 0 and any number outside the range share the plain file name, so a bad bank number still
// yields a usable name.
std::string BankFileName(int bank) {
    if (bank >= 1 && bank < kBanks) return Format("antenna_b%d.txt", bank);
    return "antenna.txt";
}

BankLine ParseBankLine(std::string_view line) {
    BankLine out;
    if (!line.empty() && line.front() == ';') {
        out.kind = BankLineKind::Comment;
        return out;
    }
    if (!line.empty() && line.front() == '!') {
        out.kind = BankLineKind::Interface;
        const std::string_view tag = line.substr(1, 3);
        // An unknown or short tag gives -1, which LoadTabConfig ignores, keeping the interface it
        // has so far.
        out.interfaceIdx = tag == "Gen" ? 0 : tag == "Quv" ? 1 : tag == "817" ? 2 : -1;
        return out;
    }
    if (IsBlank(line)) {
        // Not a band: a blank line would read as a zero band and reset the plan.
        out.kind = BankLineKind::Other;
        return out;
    }
    out.kind = BankLineKind::Row;
    BandRow& r = out.row;
    std::size_t blank = 0;
    while (blank < line.size() && line[blank] != ' ' && line[blank] != '\t') ++blank;
    // The name ends at the first blank. In "40m 7000000 7300000 1 2 0 1 0.5" blank is 3, so the
    // numbers start at index 4. With a name of exactly eight characters they start at the blank
    // itself, which the conversions skip.
    std::size_t numbers;
    if (blank <= 7) {
        std::memcpy(r.name, line.data(), blank);
        numbers = blank + 1;
    } else {
        // A longer name is cut; the numbers are read after its eighth character.
        std::memcpy(r.name, line.data(), 7);
        numbers = 8;
    }
    // A line that ends with its name has nothing left to parse; the empty text then makes every
    // number 0 instead of reading past the line.
    const std::string text(numbers < line.size() ? line.substr(numbers) : std::string_view{});
    const char* p = text.c_str();
    char* end = nullptr;
    r.start = ParseCUnsigned32(p, &end);
    p = end;
    r.stop = ParseCUnsigned32(p, &end);
    p = end;
    // This order is the column order of the file and must match the one FormatBankFile writes.
    std::uint8_t* bytes[4] = {&r.ampEnable, &r.antenna, &r.atuBypass, &r.attenuator};
    for (std::uint8_t* b : bytes) {
        *b = static_cast<std::uint8_t>(static_cast<unsigned long>(std::strtol(p, &end, 10)));
        p = end;
    }
    r.pwrIn = std::strtof(p, &end);
    NormaliseRow(r);
    return out;
}

std::string FormatBankFile(int modeWorkIdx, const std::array<BandRow, kBandRows>& rows, int count) {
    std::string out = modeWorkIdx == 1 ? "!Quv\n" : modeWorkIdx == 2 ? "!817\n" : "!Gen\n";
    for (int i = 0; i < count && i < kBandRows; ++i) {
        const BandRow& r = rows[static_cast<std::size_t>(i)];
        // One byte longer than the field, so the text is terminated even if the name fills it.
        char name[sizeof r.name + 1] = {};
        std::memcpy(name, r.name, sizeof r.name);
        out += Format("%s %ld %ld %i %i %i %i %2.1f\n", name, static_cast<long>(r.start), static_cast<long>(r.stop),
                      r.ampEnable, r.antenna, r.atuBypass, r.attenuator, static_cast<double>(r.pwrIn));
    }
    return out;
}

// Changes the rows in RAM only: no file is written, and the record of which bank they came from
// stays as it was.
void InitTabAntenna(Works* works, int keepSettings) {
    std::lock_guard<std::mutex> lock(works->bandLock);
    LayFactoryPlan(works->bandRows, keepSettings != 0);
    works->bandCount.store(kBandRows);
}

int LoadTabConfig(Works* works, int bank) {
    // Returned when the file has no recognised "!" line; otherwise the last recognised one
    // decides.
    int interfaceIdx = 1;
    std::array<BandRow, kBandRows> rows;
    // Held to the end, so no save can run between reading the file and publishing its rows.
    std::lock_guard<std::mutex> fileLock(works->bandFileLock);
    {
        std::lock_guard<std::mutex> lock(works->bandLock);
        rows = works->bandRows;
    }
    // Rows beyond the end of the file keep their previous contents in the array, so their
    // amplifier enable is cleared before parsing.
    for (BandRow& r : rows) r.ampEnable = 0;

    int count = 0;
    const std::string file = BankFileName(bank);
    const ReadResult read = ReadSettingsFile(*works->platform, file, kLineChars, [&](std::string_view line) {
        const BankLine parsed = ParseBankLine(line);
        if (parsed.kind == BankLineKind::Interface) {
            if (parsed.interfaceIdx >= 0) interfaceIdx = parsed.interfaceIdx;
            return true;
        }
        if (parsed.kind != BankLineKind::Row) return true;
        // Checked before storing, so the first row too many ends the read with the table intact.
        if (count >= kBandRows) return false;
        rows[static_cast<std::size_t>(count++)] = parsed.row;
        return true;
    });

    if (read != ReadResult::Read) {
        // No file: the factory plan and settings, in one step for the readers.
        // A file that is there but could not be read gets the same, and is
        // kept from being rewritten with them.
        const bool unread = read == ReadResult::Unreadable;
        LayFactoryPlan(rows, false);
        {
            std::lock_guard<std::mutex> lock(works->bandLock);
            works->bandRows = rows;
            works->bandCount.store(kBandRows);
            works->bandTableBank = bank;
            works->bandUnread = unread;
        }
        if (unread)
            LogError("can't read %s: the factory plan serves and the file is not rewritten",
                     works->platform->settingsPath(file).c_str());
        works->bandRowIdx.store(-1);
        return 1;
    }

    bool reinit = false;
    for (int i = 0; i < count; ++i) {
        const BandRow& r = rows[static_cast<std::size_t>(i)];
        // One zero limit condemns the whole plan. If the second of three rows has start 0, all
        // rows get factory names and limits, the first three keep the settings read from the file,
        // and the count becomes kBandRows. A file without any rows does not get here: the count
        // stays 0 and no frequency finds a band.
        if (r.start == 0 || r.stop == 0) {
            reinit = true;
            break;
        }
    }
    if (reinit) {
        LayFactoryPlan(rows, true);
        count = kBandRows;
    }
    {
        std::lock_guard<std::mutex> lock(works->bandLock);
        works->bandRows = rows;
        works->bandCount.store(count);
        works->bandTableBank = bank;
        works->bandUnread = false;
    }
    if (reinit) ErrPrint("Error Reinit antenna\n");
    // The rows have been replaced, so an index found in the former table no longer applies.
    works->bandRowIdx.store(-1);
    return interfaceIdx;
}

namespace {

// Writes the rows in RAM into the bank's file. The caller holds bandFileLock.
void SaveTabConfigLocked(Works* works, int bank) {
    std::array<BandRow, kBandRows> rows;
    int count;
    bool unread;
    {
        // Rows, count and mark are copied together and the lock is released before the file is
        // written, so readers of the table do not wait for the disk.
        std::lock_guard<std::mutex> lock(works->bandLock);
        rows = works->bandRows;
        count = works->bandCount.load();
        unread = works->bandUnread;
    }
    if (unread) {
        // The rows are the factory plan in place of a file that could not be
        // read; they never replace the operator's banks.
        LogError("not saving %s: the bank table was not read from its file",
                 works->platform->settingsPath(BankFileName(bank)).c_str());
        return;
    }
    WriteSettingsFile(*works->platform, BankFileName(bank), FormatBankFile(works->ModeWorkIdx.load(), rows, count));
}

// The bank a change of the rows in RAM is saved to: the one they came from.
// A bank change under way (NumBanco already the next bank, its rows not yet
// loaded) must not write this bank's rows into the next one's file. The
// caller holds bandLock.
int BankOfRowsLocked(Works* works, int bank) {
    // A negative value means no bank has been loaded yet, so the requested one is used. If bank 2
    // is asked for while the rows still come from bank 1, the answer is 1.
    const int held = works->bandTableBank;
    return held < 0 ? bank : held;
}

void LogBankOfRows(int asked, int saved) {
    if (asked != saved)
        LogError("bank %d is not loaded yet: the change is saved to bank %d, whose rows it changed", asked, saved);
}

}  // namespace

// Writes to exactly the bank it is given, without the BankOfRowsLocked check that SaveToBank
// makes.
void SaveTabConfig(Works* works, int bank) {
    std::lock_guard<std::mutex> fileLock(works->bandFileLock);
    SaveTabConfigLocked(works, bank);
}

void LoadAllBankTable(Works* works, int bank) {
    // The mode read from the bank file must be stored before SetModeWorkIDX runs, which acts on
    // it; changing bank can therefore start or stop a serial link.
    works->ModeWorkIdx.store(LoadTabConfig(works, bank));
    LoadTabAtu(works, bank, 0);
    LoadTabAtu(works, bank, 1);
    LoadTabAtu(works, bank, 2);
    SetModeWorkIDX(works);
}

void SaveToBank(Works* works, int bank, int antennaIdx) {
    // The change and its save in one step: no load comes in between.
    std::lock_guard<std::mutex> fileLock(works->bandFileLock);
    int saved;
    {
        // This scope must close before SaveTabConfigLocked, which takes bandLock again and would
        // deadlock on a mutex still held.
        std::lock_guard<std::mutex> lock(works->bandLock);
        saved = BankOfRowsLocked(works, bank);
        // Outside every band no row changes, but the file is still rewritten with the present rows
        // and work mode.
        const int i = FindRowLocked(works, works->txFrequency.load());
        if (i >= 0) {
            BandRow& r = works->bandRows[static_cast<std::size_t>(i)];
            // antennaIdx counts from 0 and the table from 1, so index 2 is stored as antenna 3.
            r.antenna = static_cast<std::uint8_t>(antennaIdx + 1);
            r.atuBypass = works->atuBypassed.load();
            r.attenuator = works->attenuator.load();
            // Shown values 0 to 3 are attenuator steps with the amplifier in use; 4 is standby and
            // is stored as amplifier off.
            r.ampEnable = works->attenuatorShown.load() <= 3 ? 1 : 0;
        }
    }
    LogBankOfRows(bank, saved);
    SaveTabConfigLocked(works, saved);
}

// Gives every row of the array the same settings, including rows past bandCount. Steps 0 to 3
// enable the amplifier with that attenuator; a higher step disables it with attenuator 0.
void SaveToBankDebug(Works* works, int bank, int step) {
    {
        std::lock_guard<std::mutex> fileLock(works->bandFileLock);
        int saved;
        {
            std::lock_guard<std::mutex> lock(works->bandLock);
            saved = BankOfRowsLocked(works, bank);
            for (BandRow& r : works->bandRows) {
                r.antenna = 1;
                r.atuBypass = 1;
                if (step > 3) {
                    r.attenuator = 0;
                    r.ampEnable = 0;
                } else {
                    r.attenuator = static_cast<std::uint8_t>(step);
                    r.ampEnable = 1;
                }
            }
        }
        LogBankOfRows(bank, saved);
        SaveTabConfigLocked(works, saved);
    }
    // Whatever the step, the board itself goes to attenuator 0, the first antenna and tuner
    // bypass. The first two commands are queued only if the value changes, the bypass each time.
    if (works->attenuator.load() != 0) {
        works->attenuator.store(0);
        IncPNTIn_CMDLinear(CMD_AT_OPER, works);
    }
    if (works->antennaIdx.load() != 0) {
        works->antennaIdx.store(0);
        IncPNTIn_CMDLinear(CMD_SA, works);
    }
    IncPNTIn_CMDLinear(CMD_MT_BYPASS, works);
    ErrPrint("---------------OK SAVE BANK DEBUG!!!\n");
}

void SetAtt(Works* works) {
    const bool transmitting = (works->ampStatus1.load() & 0x01) != 0;
    if (transmitting) {
        if (works->ampBypassed.load() == 1)
            AddErrore(works, ERR_CMD_NOT_AVAILABLE);
        else if (works->attenuatorShown.load() > 3)
            works->attenuatorShown.store(0);  // no standby while transmitting
    } else if (works->attenuatorShown.load() > 4) {
        // When not transmitting, 4 (standby) is a valid position, so the cycle wraps at 5.
        works->attenuatorShown.store(0);
    }

    const std::uint8_t shown = works->attenuatorShown.load();
    // A shown value of 2 sets attenuator 2 and ends an amplifier bypass. At 4 the attenuator keeps
    // its last value and the bypass is requested, unless it is already on.
    if (shown <= 3) {
        works->attenuator.store(shown);
        IncPNTIn_CMDLinear(CMD_AT_OPER, works);
        if (works->ampBypassed.load() == 1) {
            ErrPrint("------------- 2 SET AB0!!\n");
            IncPNTIn_CMDLinear(CMD_AB0, works);
        }
    } else if (works->ampBypassed.load() == 0) {
        IncPNTIn_CMDLinear(CMD_AB1, works);
    }
    // Comes last because SaveToBank reads attenuator and attenuatorShown, which must already hold
    // their final values.
    SaveToBank(works, works->NumBanco.load(), works->antennaIdx.load());
}

// The caller has already put the new antenna into antennaIdx; this sends it and stores it in the
// current band's row.
void SetAnt(Works* works) {
    IncPNTIn_CMDLinear(CMD_SA, works);
    SaveToBank(works, works->NumBanco.load(), works->antennaIdx.load());
    if (works->atuBypassed.load() != 1) GestioneLoadTuneVal(works, 1);
}

void ChangeBanco(Works* works) {
    int bank;
    {
        // Covers reading, stepping and storing, so two simultaneous requests advance two banks.
        // With MAXbank 3 the cycle runs 0, 1, 2, 0. The slow file work below runs after the lock
        // is released.
        std::lock_guard<std::mutex> lock(g_bankStepLock);
        bank = works->NumBanco.load() + 1;
        if (bank >= works->MAXbank.load()) bank = 0;
        works->NumBanco.store(bank);
    }
    writeSetup(works);
    LoadAllBankTable(works, bank);
    works->bandRowIdx.store(-1);
}

void ChangeInterfaceBanco(Works* works) {
    {
        std::lock_guard<std::mutex> lock(g_bankStepLock);
        int mode = works->ModeWorkIdx.load() + 1;
        if (mode >= 3 || mode < 0) mode = 0;
        works->ModeWorkIdx.store(mode);
    }
    SetModeWorkIDX(works);
    // Besides the current band settings, this writes the new mode into the first line of the bank
    // file, so the next load of the bank brings it back.
    SaveToBank(works, works->NumBanco.load(), works->antennaIdx.load());
}

// Mode 0 turns both serial links off, 1 runs only the QUV link and 2 only the CAT link. The mode
// is read under the lock, so of two overlapping calls the later one acts on the newest value.
void SetModeWorkIDX(Works* works) {
    std::lock_guard<std::mutex> lock(g_modeWorkLock);
    SetupRecord* s = works->setup;
    auto stopSerialLink = [&] {
        if (s->serialLinkOn.load() == '1') {
            s->serialLinkOn.store('0');
            DeleteErrore(works, ERR_QUV_EXTIO);
        }
    };
    switch (works->ModeWorkIdx.load()) {
        case 0:
            stopSerialLink();
            if (s->catSerialOn.load() == '1') s->catSerialOn.store('0');
            break;
        case 1:
            // The flag also guards the thread start: a second call in the same mode finds '1' and
            // starts no second thread.
            if (s->serialLinkOn.load() == '0') {
                s->serialLinkOn.store('1');
                StartThreadQUV(works);
            }
            if (s->catSerialOn.load() == '1') s->catSerialOn.store('0');
            break;
        case 2:
            if (s->catSerialOn.load() == '0') {
                s->catSerialOn.store('1');
                StartThreadCATserial(works);
            }
            stopSerialLink();
            break;
        default:
            break;
    }
    IncPNTIn_CMDLinear(CMD_GS_SET, works);
}

// Edits the row in RAM only; nothing is saved or sent to the board here.
void ModifytabAntenna(Works* works, int down) {
    const int row = works->bankTableRow.load();
    if (row < 0 || row >= kBandRows) return;
    std::lock_guard<std::mutex> lock(works->bandLock);
    BandRow& r = works->bandRows[static_cast<std::size_t>(row)];
    switch (works->bankTableColumn.load()) {
        case BANK_COL_PWRIN: {
            float v = down ? r.pwrIn - 0.1f : r.pwrIn + 0.1f;
            if (v < 0.0f) v = 0.0f;
            if (v > 5.0f) v = 5.0f;
            r.pwrIn = v;
            break;
        }
        case BANK_COL_ATTENUATOR: {
            // Stepping up wraps from 3 to 0, but stepping down stops at 0: 0 - 1 becomes 255 in a
            // byte, which is above 3 and gives 0 again.
            std::uint8_t v = static_cast<std::uint8_t>(down ? r.attenuator - 1 : r.attenuator + 1);
            r.attenuator = v > 3 ? 0 : v;
            break;
        }
        case BANK_COL_AMPENABLE:
            r.ampEnable = r.ampEnable ? 0 : 1;
            break;
        case BANK_COL_ANTENNA: {
            std::uint8_t v = static_cast<std::uint8_t>(down ? r.antenna - 1 : r.antenna + 1);
            // Antennas wrap both ways within 1 to 3: down from 1 gives 0 and then 3, up from 3
            // gives 4 and then 1.
            if (v == 0) v = 3;
            else if (v > 3) v = 1;
            r.antenna = v;
            break;
        }
        case BANK_COL_ATUBYPASS:
            r.atuBypass = r.atuBypass ? 0 : 1;
            break;
        default:
            break;
    }
}

int SearchBandRow(Works* works, std::uint32_t frequency, BandRow* out) {
    std::lock_guard<std::mutex> lock(works->bandLock);
    const int i = FindRowLocked(works, frequency);
    // The row is copied under the same lock as the search, so index and contents belong together.
    // out may be null, and it is left untouched when no band matches.
    if (i >= 0 && out) *out = works->bandRows[static_cast<std::size_t>(i)];
    return i;
}

bool GetBandRow(Works* works, int row, BandRow* out) {
    // The check is against the array size, not bandCount, so rows beyond the loaded ones can be
    // read too.
    if (row < 0 || row >= kBandRows) return false;
    std::lock_guard<std::mutex> lock(works->bandLock);
    *out = works->bandRows[static_cast<std::size_t>(row)];
    return true;
}

int CopyBandTable(Works* works, std::array<BandRow, kBandRows>* out) {
    std::lock_guard<std::mutex> lock(works->bandLock);
    *out = works->bandRows;
    // Read while bandLock is still held, so the count fits the rows just copied.
    return works->bandCount.load();
}

}  // namespace hfamp
