// The setup menu: each item's limits and what its save writes, the filter
// pages and the walk through the menu screens with the soft keys.
#include "ui/setup_menu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "../setup/setup_rig.h"
#include "amp/alarms.h"
#include "amp/commands.h"
#include "amp/link.h"
#include "core/setup_file.h"
#include "core/thread_handles.h"
#include "core/threads.h"
#include "core/works.h"
#include "net/lan.h"
#include "tuner/banks.h"
#include "tuner/tune_memory.h"
#include "sim/transceiver.h"
#include "test_support.h"
#include "ui/key_dispatch.h"
#include "ui/menu_init.h"

namespace hfamp::test {
namespace {

// Drives the setup menu through its soft keys and checks the shown value, the stored variable and
// the file or command that ENTER produces. A rig reads the default setup, a test puts one item on
// the edit screen, DecodeTasto takes the presses, and Value reads back the text. Value keys change
// or arm an item, while ENTER saves or carries it out and usually returns to the list. Larger
// tests walk between screens, edit the network file and start or stop remote mode against a
// simulated transceiver. Key numbers change their meaning with the screen.
constexpr int kLeftKey = 2, kRightKey = 3, kMinusKey = 4, kPlusKey = 5, kEnterKey = 6;

// A unit with the default setup file, the menu filled, on the edit screen.
struct MenuRig : Rig {
    MenuRig() {
        // The setup file is read before the menu is filled. The ring is emptied at the end, so the
        // first code a test takes was queued by its own keys.
        EXPECT_EQ(readSetup(w), 1);
        InitMenuNova(w);
        w->alarmsMuted.store(0);
        while (!CmdRingEmpty(w)) TakeCmdLinear(w);
    }
    std::string Value(int item) {
        char text[kMenuTextSize];
        LoadParameterMenu(w, text, item, 0);
        return text;
    }
    // Opens an item directly. Tests call it again after ENTER, which leaves the edit screen for
    // most items.
    void Edit(int item) {
        w->menuIdx.store(item);
        w->screenId.store(SCR_MENU_EDIT);
    }
};

// One row of the limits table. start puts the variable near a limit, then the key is pressed the
// given number of times. repeat is the value each press must return, 1 where holding the key
// should go on repeating.
struct LimitCase {
    int item;
    std::function<void(Works*)> start;
    int key;
    int repeats;
    const char* value;     // on the edit screen after the presses
    const char* saved;     // its setup.txt line after ENTER
    int repeat;            // what the key asks for
};

const std::vector<LimitCase>& LimitCases() {
    static const std::vector<LimitCase> table = {
        {0, [](Works* w) { w->MAXbank.store(19); }, kPlusKey, 3, "20", "MAXbank: 20", 0},
        {0, [](Works* w) { w->MAXbank.store(3); }, kMinusKey, 3, "2", "MAXbank: 2", 0},
        {0, [](Works* w) { w->MAXbank.store(3); }, kLeftKey, 1, "3", "MAXbank: 3", 0},
        {5, [](Works*) { TIME_LONG_PRESS.store(4.95); }, kPlusKey, 1, "5.0sec", "BTN_longpress_Time: 50", 0},
        {5, [](Works*) { TIME_LONG_PRESS.store(0.35); }, kMinusKey, 1, "0.3sec", "BTN_longpress_Time: 3", 0},
        {5, [](Works*) { TIME_LONG_PRESS.store(0.5); }, kPlusKey, 10, "1.5sec", "BTN_longpress_Time: 15", 0},
        {6, [](Works* w) { w->SaveScreenIdx.store(5); }, kPlusKey, 1, "5min", "SaveScreenIdx: 0", 0},
        {6, [](Works* w) { w->SaveScreenIdx.store(0); }, kMinusKey, 1, "1min", "SaveScreenIdx: 5", 0},
        {6, [](Works* w) { w->SaveScreenIdx.store(2); }, kRightKey, 1, "20min", "SaveScreenIdx: 2", 0},
        {7, [](Works* w) { w->EnablePwrPeak.store(0); }, kLeftKey, 1, "ON", "EnablePwrPeak: 1", 0},
        {8, [](Works*) { TimerPeakSec.store(4990); }, kPlusKey, 3, "5000ms", "Peak_Time: 5000", 1},
        {8, [](Works*) { TimerPeakSec.store(10); }, kMinusKey, 3, "0ms", "Peak_Time: 0", 1},
        {9, [](Works* w) { w->AutoTuneMode.store(3); }, kPlusKey, 1, "OFF", "AutoTuneMode: 0", 0},
        {9, [](Works* w) { w->AutoTuneMode.store(2); }, kPlusKey, 1, "ON", "AutoTuneMode: 1", 0},
        {10, [](Works* w) { w->AttenuatorTune.store(3); }, kRightKey, 1, "0dB", "AttenuatorTune: 0", 0},
        {11, [](Works* w) { w->SWRescAutoTune.store(0.0f); }, kPlusKey, 1, "1.00", "SWRescAutoTune: 100", 1},
        {11, [](Works* w) { w->SWRescAutoTune.store(1.0f); }, kMinusKey, 1, "0.00", "SWRescAutoTune: 0", 1},
        {11, [](Works* w) { w->SWRescAutoTune.store(1.5f); }, kPlusKey, 5, "1.55", "SWRescAutoTune: 155", 1},
        {11, [](Works* w) { w->SWRescAutoTune.store(9.99f); }, kPlusKey, 3, "10.00", "SWRescAutoTune: 1000", 1},
        {12, [](Works* w) { w->AutoTuneMaxCicli.store(0); }, kPlusKey, 2, "25sec", "AutoTuneMaxCicli: 0", 0},
        {12, [](Works* w) { w->AutoTuneMaxCicli.store(3); }, kMinusKey, 3, "5sec", "AutoTuneMaxCicli: 4", 0},
        {13, [](Works* w) { w->TUNEenabled.store(0); }, kPlusKey, 1, "No", "TUNEenabled: 128", 0},
        {14, [](Works* w) { w->TUNEpttout.store(0); }, kMinusKey, 1, "Force To No", "TUNEpttout: 1", 0},
        {15, [](Works* w) { w->PowerUnits.store(0); }, kPlusKey, 1, "dBm", "PowerUnits: 1", 0},
        {16, [](Works* w) { w->TempMode.store(1); }, kPlusKey, 1, "Celsius", "TempMode: 0", 0},
        {17, [](Works* w) { w->ViewTX.store(4); }, kPlusKey, 3, "View 5", "ViewTX: 5", 0},
        {17, [](Works* w) { w->ViewTX.store(1); }, kMinusKey, 3, "Off", "ViewTX: 0", 0},
        {19, [](Works* w) { w->waterfallFlags.store(0); }, kPlusKey, 1, "ON", "WTenable: 1", 0},
        {20, [](Works* w) { w->waterfallFlags.store(0); }, kPlusKey, 1, "Top", "WTposition: 1", 0},
        {21, [](Works* w) { w->WTscroll.store(0); }, kPlusKey, 1, "Down", "WTscroll: 1", 0},
        {22, [](Works* w) { w->WTmaxVal.store(198.0); }, kPlusKey, 4, "200.0dBm", "WTmaxVal: 200.000000", 1},
        {23, [](Works* w) { w->WTminVal.store(-198.0); }, kMinusKey, 4, "-200.0dBm", "WTminVal: -200.000000", 1},
        {28, [](Works* w) { w->MaxTemperature.store(40.0f); }, kPlusKey, 3, "40.30\xc2\xb0" "C", "MaxTemperature: 403", 1},
        {28, [](Works* w) { w->MaxTemperature.store(20.1f); }, kMinusKey, 3, "20.00\xc2\xb0" "C", "MaxTemperature: 200", 1},
        {30, [](Works* w) { w->FANmode.store(1); }, kPlusKey, 1, "Hi Perf", "FANmode: 0", 0},
        {30, [](Works* w) { w->FANmode.store(0); }, kMinusKey, 1, "SSB", "FANmode: 1", 0},
        {30, [](Works* w) { w->FANmode.store(2); }, kPlusKey, 1, "Hi Perf", "FANmode: 0", 0},
        {31, [](Works* w) { w->FreqPeriodTime.store(9980); }, kPlusKey, 3, "9990ms", "FreqPeriodTime: 9990", 1},
        {31, [](Works* w) { w->FreqPeriodTime.store(31); }, kMinusKey, 5, "1ms", "FreqPeriodTime: 1", 1},
        {31, [](Works* w) { w->FreqPeriodTime.store(100); }, kRightKey, 1, "100ms", "FreqPeriodTime: 100", 0},
    };
    return table;
}

TEST(SetupMenu, ItemLimitsAndTheirSave) {
    for (const LimitCase& c : LimitCases()) {
        SCOPED_TRACE(std::string(menuPar[c.item].label) + " key " + std::to_string(c.key) + " x" +
                     std::to_string(c.repeats));
        // Each row gets its own unit and setup file, so a saved line cannot come from an earlier
        // row.
        MenuRig r;
        c.start(r.w);
        r.Edit(c.item);
        // The return value is checked at every press, including those that no longer move the
        // value because it is at its limit.
        for (int i = 0; i < c.repeats; ++i) EXPECT_EQ(DecodeTasto(r.w, c.key, 0), c.repeat);
        EXPECT_EQ(r.Value(c.item), c.value);
        DecodeTasto(r.w, kEnterKey, 0);
        EXPECT_EQ(r.w->screenId.load(), SCR_MENU_LIST);
        // The text before the colon is the key to look up: "MAXbank: 20" gives "MAXbank", and the
        // line found must equal the whole string.
        EXPECT_EQ(LineOf(r.get("setup.txt"), std::string(c.saved).substr(0, std::string(c.saved).find(':'))),
                  c.saved);
    }
}

TEST(SetupMenu, FanModeFromTheFileShowsDigUntilChanged) {
    MenuRig r;
    r.w->FANmode.store(2);
    r.Edit(30);
    EXPECT_EQ(r.Value(30), "DIG");
    DecodeTasto(r.w, kEnterKey, 0);
    EXPECT_EQ(r.w->fanModeChanged.load(), 1);
}

TEST(SetupMenu, WaterfallEnterCopiesTheChoiceAndAsksForARebuild) {
    MenuRig r;
    r.w->waterfallFlags.store(0x01);  // shown on, choice off
    r.Edit(19);
    DecodeTasto(r.w, kEnterKey, 0);
    EXPECT_EQ(r.w->waterfallFlags.load(), 0x80);
}

TEST(SetupMenu, FrequencyPeriodEnterQueuesTheCommand) {
    MenuRig r;
    r.Edit(31);
    DecodeTasto(r.w, kEnterKey, 0);
    ASSERT_FALSE(CmdRingEmpty(r.w));
    EXPECT_EQ(TakeCmdLinear(r.w), CMD_FS);
}

TEST(SetupMenu, PassphraseIsGeneratedOnlyWhenArmedAndNeverLogged) {
    MenuRig r;
    LogCapture log;
    // Copied into a string because the passphrase buffer is overwritten by the generation.
    const std::string old = r.w->Passphrase;
    r.Edit(kMenuPassphrase);
    EXPECT_EQ(r.Value(kMenuPassphrase), "Exit");
    DecodeTasto(r.w, kEnterKey, 0);  // not armed: nothing
    EXPECT_EQ(std::string(r.w->Passphrase), old);

    // The unarmed ENTER may have closed the edit screen, so the item is opened again before the
    // plus key arms it.
    r.Edit(kMenuPassphrase);
    DecodeTasto(r.w, kPlusKey, 0);
    EXPECT_EQ(r.Value(kMenuPassphrase), "Generate");
    DecodeTasto(r.w, kEnterKey, 0);
    const std::string fresh = r.w->Passphrase;
    // An assertion that ends the test, since the next line reads the first character.
    ASSERT_EQ(fresh.size(), 7u);
    EXPECT_EQ(fresh[0], 'A');
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold.
    for (char ch : fresh) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)));
    EXPECT_NE(fresh, old);
    // Generating uses up the arming, so a later ENTER cannot replace the passphrase by accident.
    EXPECT_EQ(r.w->passGenArmed.load(), 0);
    EXPECT_EQ(LineOf(r.get("setup.txt"), "Passphrase"), "Passphrase: " + fresh);
    EXPECT_EQ(r.w->screenId.load(), SCR_MENU_LIST);
    EXPECT_EQ(r.Value(kMenuPassphrase), fresh);  // shown on the list
    // Looks through all captured lines, those of the save included, for the new passphrase.
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find(fresh), std::string::npos) << line;
}

