// Bank files: the line parser on the raw bytes, and the loader on the same
// bytes written as a file; the rows read keep their values in range.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "amp/link.h"
#include "core/setup_state.h"
#include "core/works.h"
#include "fuzz_rig.h"
#include "tuner/banks.h"

using namespace hfamp;
using hfamp::fuzz::FuzzRig;
using hfamp::fuzz::Rig;

// Data goes first through ParseBankLine alone, then through a file into the Works of the rig,
// where formatting, editing and row search run on whatever the loader left. A broken range traps,
// so the fuzzer reports it as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzRig& rig = Rig();
    Works* works = rig.works.get();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const BankLine line = ParseBankLine(bytes);
    // The power test is a negated range so that NaN, which fails both comparisons, traps as well.
    if (line.kind == BankLineKind::Row &&
        (line.row.attenuator > 3 || line.row.antenna > 3 || !(line.row.pwrIn >= 0.0f && line.row.pwrIn <= 5.0f) ||
         line.row.name[7] != '\0'))
        __builtin_trap();

    rig.write("antenna_b3.txt", bytes);
    const int mode = LoadTabConfig(works, 3);
    if (mode < 0 || mode > 2) __builtin_trap();
    const int count = works->bandCount.load();
    if (count < 0 || count > kBandRows) __builtin_trap();
    works->ModeWorkIdx.store(mode);
    std::array<BandRow, kBandRows> rows;
    (void)FormatBankFile(mode, rows, CopyBandTable(works, &rows));
    // Row, column and direction come from the input's length: 100 bytes give row 4, column 4 and 0
    // for the last argument.
    works->bankTableRow.store(static_cast<int>(size % 12));
    works->bankTableColumn.store(static_cast<int>(size % 6));
    ModifytabAntenna(works, static_cast<int>(size & 1));
    (void)SearchBandRow(works, static_cast<std::uint32_t>(size) * 104729u);
    return 0;
}
