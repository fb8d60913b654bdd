// Rows and stored tunes are never seen half-written while the keys reload
// or change them (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tuner/banks.h"
#include "tuner/tune_memory.h"
#include "tuner_fixture.h"

namespace hfamp::test {
namespace {

using TablesUnderLoad = TunerFixture;

TEST_F(TablesUnderLoad, ReaderSeesWholeRowsAndEntries) {
    // The two banks differ in each field the reader compares, so a row mixed from both matches
    // neither. Both bands hold 1500000, which lets the same search find row 0 in either bank.
    Write("antenna_b1.txt", "!Gen\naaaa 1000000 1999999 1 1 0 1 1.0\n");
    Write("antenna_b2.txt", "!Quv\nbbbb 1000000 2999999 0 2 1 2 2.0\n");
    Write("atu_ant1_b1.txt", "500 1000000 1 1 11 11\n");
    Write("atu_ant1_b2.txt", "500 1000000 1 2 22 22\n");
    setup.serialLinkOn.store('1');
    setup.catSerialOn.store('1');
    LoadAllBankTable(works.get(), 1);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop.load()) {
            BandRow r;
            // A search that finds nothing is passed over; only the contents of a row that was
            // found are judged.
            if (SearchBandRow(works.get(), 1500000, &r) == 0) {
                const bool a = std::strcmp(r.name, "aaaa") == 0 && r.stop == 1999999 && r.antenna == 1 &&
                               r.attenuator == 1;
                const bool b = std::strcmp(r.name, "bbbb") == 0 && r.stop == 2999999 && r.antenna == 2 &&
                               r.attenuator == 2;
                // The thread only counts, and the main thread checks the total after the join.
                if (!a && !b) bad.fetch_add(1);
            }
            TuneEntry e;
            LoadTuneValFromTabRam(works.get(), &e, 500, 0);
            // An entry that is not stored is accepted. A stored one must be wholly bank 1 (mode 1,
            // 11, 11) or wholly bank 2 (mode 2, 22, 22).
            if (e.stored && !((e.l == 11 && e.c == 11 && e.mode == 1) || (e.l == 22 && e.c == 22 && e.mode == 2)))
                bad.fetch_add(1);
            (void)SearchBestTune(works.get(), 510, 0, 900, 0);
        }
    });
    for (int i = 0; i < 200; ++i) LoadAllBankTable(works.get(), 1 + (i & 1));
    // The reader loops until this flag is set, so it has to come before the join.
    stop.store(true);
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

