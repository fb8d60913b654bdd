// Rows and stored tunes are never seen half-written while the keys reload
// or change them (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "tuner/banks.h"
#include "tuner/tune_memory.h"
#include "tuner_fixture.h"

namespace hfamp::test {
namespace {

using TablesUnderLoad = TunerFixture;

TEST_F(TablesUnderLoad, ReaderSeesWholeRowsAndEntries) {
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
            if (SearchBandRow(works.get(), 1500000, &r) == 0) {
                const bool a = std::strcmp(r.name, "aaaa") == 0 && r.stop == 1999999 && r.antenna == 1 &&
                               r.attenuator == 1;
                const bool b = std::strcmp(r.name, "bbbb") == 0 && r.stop == 2999999 && r.antenna == 2 &&
                               r.attenuator == 2;
                if (!a && !b) bad.fetch_add(1);
            }
            TuneEntry e;
            LoadTuneValFromTabRam(works.get(), &e, 500, 0);
            if (e.stored && !((e.l == 11 && e.c == 11 && e.mode == 1) || (e.l == 22 && e.c == 22 && e.mode == 2)))
                bad.fetch_add(1);
            (void)SearchBestTune(works.get(), 510, 0, 900, 0);
        }
    });
    for (int i = 0; i < 200; ++i) LoadAllBankTable(works.get(), 1 + (i & 1));
    stop.store(true);
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace hfamp::test