TEST(SetupMenu, FilterPagesOpenFromTheMenuAndCloseBackToIt) {
    MenuRig r;
    r.Edit(1);
    EXPECT_EQ(r.Value(1), "Exit");
    // On this item the right key switches "Exit" to "Modify", which arms the pages for the next
    // ENTER.
    DecodeTasto(r.w, kRightKey, 0);
    EXPECT_EQ(r.Value(1), "Modify");
    DecodeTasto(r.w, kEnterKey, 0);
    EXPECT_EQ(r.w->screenId.load(), SCR_FILTER_LIST);
    // Masked with the filter bit, because the other overlay bits are not this test's concern.
    EXPECT_EQ(r.w->overlayFlags.load() & kOverlayFilter, kOverlayFilter);
    EXPECT_STREQ(r.w->backgroundName, "statusB");
    // The arming is cleared on opening, so coming back to the item starts from "Exit".
    EXPECT_EQ(r.w->filterPagesArmed.load(), 0);

    DecodeTasto(r.w, 1, 0);  // BACK on the filter list
    EXPECT_EQ(r.w->screenId.load(), SCR_MENU_LIST);
    EXPECT_EQ(r.w->overlayFlags.load() & kOverlayFilter, 0);

    // ENTER with "Exit" closes pages left open.
    r.w->overlayFlags.fetch_or(kOverlayFilter);
    r.Edit(1);
    DecodeTasto(r.w, kEnterKey, 0);
    EXPECT_EQ(r.w->overlayFlags.load() & kOverlayFilter, 0);
    EXPECT_EQ(r.w->screenId.load(), SCR_MENU_LIST);
}

