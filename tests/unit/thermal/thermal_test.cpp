// Fan tables, the fan decision with its hystereses, the temperature bands
// of each sensor and the temperature log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "amp/alarms.h"
#include "amp/commands.h"
#include "amp/link.h"
#include "amp/telemetry.h"
#include "amp/thermal.h"
#include "core/clock.h"
#include "core/works.h"
#include "test_support.h"

namespace hfamp::test {
namespace {

using Codes = std::vector<std::int32_t>;

// Runs the thermal code on a simulated platform and a private Works. Tests set readings, call one
// function and compare the alarm list, the queued commands or the files in the simulated folder.
// Members are destroyed in reverse order, so works goes before the setup and sim objects it points
// to.
struct ThermalFixture : ::testing::Test {
    SimFixture sim;
    SetupRecord setup;
    std::unique_ptr<Works> works = std::make_unique<Works>();
    Works* w = works.get();

    void SetUp() override {
        w->platform = sim.platform.get();
        w->setup = &setup;
        InitAlarmDescriptors(w);
        // Muted alarms would make GestTemperatureFunction do nothing, and without loadDone the fan
        // decision waits, so both are set for normal running.
        w->alarmsMuted.store(0);
        w->loadDone.store(1);
    }

    // Table 0 has to be read first, because the other tables copy it when their own file is
    // missing or has no usable row.
    void LoadTables() {
        for (int t = 0; t < kFanTables; ++t) ReadVentolaFile(w, t);
    }

    std::vector<std::pair<float, int>> RowsOf(int table) {
        std::vector<std::pair<float, int>> out;
        for (const FanRow& r : w->fanTable[static_cast<std::size_t>(table)]) out.emplace_back(r.temperature, r.percent);
        return out;
    }

    // Takes codes in queue order until a negative one reports that the queue is empty. Every call
    // therefore leaves nothing behind for the next step.
    Codes Drain() {
        Codes out;
        for (std::int32_t c; (c = TakeCmdLinear(w)) >= 0;) out.push_back(c);
        return out;
    }

    Codes List() {
        std::int32_t codes[kAlarmSlots];
        const int n = CopyAlarmList(w, codes, kAlarmSlots);
        // Pointers do not convert to int32_t, so the braces choose the vector's range constructor
        // and copy the first n codes.
        return {codes, codes + n};
    }

