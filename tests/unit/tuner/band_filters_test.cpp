// The band filter table: its file and the choice of the filter.
#include <gtest/gtest.h>

#include "tuner/band_filters.h"
#include "tuner_fixture.h"

namespace hfamp::test {
namespace {

// The literal is the exact first line of the saved file, tabs included. Its leading ';' makes the
// loader skip it as a comment, so the file reads back without losing a row.
constexpr const char* kHeader =
    ";Fstart(hz)\tFstop         enabled   : 1= abilitata, l'ordine delle righe corrisponde al filtro di "
    "attivazione   j23 ultimo by pass (0 ,54000000)  verso esterno\n";

using Filters = TunerFixture;

// Rows go out by position, each as start, stop and enabled, with two tabs between them and a space
// before the newline. Unset rows are written as zeros, which keeps row 2 in third place.
TEST_F(Filters, SavesTheHeaderAndEightRows) {
    SetFilterRow(works.get(), 2, FilterRow{7000000, 7300000, 1});
    SetFilterRow(works.get(), 7, FilterRow{0, 54000000, 1});
    SaveTabFiltri(works.get());
    const std::string text = Read("filter.txt");
    // The length is checked first, so an edit to the literal stops the test here and not in a long
    // text mismatch.
    ASSERT_EQ(std::string(kHeader).size(), 160u);
    EXPECT_EQ(text, std::string(kHeader) +
                        "0\t\t0\t\t0 \n"
                        "0\t\t0\t\t0 \n"
                        "7000000\t\t7300000\t\t1 \n"
                        "0\t\t0\t\t0 \n"
                        "0\t\t0\t\t0 \n"
                        "0\t\t0\t\t0 \n"
                        "0\t\t0\t\t0 \n"
                        "0\t\t54000000\t\t1 \n");
    EXPECT_TRUE(log.contains("SaveTabFiltri \n"));

    // Read back as written.
    SetFilterRow(works.get(), 2, FilterRow{});
    // Row 2 has just been cleared, so the limits checked below can only come from the file.
    ASSERT_EQ(LoadTabFiltri(works.get()), 0);
    const FilterRow r = GetFilterRow(works.get(), 2);
    EXPECT_EQ(r.start, 7000000u);
    EXPECT_EQ(r.stop, 7300000u);
    EXPECT_EQ(r.enabled, 1);
    EXPECT_TRUE(log.contains("Filter 2 7000000,7300000,1\n"));
}

// Only lines that count as rows take an index: comments, empty lines and lines of spaces do not.
// So the 0x1B7740 line is row 0, the 3500000 line row 1, the -1 line row 2, and 8 lands in row 7,
// the last.
TEST_F(Filters, ReadsCNotationCommentsAndLineEnds) {
    Write("filter.txt",
          "; first\r\n"
          "0x1B7740 07502200 1\r\n"  // hexadecimal and octal
          "; a second comment between rows\n"
          "3500000\t\t4000000\t\t2 \n"
          "\n"
          "   \n"
          "-1 4294967296 257\n"     // negation, out of range and a byte
          "5\n"                     // missing fields read as 0
          "x y z\n"
          "6 6 1\n"
          "7 7 1\n"
          "8 8 1\n"
          "9 9 1\n");               // a ninth row: ignored
    ASSERT_EQ(LoadTabFiltri(works.get()), 0);
    const FilterRow r0 = GetFilterRow(works.get(), 0);
    EXPECT_EQ(r0.start, 1800000u);
    // The leading zero makes it octal: 07502200 is 2000000.
    EXPECT_EQ(r0.stop, 07502200u);
    EXPECT_EQ(r0.enabled, 1);
    // The enabled value is kept as read and not folded to 1; the choice of the filter then treats
    // 2 as disabled.
    EXPECT_EQ(GetFilterRow(works.get(), 1).enabled, 2);
    const FilterRow r2 = GetFilterRow(works.get(), 2);
    // -1 wraps to the top of the 32-bit range, while 4294967296 does not fit and saturates to the
    // same value.
    EXPECT_EQ(r2.start, 0xFFFFFFFFu);
    EXPECT_EQ(r2.stop, 0xFFFFFFFFu);
    // Only the low byte is kept: 257 is 256 + 1, so the row is enabled.
    EXPECT_EQ(r2.enabled, 1);
    const FilterRow r3 = GetFilterRow(works.get(), 3);
    EXPECT_EQ(r3.start, 5u);
    EXPECT_EQ(r3.stop, 0u);
    // "x y z" reads as zeros but still uses up row 4.
    EXPECT_EQ(GetFilterRow(works.get(), 4).start, 0u);
    EXPECT_EQ(GetFilterRow(works.get(), 7).start, 8u);
    EXPECT_FALSE(log.contains("Filter 8 "));
}

TEST_F(Filters, MissingFileDisablesEveryRowAndKeepsTheLimits) {
    SetFilterRow(works.get(), 4, FilterRow{100, 200, 1});
    EXPECT_EQ(LoadTabFiltri(works.get()), -1);
    EXPECT_TRUE(log.contains("Filter File not FOUND!!\n"));
    const FilterRow r = GetFilterRow(works.get(), 4);
    EXPECT_EQ(r.start, 100u);
    EXPECT_EQ(r.stop, 200u);
    EXPECT_EQ(r.enabled, 0);
    works->txFrequency.store(150);
    SetFilterFromfreq(works.get());
    // 150 lies inside 100..200, so it is the cleared enabled value alone that keeps row 4 from
    // being chosen.
    EXPECT_TRUE(Queued().empty());
}

TEST_F(Filters, ChoosesTheFirstEnabledRow) {
    SetFilterRow(works.get(), 2, FilterRow{7000000, 7300000, 1});
    SetFilterRow(works.get(), 3, FilterRow{14000000, 14350000, 2});  // not exactly 1: disabled
    // This row also covers 7100000, yet row 2 is expected there: the lower index wins.
    SetFilterRow(works.get(), 7, FilterRow{0, 54000000, 1});
    struct Step {
        std::uint32_t f;
        std::uint8_t relays;
        bool sent;
        const char* text;
    };
    // The order matters, because a command is queued only when the relays change from the step
    // before. The relay byte has the bit of the row set, row 2 giving 0x04 and row 7 giving 0x80,
    // while the log counts rows from 1.
    const Step steps[] = {
        {7100000, 0x04, true, ">>>>>>>>>>>>>>> SET FILTER: 3!!\n"},
        {7300000, 0x04, false, nullptr},  // the stop belongs to the row
        {10100000, 0x80, true, ">>>>>>>>>>>>>>> SET FILTER: 8!!\n"},
        {14100000, 0x80, false, nullptr},
        {54000001, 0x00, true, ">>>>>>>>>>>>>>> SET NESSUN FILTER!!\n"},
        {60000000, 0x00, false, nullptr},  // none to none: nothing
    };
    for (const Step& s : steps) {
        const std::size_t before = log.lines().size();
        works->txFrequency.store(s.f);
        SetFilterFromfreq(works.get());
        EXPECT_EQ(works->filterRelays.load(), s.relays) << s.f;
        const auto q = Queued();
        if (s.sent) {
            EXPECT_EQ(q, std::vector<std::int32_t>{CMD_SF_SET}) << s.f;
            const auto lines = log.lines();
            ASSERT_EQ(lines.size(), before + 1) << s.f;
            EXPECT_EQ(lines.back(), s.text) << s.f;
        } else {
            EXPECT_TRUE(q.empty()) << s.f;
            EXPECT_EQ(log.lines().size(), before) << s.f;
        }
    }
}

TEST_F(Filters, RowAccessOutOfRange) {
    SetFilterRow(works.get(), 8, FilterRow{1, 2, 1});
    SetFilterRow(works.get(), -1, FilterRow{1, 2, 1});
    EXPECT_EQ(GetFilterRow(works.get(), 8).start, 0u);
    // Enabled was 1 in both refused writes, so a write that strayed into a real row would show
    // here.
    for (int i = 0; i < kFilterRows; ++i) EXPECT_EQ(GetFilterRow(works.get(), i).enabled, 0);
}

}  // namespace
}  // namespace hfamp::test

namespace hfamp::test {
namespace {

// Values that do not fit saturate instead of wrapping, whatever the sign: -4294967296 gives
// 0xFFFFFFFF, not 0. A minus on a value that fits wraps, so -5 gives 0xFFFFFFFB. Text without
// digits gives 0.
TEST(CNumbers, Unsigned32AsOnTheUnit) {
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"0", 0},           {"123", 123},         {" \t 0x1F", 31},       {"017", 15},
        {"-1", 0xFFFFFFFF}, {"-5", 0xFFFFFFFB},  {"4294967295", 0xFFFFFFFF},
        {"4294967296", 0xFFFFFFFF}, {"99999999999999999999999", 0xFFFFFFFF}, {"-4294967296", 0xFFFFFFFF},
        {"x12", 0},         {"", 0},
    };
    for (const auto& [text, value] : cases) {
        char* end = nullptr;
        EXPECT_EQ(ParseCUnsigned32(text, &end), value) << text;
    }
}

}  // namespace
}  // namespace hfamp::test