TEST(SetupMenu, WalkFromSetThroughAnEditAndBack) {
    MenuRig r;
    r.w->screenId.store(SCR_MAIN);
    r.w->MAXbank.store(3);
    DecodeTasto(r.w, 5, 0);  // SET
    ASSERT_EQ(r.w->screenId.load(), SCR_MENU_LIST);
    r.w->menuIdx.store(0);
    DecodeTasto(r.w, 3, 0);  // UP from the first item
    EXPECT_EQ(r.w->menuIdx.load(), 36);
    EXPECT_STREQ(menuPar[36].label, "Turn Off Hardware");
    r.w->advancedMenu.store(1);
    DecodeTasto(r.w, 4, 0);  // DOWN
    EXPECT_EQ(r.w->menuIdx.load(), 37);
    DecodeTasto(r.w, 4, 0);
    EXPECT_EQ(r.w->menuIdx.load(), 0);
    DecodeTasto(r.w, kEnterKey, 0);
    ASSERT_EQ(r.w->screenId.load(), SCR_MENU_EDIT);
    DecodeTasto(r.w, kPlusKey, 0);
    EXPECT_EQ(r.Value(0), "4");
    DecodeTasto(r.w, kEnterKey, 0);
    EXPECT_EQ(r.w->screenId.load(), SCR_MENU_LIST);
    EXPECT_EQ(LineOf(r.get("setup.txt"), "MAXbank"), "MAXbank: 4");
    DecodeTasto(r.w, 1, 0);  // BACK
    EXPECT_EQ(r.w->screenId.load(), SCR_MAIN);
}

