// The setup menu's "Web Panel" item: its place among the remote items, its
// value, the save into web.txt and the details the edit page shows.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../screen/screen_fixture.h"
#include "../setup/setup_rig.h"
#include "core/setup_file.h"
#include "core/works.h"
#include "ui/key_dispatch.h"
#include "ui/main_screen.h"
#include "ui/menu_init.h"
#include "ui/setup_menu.h"
#include "web/web_settings.h"

namespace hfamp::test {
namespace {

constexpr int kPlusKey = 5, kEnterKey = 6;

struct WebItemRig : Rig {
    WebItemRig() {
        EXPECT_EQ(readSetup(w), 1);
        InitMenuNova(w);
    }
    std::string Value() {
        char text[kMenuTextSize];
        LoadParameterMenu(w, text, kMenuWebPanel, 0);
        return text;
    }
    void Edit() {
        w->menuIdx.store(kMenuWebPanel);
        w->screenId.store(SCR_MENU_EDIT);
    }
};

TEST(WebPanelItem, SitsAfterTheRemoteItemsAndTheOthersKeepTheirCodesAndOrder) {
    EXPECT_EQ(menuPar[kMenuWebPanel].code, 7);
    EXPECT_STREQ(menuPar[kMenuWebPanel].title, "MODALITY");
    EXPECT_STREQ(menuPar[kMenuWebPanel].label, "Web Panel");
    EXPECT_EQ(menuPar[kMenuWebPanel].flags[0], 0);
    EXPECT_EQ(menuPar[kMenuWebPanel].flags[1], 0);
    const std::vector<int> others = {1,  2,  5,  6,  10, 11, 15, 16, 20, 21, 22, 23, 24, 25, 30, 31, 32, 40, 45,
                                     46, 47, 48, 49, 50, 51, 52, 53, 60, 61, 65, 70, 90, 91, 92, 93, 94, 95};
    std::vector<int> codes;
    for (int i = 0; i < kMenuItems; ++i)
        if (i != kMenuWebPanel) codes.push_back(menuPar[i].code);
    EXPECT_EQ(codes, others);
    EXPECT_STREQ(menuPar[kMenuPassphrase].label, "Remote Password");
    for (int i = kMenuFirstAddress; i <= kMenuLastAddress; ++i) EXPECT_EQ(menuPar[i].flags[1], 1) << i;
    EXPECT_STREQ(menuPar[kMenuItems - 1].label, "Advanced Default");
}

// + changes only the choice; ENTER saves it into web.txt (the port kept)
// and then switches the flag the programs serve on.
TEST(WebPanelItem, ValueKeysChooseAndEnterSavesAndSwitches) {
    struct Case {
        const char* name;
        const char* file;  // web.txt before; nullptr: none
        int presses;
        const char* shownBeforeEnter;
        int flagAfter;
        const char* fileAfter;
    } cases[] = {
        {"no file, on", nullptr, 1, "ON", 1, "Enabled: 1\nPort: 8443\n"},
        {"on to off, port kept", "Enabled: 1\nPort: 9443\n", 1, "OFF", 0, "Enabled: 0\nPort: 9443\n"},
        {"pressed twice: saved as it was", "Enabled: 0\nPort: 10443\n", 2, "OFF", 0, "Enabled: 0\nPort: 10443\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WebItemRig r;
        if (c.file) r.put(kWebSettingsFile, c.file);
        LoadWebSettings(r.w);
        const int before = r.w->webPanelOn.load();
        r.w->screenId.store(SCR_MENU_LIST);
        r.w->menuIdx.store(kMenuWebPanel);
        EXPECT_EQ(r.Value(), before ? "ON" : "OFF");
        DecodeTasto(r.w, kEnterKey, 0);  // into the edit page
        ASSERT_EQ(r.w->screenId.load(), SCR_MENU_EDIT);
        for (int i = 0; i < c.presses; ++i) EXPECT_EQ(DecodeTasto(r.w, kPlusKey, 0), 0);
        EXPECT_EQ(r.Value(), c.shownBeforeEnter);
        EXPECT_EQ(r.w->webPanelOn.load(), before) << "switched before the save";
        EXPECT_EQ(r.has(kWebSettingsFile), c.file != nullptr) << "written before the save";
        DecodeTasto(r.w, kEnterKey, 0);
        EXPECT_EQ(r.w->screenId.load(), SCR_MENU_LIST);
        EXPECT_EQ(r.w->webPanelOn.load(), c.flagAfter);
        EXPECT_EQ(r.get(kWebSettingsFile), c.fileAfter);
        EXPECT_EQ(r.Value(), c.flagAfter ? "ON" : "OFF");
        WebSettings read;
        ASSERT_TRUE(ReadWebSettings(*r.w->platform, read));
        EXPECT_EQ(read.enabled, c.flagAfter == 1);
    }
}

// The edit page starts from what is in effect, whoever switched it.
TEST(WebPanelItem, EditStartsFromThePanelsState) {
    WebItemRig r;
    for (const int on : {1, 0}) {
        SCOPED_TRACE(on);
        r.w->webPanelOn.store(static_cast<std::uint8_t>(on));
        r.w->webPanelChoice.store(static_cast<std::uint8_t>(1 - on));
        r.w->menuIdx.store(kMenuWebPanel);
        r.w->screenId.store(SCR_MENU_LIST);
        DecodeTasto(r.w, kEnterKey, 0);
        ASSERT_EQ(r.w->screenId.load(), SCR_MENU_EDIT);
        EXPECT_EQ(r.Value(), on ? "ON" : "OFF");
        DecodeTasto(r.w, kEnterKey, 0);  // saved unchanged
        EXPECT_EQ(r.w->webPanelOn.load(), on);
        EXPECT_EQ(LineOf(r.get(kWebSettingsFile), "Enabled"), on ? "Enabled: 1" : "Enabled: 0");
    }
}

// A web.txt that is there but cannot be read is not replaced; the choice
// still holds for this run.
TEST(WebPanelItem, AnUnreadableFileIsNotReplaced) {
    WebItemRig r;
    LogCapture log;
    ASSERT_EQ(::mkdir(r.sim.dir.file(kWebSettingsFile).c_str(), 0700), 0);
    LoadWebSettings(r.w);
    EXPECT_EQ(r.w->webPanelOn.load(), 0);
    r.Edit();
    DecodeTasto(r.w, kPlusKey, 0);
    DecodeTasto(r.w, kEnterKey, 0);
    EXPECT_EQ(r.w->webPanelOn.load(), 1);
    struct stat st {};
    ASSERT_EQ(::stat(r.sim.dir.file(kWebSettingsFile).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(log.contains("not rewritten"));
}

class WebPanelEditPage : public ScreenFixture {
protected:
    static constexpr Rgb kOrange{250, 150, 0};
    int Count(int x0, int y0, int x1, int y1, Rgb c) const {
        int n = 0;
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) n += Pixel(x, y) == c;
        return n;
    }
    void SetInfo(const char* address, const char* fingerprint) {
        std::lock_guard<std::mutex> lock(works->webInfoLock);
        std::snprintf(works->webAddress, sizeof works->webAddress, "%s", address);
        std::snprintf(works->webFingerprint, sizeof works->webFingerprint, "%s", fingerprint);
    }
    // The band's previous and next line areas, as drawn.
    std::vector<std::uint8_t> Rows(int y0, int y1) const {
        const std::size_t stride = fb->memSize / 480;
        return {fb->drawBuffer + y0 * stride, fb->drawBuffer + (y1 + 1) * stride};
    }
};

// The edit page of the item shows the panel's state, address and
// fingerprint where the neighbouring items are otherwise drawn; the list
// keeps its neighbours.
TEST_F(WebPanelEditPage, ShowsStateAddressAndFingerprintInPlaceOfTheNeighbours) {
    // Letters are wider than digits: one of these needs two lines.
    std::string wide, narrow;
    for (int i = 0; i < 32; ++i) {
        wide += std::string(i ? ":" : "") + "AB";
        narrow += std::string(i ? ":" : "") + "81";
    }
    ASSERT_EQ(wide.size(), 95u);
    ASSERT_EQ(narrow.size(), 95u);
    const std::string& fp = wide;

    works->menuIdx.store(kMenuWebPanel);
    works->screenId.store(SCR_MENU_LIST);
    SetInfo("https://10.1.2.3:8443/", fp.c_str());
    DrawParameters(works.get());
    const std::vector<std::uint8_t> list = Rows(286, 364);

    struct Case {
        const char* name;
        int on;
        const char* address;
        const char* fingerprint;
    } cases[] = {
        {"serving, a fingerprint of letters", 1, "https://10.1.2.3:8443/", wide.c_str()},
        {"serving, a fingerprint of digits", 1, "https://192.168.100.200:65535/", narrow.c_str()},
        {"off, no certificate yet", 0, "", ""},
    };
    std::vector<std::vector<std::uint8_t>> drawn;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clear(20, 20, 20);
        works->webPanelOn.store(static_cast<std::uint8_t>(c.on));
        SetInfo(c.address, c.fingerprint);
        works->screenId.store(SCR_MENU_EDIT);
        DrawParameters(works.get());
        drawn.push_back(Rows(286, 364));
        EXPECT_GT(Count(20, 286, 700, 310, kOrange), 0) << "state line";
        // The fingerprint's line(s) sit in the next line's place, inside the band.
        EXPECT_EQ(Count(20, 340, 790, 364, kOrange) > 0, c.fingerprint[0] != '\0');
        EXPECT_EQ(Count(0, 365, 799, 419, kOrange), 0) << "nothing below the band";
        EXPECT_EQ(Count(791, 286, 799, 364, kOrange), 0) << "nothing past x 790";
    }
    EXPECT_NE(drawn[0], list) << "the edit page is not the list";
    EXPECT_NE(drawn[0], drawn[2]) << "what the panel does shows";
    EXPECT_NE(drawn[0], drawn[1]);
}

// Another item's edit page keeps its neighbours, the web item among them.
TEST_F(WebPanelEditPage, OtherItemsKeepTheirNeighbours) {
    works->menuIdx.store(kMenuWebPanel + 1);
    works->screenId.store(SCR_MENU_EDIT);
    SetInfo("https://10.1.2.3:8443/", "AB:CD");
    DrawParameters(works.get());
    const std::vector<std::uint8_t> before = Rows(286, 310);
    Clear(20, 20, 20);
    SetInfo("", "");
    DrawParameters(works.get());
    EXPECT_EQ(Rows(286, 310), before);
}

}  // namespace
}  // namespace hfamp::test