// Stores from several threads (the autotune, the manual save) while the bank
// changes: every tune lands in its own bank's file, none is lost, and no
// bank's tunes are written into another's file.
TEST_F(TablesUnderLoad, StoresAndBankChangesKeepEachFileItsOwn) {
    // A bank's tunes carry its number in C.
    std::string bank1, bank2;
    // Fields are index, frequency, stored, mode, L and C. Bank 1 starts with indexes 100 to 109
    // and bank 2 with 200 to 209, so the ranges never meet.
    for (int i = 0; i < 10; ++i) {
        bank1 += std::to_string(100 + i) + " 0 1 1 " + std::to_string(i) + " 1\n";
        bank2 += std::to_string(200 + i) + " 0 1 1 " + std::to_string(i) + " 2\n";
    }
    Write("atu_ant1_b1.txt", bank1);
    Write("atu_ant1_b2.txt", bank2);
    LoadTabAtu(works.get(), 1, 0);

    constexpr int kStorers = 4;
    constexpr int kStores = 20;
    constexpr int kWordStores = 20;
    // Set to the full count, four storers and the autotune, before any thread starts; counting up
    // instead could let the reload loop see 0 and end early.
    std::atomic<int> running{kStorers + 1};
    std::vector<std::thread> threads;
    for (int k = 0; k < kStorers; ++k) {
        // k is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, k] {
            const int bank = 1 + (k & 1);
            for (int i = 0; i < kStores; ++i) {
                const TuneEntry e{1, 1, static_cast<std::int16_t>(i), static_cast<std::int16_t>(bank)};
                // Each thread has its own hundred, k = 3 using 1300 to 1319, so no store
                // overwrites another and any missing index is a lost one.
                StoreTuneEntry(works.get(), bank, 0, 1000 + k * 100 + i, e);
            }
            running.fetch_sub(1);
        });
    }
    // The autotune's store, from the word and the frequency (this thread
    // alone sets them), into bank 1.
    threads.emplace_back([&] {
        for (int i = 0; i < kWordStores; ++i) {
            // Steps of 10 kHz give one index each: 14000000 is 3110 and the last, 14190000, is
            // 3129.
            works->txFrequency.store(static_cast<std::uint32_t>(14000000 + i * 10000));
            // L carries the step number and C the bank, 1, so these tunes pass the same ownership
            // check as the others.
            works->tuneValue.store(PackTuneC(PackTuneL(0x00800000, static_cast<unsigned>(i)), 1));
            InsertTuneToMem(works.get(), 1, 0);
        }
        running.fetch_sub(1);
    });
    // Keeps swapping the loaded bank while the stores run, so a store often names a bank that is
    // not the one in memory.
    for (int i = 0; running.load() > 0; ++i) LoadTabAtu(works.get(), 1 + (i & 1), 0);
    for (auto& t : threads) t.join();

    for (int bank = 1; bank <= 2; ++bank) {
        SCOPED_TRACE(bank);
        // Reloading makes the checks below look at what reached the file.
        LoadTabAtu(works.get(), bank, 0);
        std::vector<int> expected;
        for (int i = 0; i < 10; ++i) expected.push_back(bank * 100 + i);
        // Mirrors the choice made by the storers: threads 0 and 2 wrote to bank 1, threads 1 and 3
        // to bank 2.
        for (int k = bank - 1; k < kStorers; k += 2)
            for (int i = 0; i < kStores; ++i) expected.push_back(1000 + k * 100 + i);
        if (bank == 1)
            for (int i = 0; i < kWordStores; ++i) expected.push_back(3110 + i);  // 14.00 MHz and up
        int stored = 0;
        for (int index = 0; index < kTuneEntries; ++index) {
            TuneEntry e;
            LoadTuneValFromTabRam(works.get(), &e, index, 0);
            if (!e.stored) continue;
            ++stored;
            // C holds the number of the bank that owns the tune, so a tune from the other bank
            // shows up here.
            EXPECT_EQ(e.c, bank) << "index " << index;
        }
        for (int index : expected) {
            TuneEntry e;
            LoadTuneValFromTabRam(works.get(), &e, index, 0);
            EXPECT_EQ(e.stored, 1) << "index " << index << " lost";
        }
        // Equal totals rule out extra entries as well: 10 + 40 + 20 = 70 for bank 1 and 10 + 40 =
        // 50 for bank 2.
        EXPECT_EQ(stored, static_cast<int>(expected.size()));
    }
}

// The attenuator and antenna keys save the present band while the bank
// changes: a bank's rows never land in another bank's file.
TEST_F(TablesUnderLoad, BankSavesAndBankChangesKeepEachFileItsOwn) {
    // Both bands hold 1500000, so a save finds a row whichever bank is loaded, and the name tells
    // which bank the row came from.
    Write("antenna_b1.txt", "!Gen\naaaa 1000000 1999999 1 1 0 1 1.0\n");
    Write("antenna_b2.txt", "!Gen\nbbbb 1000000 2999999 1 1 0 1 1.0\n");
    works->txFrequency.store(1500000);
    works->attenuatorShown.store(1);
    LoadTabConfig(works.get(), 1);

    std::atomic<bool> done{false};
    std::thread keys([&] {
        for (int i = 0; i < 300; ++i) {
            // The bank to save alternates on its own count, independent of the reloads below, so
            // the two often disagree.
            const int bank = 1 + (i & 1);
            works->attenuator.store(static_cast<std::uint8_t>(i & 3));
            SaveToBank(works.get(), bank, i % 3);
        }
        done.store(true);
    });
    // Reloads go on until the last save is done, so every save can meet a bank change.
    for (int i = 0; !done.load(); ++i) LoadTabConfig(works.get(), 1 + (i & 1));
    keys.join();

    EXPECT_EQ(Read("antenna_b1.txt").find("bbbb"), std::string::npos) << Read("antenna_b1.txt");
    EXPECT_EQ(Read("antenna_b2.txt").find("aaaa"), std::string::npos) << Read("antenna_b2.txt");
    // Only name and limits are compared, because the saves keep changing the antenna and the
    // attenuator.
    EXPECT_NE(Read("antenna_b1.txt").find("aaaa 1000000 1999999"), std::string::npos);
    EXPECT_NE(Read("antenna_b2.txt").find("bbbb 1000000 2999999"), std::string::npos);
}

}  // namespace
}  // namespace hfamp::test
