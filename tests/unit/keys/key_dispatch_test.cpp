// The soft keys: which screen follows a key on each screen, what it queues
// for the amplifier and which settings files it writes.
#include "ui/key_dispatch.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include "amp/alarms.h"
#include "amp/commands.h"
#include "amp/link.h"
#include "core/supervisor.h"
#include "core/works.h"
#include "test_support.h"
#include "tuner/band_filters.h"
#include "tuner/banks.h"
#include "tuner/tune_memory.h"
#include "ui/captions.h"
#include "ui/work_image.h"

namespace hfamp::test {
namespace {

using Codes = std::vector<std::int32_t>;
using Files = std::set<std::string>;

// 7.1 MHz in Hz, the transmit frequency each Unit starts with.
constexpr std::uint32_t k40m = 7100000;

// A unit at rest on the main screen: three banks on file (generic
// interface, so no interface thread starts), tuning enabled, 40 m.
struct Unit {
    // Members are destroyed in reverse order, so the platform and the setup record outlive the
    // Works that holds raw pointers to them. The shortcut w is initialised from works and must
    // stay declared after it.
    SimFixture sim;
    SetupRecord setup;
    std::unique_ptr<Works> works = std::make_unique<Works>();
    Works* w = works.get();
    std::map<std::string, std::string> before;

