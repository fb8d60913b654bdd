// The frequency follow: which commands a band row queues, in which order,
// and the supervisor's source and follow-up steps.
#include "tuner/frequency_follow.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "amp/commands.h"
#include "amp/link.h"
#include "core/works.h"
#include "tuner/band_filters.h"
#include "tuner/banks.h"
#include "tuner/tune_memory.h"
#include "ui/captions.h"
#include "test_support.h"

namespace hfamp {
namespace {

// Each test prepares the fields of a Works object, calls one step of the follow and empties the
// command ring; the commands and their order are the main result. FollowFrequencySource chooses
// the frequency, FollowFrequencyChange decides whether a follow is due, and
// GestioneAntennaAutomatica applies the band row. No amplifier answers here, so a queued command
// does not change the state it asks for, and tests set such fields by hand. Reading the ring also
// empties it, which separates one call's commands from the next.
constexpr std::uint32_t k20m = 14200000;
// Index of the factory band row that contains k20m.
constexpr int kRow20m = 5;

std::vector<int> Drain(Works* works) {
    std::vector<int> out;
    while (!CmdRingEmpty(works)) out.push_back(TakeCmdLinear(works));
    return out;
}

std::string Caption(Works* works, int screen, int key, int line) {
    // Zero-filled, so it reads as an empty string if nothing is written into it.
    char text[kCaptionSize] = {};
    GetCaption(works, screen, key, line, text);
    return text;
}

struct FollowFixture : ::testing::Test {
    test::SimFixture sim;
    SetupRecord setup;
    // Holds raw pointers to setup and the platform. Members are destroyed in reverse order, so
    // being declared last lets it go before what it points to.
    std::unique_ptr<Works> works = std::make_unique<Works>();

