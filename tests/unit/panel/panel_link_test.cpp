#include "amp/telemetry.h"
#include "panel_fixture.h"
#include "sim/front_panel_controller.h"

namespace hfamp::test {
namespace {

// The GPIO thread's polls on the simulated register file, with the
// simulated front-panel controller on the link.
class PanelLinkTest : public PanelFixture {
public:
    void SetUp() override {
        PanelFixture::SetUp();
        panel = std::make_unique<sim::FrontPanelController>(sim.platform->simGpio());
        panel->setOutputPower([this] { return watts.load(); });
        panel->attach();
        bus = sim.platform->gpio().map();
        PanelSetupGpio(*bus, link);
    }
    void TearDown() override {
        panel.reset();
        PanelFixture::TearDown();
    }
    void PollOnce() {
        PanelPoll(works.get(), *bus, link, keys);
        fakePanelNow.fetch_add(kPollUs);
        ++polls;
    }
    // Polls until the controller has received `n` commands in all.
    void PollUntilCommands(std::size_t n, int limit = 5000) {
        for (int i = 0; i < limit && panel->commands().size() < n; ++i) PollOnce();
    }

    std::atomic<double> watts{0};
    std::unique_ptr<sim::FrontPanelController> panel;
    GpioBus* bus = nullptr;
    PanelLink link;
    int polls = 0;
};

TEST_F(PanelLinkTest, IdleLinkCyclesTheStatusQueries) {
    std::vector<int> startedAt;
    std::size_t seen = 0;
    while (panel->commands().size() < 7 && polls < 3000) {
        PollOnce();
        if (panel->commands().size() != seen) {
            seen = panel->commands().size();
            startedAt.push_back(polls);
        }
    }
    EXPECT_EQ(panel->commands(), (std::vector<std::uint8_t>{0xD1, 0xD2, 0xD3, 0xD0, 0xD5, 0xD1, 0xD2}));
    ASSERT_EQ(startedAt.size(), 7u);
    for (std::size_t i = 1; i < startedAt.size(); ++i) {
        SCOPED_TRACE(i);
        // One start every 201 polls; after 0xD5 one slot passes empty.
        EXPECT_EQ(startedAt[i] - startedAt[i - 1], i == 5 ? 402 : 201);
    }
    EXPECT_EQ(works->tinyCmdActive.load(), 0xFF);
}

TEST_F(PanelLinkTest, AnswersAreStoredByTheCommandsLowBits) {
    watts.store(0);
    PollUntilCommands(5);
    EXPECT_EQ(works->tinyVersion.load(), 12);
    EXPECT_EQ(works->tinyAdc12V.load(), panel->adc12V());
    EXPECT_EQ(works->tinyAdc15V.load(), panel->adc15V());
    EXPECT_EQ(works->tinyAdcAmp.load(), panel->adcPa());
    EXPECT_EQ(works->tinyState.load(), 0);
    const std::uint8_t idle = works->tinyAdcAmp.load();
    EXPECT_NEAR(CalvTensVadcAmp(works.get(), idle), 13.8, 0.2);

    // Under load the PA supply sags, and the next 0xD3 shows it.
    watts.store(600);
    PollUntilCommands(5 + 3);
    EXPECT_LT(works->tinyAdcAmp.load(), idle);

    // 0x95 and 0xA5 switch the remote bit; their answer is the state.
    works->tinyCmdRequest.store(0x95);
    PollUntilCommands(panel->commands().size() + 1);
    EXPECT_EQ(panel->commands().back(), 0x95);
    EXPECT_TRUE(panel->remote());
    EXPECT_EQ(works->tinyState.load() & 0x01, 1);
    EXPECT_EQ(works->tinyCmdRequest.load(), 0) << "the mailbox is emptied after the command went out";
    works->tinyCmdRequest.store(0xA5);
    PollUntilCommands(panel->commands().size() + 1);
    EXPECT_FALSE(panel->remote());
    EXPECT_EQ(works->tinyState.load() & 0x01, 0);
}

TEST_F(PanelLinkTest, PriorityCommandReplacesTheMailbox) {
    LogCapture log;
    int cuts = 0;
    panel->onPowerOff([&cuts] { ++cuts; });
    PollUntilCommands(1);
    works->tinyCmdRequest.store(0x95);
    tempflag_processextREMLOCOFF.store(0x85);
    PollUntilCommands(2);
    EXPECT_EQ(panel->commands().back(), 0x85);
    EXPECT_EQ(cuts, 1);
    EXPECT_EQ(tempflag_processextREMLOCOFF.load(), 0);
    EXPECT_EQ(works->tinyCmdRequest.load(), 0);
    EXPECT_TRUE(log.contains("CMD TINY PRIORITY 95\n"));
    PollUntilCommands(4);
    for (std::uint8_t c : panel->commands()) EXPECT_NE(c, 0x95) << "the dropped mailbox command went out";
    EXPECT_FALSE(panel->remote());
}

TEST_F(PanelLinkTest, ControllerThatNeverAnswersOrAnswersGarbage) {
    // A silent controller leaves the line on its pull-up: 0xFF is stored.
    panel->setSilent(true);
    PollUntilCommands(5);
    EXPECT_EQ(works->tinyVersion.load(), 0xFF);
    EXPECT_EQ(works->tinyAdcAmp.load(), 0xFF);
    EXPECT_EQ(works->tinyCmdActive.load(), 0xFF);
    // Noise is stored as it comes, and the link keeps cycling.
    panel->setSilent(false);
    panel->setGarbage(true);
    PollUntilCommands(15);
    EXPECT_EQ(panel->commands().size(), 15u);
    EXPECT_EQ(works->tinyCmdActive.load(), 0xFF);
    // The keys are still read while the link is disturbed.
    for (int i = 0; i < 40; ++i) {
        panel->setKey(2, true);
        PollOnce();
    }
    panel->setKey(2, false);
    for (int i = 0; i < 40; ++i) PollOnce();
    ASSERT_EQ(keyEvents.size(), 1u);
    EXPECT_EQ(keyEvents[0].key, 2);
}

TEST_F(PanelLinkTest, OutputPins) {
    // GPIO13 follows the firmware-update bit, GPIO16 stays high; the link
    // idles with clock and data high.
    PollUntilCommands(1);
    PollOnce();
    auto high = [this](int pin) { return (link.high >> pin) & 1u; };
    auto low = [this](int pin) { return (link.low >> pin) & 1u; };
    EXPECT_EQ(high(kPinAlwaysHigh), 1u);
    EXPECT_EQ(high(kPinFwUpdate), 1u);
    EXPECT_EQ(high(kPinPanelClock), 1u);
    EXPECT_EQ(high(kPinPanelData), 1u);
    works->serviceFlags.store(kServiceFwUpdateSelected);
    PollOnce();
    EXPECT_EQ(low(kPinFwUpdate), 1u);
    EXPECT_EQ(high(kPinFwUpdate), 0u);
    EXPECT_EQ(bus->read(GPCLR0) & (1u << kPinFwUpdate), 1u << kPinFwUpdate);
    // Directions: data and clock, 13 and 16 outputs; the keys inputs.
    EXPECT_EQ((bus->read(GPFSEL0) >> 12) & 7u, 1u);
    EXPECT_EQ((bus->read(GPFSEL0) >> 18) & 7u, 1u);
    EXPECT_EQ((bus->read(GPFSEL1) >> 9) & 7u, 1u);
    EXPECT_EQ((bus->read(GPFSEL1) >> 18) & 7u, 1u);
    EXPECT_EQ(bus->read(GPFSEL2) & 0x00FFFFC0u, 0u);
}

}  // namespace
}  // namespace hfamp::test

namespace hfamp::test {
namespace {

using PanelRegisterDeath = PanelFixture;

// Without its registers the program has no keys: it ends.
TEST_F(PanelRegisterDeath, NoRegistersEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sim.platform->simGpio().failOpen = true;
    EXPECT_EXIT(GPIO(works.get()), ::testing::ExitedWithCode(8), "");
    sim.platform->simGpio().failOpen = false;
    sim.platform->simGpio().failMap = true;
    EXPECT_EXIT(GPIO(works.get()), ::testing::ExitedWithCode(255), "");
}

}  // namespace
}  // namespace hfamp::test
