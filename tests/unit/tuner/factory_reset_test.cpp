// Factory reset: which files go, and the state after "Factory Default".
#include <gtest/gtest.h>

#include <algorithm>

#include "amp/alarms.h"
#include "tuner/banks.h"
#include "tuner/factory_reset.h"
#include "tuner/tune_memory.h"
#include "tuner_fixture.h"

namespace hfamp::test {
namespace {

// Each test puts a full set of settings files into the fixture's temporary folder, deletes by bank
// and kind or runs the whole reset, and then checks both the folder and the works record. WriteAll
// returns just the names that a reset must remove; the files that must survive are left out, so a
// test checks those by its own list. The reset test first moves the record away from its defaults,
// because otherwise the values expected afterwards would prove nothing.
class FactoryReset : public TunerFixture {
protected:
    void SetUp() override {
        TunerFixture::SetUp();
        setup.serialLinkOn.store('1');
        setup.catSerialOn.store('1');
    }
    // Every bank and tune file, plus files that must survive.
    std::vector<std::string> WriteAll() {
        std::vector<std::string> files;
        for (int b = 0; b < 20; ++b) {
            // Bank 0 has no suffix, bank 3 has "_b3"; 20 banks with four kinds each give 80 names.
            const std::string suffix = b == 0 ? "" : "_b" + std::to_string(b);
            for (const char* base : {"atu_ant1", "atu_ant2", "atu_ant3", "antenna"}) {
                files.push_back(base + suffix + ".txt");
                Write(files.back(), "!Gen\n");
            }
        }
        for (const char* keep : {"filter.txt", "config.txt", "ventola.txt", "plotter.txt", "name.txt"})
            Write(keep, "x\n");
        return files;
    }
};

TEST(ConfFileNames, ByBankAndKind) {
    EXPECT_EQ(ConfFileName(0, 0), "atu_ant1.txt");
    EXPECT_EQ(ConfFileName(0, 3), "antenna.txt");
    EXPECT_EQ(ConfFileName(3, 1), "atu_ant2_b3.txt");
    EXPECT_EQ(ConfFileName(19, 3), "antenna_b19.txt");
    // Numbers out of range give an empty name and no fallback, unlike TuneFileName, which falls
    // back to a bank 0 file. A wrong number therefore can't delete a real file.
    EXPECT_EQ(ConfFileName(20, 0), "");
    EXPECT_EQ(ConfFileName(3, 4), "");
    EXPECT_EQ(ConfFileName(-1, 0), "");
}

TEST_F(FactoryReset, ResettingOneBankDeletesItsFourFilesOnly) {
    const auto files = WriteAll();
    for (int kind = 0; kind <= 3; ++kind) DeleteFileConf(works.get(), 3, kind);
    for (const auto& f : files) {
        const bool bank3 = f.find("_b3.") != std::string::npos;
        EXPECT_EQ(Exists(f), !bank3) << f;
    }
    EXPECT_TRUE(Exists("filter.txt"));
}

TEST_F(FactoryReset, MissingFilesAndBadNumbersAreQuiet) {
    const int remounts = sim.platform->remountCount();
    DeleteFileConf(works.get(), 4, 0);
    DeleteFileConf(works.get(), 20, 0);
    DeleteFileConf(works.get(), 0, 7);
    EXPECT_EQ(log.count("can't"), 0u);
    // Bank 20 and kind 7 have no file name and add no remount; both counted here come from bank 4,
    // although its file is absent.
    EXPECT_EQ(sim.platform->remountCount(), remounts + 2);  // one call remounts twice
}

TEST_F(FactoryReset, RemountFailureKeepsTheFile) {
    Write("antenna_b2.txt", "!Gen\n");
    sim.platform->remountRwResult = 1;
    DeleteFileConf(works.get(), 2, 3);
    EXPECT_TRUE(Exists("antenna_b2.txt"));
    EXPECT_TRUE(log.contains("can't mount rw /opt/set/ error"));
}

TEST_F(FactoryReset, FactoryDefault) {
    const auto files = WriteAll();
    // Replaces the plain bank 0 file from WriteAll, so that the load moves ModeWorkIdx to 2 and
    // the 1 expected after the reset is a real change.
    Write("antenna.txt", "!817\n40m 7000000 7300000 1 1 0 0 0.0\n");
    LoadAllBankTable(works.get(), 0);
    ASSERT_EQ(works->ModeWorkIdx.load(), 2);
    TuneEntry e{1, 1, 5, 5};
    SaveTuneValsuTabRam(works.get(), e, 100, 0);
    works->alarmsMuted.store(0);
    AddErrore(works.get(), ERR_TEMP1_HIGH);
    AddErrore(works.get(), ERR_TEMP2_WARN);
    works->factoryResetArmed.store(1);
    works->NumBanco.store(2);
    // Empties the ring, so that what is taken after the reset was queued by the reset itself.
    Queued();

    InitVar_Default(works.get());

    // Still absent after the defaults are in force: the factory plan is held in RAM and not
    // written back as bank files.
    for (const auto& f : files) EXPECT_FALSE(Exists(f)) << f;
    for (const char* keep : {"filter.txt", "config.txt", "ventola.txt", "plotter.txt", "name.txt"})
        EXPECT_TRUE(Exists(keep)) << keep;
    EXPECT_TRUE(Exists("setup.txt"));
    EXPECT_EQ(works->NumBanco.load(), 0);     // the setup default
    EXPECT_EQ(works->ModeWorkIdx.load(), 1);  // no bank file: the maker's transceiver
    EXPECT_EQ(works->bandCount.load(), 11);
    BandRow r;
    ASSERT_TRUE(GetBandRow(works.get(), 3, &r));
    EXPECT_EQ(r.ampEnable, 0);
    EXPECT_EQ(r.atuBypass, 1);
    TuneEntry after;
    // Index 100 was stored before the reset, so the RAM table must be emptied along with the
    // files.
    LoadTuneValFromTabRam(works.get(), &after, 100, 0);
    EXPECT_EQ(after.stored, 0);
    EXPECT_EQ(ExistError(works.get(), ERR_TEMP1_HIGH), 0);
    EXPECT_EQ(ExistError(works.get(), ERR_TEMP2_WARN), 0);
    EXPECT_EQ(works->bandRowIdx.load(), -1);
    EXPECT_EQ(works->factoryResetArmed.load(), 0);
    const auto q = Queued();
    EXPECT_GT(q.size(), 1u);  // the board's start-up list again, then the interface
    EXPECT_NE(std::find(q.begin(), q.end(), CMD_GS_SET), q.end());
}

}  // namespace
}  // namespace hfamp::test
