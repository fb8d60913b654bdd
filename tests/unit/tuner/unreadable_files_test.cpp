// A bank, tune or filter file that is there but cannot be read is never
// replaced by what the unit loaded in its place; a missing one is created
// by the first save, as ever. Root reads a file of mode 000, so the files
// are made unreadable in ways that hold for root too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/settings_files.h"
#include "tuner/band_filters.h"
#include "tuner/banks.h"
#include "tuner/tune_memory.h"
#include "tuner_fixture.h"

namespace hfamp::test {
namespace {

namespace fs = std::filesystem;

enum class Breakage {
    Folder,    // opens, but every read fails (EISDIR)
    LinkLoop,  // open fails, and not for a missing file (ELOOP)
};

std::string Name(const ::testing::TestParamInfo<Breakage>& info) {
    return info.param == Breakage::Folder ? "Folder" : "LinkLoop";
}

class Unreadable : public TunerFixture, public ::testing::WithParamInterface<Breakage> {
protected:
    void SetUp() override {
        TunerFixture::SetUp();
        setup.serialLinkOn.store('1');
        setup.catSerialOn.store('1');
    }

    void Break(const std::string& file) {
        const fs::path p = sim.dir.file(file);
        if (GetParam() == Breakage::Folder) {
            fs::create_directory(p);
            Write(file + "/inside.txt", "the folder is not empty\n");
        } else {
            fs::create_symlink(file, p);
        }
    }

    // The broken entry is still what it was: nothing was written over it.
    bool StillBroken(const std::string& file) {
        const fs::file_status st = fs::symlink_status(sim.dir.file(file));
        return GetParam() == Breakage::Folder ? fs::is_directory(st) : fs::is_symlink(st);
    }

    void Repair(const std::string& file, const std::string& content) {
        fs::remove_all(sim.dir.file(file));
        Write(file, content);
    }

    std::string TenTunes() {
        std::string text;
        for (int i = 0; i < 10; ++i) text += std::to_string(100 + i) + " 0 1 1 " + std::to_string(i) + " 7\n";
        return text;
    }