    // Also called by hand after a test replaces works, since a new object has none of these
    // settings.
    void SetUp() override {
        works->setup = &setup;
        works->platform = sim.platform.get();
        InitTabAntenna(works.get(), 0);  // factory band plan
        // The amplifier starts in standby, so a row that disables it queues no CMD_AB1 unless the
        // test stores 0 here.
        works->ampBypassed.store(1);
        // With -1 here the follow also queues CMD_TS, which would appear in every expected list.
        works->thresholdRow.store(0);    // thresholds already sent
    }
    // Changes a row under the band lock and releases it before returning, so the follow is never
    // called with the lock held.
    void editRow(int row, auto&& change) {
        std::lock_guard<std::mutex> lock(works->bandLock);
        change(works->bandRows[static_cast<std::size_t>(row)]);
    }
    int indexOf(std::uint32_t hz) { return AtuIdxSearch(works.get(), hz, nullptr, nullptr, nullptr, nullptr); }
    // antennaIdx counts from 0, whereas the antenna in a band row counts from 1 and uses 0 for no
    // change. Row antenna 2 therefore needs a tune stored with index 1.
    void storeTune(int index, int antennaIdx = 0) {
        TuneEntry e;
        e.stored = 1;
        e.mode = TUNE_MODE_CL;
        e.l = 40;
        e.c = 60;
        SaveTuneValsuTabRam(works.get(), e, index, antennaIdx);
    }
};

TEST_F(FollowFixture, CommandsOfEachBandRowInTheirOrder) {
    struct Case {
        const char* what;
        std::uint32_t hz;
        std::uint8_t ampEnable, antenna, atuBypass, attenuator;
        int antennaIdx;           // before
        std::uint8_t ampBypassed; // before
        std::uint8_t attenuator0; // before
        bool storedTune;          // a tune two steps away in the same segment
        std::vector<int> expected;
        const char* tuneLabel;
    };
    // Commands appear for changes, not for settings. The first two rows differ only in whether the
    // amplifier was operating, and CMD_AB1 is queued only when it was. Likewise attenuator 0 to 2
    // queues CMD_AT_OPER, while 3 to 3 queues nothing. The tune command comes in each in-band
    // case: bypass, stored tune or default.
    const Case cases[] = {
        {"factory 20m, amplifier operating", k20m, 0, 1, 1, 0, 0, 0, 0, false,
         {CMD_MT_BYPASS0, CMD_AB1}, kTuneLabelBypassed},
        {"factory 20m, already in standby", k20m, 0, 1, 1, 0, 0, 1, 0, false, {CMD_MT_BYPASS0}, kTuneLabelBypassed},
        {"stored tune, amplifier back in operation, new attenuator", k20m, 1, 1, 0, 2, 0, 1, 0, true,
         {CMD_MT_MEM, CMD_AB0, CMD_AT_OPER}, ""},
        {"no tune in the segment", k20m, 1, 1, 0, 0, 0, 0, 0, false, {CMD_MT_DEFAULT}, kTuneLabelNoData},
        {"new antenna", k20m, 0, 3, 1, 0, 0, 1, 0, false, {CMD_SA, CMD_MT_BYPASS0}, kTuneLabelBypassed},
        {"antenna 0 keeps the antenna", k20m, 0, 0, 1, 0, 2, 1, 0, false, {CMD_MT_BYPASS0}, kTuneLabelBypassed},
        {"same attenuator is not sent again", k20m, 1, 1, 1, 3, 0, 0, 3, false, {CMD_MT_BYPASS0}, kTuneLabelBypassed},
        {"everything at once", k20m, 1, 2, 0, 1, 0, 1, 0, true, {CMD_SA, CMD_MT_MEM, CMD_AB0, CMD_AT_OPER}, ""},
        {"in no band", 12000000, 1, 2, 0, 1, 0, 0, 0, true, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh object, because stored tunes and the tune label of one case would otherwise
        // reach the next.
        works = std::make_unique<Works>();
        SetUp();
        editRow(kRow20m, [&](BandRow& r) {
            r.ampEnable = c.ampEnable;
            r.antenna = c.antenna;
            r.atuBypass = c.atuBypass;
            r.attenuator = c.attenuator;
        });
        works->txFrequency.store(c.hz);
        works->antennaIdx.store(c.antennaIdx);
        works->ampBypassed.store(c.ampBypassed);
        works->attenuator.store(c.attenuator0);
        // The tune is stored for the antenna in use after the follow: the row's antenna minus one,
        // or the current one when the row says 0.
        if (c.storedTune) storeTune(indexOf(c.hz) + 2, c.antenna ? c.antenna - 1 : c.antennaIdx);

        GestioneAntennaAutomatica(works.get());

        EXPECT_EQ(Drain(works.get()), c.expected);
        EXPECT_EQ(GetTuneLabel(works.get()), c.tuneLabel);
        if (c.hz == 12000000) {
            // 100 stands for no band. Antenna and attenuator must then keep their previous values,
            // even though the edited row asks for others.
            EXPECT_EQ(works->bandRowIdx.load(), 100);
            EXPECT_EQ(works->antennaIdx.load(), c.antennaIdx);
            EXPECT_EQ(works->attenuator.load(), c.attenuator0);
            continue;
        }
        EXPECT_EQ(works->bandRowIdx.load(), kRow20m);
        EXPECT_EQ(works->antennaIdx.load(), c.antenna ? c.antenna - 1 : c.antennaIdx);
        // The attenuator is checked for rows that enable the amplifier.
        if (c.ampEnable) {
            EXPECT_EQ(works->attenuator.load(), c.attenuator);
            EXPECT_EQ(works->attenuatorShown.load(), c.attenuator);
        }
    }
}

TEST_F(FollowFixture, RecallNeedsATuneInTheFrequencysOwnSegment) {
    editRow(kRow20m, [](BandRow& r) { r.atuBypass = 0; });
    works->txFrequency.store(k20m);
    int first = 0, end = 0;
    // first is the segment's first index and end is one past its last, so end and first - 1 both
    // belong to neighbours.
    AtuIdxSearch(works.get(), k20m, nullptr, nullptr, &first, &end);

    // Only in the neighbouring segment: the default tune.
    storeTune(end);
    storeTune(first - 1);
    GestioneAntennaAutomatica(works.get());
    EXPECT_EQ(Drain(works.get()), std::vector<int>{CMD_MT_DEFAULT});
    EXPECT_EQ(GetTuneLabel(works.get()), kTuneLabelNoData);

    // Stored for another antenna only: still the default.
    storeTune(indexOf(k20m) + 2, 1);
    GestioneLoadTuneVal(works.get(), 1);
    EXPECT_EQ(Drain(works.get()), std::vector<int>{CMD_MT_DEFAULT});

    // At the segment's last index: recalled.
    storeTune(end - 1);
    GestioneLoadTuneVal(works.get(), 1);
    EXPECT_EQ(Drain(works.get()), std::vector<int>{CMD_MT_MEM});
}

TEST_F(FollowFixture, NoRecallWhileAnAutotuneRuns) {
    editRow(kRow20m, [](BandRow& r) {
        r.atuBypass = 0;
        r.ampEnable = 1;
    });
    works->txFrequency.store(k20m);
    works->autotuneState.store(1);
    // A marker text; any label the follow wrote would replace it.
    SetTuneLabel(works.get(), "kept");
    GestioneAntennaAutomatica(works.get());
    // CMD_AB0 comes from SetUp's standby meeting a row that enables the amplifier. No tune command
    // of any kind may stand beside it.
    EXPECT_EQ(Drain(works.get()), std::vector<int>{CMD_AB0});  // band settings still follow
    EXPECT_EQ(GetTuneLabel(works.get()), "kept");
}

TEST_F(FollowFixture, DrivePowerRequestInTenthsOfAWatt) {
    struct Case {
        float pwrIn;
        int expected;  // antTabValue afterwards (starts at 700)
        bool due;
    };
    // The power is cut to whole tenths and stored as thousandths: 2.5 gives 25 tenths and 2500,
    // and 0.15 gives one tenth and 100, where rounding would give 200. Below one tenth no request
    // is made and the old value stays.
    const Case cases[] = {{2.5f, 2500, true}, {5.0f, 5000, true}, {0.1f, 100, true},
                          {0.15f, 100, true}, {0.05f, 700, false}, {0.0f, 700, false}};
    for (const auto& c : cases) {
        editRow(kRow20m, [&](BandRow& r) { r.pwrIn = c.pwrIn; });
        works->txFrequency.store(k20m);
        // 700 is the result of no request in the table, so finding it afterwards means the value
        // was not touched.
        works->antTabValue.store(700);
        // Stored anew for each case, which also clears the due bit left by the one before.
        works->antTabFlags.store(kAntTabSent);
        test::LogCapture log;
        GestioneAntennaAutomatica(works.get());
        // The commands do not matter here and are removed so that they do not pile up in the ring.
        Drain(works.get());
        EXPECT_EQ(works->antTabValue.load(), c.expected) << c.pwrIn;
        EXPECT_EQ((works->antTabFlags.load() & kAntTabDue) != 0, c.due) << c.pwrIn;
        EXPECT_EQ(works->antTabFlags.load() & kAntTabSent, kAntTabSent);  // the link's bit is left alone
        EXPECT_EQ(log.contains("GO ANTENNA TAB :"), c.due);
        EXPECT_TRUE(log.contains("ANTENNA TAB :  "));
    }
}

TEST_F(FollowFixture, CaptionsOfTheShownScreen) {
    InitCaptions(works.get());
    editRow(kRow20m, [](BandRow& r) {
        r.antenna = 2;
        r.ampEnable = 1;
        r.attenuator = 3;
    });
    works->txFrequency.store(k20m);
    works->screenId.store(SCR_MAIN);
    GestioneAntennaAutomatica(works.get());
    // The number in the caption is the row's antenna, counted from 1.
    EXPECT_EQ(Caption(works.get(), SCR_MAIN, 3, 2), "Auto 2");

    // The tune screen's ATU line says whether the amplifier is bypassed.
    editRow(kRow20m, [](BandRow& r) { r.ampEnable = 0; });
    works->screenId.store(SCR_TUNE);
    works->ampBypassed.store(0);
    GestioneAntennaAutomatica(works.get());
    EXPECT_EQ(Caption(works.get(), SCR_TUNE, 4, 2), "On");
    editRow(kRow20m, [](BandRow& r) { r.ampEnable = 1; });
    works->ampBypassed.store(1);
    GestioneAntennaAutomatica(works.get());
    EXPECT_EQ(Caption(works.get(), SCR_TUNE, 4, 2), "Off");

    // On another screen nothing is written.
    works->screenId.store(SCR_MAIN);
    // The text differs from the Off already there, so an unwanted write to the hidden tune screen
    // would show.
    LabelByPassNova(works.get(), "On");
    EXPECT_EQ(Caption(works.get(), SCR_TUNE, 4, 2), "Off");
}

// The supervisor's two steps.
TEST_F(FollowFixture, SourceOfTheFrequencyByWorkMode) {
    struct Case {
        int mode;
        bool transmitting;
        std::int32_t antennaIn;
        std::uint32_t expected;
        std::vector<int> queued;
    };
    // The four frequencies differ, so the result names its source: mode 2 takes catFrequency, mode
    // 0 measuredFrequency and mode 1 the argument. 1000000 means that nothing was taken, as in
    // mode 1 while transmitting or in an unknown mode. Mode 2 takes its source even while
    // transmitting. A pending antennaIn queues CMD_AN in modes 0 and 2 but not in mode 1.
    const Case cases[] = {
        {2, false, 0, 7100000, {}},        {2, false, 1, 7100000, {CMD_AN}}, {2, true, 0, 7100000, {}},
        {0, false, 1, 3600000, {CMD_AN}},  {0, false, 0, 3600000, {}},       {1, false, 1, 21300000, {}},
        {1, true, 0, 1000000, {}},         {-1, false, 1, 1000000, {}},      {7, false, 0, 1000000, {}},
    };
    for (const auto& c : cases) {
        works->ModeWorkIdx.store(c.mode);
        // Bit 0 of ampStatus1 is set while transmitting.
        works->ampStatus1.store(c.transmitting ? 0x01 : 0x00);
        works->antennaIn.store(c.antennaIn);
        works->txFrequency.store(1000000);
        works->catFrequency.store(7100000);
        works->measuredFrequency.store(3600000);
        test::LogCapture log;
        FollowFrequencySource(works.get(), 21300000);
        EXPECT_EQ(works->txFrequency.load(), c.expected) << c.mode;
        EXPECT_EQ(Drain(works.get()), c.queued) << c.mode;
        EXPECT_EQ(log.contains("Switch error\n"), c.mode < 0 || c.mode > 2) << c.mode;
        if (c.queued == std::vector<int>{CMD_AN}) {
            // The request is cleared once queued, so it is sent a single time.
            EXPECT_EQ(works->antennaIn.load(), 0);
        }
    }
}

TEST_F(FollowFixture, FollowUpOnceForEachChangeAndNeverWhileTransmitting) {
    works->ModeWorkIdx.store(2);
    works->ampBypassed.store(0);
    works->followedFrequency.store(7100000);
    // Any row that is not -1 will do: -1 alone would ask for a follow at an unchanged frequency.
    works->bandRowIdx.store(3);
    works->txFrequency.store(7100000);

    EXPECT_FALSE(FollowFrequencyChange(works.get()));  // the same frequency: nothing
    EXPECT_TRUE(Drain(works.get()).empty());

    works->txFrequency.store(k20m);
    works->ampStatus1.store(0x01);
    EXPECT_FALSE(FollowFrequencyChange(works.get()));
    EXPECT_TRUE(Drain(works.get()).empty());
    // The followed frequency must stay old during transmission; otherwise the change would be
    // taken as done and lost.
    EXPECT_EQ(works->followedFrequency.load(), 7100000u);

    works->ampStatus1.store(0x00);  // transmission over: the change follows now
    EXPECT_TRUE(FollowFrequencyChange(works.get()));
    EXPECT_EQ(Drain(works.get()), (std::vector<int>{CMD_FA, CMD_MT_BYPASS0, CMD_AB1}));
    EXPECT_EQ(works->followedFrequency.load(), k20m);
    EXPECT_EQ(works->bandRowIdx.load(), kRow20m);

    // Done by hand in place of the amplifier obeying CMD_AB1. With 0 still stored, the next follow
    // would queue CMD_AB1 again.
    works->ampBypassed.store(1);
    EXPECT_FALSE(FollowFrequencyChange(works.get()));
    EXPECT_TRUE(Drain(works.get()).empty());

    // A reloaded band table asks for a follow at the same frequency.
    works->bandRowIdx.store(-1);
    EXPECT_TRUE(FollowFrequencyChange(works.get()));
    EXPECT_EQ(Drain(works.get()), (std::vector<int>{CMD_FA, CMD_MT_BYPASS0}));

    // With the board's own meter as source the board is not told the frequency.
    works->ModeWorkIdx.store(0);
    // Differs from the followed 14200000, so a follow is due; CMD_FA is missing purely because of
    // the work mode.
    works->txFrequency.store(7100000);
    EXPECT_TRUE(FollowFrequencyChange(works.get()));
    EXPECT_EQ(Drain(works.get()), (std::vector<int>{CMD_MT_BYPASS0}));
}

TEST_F(FollowFixture, WholeFollowOrderWithFilterAndThresholds) {
    FilterRow filter;
    filter.start = 14000000;
    filter.stop = 14350000;
    filter.enabled = 1;
    SetFilterRow(works.get(), 2, filter);
    // Makes the follow queue CMD_TS as well.
    works->thresholdRow.store(-1);  // thresholds not sent yet
    editRow(kRow20m, [](BandRow& r) {
        r.antenna = 2;
        r.atuBypass = 0;
        r.ampEnable = 1;
        r.attenuator = 1;
    });
    // Index 1 matches the row's antenna 2; stored under index 0, the tune would not be found and
    // the default would be queued.
    storeTune(indexOf(k20m) + 2, 1);
    works->ModeWorkIdx.store(2);
    works->txFrequency.store(k20m);

    ASSERT_TRUE(FollowFrequencyChange(works.get()));
    EXPECT_EQ(Drain(works.get()),
              (std::vector<int>{CMD_FA, CMD_SF_SET, CMD_TS, CMD_SA, CMD_MT_MEM, CMD_AB0, CMD_AT_OPER}));
    // Filter row 2 sets bit 2: 1 << 2 = 0x04.
    EXPECT_EQ(works->filterRelays.load(), 0x04);
}

TEST_F(FollowFixture, InitFollowDefaultsClearsTheFollowFields) {
    // Nonzero values first, so that the zeros below can only come from the call.
    works->followedFrequency.store(123);
    works->antTabValue.store(2500);
    works->antTabFlags.store(3);
    InitFollowDefaults(works.get());
    EXPECT_EQ(works->followedFrequency.load(), 0u);
    EXPECT_EQ(works->antTabValue.load(), 0);
    EXPECT_EQ(works->antTabFlags.load(), 0);
}

}  // namespace
}  // namespace hfamp
