/*
 * Turns key presses into changes of the settings and draws the pages on which they are seen.
 * LoadParameterMenu composes the text of a menu item and ModifyParameter applies a key to the item
 * at menuIdx; both work on the shared Works record, so a new item needs a case in each. For many
 * items the value keys change the live value at once and ENTER writes the setup file, while others
 * arm a choice that ENTER then carries out. DrawMenuPages chooses the page from screenId and
 * overlayFlags. Data wider than one atomic, such as addresses, passphrase and table rows, is read
 * and changed under its own mutex, which the pages release before they draw.
 */
#include "ui/setup_menu.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "amp/alarms.h"
#include "amp/commands.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/setup_file.h"
#include "core/supervisor.h"
#include "core/thread_starters.h"
#include "core/works.h"
#include "net/lan.h"
#include "net/update.h"
#include "spectrum/plotter_file.h"
#include "tuner/autotune.h"
#include "tuner/banks.h"
#include "tuner/factory_reset.h"
#include "platform/platform.h"
#include "remote/cat_channel.h"
#include "ui/captions.h"
#include "ui/framebuffer.h"
#include "ui/text.h"
#include "ui/work_image.h"
#include "web/web_settings.h"

namespace hfamp {

// A constant table: nothing to fill at start-up, nothing to race on.
const MenuItem menuPar[kMenuItems] = {
    {1, "MEMORY BANKS", "Max Banks Number", {0, 0}},
    {2, "FILTERS", "Rx Filters Settings", {0, 0}},
    {5, "MODALITY", "Use Mode", {0, 0}},
    {6, "MODALITY", "Remote Password", {0, 0}},
    {7, "MODALITY", "Web Panel", {0, 0}},
    {10, "TIME", "Long Press Time", {0, 0}},
    {11, "TIME", "Screensaver Timeout", {0, 0}},
    {15, "PEAK POWER METER", "Activation", {0, 0}},
    {16, "PEAK POWER METER", "Release Time", {0, 0}},
    {20, "TUNE", "Enable Tune", {0, 0}},
    {21, "TUNE", "Force Attenuator", {0, 0}},
    {22, "TUNE", "Target SWR (0=Off)", {0, 0}},
    {23, "TUNE", "Auto Tune Timeout", {0, 0}},
    {24, "TUNE", "ATU Installed", {0, 0}},
    {25, "TUNE", "Quv PttOut (menu 56)", {0, 0}},
    {30, "MAIN WINDOW", "Powers Unit", {0, 0}},
    {31, "MAIN WINDOW", "Temperatures Unit", {0, 0}},
    {32, "MAIN WINDOW", "View on TX", {0, 0}},
    {40, "PLOT", "Spectrum Settings", {0, 0}},
    {45, "PLOT", "Waterfall Enable", {0, 0}},
    {46, "PLOT", "Waterfall Position", {0, 0}},
    {47, "PLOT", "Waterfall Scroll", {0, 0}},
    {48, "PLOT", "Waterfall Max dBm", {0, 0}},
    {49, "PLOT", "Waterfall Min dBm", {0, 0}},
    {50, "LAN", "IP", {0, 1}},
    {51, "LAN", "Subnet", {0, 1}},
    {52, "LAN", "Gateway", {0, 1}},
    {53, "LAN", "DNS", {0, 1}},
    {60, "TEMPERATURE", "P1 Alarm Set Point", {0, 0}},
    {61, "TEMPERATURE", "P2 Alarm Set Point", {0, 0}},
    {65, "FAN CONTROL", "Work Mode", {0, 0}},
    {70, "FREQ", "Period", {0, 0}},
    {90, "SERVICE", "Factory Default", {0, 0}},
    {91, "SERVICE", "Remote Service", {0, 0}},
    {92, "SERVICE", "Software Update (UI)", {0, 0}},
    {93, "SERVICE", "Firmware Update", {0, 0}},
    {94, "SERVICE", "Turn Off Hardware", {0, 0}},
    {95, "SERVICE", "Advanced Default", {0, 0}},
};

namespace {

// ModifyParameter rejects actions below kEnter or above kRight, so these numbers must stay
// contiguous with those two at the ends.
constexpr int kEnter = 0, kMinus = 1, kPlus = 2, kLeft = 3, kRight = 4;

// Several items give a different text on the edit page than in the list, for example what ENTER is
// about to do instead of the value in effect.
bool Editing(Works* works) { return works->screenId.load() == SCR_MENU_EDIT; }

// Any nonzero value counts as on, so the result is exactly 0 or 1. Use it for bytes that hold a
// single flag; it would wipe the other bits of a shared one.
void Toggle(std::atomic<std::uint8_t>& f) { f.store(f.load() ? 0 : 1); }
// Flips the given bits in one atomic step and leaves the rest of the byte alone: 0x90 with bit
// 0x10 becomes 0x80.
void ToggleBit(std::atomic<std::uint8_t>& f, std::uint8_t bit) { f.fetch_xor(bit); }

const char* OnOff(bool on) { return on ? "ON" : "OFF"; }

// Steps in tenths and hundredths are kept on the grid, so that repeated
// steps land exactly on their limits.
double Round(double v, double scale) { return std::round(v * scale) / scale; }

void Save(Works* works) { writeSetup(works); }

// Either status bit is enough to refuse. Both update items ask here before they touch the board or
// restart anything.
bool TxOrBusy(Works* works) {
    return (works->ampStatus1.load() & 0x01) || (works->ampStatus3.load() & 0x08);
}

// Every setting and table back to its default, then a restart with the
// amplifier board held in reset.
void CompleteReset(Works* works) {
    // Goes further than "Factory Default", which runs InitVar_Default alone: InitCompleteVar comes
    // first here, and a restart follows.
    works->advancedDefaultArmed.store(0);
    InitCompleteVar(works);
    InitVar_Default(works);
    ErrPrint("Init Clompete file setup + Var!\n");
    // The board command is issued before the wait, which leaves five seconds between it and the
    // reboot. The wait blocks the calling thread. Without a platform no reboot follows and the
    // function simply returns.
    IncPNTIn_CMDLinear(CMD_MR1, works);
    works->powerOffState.store(3);
    SleepMs(5000);
    if (works->platform) works->platform->runCommand("/sbin/reboot");
}

// ENTER on "Software Update (UI)": run the installation's update script
// and, when it reports success, restart with the board held in reset.
void SoftwareUpdate(Works* works) {
    // While the amplifier is busy nothing is started and the update flags stay as they were;
    // kUiLocked records the refusal.
    if (TxOrBusy(works)) {
        works->keyUiFlags.fetch_or(kUiLocked);
        return;
    }
    // ENTER with the item set to Off removes the status line that DrawMenuPage shows under the
    // menu.
    if (!(works->serviceFlags.load() & kServiceSwUpdateSelected)) {
        works->keyUiFlags.fetch_and(static_cast<std::uint8_t>(~kUiUpdateStatus));
        return;
    }
    // The result is zeroed before the status line is switched on. In the other order the page
    // could briefly show the error number of an earlier run as if it belonged to this one.
    works->updateResult.store(0);
    works->keyUiFlags.fetch_or(kUiUpdateStatus);
    DeleteLastGoodLink(works);
    SleepMs(2000);
    int result;
    // Remote service takes precedence over updateState and uses its own fetch routine. When
    // neither applies, the function returns with the status line still on, and UpdateStatusText
    // then explains the reason from updateState, for example that a newer firmware is needed
    // first.
    if (works->serviceFlags.load() & kServiceRemoteOn) {
        ErrPrint("!!!!!!!!!!!!!!!!!!!Start SERVICE AGG UI...\n");
        result = ReadSystemGetpack2(works);
        works->updateResult.store(result);
        ErrPrint("!!!!!!!!!!!!!!!!!!!AGG SW SERVICE end: exit %i\n", result);
    } else if (works->updateState.load() == 1) {
        ErrPrint("!!!!!!!!!!!!!!!!!!!Start AGG UI...\n");
        result = ReadSystemGetpack(works);
        works->updateResult.store(result);
        ErrPrint("!!!!!!!!!!!!!!!!!!!AGG SW end: exit %i\n", result);
    } else {
        return;
    }
    if (result != 0) return;  // the status line shows the error
    ErrPrint("!!!!!!!!!!!!!!!!!!!AGG SW Wait 5s to exit... %i\n", result);
    // Reached with result 0 alone, so a failed update neither resets the board nor reboots.
    IncPNTIn_CMDLinear(CMD_MR1, works);
    SleepMs(5000);
    if (works->platform) works->platform->runCommand("/sbin/reboot");
}

// ENTER on "Use Mode" with Remote chosen: start remote mode when the
// transceiver, its CAT port and its codec are there and the transceiver
// link runs; otherwise say which is missing and stay local.
void StartRemoteFromMenu(Works* works) {
    SetupRecord* s = works->setup;
    // Zero is the good answer here and 1 to 3 name the obstacle, whereas for the codecs below zero
    // means that none was found.
    const int settings = Find_Remote_Settings(works);
    const int codecs = Get_AudioQUV(works);
    // The link switch is a character, '0' or '1', so it must be compared with '1' and not tested
    // for being nonzero.
    const char link = s->serialLinkOn.load();
    ErrPrint("j=%d i=%d enaser=%c\n", codecs, settings, link);
    if (settings == 0 && codecs != 0 && link == '1') {
        works->remoteRestart.store(0);
        ErrPrint("Remote GO!\n");
        // The flag is set before the thread is started and tested before that, so a socket thread
        // already marked as running is not started a second time from here.
        if (s->WebSocket.load() == '0') {
            s->WebSocket.store('1');
            StartThreadSoket(works);
        }
        StartThreadCommRemote(works);
        // We run on the front-panel thread, which empties the mailbox
        // itself: post the command without waiting for it.
        works->tinyCmdRequest.store(0x95);
        return;
    }
    // The settings codes exclude one another, but the codec and link tests are independent of
    // them. One ENTER can therefore list three alarms: settings 1, codecs 0 and link '0' give the
    // USB, audio and mode alarms together.
    works->remoteRestart.store(1);
    if (settings == 1) AddErrore(works, ERR_REMOTE_USB);
    if (settings == 2) AddErrore(works, ERR_REMOTE_CAT);
    if (settings == 3) AddErrore(works, ERR_AUDIO_READ);
    if (codecs == 0) AddErrore(works, ERR_AUDIO_NOT_FOUND);
    if (link != '1') AddErrore(works, ERR_QUV_MODE);
    ErrPrint("Remote ERROR!\n");
    // The value keys had already set this to 1, so it is put back; otherwise the menu would go on
    // showing "Remote" after a refused start.
    works->LocalRemote.store(0);
}

// ENTER on "Web Panel": web.txt keeps its port and takes the choice; the
// programs start or stop the server on webPanelOn.
void SaveWebPanel(Works* works) {
    // Read once, so the file and webPanelOn receive the same choice even if the operator toggles
    // it meanwhile.
    const bool on = works->webPanelChoice.load() != 0;
    if (works->platform) {
        WebSettings settings;
        std::string error;
        // The settings are read first so that the write carries over what the file held besides
        // this choice. When the read fails nothing is written, because defaults would then replace
        // the contents.
        if (ReadWebSettings(*works->platform, settings, &error)) {
            settings.enabled = on;
            WriteWebSettings(*works->platform, settings);
        } else {
            LogError("%s: not rewritten, the web panel is %s until the next start", error.c_str(), on ? "on" : "off");
        }
    }
    // Takes effect even when the file could not be read or there is no platform; the choice then
    // lasts until the next start.
    works->webPanelOn.store(on ? 1 : 0);
}

}  // namespace

// Writes the octets in array order. The longest result has 15 characters, so 16 bytes are enough;
// a smaller buffer gets a shortened but terminated text.
void SplitAddrInv(char* text, std::size_t size, const std::uint8_t octets[4]) {
    std::snprintf(text, size, "%i.%i.%i.%i", octets[0], octets[1], octets[2], octets[3]);
}

// Changes the octet under the cursor or moves the cursor, and returns the cursor for the caller to
// store. Octets wrap without carrying into their neighbour: 0 minus 1 gives 255, and 255 plus 1
// gives 0. The cursor wraps too, from 3 to 0 and back. A cursor outside 0 to 3 is taken as 3,
// which keeps the array access in bounds.
int ModifyIP(int action, int cursor, std::uint8_t octets[4]) {
    if (cursor < 0 || cursor > 3) cursor = 3;
    switch (action) {
        case kMinus: octets[cursor] = static_cast<std::uint8_t>(octets[cursor] - 1); break;
        case kPlus: octets[cursor] = static_cast<std::uint8_t>(octets[cursor] + 1); break;
        case kLeft: cursor = cursor == 0 ? 3 : cursor - 1; break;
        case kRight: cursor = cursor == 3 ? 0 : cursor + 1; break;
        default: break;
    }
    return cursor;
}

// Builds the new passphrase in a local buffer and copies it over when it is complete, so a failure
// leaves the old one in force. False is returned in that case and passGenArmed stays set, so
// another ENTER tries again.
bool GenerateNewPassPhrase(Works* works) {
    char fresh[sizeof works->Passphrase] = {};
    if (!GeneratePassphrase(fresh, sizeof fresh)) {
        ErrPrint("Menu: no random bytes, passphrase not changed\n");
        return false;
    }
    {
        // Held for the copy alone, so that a reader taking the same lock sees the old or the new
        // passphrase but no mixture. It is released before Save, which therefore does not run with
        // it held.
        std::lock_guard<std::mutex> lock(works->passphraseLock);
        std::memcpy(works->Passphrase, fresh, sizeof fresh);
    }
    std::memset(fresh, 0, sizeof fresh);
    Save(works);
    // Disarmed after success; otherwise a second ENTER would replace the passphrase just made.
    works->passGenArmed.store(0);
    return true;
}

// The caller's buffer must hold kMenuTextSize bytes, since no size is passed. It is emptied before
// anything else, so a null works, an item out of range or an unknown code leaves an empty text.
void LoadParameterMenu(Works* works, char* out, int item, int /*unused*/) {
    const std::size_t n = kMenuTextSize;
    out[0] = '\0';
    if (!works) return;
    if (item < 0 || item >= kMenuItems) return;
    const bool edit = Editing(works);
    // By the item's code: an item added to the table moves the indices of
    // those after it, never their codes.
    switch (menuPar[item].code) {
        case 1: std::snprintf(out, n, "%d", works->MAXbank.load()); break;
        // "Modify" and "Exit" tell what ENTER will do on the edit page. The list has no value to
        // show for this item, hence the blank; the spectrum item works the same way.
        case 2: std::snprintf(out, n, "%s", !edit ? " " : works->filterPagesArmed.load() ? "Modify" : "Exit"); break;
        case 5: std::snprintf(out, n, "%s", works->LocalRemote.load() == 1 ? "Remote" : "Local"); break;
        case 6:
            if (edit) {
                std::snprintf(out, n, "%s", works->passGenArmed.load() ? "Generate" : "Exit");
            } else {
                // Shown to the operator on the unit's own screen only.
                std::lock_guard<std::mutex> lock(works->passphraseLock);
                std::snprintf(out, n, "%.*s", static_cast<int>(n - 1), works->Passphrase);
            }
            break;
        case 7:
            // The edit page shows the choice, the list what is in effect.
            std::snprintf(out, n, "%s", OnOff(edit ? works->webPanelChoice.load() : works->webPanelOn.load()));
            break;
        case 10: std::snprintf(out, n, "%01.01fsec", TIME_LONG_PRESS.load()); break;
        case 11: {
            // An index outside its table shows as "?" rather than reading past the end. The
            // attenuator, tune timeout and fan mode texts are guarded alike.
            const int i = works->SaveScreenIdx.load();
            std::snprintf(out, n, "%s", i >= 0 && i < 6 ? SaveScreenVal[static_cast<std::size_t>(i)] : "?");
            break;
        }
        case 15: std::snprintf(out, n, "%s", OnOff(works->EnablePwrPeak.load())); break;
        case 16: std::snprintf(out, n, "%ims", TimerPeakSec.load()); break;
        case 20: std::snprintf(out, n, "%s", OnOff(works->AutoTuneMode.load() & 0x01)); break;
        case 21: {
            const unsigned a = works->AttenuatorTune.load();
            std::snprintf(out, n, "%sdB", a < AttVectStr.size() ? AttVectStr[a] : "?");
            break;
        }
        case 22: std::snprintf(out, n, "%02.02f", static_cast<double>(works->SWRescAutoTune.load())); break;
        case 23: {
            const int i = works->AutoTuneMaxCicli.load();
            std::snprintf(out, n, "%s", i >= 0 && i < 5 ? SWRTimeout[i] : "?");
            break;
        }
        // The bit has the inverse sense: 0x80 set means that no ATU is installed.
        case 24: std::snprintf(out, n, "%s", (works->TUNEenabled.load() & 0x80) ? "No" : "Yes"); break;
        case 25: std::snprintf(out, n, "%s", (works->TUNEpttout.load() & 0x01) ? "Force To No" : "Not Force"); break;
        case 30: std::snprintf(out, n, "%s", works->PowerUnits.load() == 1 ? "dBm" : "Watt"); break;
        case 31: std::snprintf(out, n, "%s", works->TempMode.load() == 1 ? "Fahrenheit" : "Celsius"); break;
        case 32: {
            const int v = works->ViewTX.load();
            if (v == 0)
                std::snprintf(out, n, "Off");
            else
                std::snprintf(out, n, "View %d", v);
            break;
        }
        case 40:
            std::snprintf(out, n, "%s", !edit ? " " : (works->plotConfigFlags.load() & 0x01) ? "Modify" : "Exit");
            break;
        // Bits 0x10 and 0x20 hold the choice made with the keys, so the text follows it at once.
        // ModifyParameter copies them to bits 0x01 and 0x02 on ENTER.
        case 45: std::snprintf(out, n, "%s", OnOff(works->waterfallFlags.load() & 0x10)); break;
        case 46: std::snprintf(out, n, "%s", (works->waterfallFlags.load() & 0x20) ? "Top" : "Bottom"); break;
        case 47: std::snprintf(out, n, "%s", works->WTscroll.load() ? "Down" : "Up"); break;
        case 48: std::snprintf(out, n, "%3.01fdBm", works->WTmaxVal.load()); break;
        case 49: std::snprintf(out, n, "%3.01fdBm", works->WTminVal.load()); break;
        case 50:
        case 51:
        case 52:
        case 53: {
            // The value follows the octets being edited; the address texts
            // change only with a save that was applied. A save that was
            // not says why until the next edit.
            std::lock_guard<std::mutex> lock(lanParamLock);
            // The subtraction gives 0 to 3 for IP, subnet, gateway and DNS. It relies on the four
            // address items standing next to each other in menuPar, in the order LanAddress
            // expects.
            const LanAddressRef a = LanAddress(item - kMenuFirstAddress);
            if (!edit && LanMessage[0])
                std::snprintf(out, n, "%s", LanMessage);
            else
                SplitAddrInv(out, n, a.octets);
            break;
        }
        // The literal is split before the C because a hex escape takes in every hex digit that
        // follows, and C is one. The two bytes are the degree sign in UTF-8. Both set points are
        // shown in Celsius whatever TempMode says.
        case 60: std::snprintf(out, n, "%02.02f\xc2\xb0" "C", static_cast<double>(works->MaxTemperature.load())); break;
        case 61: std::snprintf(out, n, "%02.02f\xc2\xb0" "C", static_cast<double>(works->MaxTemperature2.load())); break;
        case 65: {
            static constexpr const char* kFan[3] = {"Hi Perf", "SSB", "DIG"};
            const unsigned m = works->FANmode.load();
            std::snprintf(out, n, "%s", m < 3 ? kFan[m] : "?");
            break;
        }
        case 70: std::snprintf(out, n, "%dms", works->FreqPeriodTime.load()); break;
        case 90: std::snprintf(out, n, "%s", works->factoryResetArmed.load() ? "Set Default" : "No Default"); break;
        case 91: std::snprintf(out, n, "%s", OnOff(works->serviceFlags.load() & kServiceRemoteOn)); break;
        case 92: std::snprintf(out, n, "%s", OnOff(works->serviceFlags.load() & kServiceSwUpdateSelected)); break;
        case 93: std::snprintf(out, n, "%s", OnOff(works->serviceFlags.load() & kServiceFwUpdateSelected)); break;
        case 94: std::snprintf(out, n, "%s", OnOff(works->turnOffArmed.load())); break;
        case 95: std::snprintf(out, n, "%s", works->advancedDefaultArmed.load() ? "Set Default" : "No Default"); break;
        default: break;
    }
}

// Applies one key to the selected item. The result is 1 for codes 16, 22, 48 to 53, 60 and 61, and
// for plus and minus on 70; it is 0 otherwise, also for a null works, an unknown action or an item
// out of range.
int ModifyParameter(Works* works, int action) {
    if (!works || action < kEnter || action > kRight) return 0;
    // Read once, so that the whole call deals with one item even if menuIdx changes while it runs.
    const int item = works->menuIdx.load();
    const bool enter = action == kEnter;
    // True for the four keys other than ENTER. Items that test it toggle with the left and right
    // keys as well.
    const bool value = !enter;
    const bool plus = action == kPlus, minus = action == kMinus, sides = action == kLeft || action == kRight;
    if (item < 0 || item >= kMenuItems) return 0;
    const int code = menuPar[item].code;
    switch (code) {
        case 1: {
            // Stays within 2 to 20: at 20 plus does nothing, at 2 minus does nothing. The left and
            // right keys save here just as ENTER does, which also holds for the other items that
            // test sides.
            const int v = works->MAXbank.load();
            if (plus && v < 20) works->MAXbank.store(v + 1);
            if (minus && v > 2) works->MAXbank.store(v - 1);
            if (enter || sides) Save(works);
            return 0;
        }
        case 2:
            if (value) {
                Toggle(works->filterPagesArmed);
            } else if (works->filterPagesArmed.load()) {
                // The overlay bit is what makes DrawMenuPages show the filter page. The choice is
                // disarmed afterwards, so the item reads "Exit" when the operator returns to it.
                works->overlayFlags.fetch_or(kOverlayFilter);
                ShowFullPage(works, "statusB");
                works->filterPagesArmed.store(0);
            } else {
                works->overlayFlags.fetch_and(static_cast<std::uint8_t>(~kOverlayFilter));
                SetWorkImg(works);
            }
            return 0;
        case 5:
            if (value) {
                // The keys change LocalRemote itself and not a pending copy. The remote threads
                // are started or ended on ENTER.
                works->LocalRemote.store(works->LocalRemote.load() == 1 ? 0 : 1);
            } else if (works->LocalRemote.load() == 1) {
                StartRemoteFromMenu(works);
            } else {
                ExitThreadRemote(works);
                // We run on the front-panel thread, which empties the mailbox
                // itself: post the command without waiting for it.
                works->tinyCmdRequest.store(0xA5);
            }
            return 0;
        case 6:
            if (value) Toggle(works->passGenArmed);
            else if (works->passGenArmed.load()) GenerateNewPassPhrase(works);
            return 0;
        case 7:
            if (value) Toggle(works->webPanelChoice);
            else SaveWebPanel(works);
            return 0;
        case 10: {
            // The limits of 0.3 and 5.0 seconds are applied on every key, ENTER included. A value
            // of 6.2 from elsewhere therefore becomes 5.0 before it is saved.
            double v = TIME_LONG_PRESS.load();
            if (plus) v = Round(v + 0.1, 10.0);
            if (minus) v = Round(v - 0.1, 10.0);
            if (v > 5.0) v = 5.0;
            if (v < 0.3) v = 0.3;
            TIME_LONG_PRESS.store(v);
            if (enter || sides) Save(works);
            return 0;
        }
        case 11: {
            // Goes round the six timeouts: plus at 5 leads to 0, minus at 0 leads to 5.
            int i = works->SaveScreenIdx.load();
            if (plus) i = i >= 5 ? 0 : i + 1;
            if (minus) i = i <= 0 ? 5 : i - 1;
            works->SaveScreenIdx.store(i);
            if (enter) Save(works);
            return 0;
        }
        case 15:
            if (value) Toggle(works->EnablePwrPeak);
            else Save(works);
            return 0;
        case 16: {
            // Steps of 10 ms that stop at the limits rather than being refused near them: 4995
            // plus 10 is stored as 5000, and 5 minus 10 as 0.
            const int v = TimerPeakSec.load();
            if (plus) TimerPeakSec.store(v + 10 > 5000 ? 5000 : v + 10);
            if (minus) TimerPeakSec.store(v - 10 < 0 ? 0 : v - 10);
            if (enter || sides) Save(works);
            return 1;
        }
        case 20:
            // Stores the whole byte as 0 or 1, decided by bit 0, unlike the ATU and PTT items
            // below, which flip their bit and keep the others.
            if (value) works->AutoTuneMode.store((works->AutoTuneMode.load() & 0x01) ? 0 : 1);
            else Save(works);
            return 0;
        case 21:
            if (value) {
                // Every value key steps forward, minus included, and 3 is followed by 0. The sum
                // is an int, so the comparison is made before narrowing to a byte.
                const int a = works->AttenuatorTune.load() + 1;
                works->AttenuatorTune.store(static_cast<std::uint8_t>(a > 3 ? 0 : a));
            } else {
                Save(works);
            }
            return 0;
        case 22: {
            // Targets between 0 and 1 make no sense as an SWR, so the keys jump over them. Minus
            // at 1.00 computes 0.99 and stores 0, which is Off; plus at 0 computes 0.01 and stores
            // 1.00. From there the steps are hundredths up to 10. ENTER leaves a value between 0
            // and 1 unchanged.
            double v = works->SWRescAutoTune.load();
            if (plus) v = Round(v + 0.01, 100.0);
            if (minus) v = Round(v - 0.01, 100.0);
            if (v < 1.0) v = minus ? 0.0 : plus ? 1.0 : v;
            if (v < 0.0) v = 0.0;
            if (v > 10.0) v = 10.0;
            works->SWRescAutoTune.store(static_cast<float>(v));
            if (enter) Save(works);
            return 1;
        }
        case 23: {
            // The direction is reversed: plus moves towards the start of SWRTimeout and minus
            // towards its end. The index stops at 0 and 4 instead of wrapping, and ENTER also
            // brings a stray index back into that range.
            int i = works->AutoTuneMaxCicli.load();
            if (plus) i -= 1;
            if (minus) i += 1;
            works->AutoTuneMaxCicli.store(i < 0 ? 0 : i > 4 ? 4 : i);
            if (enter) Save(works);
            return 0;
        }
        case 24:
            if (value) {
                // The other bits of TUNEenabled have to survive, so bit 0x80 alone is flipped.
                ToggleBit(works->TUNEenabled, 0x80);
                ErrPrint("----------> SAVE ATU: 0x%0X\n", static_cast<unsigned>(works->TUNEenabled.load()));
            } else {
                Save(works);
            }
            return 0;
        case 25:
            if (value) ToggleBit(works->TUNEpttout, 0x01);
            else Save(works);
            return 0;
        case 30:
            if (value) works->PowerUnits.store(works->PowerUnits.load() == 1 ? 0 : 1);
            else Save(works);
            return 0;
        case 31:
            if (value) works->TempMode.store(works->TempMode.load() == 1 ? 0 : 1);
            else Save(works);
            return 0;
        case 32: {
            // 0 is shown as "Off" and 1 to 5 as "View 1" to "View 5"; the keys stop at both ends.
            const int v = works->ViewTX.load();
            if (plus && v < 5) works->ViewTX.store(v + 1);
            if (minus && v > 0) works->ViewTX.store(v - 1);
            if (enter || sides) Save(works);
            return 0;
        }
        case 40:
            if (value) {
                ToggleBit(works->plotConfigFlags, 0x01);
            } else if (works->plotConfigFlags.load() & 0x01) {
                // The choice stays armed: the pages open again next time.
                works->overlayFlags.fetch_or(kOverlaySpectrum);
                ShowFullPage(works, "statusB");
                // The page opens with its cursor in the first cell, wherever it was left the last
                // time.
                works->plotRow.store(0);
                works->plotColumn.store(0);
            } else {
                works->overlayFlags.fetch_and(static_cast<std::uint8_t>(~kOverlaySpectrum));
                SetWorkImg(works);
            }
            return 0;
        case 45:
        case 46: {
            // The keys flip the choice bit, and ENTER copies it four places down to 0x01 or 0x02.
            // With code 46 and flags 0x20, low is 0x02, f becomes 0x22 and 0xA2 is stored. With
            // code 45 and flags 0x01, the choice bit is clear, so 0x01 is removed and 0x80 is
            // stored. Bit 0x80 is raised on ENTER whether or not the choice differs.
            const std::uint8_t bit = code == 45 ? 0x10 : 0x20;
            if (value) {
                ToggleBit(works->waterfallFlags, bit);
            } else {
                const std::uint8_t low = static_cast<std::uint8_t>(bit >> 4);
                std::uint8_t f = works->waterfallFlags.load();
                f = static_cast<std::uint8_t>((f & bit) ? (f | low) : (f & ~low));
                works->waterfallFlags.store(static_cast<std::uint8_t>(f | 0x80));
                Save(works);
            }
            return 0;
        }
        case 47:
            if (value) {
                // WTscroll has no separate choice bit, so the direction changes with the key
                // itself. ENTER raises the same 0x80 mark as the two waterfall items above and
                // saves.
                works->WTscroll.store(works->WTscroll.load() ? 0 : 1);
            } else {
                works->waterfallFlags.fetch_or(0x80);
                Save(works);
            }
            return 0;
        case 48:
        case 49: {
            // Bound by reference because atomics cannot be copied, and because the store has to
            // reach the chosen field.
            auto& f = code == 48 ? works->WTmaxVal : works->WTminVal;
            const double v = f.load();
            if (plus && v < 200.0) f.store(v + 1.0);
            if (minus && v > -200.0) f.store(v - 1.0);
            if (enter || sides) Save(works);
            return 1;
        }
        case 50:
        case 51:
        case 52:
        case 53: {
            // ENTER is handled before the lock below is taken, so SaveLanParam runs without this
            // function holding lanParamLock. A std::mutex must not be locked twice by one thread,
            // so keep that order.
            if (enter) {
                SaveLanParam(works);
                return 1;
            }
            std::lock_guard<std::mutex> lock(lanParamLock);
            const LanAddressRef a = LanAddress(item - kMenuFirstAddress);
            *a.cursor = ModifyIP(action, *a.cursor, a.octets);
            // Any of the four value keys drops the message of the last save, after which the list
            // shows the address again. The none flag is cleared by plus and minus alone: moving
            // the cursor does not turn an empty gateway or DNS into a set one. The pointer is null
            // for addresses without such a flag.
            LanMessage[0] = '\0';
            // A gateway or DNS the operator sets is saved, also where the
            // file had an empty one.
            if ((plus || minus) && a.none) *a.none = 0;
            return 1;
        }
        case 60:
        case 61: {
            auto& f = code == 60 ? works->MaxTemperature : works->MaxTemperature2;
            // The field is a float, so 55.1 reads back slightly low, as 55.0999985. Adding 0.1 and
            // rounding to tenths gives 55.2 again, so the error does not build up over many steps.
            double v = f.load();
            if (plus) v = Round(v + 0.1, 10.0);
            if (minus) v = Round(v - 0.1, 10.0);
            f.store(static_cast<float>(v));
            // Called after the store so that it can check the new set point. The left and right
            // keys lead here too, though they leave the number as it is.
            if (value) VerifyTemperature(works);
            if (enter) Save(works);
            return 1;
        }
        case 65: {
            if (plus || minus) {
                // The keys alternate between modes 0 and 1. A stored 2, shown as "DIG", goes to 0
                // with plus and to 1 with minus, and the keys do not lead back to it.
                const int m = works->FANmode.load();
                const int next = plus ? (m + 1 > 1 ? 0 : m + 1) : (m == 0 ? 1 : m - 1);
                works->FANmode.store(static_cast<std::uint8_t>(next));
                ErrPrint("works->FANmode %i\n", next);
            }
            if (enter || sides) {
                // Raised when the choice is confirmed and not at each step. The left and right
                // keys count as confirmation here.
                works->fanModeChanged.store(1);
                Save(works);
            }
            return 0;
        }
        case 70: {
            // The setup text holds four digits.
            const int v = works->FreqPeriodTime.load();
            // A step that would pass a limit is refused, not shortened: 9989 goes to 9999 but 9990
            // stays. Downwards 11 goes to 1 and 10 stays, so the period does not reach zero.
            if (plus && v + 10 <= 9999) works->FreqPeriodTime.store(v + 10);
            if (minus && v >= 11) works->FreqPeriodTime.store(v - 10);
            if (enter) {
                // The board is told on ENTER and not at every step, so stepping through many
                // values sends it one command.
                IncPNTIn_CMDLinear(CMD_FS, works);
                Save(works);
            }
            return plus || minus ? 1 : 0;
        }
        case 90:
            if (value) Toggle(works->factoryResetArmed);
            else if (works->factoryResetArmed.load()) InitVar_Default(works);
            return 0;
        case 91:
            if (value) {
                // Switching the item off just clears the bit; ENTER then does nothing. The same
                // bit also decides which route SoftwareUpdate takes.
                ToggleBit(works->serviceFlags, kServiceRemoteOn);
            } else if (works->serviceFlags.load() & kServiceRemoteOn) {
                RemoteConnection(works);
                ErrPrint("Start REMOTE SRV\n");
            }
            return 0;
        case 92:
            if (value) {
                if (works->serviceFlags.load() & kServiceSwUpdateSelected) {
                    works->serviceFlags.fetch_and(static_cast<std::uint8_t>(~kServiceSwUpdateSelected));
                } else {
                    // The link is deleted before the item counts as selected, and SoftwareUpdate
                    // deletes it again before fetching. Deselecting leaves it alone.
                    DeleteLastGoodLink(works);
                    works->serviceFlags.fetch_or(kServiceSwUpdateSelected);
                }
            } else {
                SoftwareUpdate(works);
            }
            return 0;
        case 93:
            if (value) {
                // Value keys select without starting anything. On ENTER the busy test comes before
                // the selection, so while the amplifier transmits the operator gets the lock
                // notice even with the item Off.
                ToggleBit(works->serviceFlags, kServiceFwUpdateSelected);
            } else if (TxOrBusy(works)) {
                works->keyUiFlags.fetch_or(kUiLocked);
            } else if (works->serviceFlags.load() & kServiceFwUpdateSelected) {
                // Issues the board command, marks the firmware update as running and then leaves
                // the menu for the main screen. The update itself is not carried out in this
                // function.
                IncPNTIn_CMDLinear(CMD_MR1, works);
                works->serviceFlags.fetch_or(kServiceFwUpdateRunning);
                works->screenId.store(SCR_MAIN);
                ErrPrint("Start AGGFW\n");
            } else {
                works->serviceFlags.fetch_and(static_cast<std::uint8_t>(~kServiceFwUpdateRunning));
            }
            return 0;
        case 94:
            if (value) Toggle(works->turnOffArmed);
            else if (works->turnOffArmed.load()) works->tinyCmdActive.store(0x85);
            return 0;
        case 95:
            if (value) Toggle(works->advancedDefaultArmed);
            else if (works->advancedDefaultArmed.load()) CompleteReset(works);
            return 0;
        default: return 0;
    }
}

namespace {

struct Pen {
    std::uint8_t r, g, b;
};
constexpr Pen kPageOrange{250, 150, 0};
constexpr Pen kPageText{250, 250, 250};
constexpr Pen kPageWhite{255, 255, 255};
constexpr Pen kPageRed{255, 0, 0};

// Skips null and empty texts, so callers may pass an optional piece, such as the empty first entry
// of the filter results, without testing it.
void Put(FrameBuffer* fb, int slot, int x, int y, const char* s, Pen c) {
    if (s && s[0]) putString(slot, x, y, s, c.r, c.g, c.b, fb);
}

// Both rows are included: 285 to 364 fills 80 lines.
void Band(FrameBuffer* fb, int y0, int y1, std::uint8_t grey) {
    for (int y = y0; y <= y1; ++y) DrawHorizontalLine(1, y, 799, grey, grey, grey, fb);
}

// Draws number, title, label and value of one item. The value ends at column 790: a text 60 pixels
// wide starts at 730. It has a slot of its own because it may use another font than the rest, so
// its width must be measured in valueSlot.
void MenuLine(Works* works, FrameBuffer* fb, int item, int y, int slot, int valueSlot, Pen pen, Pen valuePen) {
    char text[kMenuTextSize];
    std::snprintf(text, sizeof text, "%d -", menuPar[item].code);
    Put(fb, slot, 20, y, text, pen);
    Put(fb, slot, 70, y, menuPar[item].title, pen);
    Put(fb, slot, 350, y, menuPar[item].label, pen);
    LoadParameterMenu(works, text, item, 0);
    Put(fb, valueSlot, 790 - getStringSpace(valueSlot, text), y, text, valuePen);
}

// The address under edit in three pieces: the octet under the cursor in
// the edit pen between the others in orange, right-aligned together.
void AddressLine(FrameBuffer* fb, int item, int y) {
    char text[kMenuTextSize];
    std::snprintf(text, sizeof text, "%d -", menuPar[item].code);
    Put(fb, 7, 20, y, text, kPageWhite);
    Put(fb, 7, 70, y, menuPar[item].title, kPageWhite);
    Put(fb, 7, 350, y, menuPar[item].label, kPageWhite);
    std::uint8_t LAN_vect[4];
    int LAN_idx;
    {
        // Octets and cursor are copied together, so the highlighted octet matches the address
        // drawn. The drawing itself needs no lock.
        std::lock_guard<std::mutex> lock(lanParamLock);
        const LanAddressRef a = LanAddress(item - kMenuFirstAddress);
        std::memcpy(LAN_vect, a.octets, sizeof LAN_vect);
        LAN_idx = *a.cursor;
    }
    const int o0 = LAN_vect[0], o1 = LAN_vect[1], o2 = LAN_vect[2], o3 = LAN_vect[3];
    char before[24], under[8], after[24];
    // Splits the address around the cursor. For octets a, b, c, d and cursor 1, before is "a.",
    // under is "b" and after is ".c.d". The dots belong to the outer pieces, so the highlight
    // covers digits alone.
    switch (LAN_idx) {
        case 0:
            std::snprintf(before, sizeof before, " ");
            std::snprintf(after, sizeof after, ".%i.%i.%i", o1, o2, o3);
            break;
        case 1:
            std::snprintf(before, sizeof before, "%i.", o0);
            std::snprintf(after, sizeof after, ".%i.%i", o2, o3);
            break;
        case 2:
            std::snprintf(before, sizeof before, "%i.%i.", o0, o1);
            std::snprintf(after, sizeof after, ".%i", o3);
            break;
        default:
            // A cursor outside 0 to 2 is drawn as the last octet. Setting it to 3 matters because
            // it indexes LAN_vect below; ModifyIP treats a stray cursor the same way.
            LAN_idx = 3;
            std::snprintf(before, sizeof before, "%i.%i.%i.", o0, o1, o2);
            std::snprintf(after, sizeof after, " ");
            break;
    }
    std::snprintf(under, sizeof under, "%i", LAN_vect[LAN_idx]);
    const int wBefore = getStringSpace(7, before), wUnder = getStringSpace(7, under);
    // The three widths are added before anything is drawn, so the address ends at column 790
    // wherever the cursor stands.
    int x = 790 - (wBefore + wUnder + getStringSpace(7, after));
    Put(fb, 7, x, y, before, kPageOrange);
    x += wBefore;
    Put(fb, 7, x, y, under, kPageText);
    x += wUnder;
    Put(fb, 7, x, y, after, kPageOrange);
}

// The web panel's item on the edit page: what the panel does now, in the
// places of the neighbouring items (the edit page does not move between
// items). The address under the state; the certificate's fingerprint,
// which the browser shows on its first visit, below, on two lines when
// one is too short for it.
void WebPanelLines(Works* works, FrameBuffer* fb) {
    char address[sizeof works->webAddress];
    char fingerprint[sizeof works->webFingerprint];
    {
        std::lock_guard<std::mutex> lock(works->webInfoLock);
        std::memcpy(address, works->webAddress, sizeof address);
        std::memcpy(fingerprint, works->webFingerprint, sizeof fingerprint);
    }
    // The fields were copied whole, and the length and width functions below need an end, so the
    // last byte of both copies is forced to zero.
    address[sizeof address - 1] = fingerprint[sizeof fingerprint - 1] = '\0';
    char text[sizeof address + 32];
    // Shows webPanelOn, the state in effect, while the value line of the same page shows the
    // choice still being made. The two differ until ENTER.
    std::snprintf(text, sizeof text, "Web panel: %s   %s", works->webPanelOn.load() ? "On" : "Off",
                  address[0] ? address : "not serving");
    Put(fb, 1, 20, 305, text, kPageOrange);
    if (!fingerprint[0]) return;
    // These are pixel columns and hide the key constants of the same names inside this function.
    constexpr int kSlot = 6, kLeft = 20, kRight = 790;
    if (getStringSpace(kSlot, fingerprint) <= kRight - kLeft) {
        Put(fb, kSlot, kLeft, 358, fingerprint, kPageOrange);
        return;
    }
    // Cut after the colon nearest the middle: each half stays whole pairs.
    const std::size_t length = std::strlen(fingerprint);
    // For "AA:BB:CC:DD" the length is 11 and the cut starts at 5; the character before it is a B,
    // so it moves to 6, giving "AA:BB:" and "CC:DD". Without a colon the cut reaches the end, the
    // whole text goes on the first line and Put skips the empty second one.
    std::size_t cut = length > 1 ? length / 2 : 1;
    while (cut < length && fingerprint[cut - 1] != ':') ++cut;
    char first[sizeof fingerprint];
    std::snprintf(first, sizeof first, "%.*s", static_cast<int>(cut), fingerprint);
    Put(fb, kSlot, kLeft, 350, first, kPageOrange);
    Put(fb, kSlot, kLeft, 363, fingerprint + cut, kPageOrange);
}

void DrawMenuPage(Works* works, FrameBuffer* fb, bool edit) {
    Band(fb, 285, 364, 40);
    // Drawn after the darker band because it lies inside it: rows 311 to 339 become the lighter
    // stripe behind the selected item.
    Band(fb, 311, 339, 80);
    const int count = works->menuCount.load();
    // Without the advanced menu the last counted item is hidden. When menuCount covers the whole
    // table that is "Advanced Default", so an item added to menuPar belongs before it.
    const int last = works->advancedMenu.load() ? count - 1 : count - 2;
    if (last < 0) return;
    int idx = works->menuIdx.load();
    // An index beyond the visible items, such as the hidden last one, is drawn as the first. The
    // correction is local and menuIdx keeps its value.
    if (idx < 0 || idx > last) idx = 0;
    // The neighbours wrap round, so the last item stands above the first. With a single visible
    // item all three lines show the same one.
    const int prev = idx == 0 ? last : idx - 1;
    const int next = idx == last ? 0 : idx + 1;
    // Compared as an index into menuPar and not as a code, so kMenuWebPanel has to follow when
    // items are inserted before the web panel.
    if (edit && idx == kMenuWebPanel) {
        WebPanelLines(works, fb);
    } else {
        MenuLine(works, fb, prev, 305, 1, 11, kPageOrange, kPageOrange);
        MenuLine(works, fb, next, 360, 1, 11, kPageOrange, kPageOrange);
    }
    // flags[1] marks the address items, which need the octet under the cursor picked out. In the
    // list they are drawn as plain text like the others.
    if (edit && menuPar[idx].flags[1])
        AddressLine(fb, idx, 335);
    else
        MenuLine(works, fb, idx, 335, 7, edit ? 7 : 0, kPageWhite, edit ? kPageText : kPageWhite);
    // The status line appears on the list as well as on the edit page, and stays until
    // SoftwareUpdate clears the flag.
    if (works->keyUiFlags.load() & kUiUpdateStatus) {
        char text[96];
        UpdateStatusText(works, text, sizeof text);
        Put(fb, 8, 5, 400, text, kPageText);
    }
}

void DrawFilterPage(Works* works, FrameBuffer* fb) {
    Put(fb, 0, 250, 50, "FILTER SETTINGS", kPageOrange);
    Put(fb, 8, 50, 100, "N    Start (Hz)                 Stop(Hz)                   Enabled", kPageText);
    std::array<FilterRow, kFilterRows> rows;
    {
        // The rows are copied under the lock and drawn from the copy, so drawing does not hold up
        // other users of the table.
        std::lock_guard<std::mutex> lock(works->filterLock);
        rows = works->filterRows;
    }
    const int selected = works->filterRow.load();
    const bool edit = works->screenId.load() == SCR_FILTER_EDIT;
    const int column = works->filterColumn.load();
    for (int r = 0; r < kFilterRows; ++r) {
        FilterRow row = rows[static_cast<std::size_t>(r)];
        const bool sel = r == selected;
        // While a row is being edited its pending values replace the stored ones on the screen.
        // The table itself is not touched here.
        if (sel && edit) row = {works->editStart.load(), works->editStop.load(), works->editEnabled.load()};
        const Pen pen = sel ? kPageOrange : kPageText;
        const int y = 130 + 22 * r;
        char text[16];
        std::snprintf(text, sizeof text, "%i", r + 1);
        Put(fb, 8, 50, y, text, pen);
        // Marks the cell under the cursor in red and in slot 7. This happens in edit mode alone;
        // otherwise the whole selected row is orange.
        const auto cell = [&](int col, int x, const char* s) {
            const bool red = sel && edit && column == col;
            Put(fb, red ? 7 : 8, x, y, s, red ? kPageRed : pen);
        };
        std::snprintf(text, sizeof text, "%d", static_cast<int>(row.start));
        cell(0, 90, text);
        std::snprintf(text, sizeof text, "%d", static_cast<int>(row.stop));
        cell(1, 290, text);
        cell(2, 490, row.enabled == 1 ? "On" : "Off");
    }
    static constexpr const char* kResult[4] = {"", "FILTER MODIFIED!", "ERROR: set Start < Stop!",
                                               "NOT SAVED: Frequency Error!"};
    // The test keeps an unknown result from reading past kResult. Result 0 selects the empty text,
    // for which nothing is drawn.
    const unsigned result = works->filterEditResult.load();
    if (result < 4) Put(fb, 8, 250, 380, kResult[result], kPageOrange);
}

void DrawBankPage(Works* works, FrameBuffer* fb) {
    char text[96];
    char source[kCaptionSize];
    GetLblInterface(works->ModeWorkIdx.load(), source);
    std::snprintf(text, sizeof text, " Memory Table Bank %i - Interface: %s", works->NumBanco.load(), source);
    Put(fb, 0, 100, 50, text, kPageOrange);
    Put(fb, 8, 50, 100, "N    Band    PwrIn    Att(dB)  AmpEnable    Ant       Atu", kPageText);
    std::array<BandRow, kBandRows> rows;
    int count;
    {
        std::lock_guard<std::mutex> lock(works->bandLock);
        rows = works->bandRows;
        // Read under the same lock as the rows, so the count belongs to the table that was copied.
        count = works->bandCount.load();
    }
    // Keeps the loop within the array whatever count was stored.
    if (count > kBandRows) count = kBandRows;
    const int selected = works->bankTableRow.load();
    const int column = works->bankTableColumn.load();
    for (int r = 0; r < count; ++r) {
        const BandRow& row = rows[static_cast<std::size_t>(r)];
        const bool sel = r == selected;
        const Pen pen = sel ? kPageOrange : kPageText;
        const int y = 130 + 22 * r;
        std::snprintf(text, sizeof text, "%i", r + 1);
        Put(fb, 8, 50, y, text, pen);
        Put(fb, 8, 90, y, row.name, pen);
        // Unlike the filter and spectrum pages, this one marks the cell under the cursor without
        // asking for an edit screen.
        const auto cell = [&](int col, int x, const char* s) {
            const bool red = sel && column == col;
            Put(fb, red ? 7 : 8, x, y, s, red ? kPageRed : pen);
        };
        // Input power below 0.1 counts as not set: 0.05 times 1000 is 50, so dashes are shown.
        if (static_cast<int>(row.pwrIn * 1000.0f) < 100)
            std::snprintf(text, sizeof text, "---");
        else
            std::snprintf(text, sizeof text, "%2.1f", static_cast<double>(row.pwrIn));
        cell(0, 170, text);
        // The attenuator is shown for rows with the amplifier enabled; a standby row or a value
        // outside the table gets dashes.
        cell(1, 250, row.ampEnable == 1 && row.attenuator < AttVectStr.size() ? AttVectStr[row.attenuator] : "---");
        cell(2, 330, row.ampEnable == 1 ? "On" : "Off (StdBy)");
        std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(row.antenna));
        cell(3, 480, text);
        // The field tells that the tuner is bypassed, so its sense is turned round for the "Atu"
        // column.
        cell(4, 550, row.atuBypass == 1 ? "Off" : "On");
    }
}

void DrawSpectrumPage(Works* works, FrameBuffer* fb) {
    Put(fb, 0, 250, 50, "SPECTRUM SETTING", kPageOrange);
    Put(fb, 8, 30, 100, "Config Type", kPageText);
    // Bit 0x80 of plotConfigFlags selects single or common values for the bands. Bit 0x01 of the
    // same byte is the "Modify" choice of the menu item.
    Put(fb, 8, 200, 100,
        (works->plotConfigFlags.load() & 0x80) ? "Single  (Set different values for each band)"
                                               : "All     (Set all bands with the same value)",
        kPageText);
    Put(fb, 8, 50, 130, "Band      Offset(dBm)      Lev(dBm)      Pos             Div", kPageOrange);
    const std::array<PlotEntry, kPlotEntries> table = CopyPlotTable(works);
    std::array<BandRow, kBandRows> bands;
    CopyBandTable(works, &bands);
    const int selected = works->plotRow.load();
    const bool edit = works->screenId.load() == SCR_SPECTRUM_EDIT;
    const int column = works->plotColumn.load();
    for (int r = 0; r < kPlotEntries; ++r) {
        PlotEntry e = table[static_cast<std::size_t>(r)];
        const bool sel = r == selected;
        // The pending values go into e, a copy of the entry, so the row follows the keys while the
        // table stays as it was.
        if (sel && edit) {
            e.bandOffset = works->editOffset.load();
            e.refLevel = works->editRefLevel.load();
            e.refPos = works->editRefPos.load();
            e.pointDiv = works->editPointDiv.load();
        }
        const Pen pen = sel ? kPageOrange : kPageText;
        const int y = 150 + 22 * r;
        char name[sizeof bands[0].name + 1];
        // The plot table may have entries beyond the band table; those rows are named "Other"
        // instead of reading past bands.
        if (r < kBandRows)
            std::snprintf(name, sizeof name, "%s", bands[static_cast<std::size_t>(r)].name);
        else
            std::snprintf(name, sizeof name, "Other");
        Put(fb, 8, 50, y, name, pen);
        const auto cell = [&](int col, int x, int value) {
            char text[16];
            std::snprintf(text, sizeof text, "%d", value);
            const bool red = sel && edit && column == col;
            Put(fb, red ? 7 : 8, x, y, text, red ? kPageRed : pen);
        };
        // The offset as a whole number; a value past int would be undefined.
        const double off = std::isfinite(e.bandOffset) ? std::clamp(e.bandOffset, -1.0e9, 1.0e9) : 0.0;
        // The cast drops the decimals towards zero, so -3.7 is shown as -3. An offset that is not
        // finite appears as 0.
        cell(0, 190, static_cast<int>(off));
        cell(1, 310, e.refLevel);
        cell(2, 430, e.refPos);
        cell(3, 550, e.pointDiv);
    }
}

}  // namespace

