// The web panel's side of the record: web.txt, the keys a browser holds,
// the status and tune JSON and the meters' history.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>

#include "../setup/setup_rig.h"
#include "amp/alarms.h"
#include "core/works.h"
#include "tuner/tune_memory.h"
#include "web/web_history.h"
#include "web/web_keys.h"
#include "web/web_settings.h"
#include "web/web_status.h"

namespace hfamp::test {
namespace {

using nlohmann::json;

// ---- web.txt ----

TEST(WebSettingsFile, ReadTable) {
    // A bad value costs only its own key: with "Enabled: yes" and "Port: 9000" the panel stays off
    // but the port is taken, and a bad port falls back to 8443 while Enabled: 1 still counts. Bad
    // lines are logged and do not make the read fail.
    struct Case {
        const char* name;
        const char* file;  // nullptr: no file
        bool enabled;
        int port;
        const char* logged;  // a line that must be logged, or nullptr for none
    } cases[] = {
        {"missing: the defaults", nullptr, false, 8443, nullptr},
        {"empty", "", false, 8443, nullptr},
        {"both set", "Enabled: 1\nPort: 9443\n", true, 9443, nullptr},
        {"CRLF lines", "Enabled: 1\r\nPort: 10443\r\n", true, 10443, nullptr},
        {"no final line feed", "Port: 443\nEnabled: 1", true, 443, nullptr},
        {"comments and blank lines", "; the web panel\n\nEnabled: 1\n;Port: 1\n  \nPort: 8000\n", true, 8000, nullptr},
        {"no space after the colon", "Enabled:1\nPort:7000\n", true, 7000, nullptr},
        {"the last line of a key wins", "Enabled: 1\nEnabled: 0\n", false, 8443, nullptr},
        {"enabled not 0 or 1", "Enabled: yes\nPort: 9000\n", false, 9000, "Enabled \"yes\" is not 0 or 1"},
        {"enabled 2", "Enabled: 2\n", false, 8443, "Enabled \"2\" is not 0 or 1"},
        {"port 0", "Enabled: 1\nPort: 0\n", true, 8443, "Port \"0\" is not 1 to 65535"},
        {"port too big", "Port: 65536\n", false, 8443, "Port \"65536\" is not 1 to 65535"},
        {"port with letters", "Port: 84x3\n", false, 8443, "Port \"84x3\" is not 1 to 65535"},
        {"port negative", "Port: -1\n", false, 8443, "Port \"-1\" is not 1 to 65535"},
        {"port empty", "Port:\n", false, 8443, "Port \"\" is not 1 to 65535"},
        {"port far too long", "Port: 99999999999999999999999\n", false, 8443, "is not 1 to 65535"},
        {"not a key line", "Enabled 1\n", false, 8443, "line 1: not a \"Key: value\" line"},
        {"unknown key", "Enabled: 1\nAddress: 0.0.0.0\n", true, 8443, "line 2: unknown key \"Address\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig and log for each row, so that no file or log line of an earlier row can
        // satisfy a later one.
        Rig r;
        LogCapture log;
        // No file and an empty file are separate rows: nullptr writes nothing, "" makes a file of
        // no bytes.
        if (c.file) r.put(kWebSettingsFile, c.file);
        WebSettings s;
        // A marker text: the read succeeds in each row, bad lines included, and must then leave
        // error as it was.
        std::string error = "untouched";
        ASSERT_TRUE(ReadWebSettings(*r.w->platform, s, &error));
        EXPECT_EQ(error, "untouched");
        EXPECT_EQ(s.enabled, c.enabled);
        EXPECT_EQ(s.port, c.port);
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged));
        } else {
            // Where no line is expected, no captured line may even name the file, so a stray
            // warning on good input fails the row.
            for (const std::string& line : log.lines()) EXPECT_EQ(line.find("web.txt"), std::string::npos) << line;
        }
        // Start-up puts the same into the record.
        LoadWebSettings(r.w);
        // At start-up both flags take their value from the one Enabled key.
        EXPECT_EQ(r.w->webPanelOn.load(), c.enabled ? 1 : 0);
        EXPECT_EQ(r.w->webPanelChoice.load(), c.enabled ? 1 : 0);
        EXPECT_EQ(r.w->webPort.load(), c.port);
        EXPECT_EQ(r.has(kWebSettingsFile), c.file != nullptr) << "a missing file is not made";
    }
}

