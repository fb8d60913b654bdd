// The menu's Remote Service and Software Update items: their value keys,
// the update run with its result and restart, and the status line.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "../screen/screen_fixture.h"
#include "../setup/setup_rig.h"
#include "amp/commands.h"
#include "amp/link.h"
#include "core/setup_file.h"
#include "core/works.h"
#include "ui/key_dispatch.h"
#include "ui/main_screen.h"
#include "ui/menu_init.h"
#include "ui/setup_menu.h"

namespace hfamp::test {
namespace {

constexpr int kPlusKey = 5, kEnterKey = 6;
constexpr int kRemoteService = 33, kSoftwareUpdate = 34;

// A unit with its setup file read and its menu filled, marked as running. The ring is emptied
// last, so Queued later reports only what the keys have caused.
struct ServiceRig : Rig {
    ServiceRig() {
        EXPECT_EQ(readSetup(w), 1);
        InitMenuNova(w);
        w->running.store(1);
        while (!CmdRingEmpty(w)) TakeCmdLinear(w);
    }
    // Returns the text that the menu would show for the item, so a test checks the wording and not
    // the flag behind it.
    std::string Value(int item) {
        char text[kMenuTextSize];
        LoadParameterMenu(w, text, item, 0);
        return text;
    }
    // Goes straight to the edit screen of an item, without the walk through the list. The value
    // keys act on menuIdx, so both stores are needed.
    void Edit(int item) {
        w->menuIdx.store(item);
        w->screenId.store(SCR_MENU_EDIT);
    }
    std::vector<std::string> Commands() const { return sim.platform->commandsRun(); }
    bool Ran(const std::string& c) const {
        const auto all = Commands();
        return std::find(all.begin(), all.end(), c) != all.end();
    }
    // Takes the codes out as it reads them, so a second call returns only what was queued in
    // between.
    std::vector<int> Queued() {
        std::vector<int> out;
        while (!CmdRingEmpty(w)) out.push_back(TakeCmdLinear(w));
        return out;
    }
    std::string Status() {
        char text[96];
        UpdateStatusText(w, text, sizeof text);
        return text;
    }
};

TEST(ServiceMenu, RemoteServiceTogglesAndLaunchesTheShell) {
    ServiceRig r;
    LogCapture log;
    r.Edit(kRemoteService);
    EXPECT_EQ(r.Value(kRemoteService), "OFF");
    DecodeTasto(r.w, kEnterKey, 0);  // OFF: nothing to launch
    EXPECT_TRUE(r.Commands().empty());
    // ENTER can leave the edit screen, so it is opened again before the value key.
    r.Edit(kRemoteService);
    DecodeTasto(r.w, kPlusKey, 0);
    EXPECT_EQ(r.Value(kRemoteService), "ON");
    // The marker file is created just before ENTER, so its absence afterwards shows that launching
    // the shell removed it.
    r.put("good", "");
    DecodeTasto(r.w, kEnterKey, 0);
    EXPECT_EQ(r.Commands(), std::vector<std::string>{"/opt/sshshell"});
    EXPECT_FALSE(r.has("good"));
    EXPECT_TRUE(log.contains("launching ssh"));
    EXPECT_TRUE(log.contains("Start REMOTE SRV"));
    EXPECT_EQ(r.w->screenId.load(), SCR_MENU_LIST);
}

TEST(ServiceMenu, SoftwareUpdateValueKeys) {
    ServiceRig r;
    r.Edit(kSoftwareUpdate);
    EXPECT_EQ(r.Value(kSoftwareUpdate), "OFF");
    r.put("good", "");
    DecodeTasto(r.w, kPlusKey, 0);  // selecting it confirms the running software first
    EXPECT_EQ(r.Value(kSoftwareUpdate), "ON");
    EXPECT_FALSE(r.has("good"));
    // Put back to show the difference: switching the item on removes the file, switching it off
    // leaves it alone.
    r.put("good", "");
    DecodeTasto(r.w, kPlusKey, 0);
    EXPECT_EQ(r.Value(kSoftwareUpdate), "OFF");
    EXPECT_TRUE(r.has("good"));
    // The value keys only select; no script runs before ENTER.
    EXPECT_TRUE(r.Commands().empty());
}

// One ENTER on the update item. start prepares the unit before the key, said lists texts that must
// be in the log, and status must match exactly, trailing space included.
struct UpdateCase {
    const char* name;
    std::function<void(ServiceRig&)> start;
    const char* script;              // run, or nullptr
    int result;                      // updateResult afterwards
    bool restart;                    // CMD_MR1 queued and /sbin/reboot run
    std::uint8_t uiFlags;            // keyUiFlags afterwards
    std::vector<const char*> said;
    const char* status;              // the status line afterwards
};

TEST(ServiceMenu, SoftwareUpdateRuns) {
    // Builds a start step that sets the selected flag plus any further flags, then runs an
    // optional extra step. The inner lambda captures by copy because it is called long after the
    // arguments of the outer one are gone.
    const auto selected = [](std::uint8_t more, std::function<void(ServiceRig&)> then = nullptr) {
        return [=](ServiceRig& r) {
            r.w->serviceFlags.store(static_cast<std::uint8_t>(kServiceSwUpdateSelected | more));
            if (then) then(r);
        };
    };
    // Transmitting or a busy board refuses the run and sets kUiLocked. Otherwise service mode runs
    // getpack2.sh whatever is offered, and without it getpack.sh runs only when updateState is 1.
    // Only result 0 from a script that ran leads to the restart.
    const std::vector<UpdateCase> cases = {
        {"transmitting", selected(0, [](ServiceRig& r) { r.w->ampStatus1.store(0x01); }), nullptr, 0, false,
         kUiLocked, {}, "UI is running last version"},
        {"board busy", selected(kServiceRemoteOn, [](ServiceRig& r) { r.w->ampStatus3.store(0x08); }), nullptr, 0,
         false, kUiLocked, {}, "Update UI in progress: Wait for reset (max 5 min)"},
        {"not selected", [](ServiceRig& r) { r.w->keyUiFlags.store(kUiUpdateStatus); }, nullptr, 0, false, 0, {},
         "UI is running last version"},
        {"service mode, success", selected(kServiceRemoteOn), "/opt/QuvZef/getpack2.sh", 0, true, kUiUpdateStatus,
         {"!!!!!!!!!!!!!!!!!!!Start SERVICE AGG UI...", "!!!!!!!!!!!!!!!!!!!AGG SW SERVICE end: exit 0",
          "!!!!!!!!!!!!!!!!!!!AGG SW Wait 5s to exit... 0"},
         "Update UI in progress: Wait for reset (max 5 min)"},
        {"service mode, error line", selected(kServiceRemoteOn, [](ServiceRig& r) {
             r.sim.platform->setUpdateResult(SimUpdateResult::Error);
         }),
         "/opt/QuvZef/getpack2.sh", 17, false, kUiUpdateStatus, {"!!!!!!!!!!!!!!!!!!!AGG SW SERVICE end: exit 17"},
         "Update UI error 17 "},
        {"offered update, no result", selected(0, [](ServiceRig& r) {
             r.w->updateState.store(1);
             // A script that ends without a result line gives -1, so silence is not mistaken for
             // success.
             r.sim.platform->setUpdateResult(SimUpdateResult::None);
         }),
         "/opt/QuvZef/getpack.sh", -1, false, kUiUpdateStatus,
         {"!!!!!!!!!!!!!!!!!!!Start AGG UI...", "!!!!!!!!!!!!!!!!!!!AGG SW end: exit -1"}, "Update UI error -1 "},
        {"error number past a byte", selected(0, [](ServiceRig& r) {
             r.w->updateState.store(1);
             r.sim.platform->setCommandAnswer("/opt/QuvZef/getpack.sh", [](const std::string&, std::string& out) {
                 // The number comes from the output line, as the command itself returns 0. Kept in
                 // one byte, 256 would become 0 and pass for success with a restart.
                 out = "disk\nKEVOE err 256\n";
                 return 0;
             });
         }),
         "/opt/QuvZef/getpack.sh", 256, false, kUiUpdateStatus, {"!!!!!!!!!!!!!!!!!!!AGG SW end: exit 256"},
         "Update UI error 256 "},
        {"nothing offered", selected(0), nullptr, 0, false, kUiUpdateStatus, {}, "UI is running last version"},
        {"offered update needs firmware", selected(0, [](ServiceRig& r) {
             // State 2 is an update that first needs newer firmware: nothing runs, and the status
             // line names the version as 2.10 from major 2 and minor 10.
             r.w->updateState.store(2);
             r.w->fwRequiredMajor.store(2);
             r.w->fwRequiredMinor.store(10);
         }),
         nullptr, 0, false, kUiUpdateStatus, {}, "UI update: please first update the FW version at 2.10"},
    };
    for (const UpdateCase& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRig r;
        // Runs before the log is captured and before ENTER, so the key finds the flags in place
        // and the log holds the run alone.
        c.start(r);
        LogCapture log;
        r.Edit(kSoftwareUpdate);
        DecodeTasto(r.w, kEnterKey, 0);
        std::vector<std::string> expected;
        if (c.script) expected.push_back(c.script);
        if (c.restart) expected.push_back("/sbin/reboot");
        // The whole list is compared, so an extra command fails as well, and the script must come
        // before the reboot.
        EXPECT_EQ(r.Commands(), expected);
        EXPECT_EQ(r.w->updateResult.load(), c.result);
        EXPECT_EQ(r.Queued(), c.restart ? std::vector<int>{CMD_MR1} : std::vector<int>{});
        EXPECT_EQ(r.w->keyUiFlags.load(), c.uiFlags);
        for (const char* s : c.said) {
            EXPECT_TRUE(log.contains(s)) << s;
        }
        if (!c.restart) {
            EXPECT_FALSE(log.contains("Wait 5s to exit"));
        }
        EXPECT_EQ(r.Status(), c.status);
        // While selected, the update keeps the edit screen, where its status
        // line shows.
        const bool selected = r.w->serviceFlags.load() & kServiceSwUpdateSelected;
        EXPECT_EQ(r.w->screenId.load(), selected ? SCR_MENU_EDIT : SCR_MENU_LIST);
    }
}

// Counts pixels of one colour in the strip below the menu band, x 5 to 600 and y 380 to 406, where
// the update status is written.
class UpdateStatusLine : public ScreenFixture {
protected:
    int Lit(Rgb c) const {
        int n = 0;
        for (int y = 380; y <= 406; ++y)
            for (int x = 5; x <= 600; ++x) n += Pixel(x, y) == c;
        return n;
    }
};

TEST_F(UpdateStatusLine, DrawnOnlyWhileAsked) {
    works->screenId.store(SCR_MENU_EDIT);
    works->menuIdx.store(kSoftwareUpdate);
    DrawParameters(works.get());
    EXPECT_EQ(Lit(Rgb{250, 250, 250}), 0);
    // Screen and item stay the same for both drawings, so this flag alone makes the line appear.
    works->keyUiFlags.store(kUiUpdateStatus);
    DrawParameters(works.get());
    EXPECT_GT(Lit(Rgb{250, 250, 250}), 0);
}

}  // namespace
}  // namespace hfamp::test