// The LAN items edit the octets with the keys and save the interfaces
// file on ENTER: only the edited line changes, then the interfaces restart.
TEST(SetupMenu, AddressItemEditsAndSavesTheInterfacesFile) {
    MenuRig r;
    const std::string file =
        "auto eth0\niface eth0 inet static\naddress 192.168.1.20\nnetmask 255.255.255.0\n"
        "gateway 192.168.1.1\ndns-nameservers 192.168.1.1\n";
    r.put("interfaces", file);
    ASSERT_EQ(ReadLanParam(r.w), 0);
    SetLanCursors(3);
    r.w->menuIdx.store(kMenuFirstAddress);
    r.w->screenId.store(SCR_MENU_LIST);
    EXPECT_EQ(r.Value(kMenuFirstAddress), "192.168.1.20");
    EXPECT_EQ(r.Value(kMenuFirstAddress + 3), "192.168.1.1");
    DecodeTasto(r.w, kEnterKey, 0);
    ASSERT_EQ(r.w->screenId.load(), SCR_MENU_EDIT);
    EXPECT_EQ(DecodeTasto(r.w, kPlusKey, 0), 1);  // auto-repeat
    EXPECT_EQ(r.Value(kMenuFirstAddress), "192.168.1.21");
    DecodeTasto(r.w, kRightKey, 0);  // cursor wraps to the first octet
    DecodeTasto(r.w, kMinusKey, 0);
    EXPECT_EQ(r.Value(kMenuFirstAddress), "191.168.1.21");
    EXPECT_EQ(r.get("interfaces"), file);  // nothing written before ENTER
    // 191.168.1.21 leaves the gateway outside its subnet: refused, said on
    // the list, and the information page keeps the address in use.
    DecodeTasto(r.w, kEnterKey, 0);
    EXPECT_EQ(r.w->screenId.load(), SCR_MENU_LIST);
    EXPECT_EQ(r.get("interfaces"), file);
    EXPECT_EQ(r.Value(kMenuFirstAddress), "Gateway not in Subnet");
    {
        std::lock_guard<std::mutex> lock(lanParamLock);
        EXPECT_STREQ(IP, "192.168.1.20");
    }
    DecodeTasto(r.w, kEnterKey, 0);
    DecodeTasto(r.w, kPlusKey, 0);  // back to 192, the message goes
    EXPECT_EQ(r.Value(kMenuFirstAddress), "192.168.1.21");
    DecodeTasto(r.w, kEnterKey, 0);
    EXPECT_EQ(r.w->screenId.load(), SCR_MENU_LIST);
    EXPECT_EQ(r.Value(kMenuFirstAddress), "192.168.1.21");
    EXPECT_EQ(r.get("interfaces"),
              "auto eth0\niface eth0 inet static\naddress 192.168.1.21\nnetmask 255.255.255.0\n"
              "gateway 192.168.1.1\ndns-nameservers 192.168.1.1\n");
    {
        std::lock_guard<std::mutex> lock(lanParamLock);
        EXPECT_STREQ(IP, "192.168.1.21");
    }
    const auto commands = r.sim.platform->commandsRun();
    EXPECT_NE(std::find(commands.begin(), commands.end(),
                        "sudo ifdown --exclude=lo -a && sudo ifup --exclude=lo -a"),
              commands.end());
    // The status query the save starts ends by itself.
    EXPECT_TRUE(WaitFor([&] { return r.w->lanInfoTime.load() != 0 && r.w->lanInfoBusy.load() == 0; }, 10000));
}