TEST(WebSettingsFile, ThereButUnreadableIsAnErrorAndTheDefaults) {
    Rig r;
    LogCapture log;
    // A directory under the file's name is there but can't be read as a file. This holds for root
    // too, whom a file without read permission would not stop.
    ASSERT_EQ(::mkdir(r.sim.dir.file(kWebSettingsFile).c_str(), 0700), 0);
    WebSettings s;
    // Neither value is a default, so the checks below show that a failed read resets the struct
    // and does not just leave it alone.
    s.enabled = true;
    s.port = 1;
    std::string error;
    EXPECT_FALSE(ReadWebSettings(*r.w->platform, s, &error));
    EXPECT_NE(error.find("can't read"), std::string::npos) << error;
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.port, kWebDefaultPort);
    // Switched on first, so the 0 checked below must have been written by the failed load.
    r.w->webPanelOn.store(1);
    LoadWebSettings(r.w);
    EXPECT_EQ(r.w->webPanelOn.load(), 0);
    EXPECT_TRUE(log.contains("the web panel stays off"));
}

TEST(WebSettingsFile, SaveRoundTrip) {
    // The ports are both ends of the allowed range and the default, with the switch both on and
    // off.
    for (const WebSettings& s : {WebSettings{true, 1}, WebSettings{false, 65535}, WebSettings{true, 8443}}) {
        SCOPED_TRACE(s.port);
        Rig r;
        // An older file is already there: the save replaces it whole, so its comment line goes and
        // nothing is appended to it.
        r.put(kWebSettingsFile, "; old\nEnabled: 0\n");
        ASSERT_TRUE(WriteWebSettings(*r.w->platform, s));
        EXPECT_EQ(r.get(kWebSettingsFile), "Enabled: " + std::to_string(s.enabled ? 1 : 0) +
                                               "\nPort: " + std::to_string(s.port) + "\n");
        WebSettings back;
        ASSERT_TRUE(ReadWebSettings(*r.w->platform, back));
        EXPECT_EQ(back.enabled, s.enabled);
        EXPECT_EQ(back.port, s.port);
        // The temporary name must not be left beside the saved file.
        EXPECT_FALSE(r.has(".web.txt.tmp"));
    }
}

// ---- keys held in a browser ----

TEST(WebKeysHold, DownUpAndTheHoldTimeout) {
    // Outside the inner scope, so that the bits can still be read once the keys object is gone.
    Works works;
    {
        WebKeys keys(&works);
        // Keys run from 1 to 6; a number on either side is refused and sets no bit.
        EXPECT_FALSE(keys.press(0, true, 0));
        EXPECT_FALSE(keys.press(7, true, 0));
        EXPECT_EQ(works.webKeysDown.load(), 0);

        EXPECT_TRUE(keys.press(1, true, 0));  // a clock at 0 holds the key too
        EXPECT_TRUE(keys.press(6, true, 100));
        // Key n is bit n - 1: key 1 gives 0x01 and key 6 gives 0x20, together 0x21.
        EXPECT_EQ(works.webKeysDown.load(), 0x21);
        EXPECT_TRUE(keys.anyHeld());

        // The page repeats "down" every 500 ms: key 6 stays, key 1 (no repeat) goes at 2 s.
        for (std::int64_t t = 600; t <= 2100; t += 500) {
            // Runs at 600, 1100, 1600 and 2100. Key 6 is renewed just before each sweep, while key
            // 1 was last pressed at 0: at 1600 it is still held, at 2100 it is past the limit and
            // goes.
            keys.press(6, true, t);
            keys.releaseForgotten(t);
        }
        EXPECT_EQ(works.webKeysDown.load(), 0x20);
        // The age counts from the last press, at 2100. One millisecond short of the limit the key
        // stays; at the limit itself it goes.
        keys.releaseForgotten(2100 + WebKeys::kHoldTimeoutMs - 1);
        EXPECT_EQ(works.webKeysDown.load(), 0x20);
        keys.releaseForgotten(2100 + WebKeys::kHoldTimeoutMs);
        EXPECT_EQ(works.webKeysDown.load(), 0);
        EXPECT_FALSE(keys.anyHeld());

        EXPECT_TRUE(keys.press(3, true, 5000));
        EXPECT_TRUE(keys.press(3, false, 5100));
        EXPECT_EQ(works.webKeysDown.load(), 0);
        EXPECT_TRUE(keys.press(3, false, 5200));  // "up" twice is fine

        // Keys 2 and 4 set 0x02 and 0x08 and are still down when the scope ends, so the destructor
        // has something to let go.
        keys.press(2, true, 6000);
        keys.press(4, true, 6000);
        // The bit of key 5, which this object did not press. A destructor that stored 0 instead of
        // clearing its own bits would drop it.
        works.webKeysDown.fetch_or(0x10);  // another holder's key
    }
    // Gone with its holder: its own keys are let go, the other's stays.
    EXPECT_EQ(works.webKeysDown.load(), 0x10);
}