    Unit() {
        w->platform = sim.platform.get();
        w->setup = &setup;
        InitAlarmDescriptors(w);
        w->alarmsMuted.store(0);
        InitCaptions(w);
        // This matches the three bank files saved below. The wrap tests count on it: from bank 2
        // the next bank is 0.
        w->MAXbank.store(3);
        w->NumBanco.store(0);
        w->ViewType.store(1);
        w->AutoTuneMode.store(1);
        w->ampBypassed.store(0);
        w->txFrequency.store(k40m);
        InitTabAntenna(w, 0);
        w->ModeWorkIdx.store(0);
        // The files are written after the fields above are set, so they start out with interface
        // 0. Tests that expect a later save to show up must change something first.
        for (int b = 0; b < 3; ++b) SaveTabConfig(w, b);
        // Throws away whatever the preparation queued, so that a test starts with an empty command
        // ring.
        Drain();
    }
    Codes Drain() {
        // Takes commands in the order they were queued until the ring is empty. Tests use the
        // result to compare what a key sent, or ignore it to discard older commands.
        Codes out;
        while (!CmdRingEmpty(w)) out.push_back(TakeCmdLinear(w));
        return out;
    }
    std::map<std::string, std::string> Snapshot() const {
        std::map<std::string, std::string> out;
        // Reads the full content of each file in the settings directory. Names that start with a
        // dot are skipped, which also leaves out the "." and ".." entries. If the directory cannot
        // be opened, the map stays empty.
        if (DIR* d = opendir(sim.dir.path().c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') out[e->d_name] = sim.dir.read(e->d_name);
            closedir(d);
        }
        return out;
    }
    // Call this right before the key under test. Without it, before is empty and Written() would
    // report each file in the directory.
    void Mark() { before = Snapshot(); }
    // Files created or changed since Mark().
    Files Written() const {
        // Files are compared by content, so a rewrite with the same text is not reported, and
        // neither is a deleted file. That is why the "reset START" row expects no written files
        // although the reset removes antenna_b1.txt.
        Files out;
        for (const auto& [name, content] : Snapshot()) {
            auto it = before.find(name);
            if (it == before.end() || it->second != content) out.insert(name);
        }
        return out;
    }
    std::string Caption(int screen, int key, int line) {
        // The buffer starts zeroed, so a caption that is not filled in comes back as an empty
        // string.
        char text[kCaptionSize] = {};
        GetCaption(w, screen, key, line, text);
        return text;
    }
};

// One row of the table: the state to start from, one key press, and what must hold afterwards.
// ScreenTransitions runs each row on a new Unit, so rows do not depend on each other or on their
// order.
struct Transition {
    const char* name;
    // Runs after the screen is set but before the queue is drained and the files are marked, so
    // commands or files it causes are not charged to the key. It is called without a test for
    // empty, so a row with nothing to prepare passes none rather than {}.
    std::function<void(Works*)> prep;
    // Keys are numbered 1 to 6. longFlags is 0 for a short press, or the kLongKey flag of the key
    // that is held.
    int screen, key, longFlags;
    int screenAfter;
    // The exact commands in the order queued; an empty list means the key must send nothing.
    Codes commands;
    // The exact set of files whose content the key changes, as Written() reports it.
    Files written;
    std::function<void(Works*)> check;  // further state, may be empty
};

// Asks only that the given bits are set; other message bits may be set too. Tests that need the
// exact flags compare keyUiFlags directly.
void ExpectUi(Works* w, std::uint8_t bits) { EXPECT_EQ(w->keyUiFlags.load() & bits, bits); }

const std::vector<Transition>& Transitions() {
    auto none = [](Works*) {};
    // Built on the first call and shared by later ones. The lambdas capture nothing and work only
    // on the Works they are given, so no row can hold on to a Unit that is gone.
    static const std::vector<Transition> table = {
        // Main screen.
        {"MEM short: next bank", none, SCR_MAIN, 1, 0, SCR_MAIN, {CMD_GS_SET}, {"setup.txt"},
         [](Works* w) { EXPECT_EQ(w->NumBanco.load(), 1); }},
        {"MEM short at the last bank wraps", [](Works* w) { w->NumBanco.store(2); }, SCR_MAIN, 1, 0, SCR_MAIN,
         {CMD_GS_SET}, {"setup.txt"}, [](Works* w) { EXPECT_EQ(w->NumBanco.load(), 0); }},
        {"MEM short while transmitting is locked", [](Works* w) { w->ampStatus1.store(0x01); }, SCR_MAIN, 1, 0,
         SCR_MAIN, {}, {},
         [](Works* w) {
             // A locked key has to do two things: raise the message and leave the bank alone.
             // Checking only the message would miss a key that warns but still steps the bank.
             ExpectUi(w, kUiLocked);
             EXPECT_EQ(w->NumBanco.load(), 0);
         }},
        {"MEM short while the board is busy is locked", [](Works* w) { w->ampStatus3.store(0x08); }, SCR_MAIN, 1, 0,
         SCR_MAIN, {}, {}, [](Works* w) { ExpectUi(w, kUiLocked); }},
        {"MEM short closes the bank overlay", [](Works* w) { w->overlayFlags.store(kOverlayBank); }, SCR_MAIN, 1, 0,
         SCR_MAIN, {}, {},
         [](Works* w) {
             // The press is used up by closing the overlay. The bank must still be 0, since a
             // normal short press would have moved it to 1.
             EXPECT_EQ(w->overlayFlags.load(), 0);
             EXPECT_EQ(w->NumBanco.load(), 0);
         }},
        {"MEM long opens the bank pages", none, SCR_MAIN, 1, kLongKey1, SCR_BANK_VIEW, {}, {},
         [](Works* w) {
             EXPECT_EQ(w->overlayFlags.load(), kOverlayBank);
             EXPECT_STREQ(w->backgroundName, "statusB");
         }},
        {"IN-ATT short steps the attenuator", none, SCR_MAIN, 2, 0, SCR_MAIN, {CMD_AT_OPER}, {"antenna.txt"},
         [](Works* w) { EXPECT_EQ(w->attenuator.load(), 1); }},
        {"IN-ATT long does nothing", none, SCR_MAIN, 2, kLongKey2, SCR_MAIN, {}, {},
         [](Works* w) { EXPECT_EQ(w->attenuatorShown.load(), 0); }},
        {"ANT: next antenna, saved into the band", none, SCR_MAIN, 3, 0, SCR_MAIN, {CMD_SA, CMD_MT_DEFAULT},
         {"antenna.txt"}, [](Works* w) { EXPECT_EQ(w->antennaIdx.load(), 1); }},
        {"ANT wraps after the third", [](Works* w) { w->antennaIdx.store(2); }, SCR_MAIN, 3, 0, SCR_MAIN,
         {CMD_SA, CMD_MT_DEFAULT}, {"antenna.txt"}, [](Works* w) { EXPECT_EQ(w->antennaIdx.load(), 0); }},
        {"ANT on high SWR is locked", [](Works* w) { w->ampStatus1.store(0x02); }, SCR_MAIN, 3, 0, SCR_MAIN, {}, {},
         [](Works* w) {
             ExpectUi(w, kUiLocked);
             EXPECT_EQ(w->antennaIdx.load(), 0);
         }},
        {"ANT locked but in debug mode acts",
         [](Works* w) {
             // Bit 0x04 of ampStatus1 would lock the key, as 0x01 and 0x02 do in other rows. With
             // EnableDebug set, the press must send and save exactly what the unlocked ANT row
             // expects.
             w->ampStatus1.store(0x04);
             w->EnableDebug.store(1);
         },
         SCR_MAIN, 3, 0, SCR_MAIN, {CMD_SA, CMD_MT_DEFAULT}, {"antenna.txt"},
         [](Works* w) { EXPECT_EQ(w->antennaIdx.load(), 1); }},
        {"TUNE", none, SCR_MAIN, 4, 0, SCR_TUNE, {}, {}, {}},
        {"TUNE long", none, SCR_MAIN, 4, kLongKey4, SCR_TUNE, {}, {}, {}},
        {"SET", none, SCR_MAIN, 5, 0, SCR_MENU_LIST, {}, {}, {}},
        {"TUNE with the information page open only closes it",
         [](Works* w) { w->overlayFlags.store(kOverlayInfo); }, SCR_MAIN, 4, 0, SCR_MAIN, {}, {},
         [](Works* w) { EXPECT_EQ(w->overlayFlags.load(), 0); }},
        {"VIEW short: next view, saved", none, SCR_MAIN, 6, 0, SCR_MAIN, {}, {"setup.txt"},
         [](Works* w) { EXPECT_EQ(w->ViewType.load(), 2); }},
        {"VIEW short after view 5 comes view 1", [](Works* w) { w->ViewType.store(5); }, SCR_MAIN, 6, 0, SCR_MAIN,
         {}, {"setup.txt"}, [](Works* w) { EXPECT_EQ(w->ViewType.load(), 1); }},
        {"VIEW long opens the information page", none, SCR_MAIN, 6, kLongKey6, SCR_INFO, {}, {},
         [](Works* w) {
             EXPECT_EQ(w->overlayFlags.load(), kOverlayInfo);
             EXPECT_STREQ(w->backgroundName, "status");
         }},
        // Menu list and editor (navigation only).
        {"menu BACK", none, SCR_MENU_LIST, 1, 0, SCR_MAIN, {}, {}, {}},
        {"menu BACK while the software update is selected stays",
         [](Works* w) { w->serviceFlags.store(kServiceSwUpdateSelected); }, SCR_MENU_LIST, 1, 0, SCR_MENU_LIST, {},
         {}, {}},
        {"menu ENTER", none, SCR_MENU_LIST, 6, 0, SCR_MENU_EDIT, {}, {}, {}},
        {"menu edit ENTER back to the list", none, SCR_MENU_EDIT, 6, 0, SCR_MENU_LIST, {}, {"setup.txt"}, {}},
        {"menu edit ENTER with the bank overlay", [](Works* w) { w->overlayFlags.store(kOverlayBank); },
         SCR_MENU_EDIT, 6, 0, SCR_BANK_VIEW, {}, {"setup.txt"}, {}},
        {"menu edit ENTER with the filter overlay", [](Works* w) { w->overlayFlags.store(kOverlayFilter); },
         SCR_MENU_EDIT, 6, 0, SCR_FILTER_LIST, {}, {"setup.txt"}, {}},
        {"menu edit ENTER with the spectrum overlay", [](Works* w) { w->overlayFlags.store(kOverlaySpectrum); },
         SCR_MENU_EDIT, 6, 0, SCR_SPECTRUM_LIST, {}, {"setup.txt"}, {}},
        {"menu edit ENTER while the update is selected stays",
         [](Works* w) { w->serviceFlags.store(kServiceSwUpdateSelected); }, SCR_MENU_EDIT, 6, 0, SCR_MENU_EDIT, {},
         {"setup.txt"}, {}},
        // Tune screen.
        {"tune BACK clears the messages",
         [](Works* w) { w->keyUiFlags.store(kUiBypassNotSaved | kUiTuneNotEnabled | kUiBypassActive); }, SCR_TUNE, 1,
         0, SCR_MAIN, {}, {}, [](Works* w) { EXPECT_EQ(w->keyUiFlags.load(), 0); }},
        {"tune BACK while a tune runs stays", [](Works* w) { w->autotuneState.store(1); }, SCR_TUNE, 1, 0, SCR_TUNE,
         {}, {}, {}},
        {"TUNE F while bypassed", [](Works* w) { w->atuBypassed.store(1); }, SCR_TUNE, 2, 0, SCR_TUNE, {}, {},
         [](Works* w) { ExpectUi(w, kUiBypassActive); }},
        {"TUNE while bypassed", [](Works* w) { w->atuBypassed.store(1); }, SCR_TUNE, 3, 0, SCR_TUNE, {}, {},
         [](Works* w) { ExpectUi(w, kUiBypassActive); }},
        {"ATU with tuning disabled", [](Works* w) { w->AutoTuneMode.store(0); }, SCR_TUNE, 4, 0, SCR_TUNE, {}, {},
         [](Works* w) { ExpectUi(w, kUiTuneNotEnabled); }},
        {"ATU bypasses the tuner and saves the band", none, SCR_TUNE, 4, 0, SCR_TUNE, {CMD_MT_BYPASS},
         {"antenna.txt"},
         [](Works* w) {
             // The flag and the label are checked together, because the operator sees the label
             // while the other tune keys go by the flag.
             EXPECT_EQ(w->atuBypassed.load(), 1);
             EXPECT_EQ(GetTuneLabel(w), kTuneLabelBypassed);
         }},
        {"ATU again brings the stored tune back", [](Works* w) { w->atuBypassed.store(1); }, SCR_TUNE, 4, 0,
         SCR_TUNE, {CMD_MT_DEFAULT}, {"antenna.txt"}, [](Works* w) { EXPECT_EQ(w->atuBypassed.load(), 0); }},
        {"MANUAL enters manual tuning", none, SCR_TUNE, 6, 0, SCR_MANUAL_TUNE, {CMD_MT_QUERY}, {},
         [](Works* w) { EXPECT_EQ(w->manualTuneToggle.load(), 1); }},
        {"MANUAL with tuning disabled", [](Works* w) { w->AutoTuneMode.store(0); }, SCR_TUNE, 6, 0, SCR_TUNE, {},
         {}, [](Works* w) { ExpectUi(w, kUiTuneNotEnabled); }},
        {"MANUAL long sends the whole state again", none, SCR_TUNE, 6, kLongKey6, SCR_TUNE,
         {CMD_MP0, CMD_CP, CMD_TS, CMD_AB0, CMD_AN, CMD_SA, CMD_AT_OPER}, {}, {}},
        {"MANUAL long with a frequency source sends the frequency too", [](Works* w) { w->ModeWorkIdx.store(2); },
         SCR_TUNE, 6, kLongKey6, SCR_TUNE, {CMD_MP0, CMD_CP, CMD_FA, CMD_TS, CMD_AB0, CMD_AN, CMD_SA, CMD_AT_OPER},
         {}, {}},
        // Manual tuning.
        {"manual BACK opens the save dialog",
         [](Works* w) {
             // Bank 2 and antenna 1 differ from the starting values of 0, so the check proves that
             // the dialog takes its first choice from the current bank and antenna. The transmit
             // request 0x02 must also be dropped, leaving 0x01.
             w->NumBanco.store(2);
             w->antennaIdx.store(1);
             w->keyTuneFlags.store(0x02);
         },
         SCR_MANUAL_TUNE, 1, 0, SCR_SAVE_TUNE, {}, {},
         [](Works* w) {
             EXPECT_EQ(w->saveBank.load(), 2);
             EXPECT_EQ(w->saveAntenna.load(), 1);
             EXPECT_EQ(w->keyTuneFlags.load(), 0x01);
         }},
        {"manual BACK long: next network", [](Works* w) { w->tuneMode.store(TUNE_MODE_LC); }, SCR_MANUAL_TUNE, 1,
         kLongKey1, SCR_MANUAL_TUNE, {CMD_MT_SET}, {},
         [](Works* w) {
             // The long press steps from LC to bypass, and the next row from bypass to CL. The
             // packed word in tuneValue must carry the new network as well, not just tuneMode.
             EXPECT_EQ(w->tuneMode.load(), TUNE_MODE_BYPASS);
             EXPECT_EQ(DecodeModoFromTuneval(w->tuneValue.load()), TUNE_MODE_BYPASS);
         }},
        {"manual BACK long after bypass comes CL", [](Works* w) { w->tuneMode.store(TUNE_MODE_BYPASS); },
         SCR_MANUAL_TUNE, 1, kLongKey1, SCR_MANUAL_TUNE, {CMD_MT_SET}, {},
         [](Works* w) { EXPECT_EQ(w->tuneMode.load(), TUNE_MODE_CL); }},
        {"manual BACK long while a tune runs", [](Works* w) { w->autotuneState.store(1); }, SCR_MANUAL_TUNE, 1,
         kLongKey1, SCR_MANUAL_TUNE, {}, {}, {}},
        {"down L", [](Works* w) { w->tuneL.store(5); }, SCR_MANUAL_TUNE, 2, 0, SCR_MANUAL_TUNE, {CMD_MT_SET}, {},
         [](Works* w) {
             // L is held twice, as the plain number tuneL and inside the packed tuneValue. The
             // preparation sets only tuneL, so this also shows that the key packs the word again
             // from the plain number: 5 becomes 4 in both places.
             EXPECT_EQ(w->tuneL.load(), 4);
             EXPECT_EQ(DecodeInduttanzaFromTuneval(w->tuneValue.load()), 4);
         }},
        {"down L at 0", none, SCR_MANUAL_TUNE, 2, 0, SCR_MANUAL_TUNE, {}, {},
         [](Works* w) { EXPECT_EQ(w->tuneL.load(), 0); }},
        {"up C", [](Works* w) { w->tuneC.store(100); }, SCR_MANUAL_TUNE, 5, 0, SCR_MANUAL_TUNE, {CMD_MT_SET}, {},
         [](Works* w) {
             // The same pairing for C: 100 becomes 101 in tuneC and in the packed word. The next
             // row shows that 511 is the top, where the key sends nothing.
             EXPECT_EQ(w->tuneC.load(), 101);
             EXPECT_EQ(DecodeCapacitaFromTuneval(w->tuneValue.load()), 101);
         }},
        {"up C at 511", [](Works* w) { w->tuneC.store(511); }, SCR_MANUAL_TUNE, 5, 0, SCR_MANUAL_TUNE, {}, {},
         [](Works* w) { EXPECT_EQ(w->tuneC.load(), 511); }},
        {"STARTTX", none, SCR_MANUAL_TUNE, 6, 0, SCR_MANUAL_TUNE, {}, {},
         [](Works* w) { EXPECT_EQ(w->keyTuneFlags.load(), 0x03); }},
        {"STARTTX on the receive input switches the input first", [](Works* w) { w->ampStatus0.store(0x01); },
         SCR_MANUAL_TUNE, 6, 0, SCR_MANUAL_TUNE, {CMD_AN}, {},
         [](Works* w) { EXPECT_EQ(w->keyTuneFlags.load(), 0x13); }},
        {"STOPTX", [](Works* w) { w->keyTuneFlags.store(0x33); }, SCR_MANUAL_TUNE, 6, 0, SCR_MANUAL_TUNE, {}, {},
         [](Works* w) { EXPECT_EQ(w->keyTuneFlags.load(), 0x01); }},
        // Tune save dialog.
        {"save ESC", none, SCR_SAVE_TUNE, 1, 0, SCR_MAIN, {}, {}, {}},
        {"save BANK", [](Works* w) { w->saveBank.store(2); }, SCR_SAVE_TUNE, 2, 0, SCR_SAVE_TUNE, {}, {},
         [](Works* w) { EXPECT_EQ(w->saveBank.load(), 0); }},
        {"save ANT", [](Works* w) { w->saveAntenna.store(2); }, SCR_SAVE_TUNE, 3, 0, SCR_SAVE_TUNE, {}, {},
         [](Works* w) { EXPECT_EQ(w->saveAntenna.load(), 0); }},
        {"SAVE stores the tune in the chosen bank and antenna",
         [](Works* w) {
             // An LC word with L 40 and C 60, to be stored in bank 1 for antenna index 2. File
             // names count antennas from 1 but banks from 0, hence atu_ant3_b1.txt. Bank 0 files
             // carry no bank suffix.
             w->tuneValue.store(PackTuneC(PackTuneL(kTuneBitLC, 40), 60));
             w->saveBank.store(1);
             w->saveAntenna.store(2);
         },
         SCR_SAVE_TUNE, 6, 0, SCR_TUNE, {CMD_GS_SET}, {"atu_ant3_b1.txt"}, {}},
        {"SAVE of a bypass word is refused",
         [](Works* w) { w->tuneValue.store(kTuneBitBypass); }, SCR_SAVE_TUNE, 6, 0, SCR_TUNE, {}, {},
         [](Works* w) { ExpectUi(w, kUiBypassNotSaved); }},
        // Bank pages.
        {"bank BACK", [](Works* w) { w->overlayFlags.store(kOverlayBank); }, SCR_BANK_VIEW, 1, 0, SCR_MAIN, {}, {},
         [](Works* w) { EXPECT_EQ(w->overlayFlags.load(), 0); }},
        {"bank BACK long switches off", none, SCR_BANK_VIEW, 1, kLongKey1, SCR_BANK_VIEW, {}, {},
         [](Works* w) { EXPECT_EQ(w->powerOffState.load(), 1); }},
        {"bank INTERF: next interface, saved", none, SCR_BANK_VIEW, 2, 0, SCR_BANK_VIEW, {CMD_GS_SET}, {"antenna.txt"},
         [](Works* w) { EXPECT_EQ(w->ModeWorkIdx.load(), 1); }},
        {"bank UP from the first row", none, SCR_BANK_VIEW, 3, 0, SCR_BANK_VIEW, {}, {},
         [](Works* w) { EXPECT_EQ(w->bankTableRow.load(), w->bandCount.load() - 1); }},
        {"bank DOWN from the last row",
         [](Works* w) { w->bankTableRow.store(w->bandCount.load() - 1); }, SCR_BANK_VIEW, 4, 0, SCR_BANK_VIEW, {},
         {}, [](Works* w) { EXPECT_EQ(w->bankTableRow.load(), 0); }},
        {"bank UTIL", none, SCR_BANK_VIEW, 5, 0, SCR_UTIL, {}, {}, {}},
        {"bank ENTER", none, SCR_BANK_VIEW, 6, 0, SCR_BANK_EDIT, {}, {},
         [](Works* w) { EXPECT_EQ(w->bankTableColumn.load(), 0); }},
        {"bank edit BACK", [](Works* w) { w->bankTableColumn.store(2); }, SCR_BANK_EDIT, 1, 0, SCR_BANK_VIEW, {}, {},
         [](Works* w) { EXPECT_EQ(w->bankTableColumn.load(), -1); }},
        {"bank edit < from column 0", [](Works* w) { w->bankTableColumn.store(0); }, SCR_BANK_EDIT, 2, 0,
         SCR_BANK_EDIT, {}, {}, [](Works* w) { EXPECT_EQ(w->bankTableColumn.load(), 4); }},
        {"bank edit > from column 4", [](Works* w) { w->bankTableColumn.store(4); }, SCR_BANK_EDIT, 3, 0,
         SCR_BANK_EDIT, {}, {}, [](Works* w) { EXPECT_EQ(w->bankTableColumn.load(), 0); }},
        {"bank edit SAVE",
         [](Works* w) {
             w->NumBanco.store(1);
             // The Unit saved each bank with interface 0, and Written() compares content. With the
             // interface left at 0, a working SAVE could produce the same text and go unnoticed.
             w->ModeWorkIdx.store(2);  // differs from the file
         },
         SCR_BANK_EDIT, 6, 0, SCR_BANK_EDIT, {}, {"antenna_b1.txt"}, {}},
        {"utilities BACK", none, SCR_UTIL, 1, 0, SCR_BANK_VIEW, {}, {}, {}},
        {"utilities COPY", [](Works* w) { w->NumBanco.store(2); }, SCR_UTIL, 2, 0, SCR_BANK_COPY, {}, {},
         [](Works* w) { EXPECT_EQ(w->copyFromBank.load(), 2); }},
        {"utilities RESET", [](Works* w) { w->NumBanco.store(1); }, SCR_UTIL, 3, 0, SCR_BANK_RESET, {}, {},
         [](Works* w) { EXPECT_EQ(w->resetBank.load(), 1); }},
        {"copy BACK", none, SCR_BANK_COPY, 1, 0, SCR_BANK_VIEW, {}, {}, {}},
        {"copy START writes the destination bank",
         [](Works* w) {
             // Copies bank 0 onto bank 2. One tune file per antenna must change in the
             // destination, and the origin's files must not appear in the list.
             w->copyFromBank.store(0);
             w->copyToBank.store(2);
         },
         SCR_BANK_COPY, 6, 0, SCR_BANK_VIEW, {}, {"atu_ant1_b2.txt", "atu_ant2_b2.txt", "atu_ant3_b2.txt"}, {}},
        {"reset BACK", none, SCR_BANK_RESET, 1, 0, SCR_BANK_VIEW, {}, {}, {}},
        {"reset START", [](Works* w) { w->resetBank.store(1); }, SCR_BANK_RESET, 6, 0, SCR_BANK_VIEW, {CMD_GS_SET}, {},
         [](Works* w) { EXPECT_EQ(w->bandRowIdx.load(), -1); }},
        // Filter pages.
        {"filter ESC", [](Works* w) { w->overlayFlags.store(kOverlayFilter); }, SCR_FILTER_LIST, 1, 0,
         SCR_MENU_LIST, {}, {}, [](Works* w) { EXPECT_EQ(w->overlayFlags.load(), 0); }},
        {"filter ESC without the overlay stays", none, SCR_FILTER_LIST, 1, 0, SCR_FILTER_LIST, {}, {}, {}},
        {"filter UP from row 0", [](Works* w) { w->filterColumn.store(2); }, SCR_FILTER_LIST, 3, 0,
         SCR_FILTER_LIST, {}, {},
         [](Works* w) {
             // UP from row 0 wraps to row 7, the last of eight rows. Changing the row also sends
             // the column from 2 back to 0.
             EXPECT_EQ(w->filterRow.load(), 7);
             EXPECT_EQ(w->filterColumn.load(), 0);
         }},
        {"filter ENTER", none, SCR_FILTER_LIST, 6, 0, SCR_FILTER_EDIT, {}, {}, {}},
        {"filter edit BACK", [](Works* w) { w->filterStepIdx.store(2); }, SCR_FILTER_EDIT, 1, 0, SCR_FILTER_LIST,
         {}, {}, [](Works* w) { EXPECT_EQ(w->filterStepIdx.load(), 0); }},
        {"filter edit SAVE", [](Works* w) { w->editStop.store(100); }, SCR_FILTER_EDIT, 6, 0, SCR_FILTER_EDIT, {},
         {"filter.txt"}, [](Works* w) { EXPECT_EQ(w->filterEditResult.load(), 1); }},
        // Information page.
        {"info BACK", [](Works* w) { w->overlayFlags.store(kOverlayInfo); }, SCR_INFO, 1, 0, SCR_MAIN, {}, {},
         [](Works* w) { EXPECT_EQ(w->overlayFlags.load(), 0); }},
        {"info BACK long switches off", none, SCR_INFO, 1, kLongKey1, SCR_INFO, {}, {},
         [](Works* w) { EXPECT_EQ(w->powerOffState.load(), 1); }},
        {"info service key without debug does nothing", none, SCR_INFO, 5, 0, SCR_INFO, {}, {}, {}},
        {"info SET 0att in debug", [](Works* w) { w->EnableDebug.store(1); }, SCR_INFO, 5, 0, SCR_INFO, {CMD_MT_BYPASS},
         {"antenna.txt"}, {}},
        {"info Exit dbg", [](Works* w) { w->EnableDebug.store(1); }, SCR_INFO, 6, 0, SCR_INFO, {}, {"setup.txt"},
         [](Works* w) { EXPECT_EQ(w->EnableDebug.load(), 0); }},
        // Spectrum pages.
        {"spectrum ESC", [](Works* w) { w->overlayFlags.store(kOverlaySpectrum); }, SCR_SPECTRUM_LIST, 1, 0,
         SCR_MENU_LIST, {}, {}, {}},
        {"spectrum DOWN from row 11", [](Works* w) { w->plotRow.store(11); }, SCR_SPECTRUM_LIST, 4, 0,
         SCR_SPECTRUM_LIST, {}, {}, [](Works* w) { EXPECT_EQ(w->plotRow.load(), 0); }},
        {"spectrum TYPE", none, SCR_SPECTRUM_LIST, 5, 0, SCR_SPECTRUM_LIST, {}, {},
         [](Works* w) { EXPECT_EQ(w->plotConfigFlags.load() & 0x80, 0x80); }},
        {"spectrum SET Default", none, SCR_SPECTRUM_LIST, 2, 0, SCR_SPECTRUM_LIST, {}, {"plotter.txt"}, {}},
        {"spectrum ENTER", none, SCR_SPECTRUM_LIST, 6, 0, SCR_SPECTRUM_EDIT, {}, {}, {}},
        {"spectrum edit BACK", none, SCR_SPECTRUM_EDIT, 1, 0, SCR_SPECTRUM_LIST, {}, {}, {}},
        {"spectrum edit SAVE", none, SCR_SPECTRUM_EDIT, 6, 0, SCR_SPECTRUM_EDIT, {}, {"plotter.txt"}, {}},
        {"spectrum edit + level at 200", [](Works* w) {
             // Column 1 is the reference level, and 200 is its upper limit, so + must leave it
             // there.
             w->plotColumn.store(1);
             w->editRefLevel.store(200);
         },
         SCR_SPECTRUM_EDIT, 5, 0, SCR_SPECTRUM_EDIT, {}, {}, [](Works* w) { EXPECT_EQ(w->editRefLevel.load(), 200); }},
        {"spectrum edit - offset stops at 0", [](Works* w) { w->editOffset.store(0.5); }, SCR_SPECTRUM_EDIT, 4, 0,
         SCR_SPECTRUM_EDIT, {}, {}, [](Works* w) { EXPECT_EQ(w->editOffset.load(), 0.0); }},
        // Reserved and unknown.
        {"any key on the reserved screen", none, 5, 1, 0, 5, {}, {}, {}},
    };
    return table;
}

TEST(KeyDispatch, ScreenTransitions) {
    for (const Transition& t : Transitions()) {
        SCOPED_TRACE(t.name);
        Unit u;
        u.w->screenId.store(t.screen);
        t.prep(u.w);
        // The order matters: prepare, drain, mark, then press. Draining or marking before the
        // preparation would count its side effects as the key's.
        u.Drain();
        u.Mark();
        // The return value tells the caller whether to repeat the key while it is held. None of
        // the rows presses a repeating key, so 0 is expected even for the long presses.
        EXPECT_EQ(DecodeTasto(u.w, t.key, t.longFlags), 0);
        EXPECT_EQ(u.w->screenId.load(), t.screenAfter);
        // Drain() empties the ring, so the commands can be compared only once. A row's own check
        // runs later and finds no commands left.
        EXPECT_EQ(u.Drain(), t.commands);
        EXPECT_EQ(u.Written(), t.written);
        if (t.check) t.check(u.w);
    }
}

TEST(KeyDispatch, FrameGuardsAndMessages) {
    {
        SCOPED_TRACE("power off: nothing");
        Unit u;
        u.w->powerOffState.store(1);
        // Key 4 on the main screen would normally open the tune screen, so staying on the main
        // screen shows that the press was ignored.
        DecodeTasto(u.w, 4, 0);
        EXPECT_EQ(u.w->screenId.load(), SCR_MAIN);
    }
    {
        SCOPED_TRACE("the locked message lasts until the next key");
        Unit u;
        // Bit 0x01 locks the MEM key, and the hint flag is set beforehand. Comparing the whole of
        // keyUiFlags then shows both effects at once: the locked message appears and the old hint
        // is gone.
        u.w->ampStatus1.store(0x01);
        u.w->keyUiFlags.store(kUiSecondFunction);
        DecodeTasto(u.w, 1, 0);
        EXPECT_EQ(u.w->keyUiFlags.load(), kUiLocked);  // second-function hint gone too
        // The cause of the lock is gone, but the message stays until a key is pressed. A long
        // press on key 2 has no action on the main screen, so it must be key handling in general
        // that clears the message, not a particular action.
        u.w->ampStatus1.store(0);
        DecodeTasto(u.w, 2, kLongKey2);  // a key that does nothing
        EXPECT_EQ(u.w->keyUiFlags.load(), 0);
    }
    {
        SCOPED_TRACE("keys out of range");
        Unit u;
        // 0 and 7 lie just outside the valid keys 1 to 6. These calls, and the one with a null
        // Works, must return 0 and change no screen.
        EXPECT_EQ(DecodeTasto(u.w, 0, 0), 0);
        EXPECT_EQ(DecodeTasto(u.w, 7, 0), 0);
        EXPECT_EQ(DecodeTasto(nullptr, 1, 0), 0);
        EXPECT_EQ(u.w->screenId.load(), SCR_MAIN);
    }
}

// A key while the screen saver shows only wakes the display: the main
// screen comes back, the key's own action does not happen, and the
// second-function hint its hold raised goes too.
TEST(KeyDispatch, KeyThatWakesTheScreenSaverOnlyWakes) {
    // Each row names a key that would leave a visible mark on its screen if it acted, such as a
    // new bank or view. Its unchanged function checks that the mark is missing.
    struct Case {
        const char* name;
        int screen, key, longFlags;
        std::function<void(Works*)> unchanged;  // what the key would have changed
    } cases[] = {
        {"ATU on the tune screen", SCR_TUNE, 4, 0, [](Works* w) { EXPECT_EQ(w->atuBypassed.load(), 0); }},
        {"MEM on the main screen", SCR_MAIN, 1, 0, [](Works* w) { EXPECT_EQ(w->NumBanco.load(), 0); }},
        {"VIEW on the main screen", SCR_MAIN, 6, 0, [](Works* w) { EXPECT_EQ(w->ViewType.load(), 1); }},
        {"VIEW held on the main screen", SCR_MAIN, 6, kLongKey6,
         [](Works* w) { EXPECT_EQ(w->overlayFlags.load(), 0); }},
        {"up L held on the manual tune screen", SCR_MANUAL_TUNE, 3, kLongKey3,
         [](Works* w) { EXPECT_EQ(w->tuneL.load(), 0); }},
        {"menu + on Max Banks Number", SCR_MENU_EDIT, 5, kLongKey5,
         [](Works* w) { EXPECT_EQ(w->MAXbank.load(), 3); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Unit u;
        u.w->screenId.store(c.screen);
        u.w->screenSaverActive.store(1);
        // Holding a key raises this hint before the key is handled, so it is set here as it would
        // be in use.
        u.w->keyUiFlags.store(kUiSecondFunction);
        u.Drain();
        u.Mark();
        EXPECT_EQ(DecodeTasto(u.w, c.key, c.longFlags), 0);  // no auto-repeat either
        // The main screen is expected whatever screen the row started on, including the tune and
        // menu editor screens.
        EXPECT_EQ(u.w->screenId.load(), SCR_MAIN);
        EXPECT_EQ(u.w->screenSaverActive.load(), 0);
        EXPECT_EQ(u.w->keyUiFlags.load() & kUiSecondFunction, 0);
        EXPECT_TRUE(u.Drain().empty());
        EXPECT_TRUE(u.Written().empty());
        c.unchanged(u.w);
        // The next key acts again.
        if (c.screen == SCR_TUNE) {
            // The display now shows the main screen, so key 4 means TUNE again and opens the tune
            // screen. Only the tune row needs this check that waking swallows one press and no
            // more.
            DecodeTasto(u.w, 4, 0);
            EXPECT_EQ(u.w->screenId.load(), SCR_TUNE);
        }
    }
}

// VIEW while the transmit view (ViewTX) shows steps the operator's own
// view, which is the one saved, shown and kept when transmitting ends.
TEST(KeyDispatch, ViewDuringTheTransmitViewStepsTheOperatorsView) {
    struct Case {
        // Presses count from the operator's view, not from the transmit view, and wrap after 5.
        // With view 2 and transmit view 5, two presses give 3 and then 4. In the second row three
        // presses from 1 end at 4, the same number as the transmit view, which must still count as
        // the operator's choice.
        int view, viewTx, presses, expected;
    } cases[] = {{1, 4, 1, 2}, {1, 4, 3, 4}, {5, 3, 1, 1}, {2, 5, 2, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "view " << c.view << " on TX " << c.viewTx << ", " << c.presses
                                        << " presses");
        Unit u;
        u.w->ViewType.store(c.view);
        u.w->ViewTX.store(c.viewTx);
        u.w->ampStatus1.store(0x01);  // transmitting
        // Puts the transmit view in place of the operator's, which the assertion confirms. Without
        // that, the presses below would prove nothing about stepping during the override.
        ViewWhileTransmitting(u.w);
        ASSERT_EQ(u.w->ViewType.load(), c.viewTx);
        for (int i = 0; i < c.presses; ++i) DecodeTasto(u.w, 6, 0);
        EXPECT_EQ(u.w->ViewType.load(), c.expected);  // shown at once
        const std::string setup = u.sim.dir.read("setup.txt");
        // The line breaks on both sides make the search match a whole line, so neither a longer
        // name ending in ViewType nor a longer number can pass.
        EXPECT_NE(setup.find("\nViewType: " + std::to_string(c.expected) + "\n"), std::string::npos) << setup;
        ViewWhileTransmitting(u.w);  // still transmitting: no new override
        EXPECT_EQ(u.w->ViewType.load(), c.expected);
        u.w->ampStatus1.store(0);
        // When transmitting ends, the view chosen meanwhile must stay. The old one must not come
        // back, and savedViewType must be -1.
        ViewWhileTransmitting(u.w);
        EXPECT_EQ(u.w->ViewType.load(), c.expected);
        EXPECT_EQ(u.w->savedViewType.load(), -1);
        EXPECT_EQ(u.Caption(SCR_MAIN, 6, 2), "    " + std::to_string(c.expected));
    }
}

TEST(KeyDispatch, HoldingUpLRepeatsAndStopsAt511) {
    Unit u;
    u.w->screenId.store(SCR_MANUAL_TUNE);
    // One step below the limit, so the first press reaches 511 and sends one command, and later
    // ones have nowhere to go.
    u.w->tuneL.store(510);
    EXPECT_EQ(DecodeTasto(u.w, 3, kLongKey3), 1);  // held: repeat asked
    EXPECT_EQ(u.w->tuneL.load(), 511);
    EXPECT_EQ(u.Drain(), Codes{CMD_MT_SET});
    EXPECT_EQ(DecodeTasto(u.w, 3, kLongKey3), 1);  // repeats at the limit change nothing
    EXPECT_EQ(DecodeTasto(u.w, 3, 0), 0);          // release: one ignored step
    EXPECT_EQ(u.w->tuneL.load(), 511);
    EXPECT_TRUE(u.Drain().empty());
    // Each step key asks for repeat only for its own long flag.
    EXPECT_EQ(DecodeTasto(u.w, 2, kLongKey3), 0);
    EXPECT_EQ(DecodeTasto(u.w, 4, kLongKey4), 1);
    EXPECT_EQ(DecodeTasto(u.w, 5, kLongKey5), 1);
}

TEST(KeyDispatch, ManualAlternatesBetweenEnteringAndStaying) {
    Unit u;
    std::vector<int> screens;
    for (int press = 0; press < 3; ++press) {
        // The screen is put back before each press, but the Unit is kept, because manualTuneToggle
        // carries over from one press to the next. The first press enters, the second stays on the
        // tune screen and the third enters again. The table above uses a new Unit per row and
        // therefore sees only the first case.
        u.w->screenId.store(SCR_TUNE);
        DecodeTasto(u.w, 6, 0);
        screens.push_back(u.w->screenId.load());
    }
    EXPECT_EQ(screens, (std::vector<int>{SCR_MANUAL_TUNE, SCR_TUNE, SCR_MANUAL_TUNE}));
}

TEST(KeyDispatch, BankSelectorsCycleWithMaxBank) {
    Unit u;  // MAXbank 3
    u.w->screenId.store(SCR_BANK_COPY);
    std::vector<int> origin;
    // With three banks the origin goes 1, 2, 0 and 1 again; bank 3 does not exist.
    for (int i = 0; i < 4; ++i) {
        DecodeTasto(u.w, 2, 0);
        origin.push_back(u.w->copyFromBank.load());
    }
    EXPECT_EQ(origin, (std::vector<int>{1, 2, 0, 1}));

    u.w->screenId.store(SCR_BANK_RESET);
    u.w->resetBank.store(0);
    std::vector<std::string> labels;
    // The reset selector has one more stop than the copy selector. After bank 2 comes 3, equal to
    // MAXbank, which means all banks and is shown as ALL; then it wraps to 0. LblRESET writes the
    // current choice into the caption before it is read.
    for (int i = 0; i < 4; ++i) {
        DecodeTasto(u.w, 2, 0);
        LblRESET(u.w);
        labels.push_back(u.Caption(SCR_BANK_RESET, 2, 2));
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"    1", "    2", "  ALL", "    0"}));
}

TEST(KeyDispatch, ResetDeletesTheChosenBankOrAll) {
    {
        // Only bank 1 may go. Finding bank 2 still there rules out a reset that clears too much.
        Unit u;
        u.w->screenId.store(SCR_BANK_RESET);
        u.w->resetBank.store(1);
        DecodeTasto(u.w, 6, 0);
        EXPECT_FALSE(u.sim.dir.exists("antenna_b1.txt"));
        EXPECT_TRUE(u.sim.dir.exists("antenna_b2.txt"));
    }
    Unit u;
    u.w->screenId.store(SCR_BANK_RESET);
    u.w->resetBank.store(3);  // ALL
    DecodeTasto(u.w, 6, 0);
    EXPECT_FALSE(u.sim.dir.exists("antenna_b1.txt"));
    EXPECT_FALSE(u.sim.dir.exists("antenna_b2.txt"));
    EXPECT_EQ(u.w->screenId.load(), SCR_BANK_VIEW);
}

TEST(KeyDispatch, ResetKeyClearsAListedAlarm) {
    // Key 6 normally changes the view on the main screen and enters manual tuning on the tune
    // screen. With an alarm listed it must act as a reset on both.
    for (int screen : {SCR_MAIN, SCR_TUNE}) {
        SCOPED_TRACE(screen);
        Unit u;
        u.w->screenId.store(screen);
        u.w->ampStatus1.store(0x02);  // the board tripped on high SWR
        AddErrore(u.w, ERR_HI_SWR);
        // A pending fine tune request, which the reset has to cancel along with the alarm.
        u.w->fineTuneRequest.store(1);
        // Adding the alarm may queue commands of its own. They are dropped here so that the first
        // command read below comes from the key.
        u.Drain();
        ASSERT_EQ(ExistError(u.w, ERR_HI_SWR), 1);
        DecodeTasto(u.w, 6, 0);
        const Codes sent = u.Drain();
        // Stops the test if nothing was sent, because front() on an empty vector is undefined.
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.front(), CMD_CP);
        EXPECT_EQ(ExistError(u.w, ERR_HI_SWR), 0);
        EXPECT_EQ(u.w->fineTuneRequest.load(), 0);
        // The reset is all the key does: no new view, no manual tuning.
        EXPECT_EQ(u.w->screenId.load(), screen);
        EXPECT_EQ(u.w->ViewType.load(), 1);
    }
}

TEST(KeyDispatch, FilterEditRefusesStartAboveStop) {
    Unit u;
    // A row from 7.0 to 7.2 MHz. The gap is smaller than the 1 MHz step chosen below, so a single
    // + lifts the start above the stop.
    FilterRow row{7000000, 7200000, 1};
    SetFilterRow(u.w, 3, row);
    u.w->filterRow.store(3);
    u.w->screenId.store(SCR_FILTER_LIST);
    DecodeTasto(u.w, 6, 0);  // ENTER
    ASSERT_EQ(u.w->screenId.load(), SCR_FILTER_EDIT);
    EXPECT_EQ(u.w->editStart.load(), 7000000u);
    DecodeTasto(u.w, 3, 0);  // STEP 100kHz
    DecodeTasto(u.w, 3, 0);  // STEP 1MHz
    DecodeTasto(u.w, 5, 0);  // + on the start
    EXPECT_EQ(u.w->editStart.load(), 8000000u);
    // The result turns to 2 as soon as the start (8 MHz) passes the stop (7.2 MHz), before any
    // save. SAVE then gives 3 and leaves both the stored row and the file as they were.
    EXPECT_EQ(u.w->filterEditResult.load(), 2);
    u.Mark();
    DecodeTasto(u.w, 6, 0);  // SAVE
    EXPECT_EQ(u.w->filterEditResult.load(), 3);
    EXPECT_EQ(GetFilterRow(u.w, 3).start, 7000000u);
    EXPECT_TRUE(u.Written().empty());
    // Down again below the stop: saved.
    DecodeTasto(u.w, 4, 0);
    // One step down brings the start back to 7 MHz, below the stop, and clears the result to 0. A
    // second step gives 6 MHz, so the save that follows has a change to write and ends with 1.
    EXPECT_EQ(u.w->filterEditResult.load(), 0);
    DecodeTasto(u.w, 4, 0);
    DecodeTasto(u.w, 6, 0);
    EXPECT_EQ(u.w->filterEditResult.load(), 1);
    EXPECT_EQ(GetFilterRow(u.w, 3).start, 6000000u);
    EXPECT_EQ(u.Written(), Files{"filter.txt"});
    // The minus step never goes below 0.
    DecodeTasto(u.w, 3, 0);  // 10MHz
    // Taking 10 MHz from 6 MHz would wrap around in an unsigned number, so the key has to stop at
    // 0.
    DecodeTasto(u.w, 4, 0);
    EXPECT_EQ(u.w->editStart.load(), 0u);
    // Nor does the plus step wrap past the top.
    DecodeTasto(u.w, 2, 0);  // column 1: the stop
    // Only 5 below the largest 32-bit value, so adding the 10 MHz step would overflow. The key has
    // to stop at the top, and with the start at 0 the range still counts as valid.
    u.w->editStop.store(UINT32_MAX - 5);
    DecodeTasto(u.w, 5, 0);
    EXPECT_EQ(u.w->editStop.load(), UINT32_MAX);
    EXPECT_EQ(u.w->filterEditResult.load(), 0);
}

TEST(KeyDispatch, CopyLeavesTheOriginInTheWorkingTables) {
    Unit u;
    // Bank 1 holds a tune that bank 0 does not.
    u.w->tuneValue.store(PackTuneC(PackTuneL(kTuneBitLC, 40), 60));
    InsertTuneToMem(u.w, 1, 0);
    // Bank 0 is put back into the working table after the tune was stored in bank 1. The copy
    // therefore has to load its origin itself; using the table as it stands would copy the wrong
    // bank and fail the file comparison.
    LoadTabAtu(u.w, 0, 0);
    u.w->screenId.store(SCR_BANK_COPY);
    u.w->copyFromBank.store(1);
    u.w->copyToBank.store(2);
    DecodeTasto(u.w, 6, 0);
    EXPECT_EQ(u.sim.dir.read("atu_ant1_b2.txt"), u.sim.dir.read("atu_ant1_b1.txt"));
    EXPECT_EQ(u.w->tuneTableBank[0], 1);  // the origin, until the next bank load
    // Two empty texts would also be equal, so this makes sure that the comparison above was
    // between real contents.
    EXPECT_NE(u.sim.dir.read("atu_ant1_b2.txt"), "");
}

TEST(KeyDispatch, InformationPageCaptionsFollowDebug) {
    for (int debug : {0, 1}) {
        Unit u;
        // Debug is set before the page is opened, since opening it is the only step before the
        // captions are read. With debug off, the service keys show a single space.
        u.w->EnableDebug.store(static_cast<std::uint8_t>(debug));
        DecodeTasto(u.w, 6, kLongKey6);
        EXPECT_EQ(u.Caption(SCR_INFO, 2, 1), debug ? "Linear" : " ");
        EXPECT_EQ(u.Caption(SCR_INFO, 6, 1), debug ? "Exit dbg" : " ");
        // Any main-screen key closes the page again (here from the main screen).
        u.w->screenId.store(SCR_MAIN);
        DecodeTasto(u.w, 5, 0);
        EXPECT_EQ(u.w->screenId.load(), SCR_MAIN);
        EXPECT_EQ(u.w->overlayFlags.load(), 0);
    }
}

TEST(KeyDispatch, StartTxCaptionFollowsTheRequest) {
    Unit u;
    u.w->screenId.store(SCR_MANUAL_TUNE);
    DecodeTasto(u.w, 6, 0);
    // The caption names what the next press will do: StopTX once transmitting is requested,
    // StartTX after it is withdrawn.
    EXPECT_EQ(u.Caption(SCR_MANUAL_TUNE, 6, 1), "StopTX");
    DecodeTasto(u.w, 6, 0);
    EXPECT_EQ(u.Caption(SCR_MANUAL_TUNE, 6, 1), "StartTX");
}

// The key thread walks the screens while a drawing thread reads the state
// and rewrites the value captions, as the supervisor does.
TEST(KeyDispatch, KeysAndDrawingRunConcurrently) {
    Unit u;
    constexpr int kRounds = 20;
    std::atomic<bool> done{false};
    std::atomic<int> passes{0};  // drawing passes finished
    std::atomic<int> stalled{0};  // rounds in which the drawing made no pass
    // This thread alone presses keys; the test's main thread does the drawing and empties the
    // queue.
    std::thread keys([&] {
        // TUNE, MANUAL, steps, BACK to the save dialog, BANK, ANT, SAVE,
        // MANUAL (stays), BACK, IN-ATT, VIEW long, BACK: main again.
        const std::pair<int, int> walk[] = {{4, 0}, {6, 0}, {3, kLongKey3}, {3, kLongKey3}, {5, 0}, {2, kLongKey2},
                                            {1, 0}, {2, 0}, {3, 0}, {6, 0}, {6, 0}, {1, 0}, {2, 0}, {6, kLongKey6},
                                            {1, 0}};
        // Each round must end as it began, on the main screen. MANUAL is pressed twice per round
        // because it alternates between entering and staying, so the next round enters again. L
        // goes up twice and down once, a net gain of 1.
        for (int round = 0; round < kRounds; ++round) {
            for (std::size_t i = 0; i < std::size(walk); ++i) {
                DecodeTasto(u.w, walk[i].first, walk[i].second);
                // Halfway through the walk the drawer gets a whole pass in.
                if (i == std::size(walk) / 2) {
                    // A drawing pass may already be half done when the count is read. Waiting for
                    // two more guarantees that one began and finished after this key. If the wait
                    // runs out, the round is counted as stalled and the walk goes on, so the test
                    // cannot hang.
                    const int mid = passes.load();
                    if (!WaitFor([&] { return passes.load() >= mid + 2; }, 20000)) stalled.fetch_add(1);
                }
            }
        }
        done.store(true);
    });
    // What the drawer reads is always whole: a value caption of the manual
    // tune screen is "     <L>" with L within the walk's 0..21 (two up
    // before the one down of the last round).
    std::set<std::string> badCaptions;
    // Draws until the key thread is finished. Reading the caption row and rewriting the captions
    // here overlaps with the key thread doing the same, which is the clash under test.
    while (!done.load()) {
        CaptionRow row;
        GetCaptionRow(u.w, u.w->screenId.load(), &row);
        SetModeWorkLabel(u.w);
        LabelByPassATU(u.w);
        ImpostaLblManuale(u.w);
        LabelSAVEATU(u.w);
        const std::string l = u.Caption(SCR_MANUAL_TUNE, 3, 2);
        bool whole = l.empty();
        // An empty caption is accepted, as it may not have been written yet. The top value is 21:
        // the last round starts at 19 and adds two before it takes one away. Text that matches
        // none of the numbers was read while half written.
        for (int v = 0; v <= kRounds + 1 && !whole; ++v) whole = l == "     " + std::to_string(v);
        if (!whole) badCaptions.insert(l);
        EXPECT_LE(u.w->tuneL.load(), kRounds + 1);
        u.Drain();  // as the link thread
        // Counted at the end of the loop, so that the key thread waits for complete passes.
        passes.fetch_add(1);
    }
    // The state is checked only after the key thread has ended, so the final values can no longer
    // move.
    keys.join();
    EXPECT_EQ(stalled.load(), 0);  // the drawing ran in the middle of every round
    EXPECT_EQ(badCaptions.size(), 0u);
    for (const std::string& l : badCaptions) ADD_FAILURE() << "caption \"" << l << "\"";
    EXPECT_EQ(u.w->screenId.load(), SCR_MAIN);
    EXPECT_EQ(u.w->tuneL.load(), 1 * kRounds);  // two up, one down per round
}

// Leaving the manual tune screen hands the transceiver back exactly as
// STOPTX does, whatever the transmit request had reached.
TEST(KeyDispatch, ManualTuneBackReleasesTheTransceiverAsStopTxDoes) {
    // Covers transmit requests at different stages, with and without bit 0x01. The expected result
    // is 0x01 each time, even for 0x02, 0x12 and 0x32, which start without that bit.
    for (std::uint8_t flags : {0x02, 0x03, 0x12, 0x13, 0x32, 0x33}) {
        SCOPED_TRACE(static_cast<int>(flags));
        // Two Units get the same flags and caption; one is stopped with key 6 and the other left
        // with key 1. Comparing them catches a change made to one path but not the other.
        Unit stop, back;
        for (Unit* u : {&stop, &back}) {
            u->w->screenId.store(SCR_MANUAL_TUNE);
            u->w->keyTuneFlags.store(flags);
            // Set by hand, because the flags were stored directly and no key press wrote the
            // caption. Finding StartTX later then proves that BACK changed it.
            SetCaption(u->w, SCR_MANUAL_TUNE, 6, 1, "StopTX");
        }
        DecodeTasto(stop.w, 6, 0);
        DecodeTasto(back.w, 1, 0);
        EXPECT_EQ(back.w->keyTuneFlags.load(), stop.w->keyTuneFlags.load());
        // Checked against a fixed value too, since two paths that went wrong in the same way would
        // still agree with each other.
        EXPECT_EQ(back.w->keyTuneFlags.load(), 0x01);
        EXPECT_EQ(back.Caption(SCR_MANUAL_TUNE, 6, 1), "StartTX");
        EXPECT_EQ(back.w->screenId.load(), SCR_SAVE_TUNE);
    }
}

TEST(WorkImage, BackgroundByViewAndVariant) {
    // The view picks the picture, and for view 2 the variant picks between img3 and img3b. Views 4
    // and 5 are expected to share m5a, here with variants 0 and 1.
    struct Case {
        int view;
        char variant;
        const char* name;
    } cases[] = {{1, '0', "img1"}, {2, '0', "img3"}, {2, '1', "img3b"}, {3, '1', "img1b"}, {4, '0', "m5a"},
                 {5, '1', "m5a"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.view);
        Unit u;
        u.w->ViewType.store(c.view);
        u.w->ampVariant.store(c.variant);
        SetWorkImg(u.w);
        EXPECT_STREQ(u.w->backgroundName, c.name);
        EXPECT_EQ(u.Caption(SCR_MAIN, 6, 2), "    " + std::to_string(c.view));
        // Bit 0x80 must be set for views 4 and 5 and clear for views 1 to 3, so both directions
        // are checked.
        EXPECT_EQ((u.w->waterfallFlags.load() & 0x80) != 0, c.view >= 4);
    }
}

}  // namespace
}  // namespace hfamp::test