TEST(SetupMenu, AddressHelpers) {
    std::uint8_t ip[4] = {192, 168, 1, 0};
    int cursor = 3;
    // The first argument is the action: 1 lowers the octet under the cursor. The last octet goes
    // from 0 round to 255 and its neighbours do not change. The cursor comes back as 3 and is used
    // in the next step.
    cursor = ModifyIP(1, cursor, ip);
    char text[20];
    SplitAddrInv(text, sizeof text, ip);
    EXPECT_STREQ(text, "192.168.1.255");
    // Action 4 moves the cursor right, from octet 3 round to 0, and action 3 moves it left, from 0
    // round to 3. Neither touches the address.
    EXPECT_EQ(ModifyIP(4, cursor, ip), 0);
    EXPECT_EQ(ModifyIP(3, 0, ip), 3);
    // Action 2 raises the octet, so 255 wraps back to 0 without a carry into the third octet.
    ModifyIP(2, 3, ip);
    SplitAddrInv(text, sizeof text, ip);
    EXPECT_STREQ(text, "192.168.1.0");
}

// "Factory Default" from the list: ENTER opens it, a value key arms it,
// ENTER runs the factory reset; unarmed, ENTER leaves everything alone.
TEST(SetupMenu, FactoryDefaultThroughTheMenu) {
    constexpr int kFactoryDefault = 32;
    for (const bool armed : {false, true}) {
        SCOPED_TRACE(armed ? "armed" : "not armed");
        MenuRig r;
        // An FT-817 bank 0 with a stored tune, and a second bank on file.
        r.put("antenna.txt", "!817\n40m 7000000 7300000 1 1 0 0 0.0\n");
        r.put("antenna_b2.txt", "!Gen\n");
        LoadAllBankTable(r.w, 0);
        ASSERT_EQ(r.w->ModeWorkIdx.load(), 2);
        SaveTuneValsuTabRam(r.w, TuneEntry{1, 1, 5, 5}, 100, 0);
        SaveTabAtu(r.w, 0, 0);
        ASSERT_TRUE(r.has("atu_ant1.txt"));
        r.w->NumBanco.store(1);  // not the setup default
        r.w->menuIdx.store(kFactoryDefault);
        r.w->screenId.store(SCR_MENU_LIST);

        DecodeTasto(r.w, kEnterKey, 0);
        ASSERT_EQ(r.w->screenId.load(), SCR_MENU_EDIT);
        EXPECT_EQ(r.Value(kFactoryDefault), "No Default");
        if (armed) {
            DecodeTasto(r.w, kPlusKey, 0);
            EXPECT_EQ(r.Value(kFactoryDefault), "Set Default");
        }
        DecodeTasto(r.w, kEnterKey, 0);

        EXPECT_EQ(r.w->screenId.load(), SCR_MENU_LIST);
        EXPECT_EQ(r.Value(kFactoryDefault), "No Default");
        EXPECT_EQ(r.has("antenna.txt"), !armed);
        EXPECT_EQ(r.has("antenna_b2.txt"), !armed);
        EXPECT_EQ(r.has("atu_ant1.txt"), !armed);
        TuneEntry tune;
        LoadTuneValFromTabRam(r.w, &tune, 100, 0);
        EXPECT_EQ(tune.stored, armed ? 0 : 1);
        // The working tables are the factory plan of the default bank.
        EXPECT_EQ(r.w->ModeWorkIdx.load(), armed ? 1 : 2);
        EXPECT_EQ(r.w->NumBanco.load(), armed ? 0 : 1);
        EXPECT_EQ(r.w->bandCount.load(), armed ? 11 : 1);
        if (armed) {
            EXPECT_EQ(r.w->bandRowIdx.load(), -1);
            EXPECT_EQ(LineOf(r.get("setup.txt"), "NumBanco"), "NumBanco: 0");
        }
    }
}

