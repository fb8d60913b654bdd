// The start-up command list and the protection thresholds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link_fixture.h"
#include "tuner/band_filters.h"

namespace hfamp::test {
namespace {

// Runs the start-up list, the band-filter follow and the threshold search on a bare Works and
// checks what they leave behind. A test fills the frequency and tables, makes the call, then
// empties the command ring with Drain and compares the codes in order of queueing. The remaining
// checks read the fields the call stored. Codes stay queued until they are taken, so a test making
// several calls drains between them; otherwise an earlier command would be counted as the later
// call's.
std::vector<std::int32_t> Drain(Works* w) {
    std::vector<std::int32_t> codes;
    // A negative code means that the ring is empty, so zero still counts as a command and is kept.
    for (std::int32_t c; (c = TakeCmdLinear(w)) >= 0;) codes.push_back(c);
    return codes;
}

// The arguments go start frequency, the three factors, the three power limits, then the current
// limit. Seven of them are floats, so a swapped pair would compile without complaint.
CalRow Row(std::uint32_t start, float kIn, float kFwd, float kRefl, float limIn, float limFwd, float limRefl,
           float limCur) {
    CalRow r;
    r.startHz = start;
    r.kIn = kIn;
    r.kFwd = kFwd;
    r.kRefl = kRefl;
    r.limPwrIn = limIn;
    r.limFwd = limFwd;
    r.limRefl = limRefl;
    r.limCurrent = limCur;
    return r;
}

TEST(LinkStartup, InitMicroCmdQueuesTheListInOrder) {
    auto works = std::make_unique<Works>();
    // Frequency and acknowledge flag start at values other than those expected afterwards, so the
    // checks below prove that InitMicroCmd wrote them.
    works->txFrequency.store(14070000);
    works->cmAcknowledged.store(1);
    InitMicroCmd(works.get());
    // Nineteen codes. CMD_TS, the seventh, comes from the threshold search and drops out when that
    // search finds no row.
    const std::vector<std::int32_t> expected = {CMD_VSM, CMD_ER0, CMD_ER1, CMD_ER2, CMD_ER3, CMD_MP0, CMD_TS,
                                                CMD_FN,  CMD_AN,  CMD_SA,  CMD_FS,  CMD_MT_SET, CMD_PS, CMD_GM,
                                                CMD_GS_QUERY, CMD_CP, CMD_MR0, CMD_FA, CMD_CM};
    EXPECT_EQ(Drain(works.get()), expected);
    EXPECT_EQ(works->cmAcknowledged.load(), 0);
    EXPECT_EQ(works->txFrequency.load(), 1800000u);
    EXPECT_EQ(works->fanPercent.load(), 100);
    EXPECT_EQ(works->fanPercentPrev.load(), 100);
    EXPECT_EQ(works->thresholdRow.load(), 0);
}

// After the board's restart (the list sent again) the follow that comes
// next drives the band filter again, though the band did not change.
TEST(LinkStartup, TheFollowAfterTheListSendsTheFilterAgain) {
    auto works = std::make_unique<Works>();
    {
        std::lock_guard<std::mutex> lock(works->filterLock);
        // The slot index and the last field are both 1, which agrees with the relay mask 0x02 (1
        // shifted left by 1) checked at the end.
        works->filterRows[1] = FilterRow{14000000, 14350000, 1};
    }
    works->txFrequency.store(14070000);
    SetFilterFromfreq(works.get());
    EXPECT_EQ(Drain(works.get()), std::vector<std::int32_t>{CMD_SF_SET});
    SetFilterFromfreq(works.get());
    EXPECT_TRUE(Drain(works.get()).empty()) << "the same filter is not sent twice";

    InitMicroCmd(works.get());
    Drain(works.get());
    // InitMicroCmd left the frequency at 1.8 MHz, outside the only filter row, so it must go back
    // to 14.07 MHz before the follow can find the filter.
    works->txFrequency.store(14070000);
    SetFilterFromfreq(works.get());
    EXPECT_EQ(Drain(works.get()), std::vector<std::int32_t>{CMD_SF_SET});
    EXPECT_EQ(works->filterRelays.load(), 0x02);
}

TEST(LinkStartup, OutsideEveryCalibrationRowNoThresholdCommand) {
    auto works = std::make_unique<Works>();
    works->calTable = {Row(1800000, 1, 1, 1, 1, 1, 1, 1), Row(2000000, 1, 1, 1, 1, 1, 1, 1)};
    works->calRowCount = 2;
    works->txFrequency.store(14070000);
    InitMicroCmd(works.get());  // txFrequency becomes 1.8 MHz only after the threshold search
    // The nineteen codes of the full list less CMD_TS: 14.07 MHz lies beyond the last row's start
    // at 2 MHz.
    EXPECT_EQ(Drain(works.get()).size(), 18u);
}

TEST(LinkThresholds, DefaultsOnceWithoutCalibration) {
    auto works = std::make_unique<Works>();
    works->txFrequency.store(7100000);
    // With -1 no row is selected yet, so the first search counts as a change and sends the
    // defaults.
    works->thresholdRow.store(-1);
    SearchCambioSoglie_TS(works.get());
    EXPECT_EQ(Drain(works.get()), std::vector<std::int32_t>{CMD_TS});
    EXPECT_EQ(works->tsPwrIn.load(), 4095u);
    EXPECT_EQ(works->tsFwd.load(), 4095u);
    EXPECT_EQ(works->tsRefl.load(), 1500u);
    EXPECT_EQ(works->tsCurrent.load(), 3700u);
    EXPECT_EQ(works->thresholdRow.load(), 0);
    // Without a table a new frequency still gives row 0, which is already selected, so nothing is
    // queued. Only setting the row back to -1 makes the defaults go out again.
    works->txFrequency.store(14070000);
    SearchCambioSoglie_TS(works.get());
    EXPECT_TRUE(Drain(works.get()).empty());
    works->thresholdRow.store(-1);
    SearchCambioSoglie_TS(works.get());
    EXPECT_EQ(Drain(works.get()).size(), 1u);
}

TEST(LinkThresholds, RowSelectionAndConversion) {
    auto works = std::make_unique<Works>();
    // A row holds from its start up to the start of the next one. The last row only ends the
    // table, so its zero factors never enter a conversion.
    works->calTable = {
        Row(1800000, 5.5e-6f, 5.0e-6f, 3.0e-6f, 20.0f, 1200.0f, 150.0f, 10.0f),
        Row(3500000, 1e-6f, 1e-2f, 1e-6f, 1000.0f, 100.0f, 100.0f, 20.0f),
        Row(7000000, 0, 0, 0, 0, 0, 0, 0),
    };
    works->calRowCount = 3;
    struct Case {
        std::uint32_t f;
        int row;  // -1: no change
        std::uint32_t in, fwd, refl, cur;
    };
    // Power limits become sqrt(limit / factor), cut to a whole number and capped at 4095. In row 1
    // the forward limit gives sqrt(100 / 1e-2) = 100, while the input limit gives about 31622 and
    // is capped. The cases share one Works, so their order matters: 2 MHz sends nothing only
    // because 1.8 MHz has already selected row 0.
    const Case cases[] = {
        {1800000, 0, 1906, 4095, 4095, 2915},  // sqrt(20/5.5e-6)=1906.9; sqrt(1200/5e-6) > 4095; 10 A*4096/14.05
        {2000000, -1, 0, 0, 0, 0},             // same row: nothing sent
        {3600000, 1, 4095, 100, 4095, 4095},   // 20 A -> 5830 capped
        {7000000, -1, 0, 0, 0, 0},             // start of the last row closes the table
        {1000000, -1, 0, 0, 0, 0},             // below the first row
    };
    for (const auto& c : cases) {
        works->txFrequency.store(c.f);
        const auto before = works->thresholdRow.load();
        SearchCambioSoglie_TS(works.get());
        const auto queued = Drain(works.get());
        if (c.row < 0) {
            EXPECT_TRUE(queued.empty()) << c.f;
            EXPECT_EQ(works->thresholdRow.load(), before) << c.f;
            continue;
        }
        EXPECT_EQ(queued, std::vector<std::int32_t>{CMD_TS}) << c.f;
        EXPECT_EQ(works->thresholdRow.load(), c.row);
        EXPECT_EQ(works->tsPwrIn.load(), c.in) << c.f;
        EXPECT_EQ(works->tsFwd.load(), c.fwd) << c.f;
        EXPECT_EQ(works->tsRefl.load(), c.refl) << c.f;
        EXPECT_EQ(works->tsCurrent.load(), c.cur) << c.f;
    }
}

TEST(LinkThresholds, ZeroFactorGivesNoWildValue) {
    auto works = std::make_unique<Works>();
    // The row starts at 0 Hz, so 7 MHz falls in it with all three factors zero. The negative
    // current limit must end at 0, since an unsigned field would otherwise take a huge value.
    works->calTable = {Row(0, 0, 0, 0, 5, 5, 5, -3), Row(30000000, 1, 1, 1, 1, 1, 1, 1)};
    works->calRowCount = 2;
    works->txFrequency.store(7000000);
    SearchCambioSoglie_TS(works.get());
    EXPECT_EQ(works->tsPwrIn.load(), 4095u);  // division by zero: no limit
    EXPECT_EQ(works->tsCurrent.load(), 0u);
}

}  // namespace
}  // namespace hfamp::test
