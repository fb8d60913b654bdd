// The two procedures against a model board: where they end, what they
// store, what they send, and their failure paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "autotune_fixture.h"

namespace hfamp::test {
namespace {

using sim::TunerForm;

// Runs the autotune engine against a model board and checks where a tune ends, what it stores and
// which commands it sends. `model` maps a tuner setting (form, L and C) to a reading;
// StartComplete() or StartFine() begins a tune, and RunToEnd() or RunUntil() carries it on, so the
// model must be set before them. Coarse rows 0 to 8 of TUNEtableL belong to the LC form and 9 to
// 17 to CL, and the refinement result of a row lies 18 places further on. These tables are shared
// between runs, so the case loops that start a tune call Reset() first. A few tests call the
// sorting functions or GoTune directly.
class Autotune : public AutotuneFixture {};

TEST_F(Autotune, TargetMetOnTheFirstMeasurementStoresAndSendsIt) {
    // The first point reads 1.3, which meets the target of 1.5, so the search must stop after a
    // single measurement.
    works->SWRescAutoTune.store(1.5f);
    model = [](const sim::TunerSetting& s) {
        Reading r;
        r.swr = (s.form == TunerForm::LC && s.l == 0 && s.c == 0) ? 1.3f : 3.0f;
        return r;
    };
    StartComplete();
    ASSERT_TRUE(RunToEnd());
    EXPECT_EQ(works->tuneMeasureCount.load(), 1);
    EXPECT_TRUE(logs->contains("ESC AUTO TUNE TARGET FOUND! 01.30 ( 1.5000) FOUND -> 01.30!"));
    EXPECT_EQ(TuneFile(), StoredLine(TUNE_MODE_LC, 0, 0));
    // The word sent after the end is the one found.
    EXPECT_EQ(WordsSent().back().word, 0x00040000u);
    EXPECT_EQ(BoardSetting().form, TunerForm::LC);
    EXPECT_EQ(ExistAnError(works.get()), -1);
    EXPECT_EQ(GetTuneLabel(works.get()), "Tune Data Loaded (L0,C0,LC)");
}

TEST_F(Autotune, TargetOffNeverEndsTheCoarseSearchButARefinementAtOnePointOneDoes) {
    // 1.05 at a coarse point of the LC pass: the CL pass still runs.
    model = [](const sim::TunerSetting& s) {
        Reading r;
        // 1.05 would satisfy the limit of 1.1 that applies with the target off, but that limit
        // counts in the refinement and not in the coarse search.
        r.swr = (s.form == TunerForm::LC && s.l == 16 && s.c == 8) ? 1.05f : 3.0f;
        return r;
    };
    StartComplete();
    ASSERT_TRUE(RunToEnd());
    const auto words = WordsSent();
    // L 256 with C 511 in the CL form (bit 0x800000) is the last coarse point; finding its word
    // among those sent shows that the early 1.05 did not cut the search short.
    EXPECT_TRUE(std::any_of(words.begin(), words.end(), [](const Sent& s) { return s.l == 256 && s.c == 511 && (s.word & 0x800000); }))
        << "the CL coarse pass ran to its last point";
    // This text belongs to the ending on a set target, seen in the first test; the refinement's
    // own message is expected instead.
    EXPECT_FALSE(logs->contains("FOUND -> "));
    EXPECT_TRUE(logs->contains("y-ESC AUTO TUNE TARGET FOUND! 01.05 ( 0.0000) FOUND!"));
    EXPECT_EQ(TuneFile(), StoredLine(TUNE_MODE_LC, 16, 8));
}

TEST_F(Autotune, TargetOffRunsEveryStepToTheStoreAndFindsTheMinimum) {
    // The minimum lies off the coarse grid, as L 37 is between the coarse values 32 and 64, so the
    // fine steps have to find it. Its floor of 1.2 is above 1.1, which keeps the tune from ending
    // early.
    model = Bowl(TunerForm::CL, 37, 150, 1.2f);
    StartComplete();
    ASSERT_TRUE(RunToEnd());
    EXPECT_EQ(works->tuneState.load(), 211);  // ended by the fine tune's last state
    EXPECT_FALSE(logs->contains("TARGET FOUND"));
    EXPECT_TRUE(logs->contains("------------ START TUNE FINE 2"));
    EXPECT_EQ(TuneFile(), StoredLine(TUNE_MODE_CL, 37, 150));
    EXPECT_EQ(BoardSetting().l, 37);
    EXPECT_EQ(BoardSetting().c, 150);
    EXPECT_EQ(ExistAnError(works.get()), -1);
    // A burst flag left set after the end would show that the tune did not finish its last group
    // of commands.
    EXPECT_EQ(works->cmdBurst.load(), 0);
}

TEST_F(Autotune, AReadingOfZeroIsNeverBestNorACoarseRow) {
    // Every LC word with L 4 reads nothing (no forward power).
    model = [](const sim::TunerSetting& s) {
        Reading r;
        // Without forward power the ratio reads 0, which as a plain number would beat every real
        // reading. All LC points with L 4 do so here, and they belong to row 2.
        if (s.form == TunerForm::LC && s.l == 4) {
            r.swr = 0.0f;
            r.fwd = 0.0f;
        } else {
            r.swr = s.form == TunerForm::CL ? 2.0f + 0.01f * static_cast<float>(s.l) : 4.0f;
        }
        return r;
    };
    StartComplete();
    ASSERT_TRUE(RunUntil([&] { return works->tuneState.load() == 410; }));
    // 999 is the value of a cleared row. The row is looked up by its number, which holds only
    // while the table is still in coarse order.
    EXPECT_FALSE(TUNEtableL[2].swr < 999.0f) << "row 2 (LC, L 4) stays empty";
    for (int i = 0; i < kCoarseRows; ++i) EXPECT_GT(TUNEtableL[i].swr, 0.0f) << "row " << i;
    EXPECT_GT(miglioretuneParam.swr, 0.0f);
    ASSERT_TRUE(RunToEnd());
    EXPECT_GT(miglioretuneParam.swr, 0.0f);
    EXPECT_NE(TuneFile().find(" 1 1 "), std::string::npos) << "a CL tune is stored";
}

TEST_F(Autotune, AFineReadingOfZeroDoesNotEndTheTune) {
    // One C step above the start reads nothing; the target-off rule (1.1 or
    // less) must not take it for a match.
    model = [](const sim::TunerSetting& s) {
        Reading r;
        // The start at L 10, C 10 reads 2.25 and the minimum at L 10, C 5 reads 2.0. A reading of
        // 0 at C 11 is numerically below 1.1, so a bare comparison would end the tune there.
        if (s.c == 11) {
            r.swr = 0.0f;
            r.fwd = 0.0f;
        } else {
            r.swr = 2.0f + 0.05f * static_cast<float>(std::abs(s.c - 5)) + 0.05f * static_cast<float>(std::abs(s.l - 10));
        }
        return r;
    };
    StartFine(TUNE_MODE_CL, 10, 10);
    ASSERT_TRUE(RunToEnd());
    EXPECT_FALSE(logs->contains("TARGET FOUND"));
    // The same last state as after a full complete tune: the fine tune went through all its steps.
    EXPECT_EQ(works->tuneState.load(), 211);
    EXPECT_EQ(TuneFile(), StoredLine(TUNE_MODE_CL, 10, 5));
}

// `passes` is the number of refinements expected: one for the best row, and one more if the second
// row is below 10.
struct RefinementCase {
    const char* name;
    float secondRow;
    int passes;
};

TEST_F(Autotune, OnlyCoarseRowsBelowTenAfterSortingAreRefined) {
    const RefinementCase cases[] = {
        {"second row at 10.0: one pass", 10.0f, 1},
        {"second row at 9.9: two passes", 9.9f, 2},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Reset();
        // Captured by value, because the model is kept in the fixture and must not refer to a
        // variable of this loop.
        const float second = tc.secondRow;
        // Best CL L 4 C 8 (row 11); LC L 8 (row 3) at `second`; the rest 20.
        model = [second](const sim::TunerSetting& s) {
            Reading r;
            r.swr = 20.0f;
            if (s.form == TunerForm::CL && s.l == 4 && s.c == 8) r.swr = 2.0f;
            if (s.form == TunerForm::LC && s.l == 8) r.swr = second;
            return r;
        };
        StartComplete();
        ASSERT_TRUE(RunToEnd());
        // The message announces a further pass, so it appears once less often than there are
        // passes.
        EXPECT_EQ(logs->count("------------ NEXT TUNE FINE"), static_cast<std::size_t>(tc.passes - 1));
        EXPECT_TRUE(logs->contains(Format("------------ END TUNE FINE %d)", tc.passes)));
        // Sorted with the best first: 2.0 has moved from row 11 to row 0, and the LC row for L 8
        // follows it.
        EXPECT_FLOAT_EQ(TUNEtableL[0].swr, 2.0f);
        EXPECT_FLOAT_EQ(TUNEtableL[1].swr, second);
        // The result slot of the second row is filled just when that row was refined; otherwise it
        // still holds the cleared value.
        EXPECT_EQ(TUNEtableL[18 + 1].swr < 999.0f, tc.passes == 2);
        EXPECT_FALSE(TUNEtableL[18 + 2].swr < 999.0f) << "the third row (20) is never refined";
        EXPECT_EQ(TuneFile(), StoredLine(TUNE_MODE_CL, 4, 8));
    }
}

// -1 for an edge means that this side is not checked, as with L 300, whose minimum lies away from
// both bounds.
struct BoundsCase {
    const char* name;
    bool fine;
    TunerForm form;
    int l, c;       // where the model's minimum is (and where a fine tune starts)
    int edgeL, edgeC;  // a code of the sent words that must touch this bound
};

TEST_F(Autotune, NoCodeAbove511OrBelow0IsEverSent) {
    const BoundsCase cases[] = {
        {"fine at L 511 C 511", true, TunerForm::CL, 511, 511, 511, 511},
        {"fine at L 0 C 0", true, TunerForm::LC, 0, 0, 0, 0},
        {"complete towards L 300 C 511", false, TunerForm::CL, 300, 511, -1, 511},
        {"complete towards L 0 C 0", false, TunerForm::LC, 0, 0, 0, 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Reset();
        model = Bowl(tc.form, tc.l, tc.c, 1.3f);
        if (tc.fine)
            StartFine(tc.form == TunerForm::CL ? TUNE_MODE_CL : TUNE_MODE_LC, tc.l, tc.c);
        else
            StartComplete();
        ASSERT_TRUE(RunToEnd());
        // The starting values lie outside 0 to 511 on the opposite side, so the first word sent
        // replaces them all.
        int minL = 1000, maxL = -1, minC = 1000, maxC = -1;
        for (const Sent& s : WordsSent()) {
            // Decoding the word checks what the board would receive and not just the engine's own
            // numbers. A code of 512 needs a tenth bit and could not come back unchanged from a
            // field for 0 to 511.
            const auto d = sim::DecodeTunerWord(s.word);
            ASSERT_TRUE(d.has_value());
            ASSERT_GE(s.l, 0);
            ASSERT_LE(s.l, 511);
            ASSERT_GE(s.c, 0);
            ASSERT_LE(s.c, 511);
            // The word carries exactly the codes the engine meant.
            ASSERT_EQ(d->l, s.l);
            ASSERT_EQ(d->c, s.c);
            minL = std::min(minL, s.l), maxL = std::max(maxL, s.l);
            minC = std::min(minC, s.c), maxC = std::max(maxC, s.c);
        }
        // Staying within the range is not enough, since a search that kept away from the bound
        // would also pass; the bound itself must have been tried.
        if (tc.edgeL == 511) {
            EXPECT_EQ(maxL, 511);
        }
        if (tc.edgeL == 0) {
            EXPECT_EQ(minL, 0);
        }
        if (tc.edgeC == 511) {
            EXPECT_EQ(maxC, 511);
        }
        if (tc.edgeC == 0) {
            EXPECT_EQ(minC, 0);
        }
        const std::string line = TuneFile();
        EXPECT_FALSE(line.empty());
    }
}

// `alarm` must be listed at the end, with -1 for none to check, and `notAlarm` must not be.
// Together they tell an end by key from an end by time-out.
struct DriveCase {
    const char* name;
    bool fine;
    bool pressTune;  // TUNE pressed while waiting
    std::int32_t alarm;
    std::int32_t notAlarm;
    bool stored;
};

TEST_F(Autotune, WaitForDriveEndsByTheKeyOrByItsTimeOut) {
    const DriveCase cases[] = {
        {"TUNE during the wait", false, true, ERR_TUNE_MAX_SWR, ERR_TUNE_LOW_PWR, false},
        {"complete tune without drive", false, false, ERR_TUNE_LOW_PWR, ERR_TUNE_MAX_SWR, false},
        // The fine tune keeps its starting point (read as 0 without power).
        {"fine tune without drive", true, false, -1, ERR_TUNE_LOW_PWR, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Reset();
        model = [](const sim::TunerSetting&) {
            Reading r;
            // No forward power and a small input reading: the engine sees no drive and stays in
            // its waiting state.
            r.swr = 0.0f;
            r.fwd = 0.0f;
            r.adcIn = 10;
            return r;
        };
        if (tc.fine)
            StartFine(TUNE_MODE_CL, 12, 40);
        else
            StartComplete();
        const int waitState = tc.fine ? 202 : 402;
        // More than 10 polls in the same state show that the engine is waiting there and not just
        // passing through.
        ASSERT_TRUE(RunUntil([&] { return works->tuneState.load() == waitState && polls > 10; }));
        EXPECT_NE(works->keyUiFlags.load() & kUiWaitingTune, 0) << "Waiting for Tune...";
        // The same call that starts a tune ends it when it is made during the wait.
        if (tc.pressTune) GoTune(works.get());
        ASSERT_TRUE(RunToEnd());
        EXPECT_EQ(logs->contains("ERRORE TUNE PWR IN!!!"), !tc.pressTune);
        EXPECT_EQ(logs->contains("esc tune TUNEMENU"), tc.pressTune);
        if (tc.alarm >= 0) {
            EXPECT_EQ(ExistError(works.get(), tc.alarm), 1);
        }
        EXPECT_EQ(ExistError(works.get(), tc.notAlarm), 0);
        // A complete tune has nothing to keep without a measurement, while the fine tune writes
        // back the L 12, C 40 it started from.
        EXPECT_EQ(!TuneFile().empty(), tc.stored);
        if (tc.stored) {
            EXPECT_EQ(TuneFile(), StoredLine(TUNE_MODE_CL, 12, 40));
        }
        // Polls made while waiting for drive do not count as measurements, so they use up none of
        // the budget.
        EXPECT_EQ(works->tuneMeasureCount.load(), 0);
        EXPECT_EQ(works->keyUiFlags.load() & kUiWaitingTune, 0);
        EXPECT_EQ(works->tuneLowPower.load(), 0);
    }
}

// `floor` is the lowest ratio the model can give. It is above the target, and above 1.1 where the
// target is off, so the budget is what ends the tune.
struct BudgetCase {
    const char* name;
    float target;
    float floor;
    std::int32_t alarm;
    bool maxSwr;
};

TEST_F(Autotune, MeasurementBudgetEndsTheTuneWithItsAlarms) {
    const BudgetCase cases[] = {
        {"target set", 1.05f, 1.3f, ERR_TUNE_SWR, false},
        {"target off", 0.0f, 1.3f, ERR_TUNE_TIMEOUT, false},
        {"target set, best above 6", 1.05f, 7.0f, ERR_TUNE_SWR, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Reset();
        // One unit stands for 25 measurements, so 4 gives the 100 that run out during the
        // refinement.
        works->AutoTuneMaxCicli.store(4);  // 100 measurements
        works->SWRescAutoTune.store(tc.target);
        model = Bowl(TunerForm::CL, 37, 150, tc.floor, 0.05f, 0.02f, tc.floor + 5.0f);
        StartComplete();
        ASSERT_TRUE(RunToEnd());
        EXPECT_TRUE(logs->contains("max cicli-> esco"));
        const int state = works->tuneState.load();
        EXPECT_GE(state, 450) << "after the CL coarse pass";
        EXPECT_LE(state, 454) << "in the refinement";
        EXPECT_EQ(ExistError(works.get(), tc.alarm), 1);
        // This alarm is raised beside the SWR alarm when even the best reading is above 6, as with
        // the floor of 7.
        EXPECT_EQ(ExistError(works.get(), ERR_TUNE_MAX_SWR), tc.maxSwr ? 1 : 0);
        EXPECT_TRUE(TuneFile().empty()) << "nothing stored";
        // The best so far is applied.
        EXPECT_EQ(WordsSent().back().word, miglioretuneParam.word);
        // Then: operation attenuator, thresholds again, protection on with both pads.
        const std::size_t from = sent.size();
        for (int i = 0; i < 12; ++i) Exchange();
        std::vector<std::int32_t> after;
        for (std::size_t i = from; i < sent.size(); ++i)
            if (sent[i].code != CMD_ST && sent[i].code != CMD_FM) after.push_back(sent[i].code);
        EXPECT_EQ(after, (std::vector<std::int32_t>{CMD_AT_OPER, CMD_TS, CMD_MP1, CMD_AT_MAX}));
    }
}

TEST_F(Autotune, HighSwrTripCountsAsOneHundredAndIsClearedBeforeTheNextReading) {
    // The first coarse point trips the board's protection.
    model = [](const sim::TunerSetting& s) {
        if (s.form == TunerForm::LC && s.l == 0 && s.c == 0) {
            Reading r;
            // The reading itself is left at its defaults, as the engine must replace it by 100
            // when the board reports a trip.
            r.trip = true;
            return r;
        }
        return Bowl(TunerForm::CL, 20, 100, 1.3f)(s);
    };
    StartComplete();
    ASSERT_TRUE(RunUntil([&] { return works->autotuneState.load() == 2; }));
    EXPECT_TRUE(logs->contains(") Err 1 SWR 100.00"));
    EXPECT_FLOAT_EQ(vTuneParam[0].swr, 100.0f) << "in the history";
    // The 100 goes into the history but not into the best record, which still holds its cleared
    // value.
    EXPECT_FALSE(miglioretuneParam.swr < 999.0f) << "never the best";
    // Index of the next command to be sent, so the checks below start right after the tripped
    // reading.
    const std::size_t tripAt = sent.size();
    ASSERT_TRUE(RunUntil([&] { return works->tuneState.load() == 406; }));
    const auto codes = CodesSent();
    // The next word, one poll (still tripped), the latch cleared, then a poll that is measured.
    ASSERT_GE(codes.size(), tripAt + 4);
    // The poll before CMD_CP still shows the old trip and must not be measured. The poll after it
    // belongs to the new word.
    EXPECT_EQ(std::vector<std::int32_t>(codes.begin() + static_cast<long>(tripAt), codes.begin() + static_cast<long>(tripAt) + 4),
              (std::vector<std::int32_t>{CMD_MT_SET, CMD_ST, CMD_CP, CMD_ST}));
    // One trip needs one CMD_CP; another would mean that the old trip had been counted again.
    EXPECT_EQ(std::count(codes.begin() + static_cast<long>(tripAt), codes.end(), CMD_CP), 1);
    EXPECT_FALSE(TUNEtableL[0].swr < 999.0f) << "the tripped reading is not a coarse row";
    ASSERT_TRUE(RunToEnd());
    EXPECT_EQ(TuneFile(), StoredLine(TUNE_MODE_CL, 20, 100));
}

TEST_F(Autotune, SortsKeepEqualRowsInOrderAndCarryTheirResults) {
    TUNEtableL.fill(kClearedTuneRecord);
    // Rows 0 and 3 are equal at 3.0 and must keep their order, which gives 4, 2, 0, 3 and then the
    // empty row 1 with 999.
    const float coarse[] = {3.0f, 999.0f, 2.0f, 3.0f, 1.5f};
    for (int i = 0; i < 5; ++i) {
        TUNEtableL[i].swr = coarse[i];
        TUNEtableL[i].l = i;  // identifies the row
    }
    SortTuneTab();
    const int order[] = {4, 2, 0, 3, 1};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(TUNEtableL[i].l, order[i]) << "position " << i;
    // A cleared row also gives 0, the same as LC with L 0, so the row number alone does not tell
    // whether a row is filled.
    EXPECT_EQ(CoarseRow(TUNEtableL[17]), 0);

    // Sorted by the results; each coarse row stays beside its result.
    TUNEtableL.fill(kClearedTuneRecord);
    // Sorting moves two halves together: 1.2, 1.3, 1.4 gives the order 1, 2, 0, and coarse row 1
    // must then stand in place 0 with result 101 beside it.
    const float results[] = {1.4f, 1.2f, 1.3f};
    for (int i = 0; i < 3; ++i) {
        TUNEtableL[i].l = i;
        TUNEtableL[18 + i].swr = results[i];
        TUNEtableL[18 + i].l = 100 + i;
    }
    SortTuneTab2();
    const int order2[] = {1, 2, 0};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(TUNEtableL[i].l, order2[i]);
        EXPECT_EQ(TUNEtableL[18 + i].l, 100 + order2[i]);
    }
}

// L 12 is binary 1100, whose lowest set bit is bit 2, so in the CL form it belongs to row 2 + 9 =
// 11. L 0 has no set bit and takes the first row of its form.
TEST_F(Autotune, CoarseRowIsTheLowestSetBitOfLPlusNineForCl) {
    const struct {
        int l;
        std::uint32_t word;
        int row;
    } cases[] = {{0, 0x40000, 0}, {4, 0x40000, 2}, {256, 0x40000, 8}, {0, 0x800000, 9}, {12, 0x800000, 11}, {256, 0x800000, 17}};
    for (const auto& c : cases) {
        TuneRecord r;
        r.l = c.l;
        r.word = c.word;
        EXPECT_EQ(CoarseRow(r), c.row) << "L " << c.l;
    }
}

// An empty `logText` means that no particular message is looked for. The two flag fields are the
// exact values expected after the first press.
struct GoTuneCase {
    const char* name;
    std::uint8_t tunerFlags;  // TUNEenabled
    std::uint8_t autoMode;
    std::uint8_t bypassed;
    int modeWork;
    const char* logText;       // must be logged ("" none)
    bool started;
    std::uint8_t uiFlags;
    std::uint8_t tuneFlags;
};

TEST_F(Autotune, GoTuneRefusals) {
    const GoTuneCase cases[] = {
        {"no tuner installed", 0x80, 1, 0, 0, "", false, 0, 0},
        {"autotune disabled", 0, 0, 0, 0, "NO TUNE!!", false, kUiTuneNotEnabled, 0},
        // QUV: held until the supervision's hold-off clears it.
        {"tuner bypassed, QUV", 0, 1, 1, 1, "START AUTOTUNE: tuner bypassed", false, 0, kTuneFlagHold | kTuneFlagKeyQuv},
        // Elsewhere nothing would clear a hold: the next press tunes.
        {"tuner bypassed, generic", 0, 1, 1, 0, "START AUTOTUNE: tuner bypassed", false, 0, 0},
        {"started", 0, 1, 0, 0, "b-START TUNE 400!!", true, 0, 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Reset();
        works->TUNEenabled.store(tc.tunerFlags);
        works->AutoTuneMode.store(tc.autoMode);
        works->atuBypassed.store(tc.bypassed);
        works->ModeWorkIdx.store(tc.modeWork);
        GoTune(works.get());
        if (tc.logText[0]) {
            EXPECT_TRUE(logs->contains(tc.logText));
        }
        if (tc.tunerFlags & 0x80) {
            // With bit 0x80 set there is no tuner, and the press must pass without any log line at
            // all.
            EXPECT_TRUE(logs->lines().empty());
        }
        EXPECT_EQ(works->autotuneState.load() != 0, tc.started);
        EXPECT_EQ(works->keyUiFlags.load(), tc.uiFlags);
        EXPECT_EQ(works->tuneFlags.load(), tc.tuneFlags);
        // A second press, now with the tuner back in line, shows whether the refusal left a hold:
        // in QUV mode it is refused again, in generic mode it starts the tune.
        if (tc.bypassed) {
            works->atuBypassed.store(0);
            GoTune(works.get());
            const bool held = (tc.tuneFlags & kTuneFlagHold) != 0;
            EXPECT_EQ(logs->contains("NO TUNE!!"), held);
            EXPECT_EQ(works->autotuneState.load() != 0, !held);
        }
        if (tc.started) {
            // The board is prepared in one burst: protection, input, pads, thresholds, latch.
            std::vector<std::int32_t> queued;
            // Takes the queued commands straight from the ring, as no exchange with the board has
            // run in this test.
            for (std::int32_t c; (c = TakeCmdLinear(works.get())) != -1;) queued.push_back(c);
            EXPECT_EQ(queued, (std::vector<std::int32_t>{CMD_MP1, CMD_AT_TUNE, CMD_TS, CMD_CP, CMD_MP0}));
            // The burst flag marks the five commands as one group, which is to reach the board
            // before the first tuner word.
            EXPECT_EQ(works->cmdBurst.load(), 1);
            EXPECT_EQ(works->tsPwrIn.load(), 4095u);
        }
    }
}

}  // namespace
}  // namespace hfamp::test