TEST(SetupMenu, FirmwareUpdateAndTurnOff) {
    MenuRig r;
    r.Edit(35);
    r.w->ampStatus1.store(0x01);
    DecodeTasto(r.w, kPlusKey, 0);
    DecodeTasto(r.w, kEnterKey, 0);  // transmitting: refused
    EXPECT_EQ(r.w->keyUiFlags.load() & kUiLocked, kUiLocked);
    EXPECT_EQ(r.w->serviceFlags.load() & kServiceFwUpdateRunning, 0);
    r.w->ampStatus1.store(0);
    r.Edit(35);
    DecodeTasto(r.w, kEnterKey, 0);
    EXPECT_EQ(r.w->serviceFlags.load() & kServiceFwUpdateRunning, kServiceFwUpdateRunning);
    EXPECT_EQ(r.w->screenId.load(), SCR_MAIN);  // where the firmware message is drawn
    ASSERT_FALSE(CmdRingEmpty(r.w));
    EXPECT_EQ(TakeCmdLinear(r.w), CMD_MR1);

    r.Edit(36);
    DecodeTasto(r.w, kEnterKey, 0);  // not armed
    EXPECT_EQ(r.w->tinyCmdActive.load(), 0xFF);
    r.Edit(36);
    DecodeTasto(r.w, kPlusKey, 0);
    DecodeTasto(r.w, kEnterKey, 0);
    EXPECT_EQ(r.w->tinyCmdActive.load(), 0x85);
}

}  // namespace
}  // namespace hfamp::test

