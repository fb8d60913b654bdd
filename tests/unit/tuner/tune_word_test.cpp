// The tuner word, the tune index and the nearest-tune search.
#include <gtest/gtest.h>

#include "tuner/tune_memory.h"
#include "tuner_fixture.h"
#include "ui/captions.h"

namespace hfamp::test {
namespace {

using TuneWord = TunerFixture;

// Word bit of each code bit, copied from the bit assignment table.
constexpr int kLWordBit[9] = {1, 3, 5, 7, 13, 11, 9, 19, 21};
// The position is the code bit, the value the word bit. C 37 is bits 0, 2 and 5, which land on
// word bits 15, 4 and 12, together 0x9010. No word bit is shared with the L table.
constexpr int kCWordBit[9] = {15, 2, 4, 6, 14, 12, 10, 8, 20};

TEST_F(TuneWord, EachCodeBitLandsOnItsWordBit) {
    for (int i = 0; i < 9; ++i) {
        // Cleared before each call, so that the comparison also catches a stray bit set anywhere
        // else in the word.
        works->tuneValue.store(0);
        SetI(works.get(), 1u << i);
        EXPECT_EQ(works->tuneValue.load(), 1u << kLWordBit[i]) << "L bit " << i;
        works->tuneValue.store(0);
        SetC(works.get(), 1u << i);
        EXPECT_EQ(works->tuneValue.load(), 1u << kCWordBit[i]) << "C bit " << i;
    }
}

TEST_F(TuneWord, EncodeAndDecodeExamples) {
    struct Case {
        unsigned l, c;
        std::uint8_t mode;
        std::uint32_t word;
    };
    // For L 100, code bits 2, 5 and 6 go to word bits 5, 11 and 9, which is 0xA20. C 37 adds
    // 0x9010 and the LC bit 0x40000, giving 0x00049A30. L and C bits are interleaved, so a code
    // can't be had by shifting the word.
    const Case cases[] = {
        {1, 0, TUNE_MODE_CL, 0x00800002},
        {0, 0, TUNE_MODE_BYPASS, 0x00010000},
        {511, 511, TUNE_MODE_LC, 0x003CFFFE},
        {100, 37, TUNE_MODE_LC, 0x00049A30},
        {0, 511, TUNE_MODE_CL, 0x0090D554},
        {511, 0, TUNE_MODE_CL, 0x00A82AAA},
    };
    for (const Case& k : cases) {
        // Sets the bits that belong to no field and clears the three fields, so that encoding is
        // tried on a word that isn't empty. The comparison below masks the extra bits out again.
        works->tuneValue.store(0xFFFFFFFF & ~(kTuneMaskC | kTuneMaskL | kTuneMaskMode));
        SetI(works.get(), k.l);
        SetC(works.get(), k.c);
        SetMode(works.get(), k.mode);
        const std::uint32_t w = works->tuneValue.load() & (kTuneMaskC | kTuneMaskL | kTuneMaskMode);
        EXPECT_EQ(w, k.word) << "L " << k.l << " C " << k.c;
        // Decoding starts from the expected word and not from the encoded one, so a mistake made
        // alike in both directions still shows.
        EXPECT_EQ(DecodeInduttanzaFromTuneval(k.word), static_cast<int>(k.l));
        EXPECT_EQ(DecodeCapacitaFromTuneval(k.word), static_cast<int>(k.c));
        EXPECT_EQ(DecodeModoFromTuneval(k.word), k.mode);
    }
}

TEST_F(TuneWord, CodesAboveNineBitsAreCutAndOtherFieldsKept) {
    SetMode(works.get(), TUNE_MODE_LC);
    SetI(works.get(), 7);
    // 549 has 37 in its low nine bits; the tenth bit must not spill into L or the mode.
    SetC(works.get(), 512 + 37);
    EXPECT_EQ(DecodeCapacitaFromTuneval(works->tuneValue.load()), 37);
    EXPECT_EQ(DecodeInduttanzaFromTuneval(works->tuneValue.load()), 7);
    EXPECT_EQ(DecodeModoFromTuneval(works->tuneValue.load()), TUNE_MODE_LC);
    EXPECT_EQ(works->tuneC.load(), 0);  // SetC leaves the decoded copy alone
}

TEST_F(TuneWord, ModeDecodingAndSetting) {
    EXPECT_EQ(DecodeModoFromTuneval(0), TUNE_MODE_NONE);
    // The CL and bypass bits together: a mode counts only when exactly one mode bit is set.
    EXPECT_EQ(DecodeModoFromTuneval(0x00810000), TUNE_MODE_NONE);
    EXPECT_TRUE(log.contains("DecodeModoFromTuneval -> tune: 0x810000 \n"));

    // With no mode the word still gets the bypass bit, while tuneMode keeps the 0 it was given.
    // The field and the word's decoded mode differ from here on.
    SetMode(works.get(), TUNE_MODE_NONE);
    EXPECT_EQ(works->tuneValue.load() & kTuneMaskMode, kTuneBitBypass);
    EXPECT_EQ(works->tuneMode.load(), 0);
    EXPECT_EQ(works->atuBypassed.load(), 1);
    EXPECT_TRUE(log.contains("SetMode ->: 0x0 \n"));

    SetMode(works.get(), TUNE_MODE_CL);
    EXPECT_EQ(works->tuneValue.load() & kTuneMaskMode, kTuneBitCL);
    EXPECT_EQ(works->atuBypassed.load(), 0);

    // An unknown mode leaves tuneMode at 5 while the word and atuBypassed still say CL, so the
    // field alone doesn't tell which network is set.
    SetMode(works.get(), 5);  // no such network: only the field changes
    EXPECT_EQ(works->tuneMode.load(), 5);
    EXPECT_EQ(works->tuneValue.load() & kTuneMaskMode, kTuneBitCL);
    EXPECT_EQ(works->atuBypassed.load(), 0);
}

TEST_F(TuneWord, ReadTneParTurnsNoModeIntoBypass) {
    // Clears only the mode bits, so L 100 and C 37 must still be decoded while the mode is mended
    // in both the field and the word.
    works->tuneValue.store(0x00049A30 & ~kTuneMaskMode);
    ReadTnePar(works.get());
    EXPECT_EQ(works->tuneC.load(), 37);
    EXPECT_EQ(works->tuneL.load(), 100);
    EXPECT_EQ(works->tuneMode.load(), TUNE_MODE_BYPASS);
    EXPECT_EQ(works->tuneValue.load() & kTuneMaskMode, kTuneBitBypass);
    EXPECT_EQ(works->atuBypassed.load(), 1);

    // A word with two mode bits decodes as none and becomes bypass too.
    works->tuneValue.store(kTuneBitCL | kTuneBitLC);
    ReadTnePar(works.get());
    EXPECT_EQ(works->tuneMode.load(), TUNE_MODE_BYPASS);
    EXPECT_EQ(works->tuneValue.load() & kTuneMaskMode, kTuneBitBypass);
}

TEST_F(TuneWord, ModeText) {
    // Four bytes hold the longest text, "ByP", and its closing zero. The callee gets no length, so
    // a smaller buffer would be overrun.
    char text[4];
    const std::pair<std::uint32_t, const char*> cases[] = {
        {kTuneBitCL, "CL"}, {kTuneBitLC, "LC"}, {kTuneBitBypass, "ByP"}, {0, "ByP"}, {kTuneBitCL | kTuneBitBypass, "ByP"}};
    for (const auto& [word, expected] : cases) {
        works->tuneValue.store(word);
        DetermineTumeMemMode(works.get(), text);
        EXPECT_STREQ(text, expected);
    }
}

// ---- tune index ----

TEST(TuneIndex, Examples) {
    // "first" is the index of the segment's start and "last" that of its end, which is also the
    // next segment's first index.
    struct Case {
        std::uint32_t f;
        int index, start, end, first, last;
    };
    // The index is the segment's first plus the distance from its start in steps, rounded to the
    // nearest, halves up. With steps of 2000 from 1800000, 1800999 is 0.4995 steps and gives 900,
    // while 1801000 is exactly half a step and gives 901. The start belongs to the segment and the
    // end to the next one, except at 54000000, which stays in the last.
    const Case cases[] = {
        {1840000, 920, 1800000, 2000000, 900, 1000},
        {14074000, 3117, 14000000, 14350000, 3110, 3145},
        {7100999, 2120, 7000000, 7300000, 2100, 2160},
        {54000000, 4649, 50000000, 54000000, 4569, 4649},
        {1999999, 1000, 1800000, 2000000, 900, 1000},  // upper half of the last step: next segment
        {0, 0, 0, 1800000, 0, 900},
        {1799999, 900, 0, 1800000, 0, 900},
        {1800000, 900, 1800000, 2000000, 900, 1000},
        {1800999, 900, 1800000, 2000000, 900, 1000},
        {1801000, 901, 1800000, 2000000, 900, 1000},
        {49999999, 4569, 29700000, 50000000, 4163, 4569},
        {54000001, 4650, 50000000, 54000000, 4569, 4649},  // above the table's end: one more
        {100000000, 5570, 50000000, 54000000, 4569, 4649},
        {4294967295u, 4569 + 84899 + 1, 50000000, 54000000, 4569, 4649},
    };
    for (const Case& k : cases) {
        int s = -1, e = -1, b = -1, n = -1;
        // The search works from the step table alone, so it needs no works record. Its four
        // outputs may be null as well, as the tests below use it.
        EXPECT_EQ(AtuIdxSearch(nullptr, k.f, &s, &e, &b, &n), k.index) << k.f;
        EXPECT_EQ(s, k.start) << k.f;
        EXPECT_EQ(e, k.end) << k.f;
        EXPECT_EQ(b, k.first) << k.f;
        EXPECT_EQ(n, k.last) << k.f;
    }
}

TEST(TuneIndex, SegmentFirstIndicesOfTheStepTable) {
    // Each value adds the steps of the row before: 200000 Hz in steps of 2000 takes 900 to 1000.
    // Changing a step in the table moves all later indices, and tune files already saved would
    // then mean other frequencies.
    const int first[] = {0,    900,  1000, 1375, 1500, 1766, 1780, 2100, 2160, 2720, 2725,
                         3110, 3145, 3510, 3527, 3810, 3835, 3969, 3975, 4095, 4163, 4569};
    for (int row = 0; row < 22; ++row) {
        const std::uint32_t start = static_cast<std::uint32_t>(tabAtuStep[static_cast<std::size_t>(row)].start);
        int b = -1, n = -1;
        EXPECT_EQ(AtuIdxSearch(nullptr, start, nullptr, nullptr, &b, &n), first[row]) << "row " << row;
        EXPECT_EQ(b, first[row]);
        // The last segment has no next row to take its end from: 4569 plus 4000000 / 50000 gives
        // 4649.
        EXPECT_EQ(n, row < 21 ? first[row + 1] : 4649);
        EXPECT_EQ(AtuFreqfromIdx(first[row]), static_cast<long>(start));
    }
    // The closing row only marks the end of the last segment; its step of -1 is not a width.
    EXPECT_EQ(tabAtuStep[22].start, 54000000);
    EXPECT_EQ(tabAtuStep[22].step, -1);
}

TEST(TuneIndex, IndexToFrequency) {
    EXPECT_EQ(AtuFreqfromIdx(0), 0);
    EXPECT_EQ(AtuFreqfromIdx(920), 1840000);
    EXPECT_EQ(AtuFreqfromIdx(3117), 14070000);
    EXPECT_EQ(AtuFreqfromIdx(4649), 54000000);
    EXPECT_EQ(AtuFreqfromIdx(4650), 54050000);  // the last step goes on
    // 350 steps of 50000 above 54000000. Up here the search adds one more to the index, so the two
    // functions are no longer each other's inverse.
    EXPECT_EQ(AtuFreqfromIdx(4999), 71500000);
    EXPECT_EQ(AtuFreqfromIdx(-3), 0);
    // Every index of the table is the index of its own nominal frequency.
    for (int i = 0; i <= kAtuLastIndex; ++i)
        ASSERT_EQ(AtuIdxSearch(nullptr, static_cast<std::uint32_t>(AtuFreqfromIdx(i)), nullptr, nullptr, nullptr,
                               nullptr),
                  i);
}

// ---- nearest stored tune ----

using NearestTune = TunerFixture;

TuneEntry Stored(std::uint8_t mode, int l, int c) {
    TuneEntry e;
    e.stored = 1;
    e.mode = mode;
    e.l = static_cast<std::int16_t>(l);
    e.c = static_cast<std::int16_t>(c);
    return e;
}

TEST_F(NearestTune, WithinTheSegmentOnly) {
    Works* w = works.get();
    // Segment 2..3.5 MHz is indices 1000..1374.
    SaveTuneValsuTabRam(w, Stored(1, 1, 1), 1005, 0);
    SaveTuneValsuTabRam(w, Stored(1, 2, 2), 1015, 0);
    // Both are five away from 1010.
    EXPECT_EQ(SearchBestTune(w, 1010, 1000, 1375, 0), 1005);  // equal distance: the lower
    EXPECT_EQ(SearchBestTune(w, 1014, 1000, 1375, 0), 1015);
    EXPECT_EQ(SearchBestTune(w, 1010, 1000, 1375, 1), -1);    // other antenna
    // The result reads the other way round from a usual yes or no: 0 means that a tune was found,
    // 1 that there is none.
    EXPECT_EQ(EsisteTuneValInTabRam(w, 1010, 1000, 1375, 0), 0);

    Works* w2 = w;
    // Storing an entry with its stored flag at 0 is how a place in the table is emptied.
    SaveTuneValsuTabRam(w2, TuneEntry{}, 1005, 0);
    SaveTuneValsuTabRam(w2, TuneEntry{}, 1015, 0);
    SaveTuneValsuTabRam(w2, Stored(1, 3, 3), 995, 0);  // previous segment
    // The last index passed to the search is exclusive, so 1375 is out although it equals the
    // bound.
    SaveTuneValsuTabRam(w2, Stored(1, 3, 3), 1375, 0); // next segment
    EXPECT_EQ(SearchBestTune(w2, 1010, 1000, 1375, 0), -1);
    // 995 is only five away, but nearness doesn't reach across the segment's edge.
    EXPECT_EQ(SearchBestTune(w2, 1000, 1000, 1375, 0), -1);
    EXPECT_EQ(EsisteTuneValInTabRam(w2, 1010, 1000, 1375, 0), 1);
}

TEST_F(NearestTune, DistanceOfTheWholeSegmentIsNeverChosen) {
    Works* w = works.get();
    // 1,999,999 Hz: index 1000 with the segment 900..999.
    SaveTuneValsuTabRam(w, Stored(1, 1, 1), 900, 2);
    // The distance 1000 - 900 equals the segment's length of 100, and a candidate must be nearer
    // than that; 901, at 99, is taken.
    EXPECT_EQ(SearchBestTune(w, 1000, 900, 1000, 2), -1);
    SaveTuneValsuTabRam(w, Stored(1, 1, 1), 901, 2);
    EXPECT_EQ(SearchBestTune(w, 1000, 900, 1000, 2), 901);
    // The index itself, although of the next segment, counts as present.
    SaveTuneValsuTabRam(w, Stored(1, 1, 1), 1000, 1);
    EXPECT_EQ(EsisteTuneValInTabRam(w, 1000, 900, 1000, 1), 0);
}

TEST_F(NearestTune, RamTableBoundsAndAntennaPositions) {
    Works* w = works.get();
    SaveTuneValsuTabRam(w, Stored(2, 9, 9), 5000, 0);  // ignored
    SaveTuneValsuTabRam(w, Stored(2, 9, 9), -1, 0);    // ignored
    TuneEntry e;
    LoadTuneValFromTabRam(w, &e, 5000, 0);
    // An index outside the table reads as an empty entry, so a caller needs to look only at the
    // stored flag.
    EXPECT_EQ(e.stored, 0);
    LoadTuneValFromTabRam(w, &e, -7, 0);
    EXPECT_EQ(e.stored, 0);
    // Finding nothing also shows that the two saves outside the table left no entry behind.
    EXPECT_EQ(SearchBestTune(w, 10, -100, 100000, 0), -1);  // a range past the table is cut

    SaveTuneValsuTabRam(w, Stored(3, 4, 5), 4999, 7);  // any other index: position 3
    LoadTuneValFromTabRam(w, &e, 4999, 2);
    EXPECT_EQ(e.stored, 1);
    EXPECT_EQ(e.mode, TUNE_MODE_CL);  // a stored bypass reads back as CL
    EXPECT_EQ(e.l, 4);
    EXPECT_EQ(e.c, 5);
}

// ---- recall ----

using Recall = TunerFixture;

TEST_F(Recall, LoadsTheNearestEntryOfTheSegment) {
    Works* w = works.get();
    // 40000 above the segment start at index 1000, in steps of 4000, is ten steps. The entries at
    // 1005 and 1015 are equally near, so the lower one must be loaded.
    w->txFrequency.store(2040000);  // index 1010
    SaveTuneValsuTabRam(w, Stored(TUNE_MODE_LC, 100, 37), 1005, 1);
    SaveTuneValsuTabRam(w, Stored(TUNE_MODE_CL, 1, 1), 1015, 1);
    LoadTuneFromMEM(w, 1);
    // The recall writes the encoded word as well as the decoded copies and the bypass flag; they
    // have to agree afterwards.
    EXPECT_EQ(w->tuneValue.load(), 0x00049A30u);
    EXPECT_EQ(w->tuneL.load(), 100);
    EXPECT_EQ(w->tuneC.load(), 37);
    EXPECT_EQ(w->tuneMode.load(), TUNE_MODE_LC);
    EXPECT_EQ(w->atuBypassed.load(), 0);
    EXPECT_EQ(GetTuneLabel(w), "Tune Data Loaded (L100,C37,LC)");
    EXPECT_TRUE(log.contains("LoadTuneFromMEM antenna 1\n"));
    // The log pairs the present frequency with the index of the entry found, 1005, and not with
    // the 1010 that was searched for.
    EXPECT_TRUE(log.contains(">>>>>>>>>>>>>>> MEMTUNE: load a Tune for 2040000 idx:1005 -> C 37 I 100!!\n"));
}

TEST_F(Recall, NothingInTheSegmentLeavesTheWord) {
    Works* w = works.get();
    w->txFrequency.store(2040000);
    // Index 995 lies just below the segment that starts at 1000, so this tune must not be used for
    // 2040000.
    SaveTuneValsuTabRam(w, Stored(TUNE_MODE_LC, 100, 37), 995, 0);
    w->tuneValue.store(0x00800002);
    SetTuneLabel(w, "before");
    LoadTuneFromMEM(w, 0);
    EXPECT_EQ(w->tuneValue.load(), 0x00800002u);
    EXPECT_EQ(w->tuneL.load(), 1);  // decoded from the word all the same
    EXPECT_EQ(w->tuneMode.load(), TUNE_MODE_CL);
    EXPECT_EQ(GetTuneLabel(w), "before");
}

TEST_F(Recall, EqualTuneKeepsTheLabel) {
    Works* w = works.get();
    w->txFrequency.store(14074000);  // index 3117
    SaveTuneValsuTabRam(w, Stored(TUNE_MODE_LC, 100, 37), 3117, 0);
    // The word already equals what the stored entry encodes to, so there is nothing to load and
    // neither the label nor the log may claim a load.
    w->tuneValue.store(0x00049A30);
    SetTuneLabel(w, "before");
    LoadTuneFromMEM(w, 0);
    EXPECT_EQ(GetTuneLabel(w), "before");
    EXPECT_FALSE(log.contains("MEMTUNE"));
}

TEST_F(Recall, StoredBypassIsRecalledAsCL) {
    Works* w = works.get();
    w->txFrequency.store(14074000);
    // The stored L and C come back in the CL network, so a recall from memory does not bring the
    // tuner into bypass.
    SaveTuneValsuTabRam(w, Stored(TUNE_MODE_BYPASS, 5, 6), 3117, 0);
    LoadTuneFromMEM(w, 0);
    EXPECT_EQ(w->tuneMode.load(), TUNE_MODE_CL);
    EXPECT_EQ(w->tuneValue.load() & kTuneMaskMode, kTuneBitCL);
    EXPECT_EQ(GetTuneLabel(w), "Tune Data Loaded (L5,C6,CL)");
}

TEST_F(Recall, LabelIsCutToItsBuffer) {
    SetTuneLabel(works.get(), std::string(200, 'x'));
    // The size includes the closing zero, which leaves one character less for the text.
    EXPECT_EQ(GetTuneLabel(works.get()), std::string(kTuneLabelSize - 1, 'x'));
}

}  // namespace
}  // namespace hfamp::test