// ---- the status ----

struct StatusRig : Rig {
    // Runs before a case adds an alarm, so the descriptors are filled in and nothing is muted by
    // then.
    StatusRig() {
        InitAlarmDescriptors(w);
        w->alarmsMuted.store(0);
        w->MAXbank.store(3);
    }
    // Parses without exceptions, so text that is not JSON fails the check with the text itself in
    // the message.
    json Status() {
        const std::string text = WebStatusJson(w);
        json j = json::parse(text, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << text;
        return j;
    }
};

TEST(WebStatus, CarriesTheRecordsValues) {
    StatusRig r;
    Works* w = r.w;
    w->screenId.store(SCR_TUNE);
    w->ampStatus1.store(0x01);
    w->pwrFwd.store(512.5f);
    w->pwrRefl.store(12.25f);
    w->pwrIn.store(20.5f);
    w->swr.store(1.5f);
    w->temp1.store(31.5f);
    w->temp2.store(45.25f);
    // 4096 must come out as 14.05 A; the history case stores half of it and expects half the
    // current.
    w->adcCurrent.store(4096.0f);
    w->ampVariant.store('1');
    // 100 counts make about 25.02 V by the sum in the last check: 100 * 3.3 * 348 / 255 / 18.
    w->tinyAdcAmp.store(100);
    w->txFrequency.store(7100000);
    {
        // The rows are filled under their lock, in a scope that frees it before Status() runs. The
        // 7100000 stored above lies between this row's start and stop, which is why the band reads
        // 40m.
        std::lock_guard<std::mutex> lock(w->bandLock);
        std::snprintf(w->bandRows[0].name, sizeof w->bandRows[0].name, "40m");
        w->bandRows[0].start = 7000000;
        w->bandRows[0].stop = 7300000;
    }
    w->bandCount.store(1);
    // Counts from 0 here and from 1 in the JSON, so 1 becomes antenna 2. The bank below is not
    // shifted: 2 stays 2.
    w->antennaIdx.store(1);
    w->NumBanco.store(2);
    w->ampBypassed.store(0);
    // A step number, not decibels: 3 comes out as 5 dB.
    w->attenuator.store(3);
    w->LocalRemote.store(1);
    w->autotuneState.store(1);
    w->tuneState.store(405);
    SetTuneLabel(w, "Tune Data Loaded (L12,C34,LC)");
    // Added in the order in which the rows below read them back, as alarms 0 and 1. Only the first
    // counts as an error.
    AddErrore(w, ERR_HI_SWR);
    AddErrore(w, ERR_TUNE_MAX_SWR);

    const json j = r.Status();
    const struct {
        const char* pointer;
        json want;
    } table[] = {
        {"/screen", "tune"},
        {"/transmitting", true},
        {"/forwardW", 512.5},
        {"/reflectedW", 12.25},
        {"/inputW", 20.5},
        {"/swr", 1.5},
        {"/boardC", 31.5},
        {"/heatsinkC", 45.25},
        {"/currentA", 14.05f},
        {"/band", "40m"},
        {"/frequencyKHz", 7100.0},
        {"/antenna", 2},
        {"/bank", 2},
        {"/standby", false},
        {"/attenuator", "5dB"},
        {"/attenuatorDb", 5},
        {"/mode", "remote"},
        {"/tune/state", "coarse search"},
        {"/tune/text", "Tune Data Loaded (L12,C34,LC)"},
        {"/tune/message", "Press Tune Key to abort"},
        {"/alarms/0/code", "ERR_HI_SWR"},
        {"/alarms/0/text", "HI SWR error"},
        {"/alarms/0/error", true},
        {"/alarms/1/code", "ERR_TUNE_MAX_SWR"},
        {"/alarms/1/text", "Auto Tune Max SWR"},
        {"/alarms/1/error", false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.pointer);
        // A pointer reaches into nested values: /alarms/0/code is the code of the first alarm.
        const json::json_pointer p(row.pointer);
        // A missing path ends the case here, since at() would throw for it.
        ASSERT_TRUE(j.contains(p)) << j.dump();
        // Floats get a margin, because a value such as 14.05f is not the same number once it is a
        // double. Texts, flags and whole numbers must be equal.
        if (row.want.is_number_float())
            EXPECT_NEAR(j.at(p).get<double>(), row.want.get<double>(), 1e-4);
        else
            EXPECT_EQ(j.at(p), row.want);
    }
    EXPECT_EQ(j["alarms"].size(), 2u);
    // The supply as the screen computes it, on the 120 W variant.
    EXPECT_NEAR(j["supplyV"].get<double>(), 100 * 3.3 * 348.0 / 255.0 / 18.0, 1e-3);
}

TEST(WebStatus, QuietUnitAndTheScreensOwnTexts) {
    StatusRig r;
    Works* w = r.w;
    w->txFrequency.store(27000000);  // the band box's "NOPA"
    w->ampVariant.store('0');
    w->tinyAdcAmp.store(255);  // above 20 V on the 60 W variant: "-----" on the screen
    // JSON has no NaN, so this one has to come out as null and not as text a browser can't parse.
    w->swr.store(NAN);
    const json j = r.Status();
    EXPECT_EQ(j["screen"], "main");
    EXPECT_EQ(j["transmitting"], false);
    EXPECT_EQ(j["band"], "NOPA");
    EXPECT_EQ(j["standby"], true);
    // In standby a word takes the place of the step, so the decibel field is null rather than a
    // misleading 0.
    EXPECT_EQ(j["attenuator"], "StdBy");
    EXPECT_TRUE(j["attenuatorDb"].is_null());
    EXPECT_TRUE(j["supplyV"].is_null());
    EXPECT_TRUE(j["swr"].is_null());
    EXPECT_EQ(j["mode"], "local");
    EXPECT_EQ(j["tune"]["state"], "idle");
    EXPECT_EQ(j["tune"]["message"], "");
    EXPECT_TRUE(j["alarms"].is_array());
    EXPECT_TRUE(j["alarms"].empty());
    // Except for the frequency none of these was set here, and still they must be numbers.
    for (const char* number : {"forwardW", "reflectedW", "inputW", "heatsinkC", "boardC", "currentA", "frequencyKHz"})
        EXPECT_TRUE(j[number].is_number()) << number;
}

TEST(WebStatus, TuneStatesInWords) {
    StatusRig r;
    const struct {
        // Without a running tune the state does not count: 405 is "idle" with 0 here, though the
        // same 405 reads "coarse search" while one runs. A running state with no words of its own,
        // such as 999, reads "running".
        int running;
        int state;
        const char* words;
    } table[] = {
        {0, 405, "idle"},           {1, 202, "waiting for drive"}, {1, 402, "waiting for drive"},
        {1, 400, "coarse search"},  {1, 408, "coarse search"},     {1, 410, "sorting"},
        {1, 452, "refining"},       {1, 205, "fine tune"},         {1, 457, "fine tune"},
        {1, 210, "settling"},       {1, 211, "storing"},           {1, 999, "running"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.state);
        r.w->autotuneState.store(static_cast<std::uint8_t>(row.running));
        r.w->tuneState.store(row.state);
        EXPECT_EQ(r.Status()["tune"]["state"], row.words);
    }
}

TEST(WebStatus, AlarmNamesFollowTheCodes) {
    StatusRig r;
    const struct {
        std::int32_t code;
        const char* name;
    } table[] = {{ERR_TEMP1_PROT, "ERR_TEMP1_PROT"}, {ERR_WEBSOCKET, "ERR_WEBSOCKET"},
                 {ERR_BAND_STANDBY, "ERR_BAND_STANDBY"}, {ERR_SERIAL_OPEN, "ERR_SERIAL_OPEN"},
                 {ERR_TUNE_LOW_PWR, "ERR_TUNE_LOW_PWR"}};
    for (const auto& row : table) AddErrore(r.w, row.code);
    const json alarms = r.Status()["alarms"];
    // The loop below takes its indexes from the table, so a list of another length must stop the
    // case first.
    ASSERT_EQ(alarms.size(), std::size(table));
    for (std::size_t i = 0; i < std::size(table); ++i) {
        EXPECT_EQ(alarms[i]["code"], table[i].name);
        EXPECT_EQ(alarms[i]["number"], table[i].code);
        AlarmTile tile;
        ASSERT_TRUE(GetAlarmTile(r.w, static_cast<int>(i), &tile));
        // The first line must be the one GetAlarmTile gives for the same index, so the page and
        // the tile can't come to differ in wording.
        EXPECT_EQ(alarms[i]["lines"][0], std::string(tile.line1));
    }
}

// ---- the history ----

WebSample SampleAt(int i) {
    // Depends on i alone, so a case can build the expected sample again from its index. For i = 12
    // the forward power is 12, the SWR 1.5 (12 % 7 is 5) and the heatsink 32 (12 % 5 is 2).
    WebSample s;
    // Samples lie one second apart, matching the period of 1 in the JSON.
    s.unixMs = 1'700'000'000'000LL + i * 1000LL;
    s.forwardW = static_cast<float>(i);
    s.reflectedW = static_cast<float>(i) / 10;
    s.swr = 1.0f + static_cast<float>(i % 7) / 10;
    s.heatsinkC = 30.0f + static_cast<float>(i % 5);
    s.boardC = 25.0f;
    s.currentA = static_cast<float>(i % 3);
    return s;
}

TEST(WebHistoryRing, WrapsAndReturnsTheLastSecondsInOrder) {
    struct Case {
        int added;
        // Held to between 1 and 900: 0 and -4 both give the one newest sample, 5000 gives 900. An
        // empty ring gives none whatever is asked.
        int seconds;
        // The number added less the number returned: 2000 samples and 10 seconds start at 1990,
        // 901 samples and 900 seconds at 1, as sample 0 has been overwritten.
        int expectFirst;  // index of the first sample returned
        int expectCount;
    } cases[] = {
        {0, 900, 0, 0},     {5, 900, 0, 5},     {5, 3, 2, 3},        {900, 900, 0, 900},
        {901, 900, 1, 900}, {2000, 10, 1990, 10}, {2000, 900, 1100, 900}, {2000, 0, 1999, 1},
        {2000, 5000, 1100, 900}, {10, -4, 9, 1},
    };
    auto history = std::make_unique<WebHistory>();
    int added = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.added) + " samples, " + std::to_string(c.seconds) + " s");
        // Rows share one ring and only top it up, so the order of the rows matters. Samples can't
        // be taken out again, so a row that needs fewer than are in starts with a new ring.
        if (c.added < added) {
            history = std::make_unique<WebHistory>();
            added = 0;
        }
        for (; added < c.added; ++added) history->add(SampleAt(added));
        EXPECT_EQ(history->size(), static_cast<std::size_t>(std::min(added, 900)));
        const json j = json::parse(history->json(c.seconds));
        EXPECT_EQ(j["period"], 1);
        for (const char* column : {"t", "forwardW", "reflectedW", "swr", "heatsinkC", "boardC", "currentA"})
            ASSERT_EQ(j[column].size(), static_cast<std::size_t>(c.expectCount)) << column;
        for (int i = 0; i < c.expectCount; ++i) {
            const WebSample want = SampleAt(c.expectFirst + i);
            // The record keeps milliseconds, the JSON seconds with a fraction.
            ASSERT_NEAR(j["t"][i].get<double>(), static_cast<double>(want.unixMs) / 1000.0, 1e-3) << i;
            ASSERT_EQ(j["forwardW"][i].get<float>(), want.forwardW) << i;
            ASSERT_EQ(j["swr"][i].get<float>(), want.swr) << i;
            ASSERT_EQ(j["heatsinkC"][i].get<float>(), want.heatsinkC) << i;
        }
    }
}