namespace hfamp::test {
namespace {

TEST(SetupMenu, UseModeStopsTheRemoteThreads) {
    MenuRig r;
    LogCapture log;
    // These flags are the characters '0' and '1', not numbers; a plain 0 would match neither.
    r.record->EnableRead.store('1');
    r.record->EnableWrite.store('1');
    r.w->LocalRemote.store(1);
    r.Edit(2);
    EXPECT_EQ(r.Value(2), "Remote");
    // Plus changes only the choice. The threads' flags are cleared at ENTER, which also posts
    // 0xA5, as opposed to the 0x95 of a remote start.
    DecodeTasto(r.w, kPlusKey, 0);
    EXPECT_EQ(r.Value(2), "Local");
    DecodeTasto(r.w, kEnterKey, 0);
    EXPECT_EQ(r.record->EnableRead.load(), '0');
    EXPECT_EQ(r.record->EnableWrite.load(), '0');
    EXPECT_EQ(r.w->tinyCmdRequest.load(), 0xA5);
    EXPECT_TRUE(log.contains("REMOTE STOP"));
}

// With the transceiver on USB, its CAT port answering and its codec listed,
// ENTER starts remote mode: the remote threads run and the front-panel
// controller is told 0x95.
TEST(SetupMenu, UseModeRemoteStartWithEverythingThereStartsTheRemoteThreads) {
    MenuRig r;
    LogCapture log;
    sim::Transceiver trx;
    trx.start();
    // Points the serial device name at the simulated transceiver's CAT line, so the port check
    // gets answers.
    r.sim.platform->mapDevice("/dev/ttyUSB0", trx.catSlaveName());
    // The pair must equal the vendor and product numbers stored in works below, since the check
    // looks for that device. Leaving it out raises the USB alarm in the failing cases.
    r.sim.platform->setUsbDeviceIds({{0xF0F0, 0x0001}});
    r.sim.platform->setUsbDevices({"Bus 001 Device 004: ID 0d8c:01af C-Media Electronics, Inc. USB Audio"});
    r.w->hxrVendorId.store(0xF0F0);
    r.w->hxrQuvProductId.store(0x0001);
    r.record->serialLinkOn.store('1');
    r.record->WebSocket.store('1');  // running already: not started again
    // The flags start at '0' so that these threads count as not running and the remote start has
    // to launch them.
    for (SetupChar* c : {&r.record->EnableWrite, &r.record->EnableRead, &r.record->EnableCAT, &r.record->EnableFFT})
        c->store('0');
    // Set before ENTER so that the threads find the unit running once they start. The clean-up
    // below clears it again.
    r.w->running.store(1);
    r.w->LocalRemote.store(0);
    r.Edit(2);
    DecodeTasto(r.w, kPlusKey, 0);
    DecodeTasto(r.w, kEnterKey, 0);
    EXPECT_TRUE(log.contains("j=1 i=0 enaser=1"));
    EXPECT_TRUE(log.contains("Remote GO!"));
    EXPECT_EQ(r.w->LocalRemote.load(), 1);
    // The port check leaves its descriptor in catFD, so the test has to close it at the end.
    EXPECT_GT(r.w->catFD.load(), 0) << "the port found by the check stays open";
    EXPECT_EQ(r.w->tinyCmdRequest.load(), 0x95);
    EXPECT_TRUE(log.contains("Th_leggi start"));
    EXPECT_TRUE(log.contains(">>>>>>>>>> START SOCKET CW \n"));
    EXPECT_FALSE(ExistError(r.w, ERR_REMOTE_CAT));

    // First running and the enable flags are cleared, then the threads are joined. In the other
    // order a join could wait for a thread that has no reason to end.
    r.w->running.store(0);
    for (SetupChar* c : {&r.record->EnableWrite, &r.record->EnableRead, &r.record->EnableCAT, &r.record->EnableFFT})
        c->store('0');
    for (pthread_t* t : {&thrLeggi, &thrScrivi, &thrCat, &thrFFT, &thrCW}) JoinIfStarted(t);
    // Done after the joins, so no thread still uses the descriptor. The exchange leaves 0 in
    // catFD, so the closed number cannot be picked up again.
    const int fd = r.w->catFD.exchange(0);
    if (fd > 0) ::close(fd);
}

// A remote start that cannot find what it needs raises the alarm of the
// missing piece, starts nothing and leaves the unit local.
TEST(SetupMenu, UseModeRemoteStartThatFailsSaysWhyAndStaysLocal) {
    // Describes what is plugged in and lists the alarms that must come up. An alarm missing from
    // the list must stay off.
    struct Case {
        const char* name;
        bool transceiverOnUsb;
        bool codecListed;
        char serialLink;
        std::vector<int> alarms;
    } cases[] = {
        {"nothing attached", false, false, '1', {ERR_REMOTE_USB, ERR_AUDIO_NOT_FOUND}},
        {"no CAT port", true, true, '1', {ERR_REMOTE_CAT}},
        {"no CAT port, link off", true, true, '0', {ERR_REMOTE_CAT, ERR_QUV_MODE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MenuRig r;
        LogCapture log;
        r.w->hxrVendorId.store(0xF0F0);
        r.w->hxrQuvProductId.store(0x0001);
        // Left unset in the first case, so the new platform has no such device to report.
        if (c.transceiverOnUsb) r.sim.platform->setUsbDeviceIds({{0xF0F0, 0x0001}});
        r.sim.platform->setUsbDevices(
            c.codecListed ? std::vector<std::string>{"Bus 001 Device 004: ID 0d8c:01af C-Media Electronics, Inc. USB Audio"}
                          : std::vector<std::string>{});
        r.record->serialLinkOn.store(c.serialLink);
        r.record->EnableRead.store('0');
        r.w->LocalRemote.store(0);
        r.Edit(2);
        // The item already reads "Remote" here, yet that is only the choice; LocalRemote is
        // checked after ENTER and must still be 0.
        DecodeTasto(r.w, kPlusKey, 0);
        EXPECT_EQ(r.Value(2), "Remote");
        DecodeTasto(r.w, kEnterKey, 0);
        EXPECT_EQ(r.w->LocalRemote.load(), 0);
        EXPECT_EQ(r.w->remoteRestart.load(), 1);
        // Still '0', so the failed start has not enabled the read thread.
        EXPECT_EQ(r.record->EnableRead.load(), '0');
        EXPECT_TRUE(log.contains("Remote ERROR!"));
        // Goes through all five codes and not just the expected ones, so a wrong extra alarm fails
        // too. ERR_AUDIO_READ is in none of the lists and must stay off in all three cases.
        for (int code : {ERR_REMOTE_USB, ERR_REMOTE_CAT, ERR_AUDIO_READ, ERR_AUDIO_NOT_FOUND, ERR_QUV_MODE}) {
            const bool expected = std::find(c.alarms.begin(), c.alarms.end(), code) != c.alarms.end();
            EXPECT_EQ(ExistError(r.w, code), expected ? 1 : 0) << "alarm " << code;
        }
    }
}

}  // namespace
}  // namespace hfamp::test

namespace hfamp::test {
namespace {

TEST(SetupMenu, CompleteResetOnlyWhenArmedThenRestarts) {
    MenuRig r;
    LogCapture log;
    r.w->MAXbank.store(7);
    r.Edit(37);
    DecodeTasto(r.w, kEnterKey, 0);  // not armed: nothing
    EXPECT_EQ(r.w->MAXbank.load(), 7);
    EXPECT_EQ(r.w->powerOffState.load(), 0);

    r.Edit(37);
    DecodeTasto(r.w, kMinusKey, 0);
    EXPECT_EQ(r.Value(37), "Set Default");
    DecodeTasto(r.w, kEnterKey, 0);
    EXPECT_EQ(r.w->MAXbank.load(), 3);
    EXPECT_EQ(r.w->advancedDefaultArmed.load(), 0);
    EXPECT_EQ(r.w->powerOffState.load(), 3);
    EXPECT_TRUE(log.contains("Init Clompete file setup + Var!"));
    bool mr1 = false;
    while (!CmdRingEmpty(r.w)) mr1 |= TakeCmdLinear(r.w) == CMD_MR1;
    EXPECT_TRUE(mr1);
    const std::vector<std::string> ran = r.sim.platform->commandsRun();
    EXPECT_FALSE(ran.empty());
    EXPECT_EQ(ran.empty() ? "" : ran.back(), "/sbin/reboot");
}

}  // namespace
}  // namespace hfamp::test