namespace hfamp::test {
namespace {

TEST_F(TuneWord, ManualTuneScreenShowsTheMode) {
    // SetMode refreshes the caption only while this screen is the current one, so the screen is
    // chosen before the first call.
    works->screenId.store(SCR_MANUAL_TUNE);
    // " LC" has a leading space that the two-letter text from DetermineTumeMemMode lacks. Mode 0
    // shows as bypass because SetMode sets the bypass bit for it.
    const std::pair<std::uint8_t, const char*> cases[] = {{1, "CL"}, {2, " LC"}, {0, "ByP"}, {3, "ByP"}};
    for (const auto& [mode, text] : cases) {
        SetMode(works.get(), mode);
        char caption[kCaptionSize];
        GetCaption(works.get(), SCR_MANUAL_TUNE, 1, 2, caption);
        EXPECT_STREQ(caption, text);
    }
    works->screenId.store(SCR_MAIN);
    SetMode(works.get(), 1);
    char caption[kCaptionSize];
    GetCaption(works.get(), SCR_MANUAL_TUNE, 1, 2, caption);
    // The loop ended with mode 3, so "ByP" is its last text; a refresh from the main screen would
    // have made it "CL".
    EXPECT_STREQ(caption, "ByP");  // another screen: left alone
}

}  // namespace
}  // namespace hfamp::test