    // One status answer's fan pass; the link then sends what was queued.
    Codes FanPass(float temp1, float temp2 = 0.0f) {
        w->temp1.store(temp1);
        w->temp2.store(temp2);
        searchPercentVentola(w);
        Codes sent = Drain();
        // Plays the link's part: once a fan command has gone out, the pending flag is cleared.
        // Left at 1, it would keep the next pass from queuing anything.
        for (std::int32_t c : sent)
            if (c == CMD_FN || c == CMD_FN_CPU) w->fanSendPending.store(0);
        return sent;
    }
};

using Rows = std::vector<std::pair<float, int>>;
// Each row holds from its temperature up to the next one; below 45 the first row's 70 % still
// applies.
const Rows kDefaults{{45.0f, 70}, {50.0f, 80}, {55.0f, 100}};

// ---------------------------------------------------------------- fan table files

TEST_F(ThermalFixture, MissingFilesGiveTheDefaultsToEveryTable) {
    LogCapture log;
    LoadTables();
    for (int t = 0; t < kFanTables; ++t) EXPECT_EQ(RowsOf(t), kDefaults) << t;
    EXPECT_TRUE(log.contains("Ventola File 0 not FOUND!!\n"));
    EXPECT_TRUE(log.contains("Ventola File 2 not FOUND!!\n"));
    EXPECT_TRUE(log.contains("->FAN :50.00: 80 \n"));
}

TEST_F(ThermalFixture, MissingSsbAndDigitalTablesBorrowTableZero) {
    sim.dir.write("ventola.txt", "; standard\n40 30\n60 90\n");
    // The carriage returns of this file must not spoil the percent values at the ends of its
    // lines.
    sim.dir.write("ventolaDIG.txt", "35 50\r\n65 100\r\n");
    LogCapture log;
    LoadTables();
    EXPECT_EQ(RowsOf(0), (Rows{{40.0f, 30}, {60.0f, 90}}));
    EXPECT_EQ(RowsOf(1), RowsOf(0));
    EXPECT_EQ(RowsOf(2), (Rows{{35.0f, 50}, {65.0f, 100}}));
    EXPECT_TRUE(log.contains("N 2 row - Ventola File 0 \n"));
    EXPECT_TRUE(log.contains("->t:35.00: 50 \n"));
}

TEST_F(ThermalFixture, BadLinesAreSkippedAndValuesKeptInRange) {
    // A row needs two numbers parted by white space, so "50,80" and the lone "45" are skipped, as
    // are temperatures that are not finite in a float, such as 1e40 and the 400 nines. Percents
    // are cut to whole numbers and kept within 0 to 100: 60.9 becomes 60, -5 becomes 0 and 1e30
    // becomes 100. Rows stay in file order, so -20 remains behind 75.
    sim.dir.write("ventola.txt",
                  ";comment 1 2\n"
                  "\n"
                  "   \t\n"
                  "abc def\n"
                  "45\n"
                  "nan 20\n"
                  "1e40 50\n"
                  "50,80\n"
                  "  30.5   60.9 trailing words\n"
                  "40 -5\n"
                  "70 250\n"
                  "75 1e30\n"
                  "-20 10\n" +
                      std::string(400, '9') + " 5\n" +
                      "80\t100\n");
    ReadVentolaFile(w, 0);
    EXPECT_EQ(RowsOf(0), (Rows{{30.5f, 60}, {40.0f, 0}, {70.0f, 100}, {75.0f, 100}, {-20.0f, 10}, {80.0f, 100}}));
}

TEST_F(ThermalFixture, TablesAreBoundedAndAnEmptyFileFallsBack) {
    std::string many;
    // The remainder by 101 keeps every percent within 0 to 100, so only the row limit can shorten
    // the table.
    for (int i = 0; i < kMaxFanRows + 50; ++i) many += std::to_string(i) + " " + std::to_string(i % 101) + "\n";
    sim.dir.write("ventola.txt", many);
    sim.dir.write("ventolaSSB.txt", "; only comments\n\nxyz\n");
    LogCapture log;
    ReadVentolaFile(w, 0);
    ReadVentolaFile(w, 1);
    // A table number outside the range is ignored; the checks below still find tables 0 and 1 as
    // they were read.
    ReadVentolaFile(w, 7);  // no such table
    ReadVentolaFile(w, -1);
    ASSERT_EQ(w->fanTable[0].size(), static_cast<std::size_t>(kMaxFanRows));
    // The last temperature equals its row number, which shows that the first rows are kept and the
    // surplus at the end is dropped.
    EXPECT_EQ(w->fanTable[0].back().temperature, static_cast<float>(kMaxFanRows - 1));
    EXPECT_EQ(w->fanTable[1].size(), w->fanTable[0].size());  // borrowed
}

// ---------------------------------------------------------------- fan decision

TEST_F(ThermalFixture, FanFollowsTheTableWithHysteresisDownwards) {
    LoadTables();
    // One degree of hysteresis: the fan slows down only when the temperature is more than one
    // degree below the row that set its present speed.
    w->Isteresi2.store(1);
    // The steps share one state and must run in this order. After 60.0 the fan is at 100 %; 54.5
    // is not below 54, so nothing is sent, while 53.9 is and gives 80 %. From there 49.5 is not
    // below 49, but 48.9 is and gives 70 %.
    struct Step {
        float t;
        int percent;     // fanPercentPrev after the pass (what was last queued)
        bool sent;
    } steps[] = {
        {40.0f, 70, true},   // first decision always sends
        {44.0f, 70, false},  {52.0f, 80, true},  {60.0f, 100, true}, {54.5f, 100, false},
        {53.9f, 80, true},   // below 55 - 1
        {49.5f, 80, false},  // inside the hysteresis of the 50 °C row
        {48.9f, 70, true},   {50.0f, 80, true},  // rising goes at once
        {20.0f, 70, true},
    };
    for (const Step& s : steps) {
        const Codes sent = FanPass(s.t);
        EXPECT_EQ(w->fanPercentPrev.load(), s.percent) << s.t;
        EXPECT_EQ(sent, s.sent ? Codes{CMD_FN} : Codes{}) << s.t;
    }
}

TEST_F(ThermalFixture, TableSearchEdges) {
    LoadTables();
    struct Case {
        float t;
        int percent;
    } cases[] = {{-40.0f, 70}, {44.99f, 70}, {45.0f, 70}, {49.99f, 70}, {50.0f, 80}, {54.99f, 80}, {55.0f, 100},
                 {200.0f, 100}};
    for (const Case& c : cases) {
        // -1 means that nothing has been sent yet, so the hysteresis of the case before cannot
        // hold its percent.
        w->fanPercentPrev.store(-1);
        FanPass(c.t);
        EXPECT_EQ(w->fanPercent.load(), c.percent) << c.t;
    }
    // The higher of the two sensors decides.
    w->fanPercentPrev.store(-1);
    FanPass(40.0f, 52.0f);
    EXPECT_EQ(w->fanPercent.load(), 80);

    // The search the other way round finds the temperature of the row with a given percent. It
    // gives 0 when no row has that percent or there is no table.
    EXPECT_EQ(SearchTemperatureFromVentola(80, w->fanTable[0].data(), 3), 50.0f);
    EXPECT_EQ(SearchTemperatureFromVentola(55, w->fanTable[0].data(), 3), 0.0f);
    EXPECT_EQ(SearchTemperatureFromVentola(80, nullptr, 3), 0.0f);
}

TEST_F(ThermalFixture, FanWaitsForStartUpAndForThePreviousCommand) {
    LoadTables();
    w->loadDone.store(0);
    EXPECT_EQ(FanPass(60.0f), Codes{});
    w->loadDone.store(1);
    w->fanSendPending.store(1);
    // Called directly, with the temperatures of the last pass still in place, so that only the
    // pending flag can stop the command.
    searchPercentVentola(w);
    EXPECT_EQ(Drain(), Codes{});
    // The skipped decision is not recorded as sent, so the next pass still sees it as due and
    // queues it.
    EXPECT_EQ(w->fanPercentPrev.load(), -1);
    w->fanSendPending.store(0);
    EXPECT_EQ(FanPass(60.0f), Codes{CMD_FN});
    EXPECT_EQ(w->fanSendPending.load(), 0);
}

TEST_F(ThermalFixture, StartUpPercentWithoutARowWaitsForTheReinitialisation) {
    sim.dir.write("ventola.txt", "40 30\n60 90\n");
    LoadTables();
    w->fanPercentPrev.store(100);  // as the start-up list leaves it; no row has 100 %
    EXPECT_EQ(FanPass(50.0f), Codes{});
    // After this the next pass counts as a first decision and is sent although it lowers the fan
    // from 100 to 30 %. At 50.0 the 40 degree row applies.
    InitThermalVar(w);
    EXPECT_EQ(FanPass(50.0f), Codes{CMD_FN});
    EXPECT_EQ(w->fanPercent.load(), 30);
}

TEST_F(ThermalFixture, FanModeChoosesTheTableAndAChangeResends) {
    sim.dir.write("ventolaSSB.txt", "0 20\n50 40\n");
    LoadTables();
    EXPECT_EQ(FanPass(52.0f), Codes{CMD_FN});
    EXPECT_EQ(w->fanPercent.load(), 80);
    // The same temperature again asks for the same percent, so no second command is queued.
    EXPECT_EQ(FanPass(52.0f), Codes{});

    w->FANmode.store(1);
    // Table 1 gives 40 % at 52.0, less than the 80 % now running. The flag makes the pass send it
    // in spite of the hysteresis, and the pass clears the flag.
    w->fanModeChanged.store(1);
    EXPECT_EQ(FanPass(52.0f), Codes{CMD_FN});  // 40 % although lower: the mode changed
    EXPECT_EQ(w->fanPercent.load(), 40);
    EXPECT_EQ(w->fanModeChanged.load(), 0);

    w->FANmode.store(9);  // unknown mode: table 0
    FanPass(52.0f);
    EXPECT_EQ(w->fanPercent.load(), 80);
}

TEST_F(ThermalFixture, ProcessorFanRunsOnlyWhileTheAmplifierFanIsOff) {
    // The row at 0 degrees keeps the amplifier fan at 0 % up to 45, which is the condition for the
    // processor rule.
    sim.dir.write("ventola.txt", "0 0\n45 70\n");
    LoadTables();
    // The same hysteresis serves the processor rule: with the limit at 80, the fan stays on at
    // 79.5 and goes off at 78.9, below 79.
    w->Isteresi2.store(1);
    w->CPUTempVentola.store(80);
    w->CPUPercVentola.store(70);
    struct Step {
        float amp, cpu;
        Codes sent;
        int cpuLast;
    } steps[] = {
        {30.0f, 60.0f, {CMD_FN}, 0},          // amplifier fan 0 %
        {30.0f, 80.0f, {CMD_FN_CPU}, 70},     // processor at its limit
        {30.0f, 79.5f, {}, 70},               // inside the hysteresis
        {30.0f, 78.9f, {CMD_FN_CPU}, 0},
        {50.0f, 90.0f, {CMD_FN}, 0},          // amplifier fan on: no processor rule
        {50.0f, 90.0f, {}, 0},
    };
    for (const Step& s : steps) {
        w->cpuTemp.store(s.cpu);
        // The graphics value stays 5 degrees lower, so it is the processor temperature that
        // reaches the limit.
        w->gpuTemp.store(s.cpu - 5.0f);
        EXPECT_EQ(FanPass(s.amp), s.sent) << s.amp << " " << s.cpu;
        EXPECT_EQ(w->cpuFanLast.load(), s.cpuLast) << s.amp << " " << s.cpu;
    }
    EXPECT_EQ(w->cpuFanPercent.load(), 0);
}

TEST_F(ThermalFixture, ProcessorFanPercentStaysAPercent) {
    sim.dir.write("ventola.txt", "0 0\n");
    LoadTables();
    w->CPUTempVentola.store(50);
    w->CPUPercVentola.store(5000);
    w->cpuTemp.store(60.0f);
    // Two passes are made because the first one sends the amplifier fan's own 0 %; the processor
    // rule gets its turn in the second.
    FanPass(20.0f);
    FanPass(20.0f);
    EXPECT_EQ(w->cpuFanPercent.load(), 100);
}

// ---------------------------------------------------------------- temperature bands

TEST_F(ThermalFixture, BoardSensorBands) {
    // With a limit of 70 the warning band starts at 70 - 3 = 67. The high alarm needs more than 70
    // and holds until the reading is below 67 again.
    w->Isteresi1.store(3);
    // The steps build on each other and must keep their order. Commands are queued only on
    // entering and leaving the high band, so 75.0 after 70.1 adds none. The protection alarm
    // outlasts the cooling, and a new warning at 67.5 is listed beside it.
    struct Step {
        float t;
        Codes listed;
        Codes commands;
    } steps[] = {
        {66.9f, {}, {}},
        {67.0f, {ERR_TEMP1_WARN}, {}},
        {68.0f, {ERR_TEMP1_WARN}, {}},
        {70.0f, {ERR_TEMP1_WARN}, {}},
        {70.1f, {ERR_TEMP1_HIGH}, {CMD_MP1, CMD_AT_MAX, CMD_AB0}},
        {75.0f, {ERR_TEMP1_HIGH}, {}},
        {68.0f, {ERR_TEMP1_HIGH}, {}},  // leaving the high band skips the warning logic
        {66.9f, {ERR_TEMP1_PROT}, {CMD_AB1}},
        {66.0f, {ERR_TEMP1_PROT}, {}},
        {67.5f, {ERR_TEMP1_PROT, ERR_TEMP1_WARN}, {}},
        {60.0f, {ERR_TEMP1_PROT}, {}},
        {71.0f, {ERR_TEMP1_HIGH}, {CMD_MP1, CMD_AT_MAX, CMD_AB0}},  // protection alarm replaced
    };
    for (const Step& s : steps) {
        GestTemperatureFunction(w, ERR_TEMP1_HIGH, ERR_TEMP1_PROT, ERR_TEMP1_WARN, s.t, 70.0f);
        EXPECT_EQ(List(), s.listed) << s.t;
        EXPECT_EQ(Drain(), s.commands) << s.t;
    }
}

TEST_F(ThermalFixture, HeatSinkSensorUsesItsOwnCodes) {
    // With a limit of 60 the warning band starts at 55, so 56 warns, 61 is high and 54 leaves the
    // high band.
    w->Isteresi1.store(5);
    GestTemperatureFunction(w, ERR_TEMP2_HIGH, ERR_TEMP2_PROT, ERR_TEMP2_WARN, 56.0f, 60.0f);
    EXPECT_EQ(List(), Codes{ERR_TEMP2_WARN});
    GestTemperatureFunction(w, ERR_TEMP2_HIGH, ERR_TEMP2_PROT, ERR_TEMP2_WARN, 61.0f, 60.0f);
    EXPECT_EQ(List(), Codes{ERR_TEMP2_HIGH});
    GestTemperatureFunction(w, ERR_TEMP2_HIGH, ERR_TEMP2_PROT, ERR_TEMP2_WARN, 54.0f, 60.0f);
    EXPECT_EQ(List(), Codes{ERR_TEMP2_PROT});
    // The protection bit is still set after the cooling, in step with the protection alarm in the
    // list.
    EXPECT_EQ(w->alarmState.load() & kAlarmStateProtection, kAlarmStateProtection);
}

TEST_F(ThermalFixture, NothingWhileMutedOrWithoutANumber) {
    w->alarmsMuted.store(1);
    GestTemperatureFunction(w, ERR_TEMP1_HIGH, ERR_TEMP1_PROT, ERR_TEMP1_WARN, 90.0f, 70.0f);
    w->alarmsMuted.store(0);
    // Every ordered comparison with NaN is false, so a missing reading or limit fits no band;
    // neither may raise an alarm or queue a command.
    GestTemperatureFunction(w, ERR_TEMP1_HIGH, ERR_TEMP1_PROT, ERR_TEMP1_WARN, std::nanf(""), 70.0f);
    GestTemperatureFunction(w, ERR_TEMP1_HIGH, ERR_TEMP1_PROT, ERR_TEMP1_WARN, 90.0f, std::nanf(""));
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(Drain(), Codes{});
}

TEST_F(ThermalFixture, OverTemperatureWritesAMarkedLogLineAndStopsThePeriodicLines) {
    w->EnableLOGTemp.store(1);
    // Marks the periodic log as running, so the 0 expected below shows that the over-temperature
    // stopped it.
    w->logTempReset.store(1);
    w->Isteresi1.store(3);
    GestTemperatureFunction(w, ERR_TEMP1_HIGH, ERR_TEMP1_PROT, ERR_TEMP1_WARN, 72.0f, 70.0f);
    const std::string log = sim.dir.read("LOGtemp.txt");
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // file begins with the header.
    EXPECT_EQ(log.rfind(";TX,Temp1,Temp2,FDD,SWR\n", 0), 0u) << log;
    EXPECT_NE(log.find(" -> protezione attiva\n"), std::string::npos) << log;
    EXPECT_EQ(w->logTempReset.load(), 0);
    // The timer is a minute old and a line would be due, so the unchanged file proves that the
    // cleared flag holds it back.
    w->logTempTimer.store(NowMs() - 60000);
    LogTempPeriodic(w);
    EXPECT_EQ(sim.dir.read("LOGtemp.txt"), log);
}

// ---------------------------------------------------------------- temperature log

TEST_F(ThermalFixture, LogLinesAppendAfterTheHeaderAndDeleteRemovesTheFile) {
    // A fixed date text lets the log lines be compared as whole strings.
    std::snprintf(w->dateTimeText, sizeof w->dateTimeText, "12/03/2024 10:11:12");
    w->temp1.store(45.34f);
    w->temp2.store(38.0f);
    w->pwrFwd.store(5.5f);
    w->swr.store(1.234f);
    w->adcCurrent.store(2048.0f);
    w->tinyAdcAmp.store(200);
    w->ampStatus1.store(0x01);
    // The supply voltage comes from the conversion itself, because its result depends on the
    // amplifier variant.
    const std::string values =
        Format("45.3,38.0,5.5W,1.23,%04.01fV,07.0A", static_cast<double>(CalvTensVadcAmp(w, 200)));

    LogTempFunction(w, 0);
    // Bit 0 of ampStatus1 fills the TX column, 1 in the first line and 0 in the second. The
    // argument 1 adds the protection mark, 0 writes a plain line and -1 deletes the file.
    w->ampStatus1.store(0x00);
    LogTempFunction(w, 1);
    EXPECT_EQ(sim.dir.read("LOGtemp.txt"), ";TX,Temp1,Temp2,FDD,SWR\n"
                                           "12/03/2024 10:11:12 , 1," + values + "\n"
                                           "12/03/2024 10:11:12 , 0," + values + " -> protezione attiva\n");
    LogTempFunction(w, -1);
    EXPECT_FALSE(sim.dir.exists("LOGtemp.txt"));
    LogTempFunction(w, -1);  // already gone: fine
}

TEST_F(ThermalFixture, LogIsLostWhenTheFolderCannotBeMadeWritable) {
    // A result other than 0 makes the remount fail; the line is then dropped with a message and no
    // file is created.
    sim.platform->remountRwResult = 1;
    LogCapture log;
    LogTempFunction(w, 0);
    EXPECT_FALSE(sim.dir.exists("LOGtemp.txt"));
    EXPECT_TRUE(log.contains("can't mount rw /opt/set/ error"));
}

TEST_F(ThermalFixture, LogRestartsOnTheFirstTransmissionThenEveryFiveSeconds) {
    sim.dir.write("LOGtemp.txt", ";TX,Temp1,Temp2,FDD,SWR\nold line\n");
    w->EnableLOGTemp.store(1);
    // Without transmission the old file is kept, so the values of the last run stay readable until
    // the next one starts.
    CheckLogTempRestart(w);  // not transmitting
    EXPECT_NE(sim.dir.read("LOGtemp.txt").find("old line"), std::string::npos);

    w->ampStatus1.store(0x01);
    CheckLogTempRestart(w);
    std::string log = sim.dir.read("LOGtemp.txt");
    EXPECT_EQ(log.find("old line"), std::string::npos);
    auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
    // Header and first line: the restart removes the old file and writes a reading at once, not
    // five seconds later.
    EXPECT_EQ(lines(log), 2);
    EXPECT_EQ(w->logTempReset.load(), 1);

    CheckLogTempRestart(w);  // once per run
    LogTempPeriodic(w);      // less than 5 s since the restart
    EXPECT_EQ(lines(sim.dir.read("LOGtemp.txt")), 2);
    // Setting the timer back five seconds stands in for waiting and makes exactly one line due.
    w->logTempTimer.store(NowMs() - 5000);
    LogTempPeriodic(w);
    EXPECT_EQ(lines(sim.dir.read("LOGtemp.txt")), 3);
    // The line just written started a new interval, so an immediate second call adds nothing.
    LogTempPeriodic(w);
    EXPECT_EQ(lines(sim.dir.read("LOGtemp.txt")), 3);

    w->EnableLOGTemp.store(0);
    // A line is long overdue here, so only the disabled setting can keep the count at 3.
    w->logTempTimer.store(NowMs() - 60000);
    LogTempPeriodic(w);
    EXPECT_EQ(lines(sim.dir.read("LOGtemp.txt")), 3);
}

}  // namespace
}  // namespace hfamp::test
