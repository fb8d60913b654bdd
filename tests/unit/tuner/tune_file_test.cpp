// The tune table files: reading, writing, storing the present tune.
#include <gtest/gtest.h>

#include "tuner/tune_memory.h"
#include "tuner_fixture.h"

namespace hfamp::test {
namespace {

using TuneFile = TunerFixture;

// Copies the entry out under the table's lock, so the caller can compare it without holding the
// lock. Neither index is checked here: pass antenna 0 to 2 and index 0 to 4999.
TuneEntry At(Works* w, int index, int antenna) {
    TuneEntry e;
    std::lock_guard<std::mutex> lock(w->tuneTableLock);
    e = w->tuneTable[static_cast<std::size_t>(antenna)][static_cast<std::size_t>(index)];
    return e;
}

// Uses EXPECT, so all four fields are compared even after a mismatch. A failure is reported at the
// lines in here, not at the caller's.
void ExpectEntry(const TuneEntry& e, int stored, int mode, int l, int c) {
    EXPECT_EQ(e.stored, stored);
    EXPECT_EQ(e.mode, mode);
    EXPECT_EQ(e.l, l);
    EXPECT_EQ(e.c, c);
}

TEST(TuneFileNames, ByBankAndAntenna) {
    EXPECT_EQ(TuneFileName(0, 0), "atu_ant1.txt");
    EXPECT_EQ(TuneFileName(0, 1), "atu_ant2.txt");
    EXPECT_EQ(TuneFileName(0, 2), "atu_ant3.txt");
    // An antenna outside 0 to 2, negative ones too, means the third.
    EXPECT_EQ(TuneFileName(0, 9), "atu_ant3.txt");
    EXPECT_EQ(TuneFileName(0, -1), "atu_ant3.txt");
    EXPECT_EQ(TuneFileName(7, 1), "atu_ant2_b7.txt");
    EXPECT_EQ(TuneFileName(19, 2), "atu_ant3_b19.txt");
    // A bank outside 0 to 19 gets the bank 0 name, so storing for bank 25 writes into bank 0's
    // file.
    EXPECT_EQ(TuneFileName(20, 0), "atu_ant1.txt");
    EXPECT_EQ(TuneFileName(-4, 0), "atu_ant1.txt");
}

TEST_F(TuneFile, ReadsEntriesCommentsAndLineEnds) {
    // The fields are index, frequency, stored flag, mode, L and C. Index 4000 comes twice, to show
    // which line is kept.
    Write("atu_ant2_b4.txt",
          "; saved tunes\r\n"
          "3117 14070000 1 2 100 37\r\n"
          "\n"
          "4000 28125000 1 2 100 37\n"
          "4000 28125000 1 1 5 6\n"  // a later line wins
          "12 24000 1 3 7 8");       // no line feed at the end
    LoadTabAtu(works.get(), 4, 1);
    ExpectEntry(At(works.get(), 3117, 1), 1, 2, 100, 37);
    ExpectEntry(At(works.get(), 4000, 1), 1, 1, 5, 6);
    ExpectEntry(At(works.get(), 12, 1), 1, 3, 7, 8);
    // The same index of another antenna stays empty: a load fills one antenna's table only.
    ExpectEntry(At(works.get(), 3117, 0), 0, 0, 0, 0);
}

TEST_F(TuneFile, BadLinesAreSkippedAndTheRestRead) {
    Write("atu_ant1.txt",
          "5000 0 1 1 1 1\n"
          "-3 0 1 1 1 1\n"
          "99999999999999999999999 0 1 1 1 1\n"
          "garbage\n"
          "10 20000 1\n"  // fields missing
          "11 22000 1 2 3 4 extra\n"
          "13 26000 1 300 70000 -1\n"  // bytes and 16-bit values keep their low bits
          + std::string(600, '7') + "\n"
          + "14 28000 1 2 3 " + std::string(600, ' ') + "4\n"  // cut at 511 characters
          + "15 30000 1 2 9 9\n");
    LoadTabAtu(works.get(), 0, 0);
    // The four are 5000, -3, the 23-digit number and the row of sevens, which is still far too
    // large after the cut. "garbage" and the line with missing fields are dropped without this
    // message. If the 89 sevens beyond the cut were read as a line of their own, the count would
    // be five.
    EXPECT_EQ(log.count("LoadTabAtu Errore idx\n"), 4u);
    ExpectEntry(At(works.get(), 10, 0), 0, 0, 0, 0);
    ExpectEntry(At(works.get(), 11, 0), 1, 2, 3, 4);
    // 300 keeps 44 in its low byte and 70000 keeps 4464 in its low 16 bits; values too large are
    // not refused.
    ExpectEntry(At(works.get(), 13, 0), 1, 300 & 0xFF, 70000 & 0xFFFF, -1);
    ExpectEntry(At(works.get(), 14, 0), 0, 0, 0, 0);
    ExpectEntry(At(works.get(), 15, 0), 1, 2, 9, 9);
}

TEST_F(TuneFile, StopsAfter5000Lines) {
    std::string text;
    // The frequency field is 0 throughout, yet each entry lands at its own index: the index alone
    // decides the place.
    for (int i = 0; i < 5000; ++i) text += std::to_string(i) + " 0 1 1 " + std::to_string(i % 512) + " 1\n";
    text += "; a comment does not count\n";
    // Uses index 0 again. As a later line wins, reading this one would turn the entry into mode 2
    // with 77 and 77.
    text += "0 0 1 2 77 77\n";  // line 5001: not read
    Write("atu_ant1.txt", text);
    LoadTabAtu(works.get(), 0, 0);
    ExpectEntry(At(works.get(), 0, 0), 1, 1, 0, 1);
    ExpectEntry(At(works.get(), 4999, 0), 1, 1, 4999 % 512, 1);
}

TEST_F(TuneFile, LoadReplacesTheWholeTable) {
    TuneEntry e{1, 1, 2, 3};
    SaveTuneValsuTabRam(works.get(), e, 100, 0);
    // A missing file is a normal case: the table is emptied and nothing is logged.
    LoadTabAtu(works.get(), 0, 0);  // no file: empty
    ExpectEntry(At(works.get(), 100, 0), 0, 0, 0, 0);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(TuneFile, WritesStoredEntriesInIndexOrder) {
    // Saved out of order, so that the ascending order in the file must come from the writer. The
    // frequency there is worked out from the index: 920 gives 1840000.
    SaveTuneValsuTabRam(works.get(), TuneEntry{1, 2, 100, 37}, 3117, 2);
    SaveTuneValsuTabRam(works.get(), TuneEntry{1, 1, 5, 6}, 920, 2);
    SaveTuneValsuTabRam(works.get(), TuneEntry{1, 1, -1, 511}, 4999, 2);
    SaveTuneValsuTabRam(works.get(), TuneEntry{0, 1, 5, 6}, 1000, 2);  // not stored
    SaveTabAtu(works.get(), 19, 2);
    EXPECT_EQ(Read("atu_ant3_b19.txt"),
              "920 1840000 1 1 5 6\n"
              "3117 14070000 1 2 100 37\n"
              "4999 71500000 1 1 -1 511\n");
    EXPECT_TRUE(log.contains("SaveTabAtu Bank19 , antenna 2\n"));

    // And it reads back the same.
    SaveTuneValsuTabRam(works.get(), TuneEntry{1, 1, 1, 1}, 7, 2);
    // Entry 7 went into RAM after the file was written, so it must be gone once the file is
    // loaded.
    LoadTabAtu(works.get(), 19, 2);
    ExpectEntry(At(works.get(), 7, 2), 0, 0, 0, 0);
    ExpectEntry(At(works.get(), 3117, 2), 1, 2, 100, 37);
    ExpectEntry(At(works.get(), 4999, 2), 1, 1, -1, 511);
}

TEST_F(TuneFile, RemountFailureKeepsTheOldFileAndTheRamEntry) {
    Write("atu_ant1.txt", "1 2000 1 1 1 1\n");
    sim.platform->remountRwResult = 1;
    works->txFrequency.store(14074000);
    works->tuneValue.store(0x00049A30);
    // RAM is changed before the file is tried, so the tune can be used in this run even when the
    // remount fails. The file's own entry was never loaded here, so a save that went through would
    // have dropped it.
    InsertTuneToMem(works.get(), 0, 0);
    EXPECT_EQ(Read("atu_ant1.txt"), "1 2000 1 1 1 1\n");
    ExpectEntry(At(works.get(), 3117, 0), 1, 2, 100, 37);
    EXPECT_TRUE(log.contains("can't mount rw /opt/set/ error"));
}

TEST_F(TuneFile, InsertStoresTheWordAtTheFrequencyIndex) {
    // There is no such file, but the load makes bank 2 the one RAM holds; without it the insert
    // would go to the file alone.
    LoadTabAtu(works.get(), 2, 0);
    works->txFrequency.store(14074000);
    works->tuneValue.store(0x00049A30);  // L 100, C 37, LC
    works->tuneL.store(1);               // the word counts, not the decoded copies
    works->tuneC.store(2);
    InsertTuneToMem(works.get(), 2, 0);
    // 14074000 is 74000 above the segment start at index 3110. With steps of 10000 that is 7.4,
    // rounded to 7, so the index is 3117 and the file shows its nominal 14070000.
    ExpectEntry(At(works.get(), 3117, 0), 1, 2, 100, 37);
    EXPECT_EQ(Read("atu_ant1_b2.txt"), "3117 14070000 1 2 100 37\n");
    EXPECT_TRUE(log.contains("--------------> Save Tune To File idx 14074000 (idx:3117)\n"));
    EXPECT_TRUE(log.contains("-------------- Save TuneVal C:37, L:100, M:2\n"));
    EXPECT_TRUE(log.contains("SaveTabAtu Bank2 , antenna 0\n"));
}

TEST_F(TuneFile, InsertForABankNotInRamGoesToThatBanksFileOnly) {
    // RAM holds bank 1; the tune belongs to bank 3 (the bank changed
    // between the tune and its store).
    Write("atu_ant1_b1.txt", "5 10000 1 1 1 1\n");
    Write("atu_ant1_b3.txt", "7 14000 1 1 3 3\n");
    LoadTabAtu(works.get(), 1, 0);
    works->txFrequency.store(14074000);
    works->tuneValue.store(0x00049A30);
    // The bank given is not the one in RAM, so the entry is merged into what bank 3's file already
    // holds: index 7 stays and 3117 follows it.
    InsertTuneToMem(works.get(), 3, 0);
    EXPECT_EQ(Read("atu_ant1_b3.txt"), "7 14000 1 1 3 3\n3117 14070000 1 2 100 37\n");
    EXPECT_EQ(Read("atu_ant1_b1.txt"), "5 10000 1 1 1 1\n");
    // RAM still belongs to bank 1. An entry of bank 3 left here would get into bank 1's file at
    // its next save.
    ExpectEntry(At(works.get(), 3117, 0), 0, 0, 0, 0);
    ExpectEntry(At(works.get(), 5, 0), 1, 1, 1, 1);

    // Bank 20 and up name the bank-0 files: the same table.
    LoadTabAtu(works.get(), 0, 0);
    InsertTuneToMem(works.get(), 25, 0);
    ExpectEntry(At(works.get(), 3117, 0), 1, 2, 100, 37);
    EXPECT_EQ(Read("atu_ant1.txt"), "3117 14070000 1 2 100 37\n");
}

TEST(TuneLineParser, Results) {
    EXPECT_EQ(ParseTuneLine("1 2 3 4 5 6").result, TuneLineResult::Entry);
    EXPECT_EQ(ParseTuneLine("4999 2 3 4 5 6").result, TuneLineResult::Entry);
    EXPECT_EQ(ParseTuneLine("5000 2 3 4 5 6").result, TuneLineResult::BadIndex);
    EXPECT_EQ(ParseTuneLine("-1 2 3 4 5 6").result, TuneLineResult::BadIndex);
    // The index is judged before the missing fields, so this counts as a bad index and not as
    // malformed.
    EXPECT_EQ(ParseTuneLine("5000").result, TuneLineResult::BadIndex);
    EXPECT_EQ(ParseTuneLine("").result, TuneLineResult::Malformed);
    EXPECT_EQ(ParseTuneLine("x 2 3 4 5 6").result, TuneLineResult::Malformed);
    EXPECT_EQ(ParseTuneLine("1 2 3 4 5").result, TuneLineResult::Malformed);
    // The length is given because a plain literal would end at the zero byte. All six numbers are
    // in the view, yet the zero makes the line malformed.
    EXPECT_EQ(ParseTuneLine(std::string_view("1 2 3\0 4 5 6", 12)).result, TuneLineResult::Malformed);
}

}  // namespace
}  // namespace hfamp::test
