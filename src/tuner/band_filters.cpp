/*
 * Picks the board filter for the operating frequency and keeps the table behind that choice in a
 * text file. LoadTabFiltri parses the file into works->filterRows, SetFilterFromfreq searches
 * those rows and turns the hit into a relay byte, and SaveTabFiltri formats the rows back into the
 * file. filterLock guards the rows together with the filterUnread mark, and file work runs on
 * local copies with that lock released. A load that finds the file unreadable sets filterUnread,
 * and saving is then refused until a later load clears it.
 */
#include "tuner/band_filters.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "amp/commands.h"
#include "core/log.h"
#include "core/settings_files.h"
#include "core/works.h"

namespace hfamp {
namespace {

constexpr std::size_t kLineChars = 511;

// The header line the unit has always written; 160 bytes with its line feed.
constexpr std::string_view kFilterHeader =
    ";Fstart(hz)\tFstop         enabled   : 1= abilitata, l'ordine delle righe corrisponde al "
    "filtro di attivazione   j23 ultimo by pass (0 ,54000000)  verso esterno\n";
static_assert(kFilterHeader.size() == 160);

bool IsBlank(std::string_view line) {
    for (char ch : line)
        if (ch != ' ' && ch != '\t') return false;
    return true;
}

}  // namespace

std::uint32_t ParseCUnsigned32(const char* text, char** end) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    // strtoull returns a negated number modulo 2^64, so the sign is noted here to recover the
    // magnitude for the 32-bit range check. "-1" comes back as 2^64-1, has magnitude 1 and returns
    // 0xFFFFFFFF; "4294967296" is out of range and returns 0xFFFFFFFF too.
    const bool negative = *p == '-';
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // spoil a good value.
    errno = 0;
    const unsigned long long v = std::strtoull(text, end, 0);
    if (errno == ERANGE) return 0xFFFFFFFFu;
    const unsigned long long magnitude = negative ? 0ULL - v : v;
    if (magnitude > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    const auto m = static_cast<std::uint32_t>(magnitude);
    return negative ? 0u - m : m;
}

bool IsFilterRowLine(std::string_view line) {
    if (!line.empty() && line.front() == ';') return false;
    // A blank line is no row: it would shift every following filter.
    return !IsBlank(line);
}

// Each number is read from where the one before it ended. A conversion that finds no digits gives
// 0 and leaves the pointer in place, so a line cut off after its two frequencies parses as a
// disabled row.
FilterRow ParseFilterLine(std::string_view line) {
    const std::string text(line);  // strto* need the terminator
    const char* p = text.c_str();
    char* end = nullptr;
    FilterRow row;
    row.start = ParseCUnsigned32(p, &end);
    p = end;
    row.stop = ParseCUnsigned32(p, &end);
    p = end;
    row.enabled = static_cast<std::uint8_t>(static_cast<unsigned long>(std::strtol(p, &end, 10)));
    return row;
}

std::string FormatFilterFile(const std::array<FilterRow, kFilterRows>& rows) {
    std::string out(kFilterHeader);
    // Where long has 32 bits, a frequency above 0x7FFFFFFF prints as a negative number.
    // ParseCUnsigned32 negates it back, so the value survives the round trip.
    for (const FilterRow& r : rows)
        out += Format("%ld\t\t%ld\t\t%i \n", static_cast<long>(r.start), static_cast<long>(r.stop),
                      static_cast<int>(r.enabled));
    return out;
}

int LoadTabFiltri(Works* works) {
    std::array<FilterRow, kFilterRows> rows;
    {
        std::lock_guard<std::mutex> lock(works->filterLock);
        rows = works->filterRows;
    }
    // Rows the file does not supply keep their old limits but stay off, so a short file cannot
    // leave a former filter active.
    for (FilterRow& r : rows) r.enabled = 0;

    const std::array<FilterRow, kFilterRows> disabled = rows;
    int count = 0;
    const ReadResult read = ReadSettingsFile(*works->platform, kFilterFile, kLineChars, [&](std::string_view line) {
        if (!IsFilterRowLine(line)) return true;
        const FilterRow row = ParseFilterLine(line);
        rows[static_cast<std::size_t>(count)] = row;
        ErrPrint("Filter %i %ld,%ld,%x\n", count, static_cast<long>(row.start), static_cast<long>(row.stop),
                 static_cast<unsigned>(row.enabled));
        ++count;
        // Returning false once the last row is filled keeps count from indexing past the array.
        return count < kFilterRows;
    });
    const bool unread = read == ReadResult::Unreadable;
    if (unread) rows = disabled;  // part of a file is not the file
    {
        std::lock_guard<std::mutex> lock(works->filterLock);
        works->filterRows = rows;
        works->filterUnread = unread;
    }
    if (read != ReadResult::Read) {
        if (unread)
            LogError("can't read %s: every filter is off and the file is not rewritten",
                     works->platform->settingsPath(kFilterFile).c_str());
        ErrPrint("Filter File not FOUND!!\n");
        return -1;
    }
    return 0;
}

void SaveTabFiltri(Works* works) {
    ErrPrint("SaveTabFiltri \n");
    // One save at a time from the copy to the rename: an older copy never
    // lands after a newer one and takes back a row changed meanwhile.
    static std::mutex saveOrder;
    std::lock_guard<std::mutex> order(saveOrder);
    std::array<FilterRow, kFilterRows> rows;
    bool unread;
    {
        std::lock_guard<std::mutex> lock(works->filterLock);
        rows = works->filterRows;
        unread = works->filterUnread;
    }
    if (unread) {
        LogError("not saving %s: it could not be read", works->platform->settingsPath(kFilterFile).c_str());
        return;
    }
    WriteSettingsFile(*works->platform, kFilterFile, FormatFilterFile(rows));
}

void SetFilterFromfreq(Works* works) {
    const std::uint32_t f = works->txFrequency.load();
    int chosen = -1;
    {
        std::lock_guard<std::mutex> lock(works->filterLock);
        for (int i = 0; i < kFilterRows; ++i) {
            const FilterRow& r = works->filterRows[static_cast<std::size_t>(i)];
            // Both limits belong to the row, and where rows overlap the lower index wins. Only the
            // value 1 enables a row; another non-zero value does not.
            if (r.enabled == 1 && r.start <= f && f <= r.stop) {
                chosen = i;
                break;
            }
        }
    }
    // One bit per filter: row 2 gives 0x04 and is logged as filter 3. Without a matching row the
    // byte is 0, which selects no filter.
    const std::uint8_t relays = chosen >= 0 ? static_cast<std::uint8_t>(1u << chosen) : 0;
    // exchange: the supervisor and the filter screen may both get here.
    if (works->filterRelays.exchange(relays) == relays) return;
    IncPNTIn_CMDLinear(CMD_SF_SET, works);
    if (chosen >= 0)
        ErrPrint(">>>>>>>>>>>>>>> SET FILTER: %i!!\n", chosen + 1);
    else
        ErrPrint(">>>>>>>>>>>>>>> SET NESSUN FILTER!!\n");
}

FilterRow GetFilterRow(Works* works, int row) {
    if (row < 0 || row >= kFilterRows) return {};
    std::lock_guard<std::mutex> lock(works->filterLock);
    return works->filterRows[static_cast<std::size_t>(row)];
}

void SetFilterRow(Works* works, int row, const FilterRow& value) {
    if (row < 0 || row >= kFilterRows) return;
    std::lock_guard<std::mutex> lock(works->filterLock);
    works->filterRows[static_cast<std::size_t>(row)] = value;
}

}  // namespace hfamp