// Composes the status line from the state that SoftwareUpdate leaves behind. The order of the
// tests matters: with remote service on, progress or error is reported whatever updateState says.
void UpdateStatusText(Works* works, char* out, std::size_t size) {
    const int state = works->updateState.load();
    if ((works->serviceFlags.load() & kServiceRemoteOn) || state == 1) {
        // Zero stands for a running update as well as a successful one. The text fits both, since
        // success is followed by the restart it asks the operator to wait for.
        const int result = works->updateResult.load();
        if (result != 0)
            std::snprintf(out, size, "Update UI error %i ", result);
        else
            std::snprintf(out, size, "Update UI in progress: Wait for reset (max 5 min)");
    } else if (state == 2) {
        std::snprintf(out, size, "UI update: please first update the FW version at %d.%d",
                      works->fwRequiredMajor.load(), works->fwRequiredMinor.load());
    } else {
        std::snprintf(out, size, "UI is running last version");
    }
}

// Draws at most one page and returns whether it did, so false tells the caller that no menu or
// table page is open, or that works or fb is null.
bool DrawMenuPages(Works* works, FrameBuffer* fb) {
    if (!works || !fb) return false;
    const int screen = works->screenId.load();
    // The menu screens come before the overlays, so an overlay bit still set does not cover the
    // menu.
    if (screen == SCR_MENU_LIST || screen == SCR_MENU_EDIT) {
        DrawMenuPage(works, fb, screen == SCR_MENU_EDIT);
        return true;
    }
    // Read once for the three tests. If several bits are set, the bank page wins over the filter
    // page, and that over the spectrum page.
    const std::uint8_t overlay = works->overlayFlags.load();
    if (overlay & kOverlayBank) {
        DrawBankPage(works, fb);
        return true;
    }
    if (overlay & kOverlayFilter) {
        DrawFilterPage(works, fb);
        return true;
    }
    if (overlay & kOverlaySpectrum) {
        DrawSpectrumPage(works, fb);
        return true;
    }
    return false;
}

}  // namespace hfamp