    std::size_t Lines(const std::string& file) {
        const std::string text = Read(file);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
};

TEST_P(Unreadable, ReaderTellsItFromAMissingFile) {
    Break("broken.txt");
    Write("good.txt", "a\nb");
    std::vector<std::string> seen;
    auto collect = [&](std::string_view line) {
        seen.emplace_back(line);
        return true;
    };
    EXPECT_EQ(ReadSettingsFile(*sim.platform, "broken.txt", 511, collect), ReadResult::Unreadable);
    EXPECT_EQ(ReadSettingsFile(*sim.platform, "absent.txt", 511, collect), ReadResult::Missing);
    EXPECT_EQ(ReadSettingsFile(*sim.platform, "good.txt", 511, collect), ReadResult::Read);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST_P(Unreadable, BankFileIsNotReplacedByTheFactoryPlan) {
    Break("antenna.txt");
    LoadAllBankTable(works.get(), 0);
    EXPECT_EQ(works->bandCount.load(), kBandRows);  // the factory plan serves
    EXPECT_EQ(works->ModeWorkIdx.load(), 1);
    EXPECT_TRUE(log.contains("can't read "));

    // The attenuator and antenna keys write the present band into the bank.
    works->txFrequency.store(14100000);
    const int remounts = sim.platform->remountCount();
    works->attenuatorShown.store(2);
    SetAtt(works.get());
    works->antennaIdx.store(1);
    SetAnt(works.get());
    EXPECT_EQ(sim.platform->remountCount(), remounts);
    EXPECT_TRUE(StillBroken("antenna.txt"));
    EXPECT_TRUE(log.contains("not saving " + sim.dir.file("antenna.txt")));

    // Read again once it can be: saves go through.
    Repair("antenna.txt", "!Gen\n20m 14000000 14350000 1 1 0 0 0.0\n");
    LoadAllBankTable(works.get(), 0);
    SetAtt(works.get());
    EXPECT_EQ(Read("antenna.txt"), "!Gen\n20m 14000000 14350000 1 2 0 2 0.0\n");
}

TEST_P(Unreadable, TuneFileIsNotReplacedByTheNextTune) {
    Break("atu_ant1_b4.txt");
    Write("antenna_b4.txt", "!Gen\n20m 14000000 14350000 1 1 0 0 0.0\n");
    LoadAllBankTable(works.get(), 4);
    EXPECT_TRUE(log.contains("can't read " + sim.dir.file("atu_ant1_b4.txt")));

    works->txFrequency.store(14074000);
    works->tuneValue.store(0x00049A30);  // L 100, C 37, LC
    const int remounts = sim.platform->remountCount();
    InsertTuneToMem(works.get(), 4, 0);
    SaveTabAtu(works.get(), 4, 0);
    EXPECT_EQ(sim.platform->remountCount(), remounts);
    EXPECT_TRUE(StillBroken("atu_ant1_b4.txt"));
    EXPECT_TRUE(log.contains("not saving " + sim.dir.file("atu_ant1_b4.txt")));
    // The tune still serves this run.
    TuneEntry e;
    LoadTuneValFromTabRam(works.get(), &e, 3117, 0);
    EXPECT_EQ(e.stored, 1);
    EXPECT_EQ(e.l, 100);

    // The other antennas of the bank were read: they save as ever.
    InsertTuneToMem(works.get(), 4, 1);
    EXPECT_EQ(Read("atu_ant2_b4.txt"), "3117 14070000 1 2 100 37\n");

    // Once the file reads again, the next tune joins its ten.
    Repair("atu_ant1_b4.txt", TenTunes());
    LoadAllBankTable(works.get(), 4);
    InsertTuneToMem(works.get(), 4, 0);
    EXPECT_EQ(Lines("atu_ant1_b4.txt"), 11u);
}

TEST_P(Unreadable, TuneForANonCurrentBankIsNotWrittenOverItsFile) {
    Break("atu_ant3_b6.txt");
    LoadTabAtu(works.get(), 1, 2);  // RAM holds bank 1
    works->txFrequency.store(14074000);
    works->tuneValue.store(0x00049A30);
    const int remounts = sim.platform->remountCount();
    InsertTuneToMem(works.get(), 6, 2);
    EXPECT_EQ(sim.platform->remountCount(), remounts);
    EXPECT_TRUE(StillBroken("atu_ant3_b6.txt"));
    EXPECT_FALSE(Exists("atu_ant3_b1.txt"));
}

TEST_P(Unreadable, CopyFromAnUnreadableBankLeavesTheDestination) {
    Break("antenna_b1.txt");
    Break("atu_ant2_b1.txt");
    const std::string bank2 = "!Quv\n40m 7000000 7300000 1 2 0 1 2.5\n";
    Write("antenna_b2.txt", bank2);
    Write("atu_ant2_b2.txt", TenTunes());
    // The copy keys: origin loaded, then saved as the destination.
    for (int a = 0; a < 3; ++a) LoadTabAtu(works.get(), 1, a);
    LoadTabConfig(works.get(), 1);
    for (int a = 0; a < 3; ++a) SaveTabAtu(works.get(), 2, a);
    SaveTabConfig(works.get(), 2);
    EXPECT_EQ(Read("antenna_b2.txt"), bank2);
    EXPECT_EQ(Read("atu_ant2_b2.txt"), TenTunes());
    EXPECT_TRUE(Exists("atu_ant1_b2.txt"));  // antenna 1 of bank 1 was only missing
}

TEST_P(Unreadable, FilterFileIsNotReplaced) {
    Break("filter.txt");
    EXPECT_EQ(LoadTabFiltri(works.get()), -1);
    EXPECT_TRUE(log.contains("can't read " + sim.dir.file("filter.txt")));
    SetFilterRow(works.get(), 0, FilterRow{1800000, 2000000, 1});
    const int remounts = sim.platform->remountCount();
    SaveTabFiltri(works.get());
    EXPECT_EQ(sim.platform->remountCount(), remounts);
    EXPECT_TRUE(StillBroken("filter.txt"));
    EXPECT_TRUE(log.contains("not saving " + sim.dir.file("filter.txt")));

    Repair("filter.txt", "1800000 2000000 1\n");
    EXPECT_EQ(LoadTabFiltri(works.get()), 0);
    SaveTabFiltri(works.get());
    EXPECT_NE(Read("filter.txt").find("1800000\t\t2000000\t\t1 \n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Breakages, Unreadable, ::testing::Values(Breakage::Folder, Breakage::LinkLoop), Name);

}  // namespace
}  // namespace hfamp::test