TEST(WebHistoryRing, SamplesTheMetersOfTheRecord) {
    Works works;
    works.pwrFwd.store(100.0f);
    works.pwrRefl.store(4.0f);
    works.swr.store(1.5f);
    // temp1 is the board and temp2 the heatsink; the values differ, so a swap of the two would
    // show.
    works.temp1.store(33.0f);
    works.temp2.store(44.0f);
    works.adcCurrent.store(2048.0f);
    WebHistory history;
    history.sample(&works, 1'700'000'000'500LL);
    // A reading that is not a number still takes its place, as null, so the columns stay equally
    // long and one index means the same second in each.
    works.pwrFwd.store(NAN);
    history.sample(&works, 1'700'000'001'500LL);
    const json j = json::parse(history.json(900));
    EXPECT_EQ(j["forwardW"], json::parse("[100.0, null]"));
    EXPECT_EQ(j["reflectedW"][0], 4.0);
    EXPECT_EQ(j["swr"][0], 1.5);
    EXPECT_EQ(j["boardC"][0], 33.0);
    EXPECT_EQ(j["heatsinkC"][0], 44.0);
    EXPECT_NEAR(j["currentA"][0].get<double>(), 14.05 / 2, 1e-5);
    EXPECT_NEAR(j["t"][1].get<double>(), 1'700'000'001.5, 1e-3);
}

// ---- the tune memory ----

struct TunesRig : Rig {
    TunesRig() {
        w->MAXbank.store(3);
        w->NumBanco.store(0);
        w->antennaIdx.store(0);
        // Held to the end of the constructor, since the tables and the note of which bank each
        // holds belong together.
        std::lock_guard<std::mutex> lock(w->tuneTableLock);
        // One entry for each antenna's table, saying which bank it holds. With all at 0, bank 0 is
        // answered from memory and another bank from its file.
        w->tuneTableBank = {0, 0, 0};
        // The slot follows from the frequency, so the order in the JSON comes from the slots: 1000
        // is listed before 2100 although it is set after it.
        w->tuneTable[0][2100] = TuneEntry{1, TUNE_MODE_LC, 12, 34};  // 7000 kHz
        w->tuneTable[0][1000] = TuneEntry{1, TUNE_MODE_CL, 300, 5};  // 2000 kHz
        w->tuneTable[1][3110] = TuneEntry{1, TUNE_MODE_LC, 1, 2};    // 14000 kHz, antenna 2
    }
    // Antennas count from 1 here but the tables from 0: antenna 2 is tuneTable[1].
    json Tunes(int bank, int antenna) {
        std::string text, error;
        EXPECT_TRUE(WebTunesJson(w, bank, antenna, text, error)) << error;
        return json::parse(text);
    }
    std::string Error(int bank, int antenna) {
        std::string text, error;
        EXPECT_FALSE(WebTunesJson(w, bank, antenna, text, error));
        return error;
    }
};

TEST(WebTunes, TheTableInUseByFrequency) {
    TunesRig r;
    // Neither a bank nor an antenna can be -1, so both must have been written by the call.
    int bank = -1, antenna = -1;
    WebTunesInUse(r.w, bank, antenna);
    EXPECT_EQ(bank, 0);
    EXPECT_EQ(antenna, 1);
    const json j = r.Tunes(bank, antenna);
    EXPECT_EQ(j["bank"], 0);
    EXPECT_EQ(j["antenna"], 1);
    EXPECT_EQ(j["kHz"], json::parse("[2000.0, 7000.0]"));
    EXPECT_EQ(j["l"], json::parse("[300, 12]"));
    EXPECT_EQ(j["c"], json::parse("[5, 34]"));
    EXPECT_EQ(j["network"], json::parse(R"(["CL", "LC"])"));
    // These tunes carry no SWR; a null for each keeps the column as long as the others.
    EXPECT_EQ(j["swr"], json::parse("[null, null]"));
    EXPECT_EQ(j["lUnit"], "steps");
    EXPECT_EQ(j["cUnit"], "steps");
    // Another antenna of the bank in use: its table in memory, not its file.
    r.put("atu_ant2.txt", "3110 14000000 1 2 9 9\n");
    // The table in memory has 1 and the file 9, so the value tells which of them was read.
    EXPECT_EQ(r.Tunes(0, 2)["l"], json::parse("[1]"));
}

TEST(WebTunes, AnotherBankFromItsFileLeavesTheTablesInUse) {
    TunesRig r;
    // The good lines stand in falling order of frequency and must come out rising; the comment and
    // the line that is no tune are passed over. The fourth number is the network: 1 comes out as
    // CL, 2 as LC.
    r.put("atu_ant2_b1.txt", "; tunes\n3110 14000000 1 1 40 50\n1375 3500000 1 2 7 8\nnot a tune\n");
    const TuneTableArray before = r.w->tuneTable[1];
    const json j = r.Tunes(1, 2);
    EXPECT_EQ(j["bank"], 1);
    EXPECT_EQ(j["antenna"], 2);
    EXPECT_EQ(j["kHz"], json::parse("[3500.0, 14000.0]"));
    EXPECT_EQ(j["l"], json::parse("[7, 40]"));
    EXPECT_EQ(j["c"], json::parse("[8, 50]"));
    EXPECT_EQ(j["network"], json::parse(R"(["LC", "CL"])"));
    std::lock_guard<std::mutex> lock(r.w->tuneTableLock);
    // Showing bank 1 must not load it: the table still counts as bank 0 and, by the next check,
    // has not changed by a byte.
    EXPECT_EQ(r.w->tuneTableBank[1], 0);
    EXPECT_EQ(std::memcmp(&r.w->tuneTable[1], &before, sizeof before), 0);
}

TEST(WebTunes, NoFileIsAnEmptyTable) {
    TunesRig r;
    // Bank 2 is not the one in memory and has no file. That is an empty table and no error, unlike
    // a file that is there and can't be read.
    const json j = r.Tunes(2, 3);
    EXPECT_TRUE(j["kHz"].empty());
    EXPECT_TRUE(j["l"].empty());
}

TEST(WebTunes, OutOfRangeAndUnreadable) {
    TunesRig r;
    EXPECT_EQ(r.Error(-1, 1), "bank: 0 to 2");
    EXPECT_EQ(r.Error(3, 1), "bank: 0 to 2");  // MAXbank 3: banks 0..2
    EXPECT_EQ(r.Error(0, 0), "antenna: 1 to 3");
    EXPECT_EQ(r.Error(0, 4), "antenna: 1 to 3");
    ASSERT_EQ(::mkdir(r.sim.dir.file("atu_ant1_b2.txt").c_str(), 0700), 0);
    // The name carries the antenna and, for this bank, _b2; bank 0 has no such ending, as the last
    // check shows.
    EXPECT_EQ(r.Error(2, 1), "can't read atu_ant1_b2.txt");
    {
        std::lock_guard<std::mutex> lock(r.w->tuneTableLock);
        // Index 2 is antenna 3. Its bank is the one in use, yet a table marked as unread must give
        // an error instead of looking like an empty one.
        r.w->tuneUnread[2] = true;
    }
    EXPECT_EQ(r.Error(0, 3), "can't read atu_ant3.txt");
}

}  // namespace
}  // namespace hfamp::test
