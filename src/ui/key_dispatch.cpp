/*
 * Turns one key event, a key number plus a word of long-press flags, into changes of the shared
 * Works state, according to the screen showing. DecodeTasto filters the event, and Dispatch then
 * reads screenId and calls the handler of that page. Handlers keep nothing between keys: cursors,
 * edit copies and hint flags live in the atomics of Works, and storing a new screenId makes the
 * next key belong to another page. Edit pages work on copies filled when they open, and key 6
 * commits them. A non-zero result asks the caller for auto-repeat.
 */
#include "ui/key_dispatch.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "amp/alarms.h"
#include "amp/commands.h"
#include "amp/link.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/setup_file.h"
#include "core/supervisor.h"
#include "core/works.h"
#include "spectrum/plotter_file.h"
#include "tuner/autotune.h"
#include "tuner/band_filters.h"
#include "tuner/banks.h"
#include "tuner/factory_reset.h"
#include "tuner/frequency_follow.h"
#include "tuner/tune_memory.h"
#include "ui/captions.h"
#include "ui/framebuffer.h"
#include "ui/setup_menu.h"
#include "ui/work_image.h"

namespace hfamp {

namespace {

// Bank and antenna changes are refused while the board transmits, trips or
// is busy.
bool Locked(Works* works) {
    // Bits 0 to 2 of ampStatus1 or bit 3 of ampStatus3 lock: ampStatus1 = 0x04 does, 0x10 does
    // not. The two words are loaded one after the other, so the answer holds for the moment of the
    // call only.
    return (works->ampStatus1.load() & 0x07) != 0 || (works->ampStatus3.load() & 0x08) != 0;
}

// One atomic read-modify-write, so a hint bit that another thread changes at the same time is not
// lost.
void SetUi(Works* works, std::uint8_t bits) { works->keyUiFlags.fetch_or(bits); }
// The complement is computed as int; the cast brings it back to the eight bits of the flag word.
void ClearUi(Works* works, std::uint8_t bits) { works->keyUiFlags.fetch_and(static_cast<std::uint8_t>(~bits)); }

// value + 1, back to 0 once it reaches `end`.
int Next(int value, int end) { return value + 1 >= end ? 0 : value + 1; }
// value - 1, to `last` below 0.
int Prev(int value, int last) { return value - 1 < 0 ? last : value - 1; }

// Called on the way into the bank view from the main, bank edit and utility pages, so that the
// caption names the interface in effect at that moment.
void InterfaceCaption(Works* works) {
    char text[kCaptionSize];
    GetLblInterface(works->ModeWorkIdx.load(), text);
    SetCaption(works, SCR_BANK_VIEW, 2, 2, text);
}

// ---- SCR_MAIN ----

int MainKey(Works* works, int key, bool isLong) {
    // Keys 1, 3, 4, 5 and a short 2 first close an open info overlay and are used up by doing so.
    // Key 6 passes through because its short press clears all overlays itself and its long press
    // opens the info page anyway.
    if ((key != 2 && key != 6) || (key == 2 && !isLong)) {
        if (EscFromStatus(works)) return 0;
    }
    switch (key) {
        case 1:
            if (!isLong) {
                // With the bank overlay up, a short press only closes it; the bank changes on the
                // next press.
                if (works->overlayFlags.load() & kOverlayBank) {
                    works->overlayFlags.fetch_and(static_cast<std::uint8_t>(~kOverlayBank));
                    SetWorkImg(works);
                } else if (Locked(works)) {
                    SetUi(works, kUiLocked);
                } else {
                    ErrPrint("BANCO %x\n", static_cast<unsigned>(works->ampStatus1.load()));
                    ChangeBanco(works);
                    ClearUi(works, kUiLocked);
                }
            } else if (!(works->overlayFlags.load() & kOverlayBank)) {
                // The page is prepared first and screenId is stored last, so keys count as
                // bank-view keys only once the page is set up.
                works->overlayFlags.fetch_or(kOverlayBank);
                ShowFullPage(works, "statusB");
                InterfaceCaption(works);
                works->screenId.store(SCR_BANK_VIEW);
            } else {
                works->overlayFlags.fetch_and(static_cast<std::uint8_t>(~kOverlayBank));
                SetWorkImg(works);
            }
            break;
        case 2:
            if (isLong) break;
            works->attenuatorShown.fetch_add(1);
            SetAtt(works);
            break;
        case 3:
            // Debug mode lets the antenna change even while the lock holds. The index runs 0, 1, 2
            // and back to 0.
            if (!Locked(works) || works->EnableDebug.load()) {
                works->antennaIdx.store(Next(works->antennaIdx.load(), 3));
                SetAnt(works);
            } else {
                SetUi(works, kUiLocked);
            }
            break;
        case 4: works->screenId.store(SCR_TUNE); break;
        case 5: works->screenId.store(SCR_MENU_LIST); break;
        case 6:
            if (!isLong) {
                // While GPIO_Errori answers 1 the press goes no further: the view stays as it is
                // and a pending fine-tune request is dropped. Key 6 of the tune page has the same
                // gate.
                if (GPIO_Errori(works) == 1) {
                    works->fineTuneRequest.store(0);
                    break;
                }
                // While the transmit view shows, ViewType is the override:
                // the operator's view is the saved one. The step shows at
                // once and stays when transmitting ends.
                const int saved = works->savedViewType.load();
                // A negative saved view means no override is active. Views run from 1 to 5: saved
                // = -1 with ViewType 2 gives 3, and saved = 5 gives 6, which becomes 1.
                int view = (saved >= 0 ? saved : works->ViewType.load()) + 1;
                if (view > 5) view = 1;
                // Written only while an override is active; a non-negative value stored at other
                // times would look like one.
                if (saved >= 0) works->savedViewType.store(view);
                works->ViewType.store(view);
                // Drops every overlay at once, the info overlay included, so the new view is drawn
                // without any of them.
                works->overlayFlags.store(0);
                works->peakNeedleAngle.store(0.0f);
                SetWorkImg(works);
                writeSetup(works);
                LogInfo("type to %d\n", view);
            } else {
                works->overlayFlags.fetch_or(kOverlayInfo);
                ShowFullPage(works, "status");
                works->screenId.store(SCR_INFO);
                static constexpr const char* kDebug[5] = {"Linear", "SET stBy", "SET 5att", "SET 0att", "Exit dbg"};
                const bool debug = works->EnableDebug.load() != 0;
                // Captions 2 to 6 take kDebug[0] to kDebug[4] and name what InfoKey does with
                // those keys. Outside debug mode InfoKey ignores them, so they are blanked.
                for (int k = 2; k <= 6; ++k) SetCaption(works, SCR_INFO, k, 1, debug ? kDebug[k - 2] : " ");
            }
            break;
        default: break;
    }
    return 0;
}

// ---- SCR_MENU_LIST / SCR_MENU_EDIT ----

int MenuListKey(Works* works, int key) {
    const int count = works->menuCount.load();
    // The final item can be reached only with the advanced menu on: with 8 items, last is 7 or 6.
    // With a single item and the advanced menu off, last is -1 and both arrows settle on index 0.
    const int last = works->advancedMenu.load() ? count - 1 : count - 2;
    switch (key) {
        case 1:
            // While the software update is selected, BACK does nothing and the list stays up.
            if (!(works->serviceFlags.load() & kServiceSwUpdateSelected)) {
                ClearUi(works, kUiUpdateStatus);
                works->screenId.store(SCR_MAIN);
            }
            break;
        case 3: {
            const int idx = works->menuIdx.load();
            // Wraps upwards and also repairs a stale index. With last = 6, 3 gives 2 and 0 gives
            // 6; an index of 7, left from when the advanced menu was on, gives 6 as well.
            works->menuIdx.store(last < 0 ? 0 : (idx <= 0 || idx > last) ? last : idx - 1);
            break;
        }
        case 4: {
            const int idx = works->menuIdx.load();
            // The counterpart of key 3: with last = 6, 5 gives 6, while 6, 7 and -1 all give 0.
            works->menuIdx.store(last < 0 || idx + 1 > last || idx < 0 ? 0 : idx + 1);
            break;
        }
        case 6:
            // The web panel's item edits a choice of its own: it starts from what is in effect.
            if (works->menuIdx.load() == kMenuWebPanel) works->webPanelChoice.store(works->webPanelOn.load());
            works->screenId.store(SCR_MENU_EDIT);
            break;
        default: break;
    }
    return 0;
}

// Key 1 has no effect here; the page is left with key 6, which first passes action 0 to
// ModifyParameter and then picks the page to go to.
int MenuEditKey(Works* works, int key) {
    // <, >, -, + step the selected item; their result asks for auto-repeat.
    static constexpr int kAction[7] = {-1, -1, 3, 4, 1, 2, -1};
    // Key 2 sends action 3, key 3 action 4, key 4 action 1 and key 5 action 2. The -1 entries only
    // pad the table so that it can be indexed by key number; the range test keeps them from being
    // used.
    if (key >= 2 && key <= 5) return ModifyParameter(works, kAction[key]);
    if (key != 6) return 0;
    ModifyParameter(works, 0);
    // The firmware update leaves for the main screen, where its message shows.
    if (works->screenId.load() != SCR_MENU_EDIT) return 0;
    // An overlay flag for banks, filters or spectrum decides which list comes next, tested in that
    // order. With none of them set the menu list returns, unless the software update is selected,
    // in which case the edit page stays.
    const std::uint8_t overlay = works->overlayFlags.load();
    if (overlay & kOverlayBank)
        works->screenId.store(SCR_BANK_VIEW);
    else if (overlay & kOverlayFilter)
        works->screenId.store(SCR_FILTER_LIST);
    else if (overlay & kOverlaySpectrum)
        works->screenId.store(SCR_SPECTRUM_LIST);
    else if (!(works->serviceFlags.load() & kServiceSwUpdateSelected))
        works->screenId.store(SCR_MENU_LIST);
    return 0;
}

// ---- SCR_TUNE ----

void StartTune(Works* works, const char* what, std::uint8_t fine) {
    ErrPrint("xxxxx %s AUTO TUNE_ByPass %x\n", what, static_cast<unsigned>(works->atuBypassed.load()));
    // With the tuner bypassed no tune starts; only the hint is raised. Otherwise the fine or
    // complete choice is stored before GoTune, so that it is in place when the tune begins.
    if (!works->atuBypassed.load()) {
        ClearUi(works, kUiBypassNotSaved);
        works->fineTuneRequest.store(fine);
        GoTune(works);
    } else {
        SetUi(works, kUiBypassActive);
    }
}

// Sends the amplifier's whole state again.
void ResendAmplifierState(Works* works) {
    ErrPrint("-------------RESET MACCHINA \n");
    IncPNTIn_CMDLinear(CMD_MP0, works);
    IncPNTIn_CMDLinear(CMD_CP, works);
    // CMD_FA is left out when ModeWorkIdx is 0; the other commands go out in either case.
    if (works->ModeWorkIdx.load() != 0) IncPNTIn_CMDLinear(CMD_FA, works);
    IncPNTIn_CMDLinear(CMD_TS, works);
    IncPNTIn_CMDLinear(CMD_AB0, works);
    IncPNTIn_CMDLinear(CMD_AN, works);
    IncPNTIn_CMDLinear(CMD_SA, works);
    IncPNTIn_CMDLinear(CMD_AT_OPER, works);
}

int TuneKey(Works* works, int key, bool isLong) {
    // Bit 0 of AutoTuneMode gates the bypass key and the way into manual tuning. Keys 2 and 3 and
    // the long press of key 6 work without it.
    const bool tuneEnabled = (works->AutoTuneMode.load() & 0x01) != 0;
    switch (key) {
        case 1:
            works->fineTuneRequest.store(0);
            ClearUi(works, kUiBypassNotSaved | kUiTuneNotEnabled | kUiBypassActive);
            // The request and the hints are cleared at once, but the page is left only when
            // autotuneState is 0, so a running tune keeps its screen.
            if (works->autotuneState.load() == 0) works->screenId.store(SCR_MAIN);
            break;
        case 2: StartTune(works, "FINE", 1); break;
        case 3: StartTune(works, "COMPLETE", 0); break;
        case 4:
            if (!tuneEnabled) {
                SetUi(works, kUiTuneNotEnabled);
                break;
            }
            works->fineTuneRequest.store(0);
            ClearUi(works, kUiBypassNotSaved);
            ErrPrint("xxxxx TUNE_ByPass %x\n", static_cast<unsigned>(works->atuBypassed.load()));
            // Toggles the bypass. Going in, the flag is set before the command and the label;
            // coming out, the flag is cleared before GestioneLoadTuneVal fetches the tune value
            // again.
            if (!works->atuBypassed.load()) {
                works->atuBypassed.store(1);
                IncPNTIn_CMDLinear(CMD_MT_BYPASS, works);
                SetTuneLabel(works, kTuneLabelBypassed);
            } else {
                works->atuBypassed.store(0);
                GestioneLoadTuneVal(works, 1);
            }
            // Runs after both directions of the toggle, so the bank and antenna in use keep the
            // new bypass state.
            SaveToBank(works, works->NumBanco.load(), works->antennaIdx.load());
            break;
        case 6:
            if (GPIO_Errori(works) == 1) {
                works->fineTuneRequest.store(0);
                break;
            }
            works->fineTuneRequest.store(0);
            ClearUi(works, kUiBypassNotSaved);
            // The long press is tested first, so the state can be sent again even when tuning is
            // not enabled.
            if (isLong) {
                ResendAmplifierState(works);
            } else if (!tuneEnabled) {
                SetUi(works, kUiTuneNotEnabled);
            } else if (works->manualTuneToggle.load() == 0) {
                works->manualTuneToggle.store(1);
                IncPNTIn_CMDLinear(CMD_MT_QUERY, works);
                works->screenId.store(SCR_MANUAL_TUNE);
                ImpostaLblManuale(works);
            } else {
                works->manualTuneToggle.store(0);
            }
            break;
        default: break;
    }
    return 0;
}

// ---- SCR_MANUAL_TUNE ----

// One step of L or C under the tune-word lock; the board gets the new word.
void StepTuner(Works* works, bool inductance, int delta) {
    // The lock is held from the read to the command, so that another holder cannot change the tune
    // word between the new value and the order that sends it.
    WaitSemaforoTuneval(works);
    const int value = (inductance ? works->tuneL.load() : works->tuneC.load()) + delta;
    // L and C each run from 0 to 511. A step past an end, such as 511 + 1 or 0 - 1, is dropped:
    // nothing is stored and no command goes out.
    if (value >= 0 && value <= 511) {
        if (inductance) {
            works->tuneL.store(value);
            SetI(works, static_cast<unsigned>(value));
        } else {
            works->tuneC.store(value);
            SetC(works, static_cast<unsigned>(value));
        }
        IncPNTIn_CMDLinear(CMD_MT_SET, works);
    }
    // Reached for a dropped step as well; leaving early without it would keep the lock held.
    StopSemaforoTuneval(works);
}

// Back to receive, for STOPTX and for BACK off the screen alike: the
// input change is forgotten too, or keyTuneFlags would stay non-zero and
// hold off every automatic tune. One exchange, as the link and the board's
// answers change the same flags.
void ReleaseTransceiver(Works* works) {
    std::uint8_t f = works->keyTuneFlags.load();
    // Sets bit 0x01 and clears 0x02, 0x10 and 0x20 while keeping the rest: 0x13 becomes 0x01. When
    // another thread got in first, the failed exchange reloads f and the new word is computed from
    // that, so the loop needs no body.
    while (!works->keyTuneFlags.compare_exchange_weak(f,
                                                      static_cast<std::uint8_t>((f | 0x01) & ~(0x02 | 0x10 | 0x20)))) {
    }
    SetCaption(works, SCR_MANUAL_TUNE, 6, 1, "StartTX");
}

int ManualTuneKey(Works* works, int key, int longFlags) {
    const bool isLong = longFlags != 0;
    switch (key) {
        case 1:
            if (!isLong) {
                // Transmission is ended before the page changes, since the save page has no key to
                // stop it. The save target then starts at the bank and antenna in use.
                ReleaseTransceiver(works);
                works->saveBank.store(works->NumBanco.load());
                works->saveAntenna.store(works->antennaIdx.load());
                works->screenId.store(SCR_SAVE_TUNE);
            } else if (works->autotuneState.load() == 0) {
                const std::uint8_t mode = works->tuneMode.load();
                // The mode cycles 1, 2, 3 and back to 1; 0 and anything above 3 also lead to 1.
                const std::uint8_t next = mode < 3 ? static_cast<std::uint8_t>(mode + 1) : 1;
                // Same lock as in StepTuner: the mode and the command that carries it must not be
                // split by another change of the tune word.
                WaitSemaforoTuneval(works);
                works->tuneMode.store(next);
                SetMode(works, next);
                IncPNTIn_CMDLinear(CMD_MT_SET, works);
                StopSemaforoTuneval(works);
            }
            break;
        // Each event takes one step, the first short one included. The result is 1 only when the
        // long flag of this very key is set, so holding a different key does not make this one
        // repeat.
        case 2: StepTuner(works, true, -1); return (longFlags & kLongKey2) ? 1 : 0;
        case 3: StepTuner(works, true, +1); return (longFlags & kLongKey3) ? 1 : 0;
        case 4: StepTuner(works, false, -1); return (longFlags & kLongKey4) ? 1 : 0;
        case 5: StepTuner(works, false, +1); return (longFlags & kLongKey5) ? 1 : 0;
        case 6: {
            const std::uint8_t f = works->keyTuneFlags.load();
            if (!(f & 0x02)) {
                std::uint8_t next = f;
                // When bit 0 of ampStatus0 is set, the antenna input is put to 0 before
                // transmission is asked for, and 0x10 records that change until ReleaseTransceiver
                // clears it.
                if (works->ampStatus0.load() & 0x01) {
                    works->antennaIn.store(0);
                    IncPNTIn_CMDLinear(CMD_AN, works);
                    next |= 0x10;
                }
                // Bit 0x02 is what the next press tests to choose between start and stop; bit 0x01
                // is set in both directions. From f = 0 the result is 0x03, or 0x13 with the input
                // change.
                works->keyTuneFlags.store(static_cast<std::uint8_t>(next | 0x03));
                SetCaption(works, SCR_MANUAL_TUNE, 6, 1, "StopTX");
            } else {
                ReleaseTransceiver(works);
            }
            break;
        }
        default: break;
    }
    return 0;
}

// ---- SCR_SAVE_TUNE ----

int SaveTuneKey(Works* works, int key) {
    switch (key) {
        case 1:
            LabelMainStatoTune(works);
            works->screenId.store(SCR_MAIN);
            break;
        case 2: works->saveBank.store(Next(works->saveBank.load(), works->MAXbank.load())); break;
        case 3: works->saveAntenna.store(Next(works->saveAntenna.load(), 3)); break;
        case 6:
            // A bypass tune word is not stored: the hint is raised instead. Either way the tune
            // page comes back.
            if (DecodeModoFromTuneval(works->tuneValue.load()) == TUNE_MODE_BYPASS) {
                SetUi(works, kUiBypassNotSaved);
            } else {
                const int bank = works->saveBank.load();
                const int antenna = works->saveAntenna.load();
                // The target's table is loaded before the new tune is added, so its existing
                // entries are there to be added to. The target need not be the bank in use, so
                // LoadAllBankTable afterwards returns to the tables of NumBanco.
                LoadTabAtu(works, bank, antenna);
                InsertTuneToMem(works, bank, antenna);
                LoadAllBankTable(works, works->NumBanco.load());
                LabelMainStatoTune(works);
            }
            works->screenId.store(SCR_TUNE);
            break;
        default: break;
    }
    return 0;
}

// ---- Bank pages ----

int BankViewKey(Works* works, int key, bool isLong) {
    switch (key) {
        case 1:
            if (isLong) {
                // From here on KeyEvent drops every key for as long as powerOffState is not 0.
                works->powerOffState.store(1);
            } else {
                works->overlayFlags.fetch_and(static_cast<std::uint8_t>(~kOverlayBank));
                SetWorkImg(works);
                works->screenId.store(SCR_MAIN);
            }
            break;
        case 2: ChangeInterfaceBanco(works); break;
        case 3: {
            const int count = works->bandCount.load();
            // With 10 bands, row 0 goes to 9. An empty table needs the guard, because Prev would
            // wrap to -1; Next on key 4 already gives 0 for a count of 0.
            works->bankTableRow.store(count > 0 ? Prev(works->bankTableRow.load(), count - 1) : 0);
            break;
        }
        case 4: works->bankTableRow.store(Next(works->bankTableRow.load(), works->bandCount.load())); break;
        case 5: works->screenId.store(SCR_UTIL); break;
        case 6:
            // Column 0 puts the cursor on the first column; BankEditKey sets it back to -1 on
            // leaving.
            works->bankTableColumn.store(0);
            works->screenId.store(SCR_BANK_EDIT);
            break;
        default: break;
    }
    return 0;
}

int BankEditKey(Works* works, int key) {
    switch (key) {
        case 1:
            // Reading the stored table again throws away changes that key 6 has not saved.
            LoadTabConfig(works, works->NumBanco.load());
            InterfaceCaption(works);
            works->bankTableColumn.store(-1);
            works->screenId.store(SCR_BANK_VIEW);
            break;
        // Five columns, 0 to 4: Prev takes the last index and Next the count, hence 4 here and 5
        // for key 3.
        case 2: works->bankTableColumn.store(Prev(works->bankTableColumn.load(), 4)); break;
        case 3: works->bankTableColumn.store(Next(works->bankTableColumn.load(), 5)); break;
        case 4: ModifytabAntenna(works, 1); break;
        case 5: ModifytabAntenna(works, 0); break;
        case 6: SaveTabConfig(works, works->NumBanco.load()); break;
        default: break;
    }
    return 0;
}

int UtilKey(Works* works, int key) {
    switch (key) {
        case 1:
            InterfaceCaption(works);
            works->screenId.store(SCR_BANK_VIEW);
            break;
        case 2:
            // The source starts at the bank in use, while the destination keeps its earlier value
            // until key 3 steps it.
            works->copyFromBank.store(works->NumBanco.load());
            works->screenId.store(SCR_BANK_COPY);
            break;
        case 3:
            works->resetBank.store(works->NumBanco.load());
            works->screenId.store(SCR_BANK_RESET);
            break;
        default: break;
    }
    return 0;
}

int BankCopyKey(Works* works, int key) {
    switch (key) {
        case 1: works->screenId.store(SCR_BANK_VIEW); break;
        case 2: works->copyFromBank.store(Next(works->copyFromBank.load(), works->MAXbank.load())); break;
        case 3: works->copyToBank.store(Next(works->copyToBank.load(), works->MAXbank.load())); break;
        case 6: {
            const int from = works->copyFromBank.load();
            const int to = works->copyToBank.load();
            // The copy passes through the tables held in Works, so everything is loaded from the
            // source before anything is saved to the destination.
            for (int a = 0; a < kTuneTables; ++a) LoadTabAtu(works, from, a);
            LoadTabConfig(works, from);
            for (int a = 0; a < kTuneTables; ++a) SaveTabAtu(works, to, a);
            SaveTabConfig(works, to);
            works->screenId.store(SCR_BANK_VIEW);
            break;
        }
        default: break;
    }
    return 0;
}

int BankResetKey(Works* works, int key) {
    const int maxBank = works->MAXbank.load();
    switch (key) {
        case 1: works->screenId.store(SCR_BANK_VIEW); break;
        // The choice has one value more than there are banks, and the extra one stands for all of
        // them. With MAXbank = 4 it runs from 0 to 4.
        case 2: works->resetBank.store(Next(works->resetBank.load(), maxBank + 1)); break;
        case 6: {
            const int bank = works->resetBank.load();
            // Turns the choice into a half-open range: with maxBank = 4, bank 2 gives 2 to 3, so
            // bank 2 alone, and bank 4 gives 0 to 4, so banks 0 to 3.
            const int first = bank == maxBank ? 0 : bank;
            const int end = bank == maxBank ? maxBank : bank + 1;
            for (int b = first; b < end; ++b)
                for (int k = 0; k <= 3; ++k) DeleteFileConf(works, b, k);
            // The bank in use may be among those just reset, so its tables are loaded again rather
            // than left as they were in memory.
            LoadAllBankTable(works, works->NumBanco.load());
            works->bandRowIdx.store(-1);
            works->screenId.store(SCR_BANK_VIEW);
            break;
        }
        default: break;
    }
    return 0;
}

// ---- Filter pages ----

int FilterListKey(Works* works, int key) {
    switch (key) {
        case 1:
            if (works->overlayFlags.load() & kOverlayFilter) {
                works->overlayFlags.fetch_and(static_cast<std::uint8_t>(~kOverlayFilter));
                SetWorkImg(works);
                works->screenId.store(SCR_MENU_LIST);
            }
            break;
        case 3:
        case 4:
            works->filterRow.store(key == 3 ? Prev(works->filterRow.load(), kFilterRows - 1)
                                            : Next(works->filterRow.load(), kFilterRows));
            // A new row starts at its first column and the first step size, so the position used
            // on another row does not carry over.
            works->filterColumn.store(0);
            works->filterStepIdx.store(0);
            break;
        case 6: {
            works->filterEditResult.store(0);
            // The row is copied into the edit fields; the table itself stays unchanged until key 6
            // of the edit page accepts them.
            const FilterRow row = GetFilterRow(works, works->filterRow.load());
            works->editStart.store(row.start);
            works->editStop.store(row.stop);
            works->editEnabled.store(row.enabled);
            works->screenId.store(SCR_FILTER_EDIT);
            break;
        }
        default: break;
    }
    return 0;
}

void StepFilterEdit(Works* works, bool up) {
    // filterEditResult is 0 for nothing to report, 1 for saved, 2 for a stop below the start and 3
    // for a refused save. Each step clears it, and the check at the end judges the new values.
    works->filterEditResult.store(0);
    const int idx = works->filterStepIdx.load();
    // A step index outside 0 to 3 falls back to the first step size instead of reading past the
    // table.
    const std::uint32_t step = StepFilterVal[static_cast<std::size_t>(idx >= 0 && idx < 4 ? idx : 0)];
    auto apply = [&](std::atomic<std::uint32_t>& field) {
        // With a step of 1000, 400 goes down to 0 and 4294967000 goes up to 4294967295.
        const std::uint32_t v = field.load();
        // Both ends stop rather than wrap: a wrapped start would pass as valid.
        if (up)
            field.store(v > UINT32_MAX - step ? UINT32_MAX : v + step);
        else
            field.store(v > step ? v - step : 0);
    };
    switch (works->filterColumn.load()) {
        case 0: apply(works->editStart); break;
        case 1: apply(works->editStop); break;
        case 2: works->editEnabled.store(works->editEnabled.load() == 1 ? 0 : 1); break;
        default: break;
    }
    // Equal start and stop pass. The check also runs after the enable toggle, since the result was
    // cleared above and a bad range must be reported again.
    if (works->editStop.load() < works->editStart.load()) works->filterEditResult.store(2);
}

int FilterEditKey(Works* works, int key) {
    switch (key) {
        case 1:
            // Leaves without writing the row; the edit fields are filled afresh the next time a
            // row is opened.
            works->filterStepIdx.store(0);
            works->filterEditResult.store(0);
            works->screenId.store(SCR_FILTER_LIST);
            break;
        case 2: works->filterColumn.store(Next(works->filterColumn.load(), 3)); break;
        case 3: works->filterStepIdx.store(Next(works->filterStepIdx.load(), 4)); break;
        case 4: StepFilterEdit(works, false); break;
        case 5: StepFilterEdit(works, true); break;
        case 6:
            // Lets 0 and 1 through, so saving twice is allowed. After a refusal the result is 3,
            // which blocks further saves until a step clears it.
            if (works->filterEditResult.load() < 2) {
                FilterRow row;
                row.start = works->editStart.load();
                row.stop = works->editStop.load();
                row.enabled = works->editEnabled.load();
                SetFilterRow(works, works->filterRow.load(), row);
                // Runs after the row is in the table, so that the filter choice is made from the
                // new limits; the table is then saved.
                SetFilterFromfreq(works);
                SaveTabFiltri(works);
                works->filterEditResult.store(1);
            } else {
                works->filterEditResult.store(3);
            }
            break;
        default: break;
    }
    return 0;
}

// ---- SCR_INFO ----

int InfoKey(Works* works, int key, bool isLong) {
    if (key == 1) {
        if (isLong) {
            works->powerOffState.store(1);
        } else {
            // The overlay must be closed as well as the page: left set, it would use up the next
            // key on the main screen.
            EscFromStatus(works);
            works->screenId.store(SCR_MAIN);
        }
        return 0;
    }
    // Everything below is reserved for debug mode; key 1 above works without it.
    if (!works->EnableDebug.load()) return 0;
    switch (key) {
        case 2:
            // The setup block may be absent, in which case only the thread start remains. The
            // switch holds the characters '0' and '1', not numbers, and stays at '0' for half a
            // second, during which this key call does not return.
            if (works->setup) {
                works->setup->EnableLinear.store('0');
                SleepMs(500);
                works->setup->EnableLinear.store('1');
            }
            StartThreadLinear(works);
            break;
        // The indices 4, 3 and 0 belong to the captions "SET stBy", "SET 5att" and "SET 0att" that
        // MainKey puts on these keys.
        case 3: SaveToBankDebug(works, works->NumBanco.load(), 4); break;
        case 4: SaveToBankDebug(works, works->NumBanco.load(), 3); break;
        case 5: SaveToBankDebug(works, works->NumBanco.load(), 0); break;
        case 6:
            works->EnableDebug.store(0);
            writeSetup(works);
            break;
        default: break;
    }
    return 0;
}

// ---- Spectrum pages ----

int SpectrumListKey(Works* works, int key) {
    switch (key) {
        case 1:
            if (works->overlayFlags.load() & kOverlaySpectrum) {
                works->overlayFlags.fetch_and(static_cast<std::uint8_t>(~kOverlaySpectrum));
                SetWorkImg(works);
                works->screenId.store(SCR_MENU_LIST);
            }
            break;
        case 2:
            // Puts the plot table back to reference level 0, reference position 10, point division
            // 10 and offset 0, and saves it at once without asking.
            InitPlotterTab(works, 0, 10, 10, 0.0);
            SavePlotterFile(works);
            break;
        case 3:
        case 4:
            works->plotRow.store(key == 3 ? Prev(works->plotRow.load(), 11) : Next(works->plotRow.load(), 12));
            works->plotColumn.store(0);
            break;
        // Bit 0x80 chooses what key 6 of the edit page writes: set, the selected row alone; clear,
        // the whole table.
        case 5: works->plotConfigFlags.fetch_xor(0x80); break;
        case 6: {
            const PlotEntry e = GetPlotEntry(works, works->plotRow.load());
            works->editOffset.store(e.bandOffset);
            works->editRefLevel.store(e.refLevel);
            works->editRefPos.store(e.refPos);
            works->editPointDiv.store(e.pointDiv);
            works->screenId.store(SCR_SPECTRUM_EDIT);
            break;
        }
        default: break;
    }
    return 0;
}

int SpectrumEditKey(Works* works, int key) {
    const int column = works->plotColumn.load();
    // A step never leaves the range; a value from outside it steps into it.
    auto stepInt = [](std::atomic<std::int32_t>& field, int delta, int lo, int hi) {
        const int v = field.load();
        // Only the sign of delta counts; the step is always 1. In the range 1 to 20, 20 stays 20
        // on the way up and 1 stays 1 on the way down.
        field.store(delta < 0 ? std::max(v - 1, lo) : std::min(v + 1, hi));
    };
    switch (key) {
        case 1: works->screenId.store(SCR_SPECTRUM_LIST); break;
        case 2: works->plotColumn.store(Next(column, 4)); break;
        case 4:
        case 5: {
            const int d = key == 5 ? 1 : -1;
            switch (column) {
                case 0: {
                    // Never past what plotter.txt accepts at the next start.
                    const double v = works->editOffset.load();
                    works->editOffset.store(d < 0 ? std::max(v - 1.0, kMenuBandOffsetMin)
                                                  : std::min(v + 1.0, kBandOffsetMax));
                    break;
                }
                case 1: stepInt(works->editRefLevel, d, -200, 200); break;
                case 2: stepInt(works->editRefPos, d, 0, 10); break;
                case 3: stepInt(works->editPointDiv, d, 1, 20); break;
                default: break;
            }
            break;
        }
        case 6:
            // With the bit set, the values go to the selected row. Otherwise they go to
            // InitPlotterTab, which takes no row and fills the table with them.
            if (works->plotConfigFlags.load() & 0x80) {
                PlotEntry e;
                e.bandOffset = works->editOffset.load();
                e.refLevel = works->editRefLevel.load();
                e.refPos = works->editRefPos.load();
                e.pointDiv = works->editPointDiv.load();
                SetPlotEntry(works, works->plotRow.load(), e);
            } else {
                InitPlotterTab(works, works->editRefLevel.load(), works->editRefPos.load(),
                               works->editPointDiv.load(), works->editOffset.load());
            }
            SavePlotterFile(works);
            break;
        default: break;
    }
    return 0;
}

int Dispatch(Works* works, int key, int longFlags) {
    // Most pages need to know only short or long. ManualTuneKey gets the whole flag word, because
    // its auto-repeat depends on which key is held.
    const bool isLong = longFlags != 0;
    switch (works->screenId.load()) {
        case SCR_MAIN: return MainKey(works, key, isLong);
        case SCR_MENU_LIST: return MenuListKey(works, key);
        case SCR_MENU_EDIT: return MenuEditKey(works, key);
        case SCR_TUNE: return TuneKey(works, key, isLong);
        case SCR_MANUAL_TUNE: return ManualTuneKey(works, key, longFlags);
        case SCR_BANK_VIEW: return BankViewKey(works, key, isLong);
        case SCR_BANK_EDIT: return BankEditKey(works, key);
        case SCR_SAVE_TUNE: return SaveTuneKey(works, key);
        case SCR_UTIL: return UtilKey(works, key);
        case SCR_BANK_COPY: return BankCopyKey(works, key);
        case SCR_BANK_RESET: return BankResetKey(works, key);
        case SCR_FILTER_LIST: return FilterListKey(works, key);
        case SCR_FILTER_EDIT: return FilterEditKey(works, key);
        case SCR_INFO: return InfoKey(works, key, isLong);
        case SCR_SPECTRUM_LIST: return SpectrumListKey(works, key);
        case SCR_SPECTRUM_EDIT: return SpectrumEditKey(works, key);
        default: return 0;
    }
}

}  // namespace

// Returns 1 only when it closed the info overlay, which MainKey takes as the key being used up. It
// leaves screenId alone, so InfoKey stores the main screen itself.
int EscFromStatus(Works* works) {
    if (!(works->overlayFlags.load() & kOverlayInfo)) return 0;
    works->overlayFlags.fetch_and(static_cast<std::uint8_t>(~kOverlayInfo));
    SetWorkImg(works);
    return 1;
}

namespace {

int KeyEvent(Works* works, int key, int longFlags) {
    if (key < 1 || key > kKeyCount) return 0;
    // Comes before the wake-up and the dispatch, so once the power-off has begun a key neither
    // wakes the display nor changes any state.
    if (works->powerOffState.load() != 0) return 0;
    if (DisattivoScreenSave(works)) return 0;  // the key only wakes the display
    // The hint belongs to the previous key. It is cleared before the dispatch, so a handler that
    // refuses this key can raise it again.
    ClearUi(works, kUiLocked);
    return Dispatch(works, key, longFlags);
}

}  // namespace

// The entry point for key events. KeyEvent is kept separate so that each of its early returns
// still comes back here for the final clearing, and its auto-repeat answer is passed on unchanged.
int DecodeTasto(Works* works, int key, int longFlags) {
    if (!works) return 0;
    const int result = KeyEvent(works, key, longFlags);
    // The hint announced this event, whatever became of it.
    ClearUi(works, kUiSecondFunction);
    return result;
}

}  // namespace hfamp
