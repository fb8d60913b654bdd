// The port-failure banner text: written by the link and FT-817 threads,
// read by the supervisor every frame (run it under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "amp/link.h"
#include "core/clock.h"
#include "core/setup_file.h"
#include "core/supervisor.h"
#include "core/works.h"
#include "remote/trx_params.h"
#include "test_support.h"

namespace hfamp::test {
namespace {

TEST(StartupErrorText, LinkFailuresWhileTheSupervisorShowsTheBanner) {
    SimFixture sim;
    SetupRecord setup;
    auto works = std::make_unique<Works>();
    works->platform = sim.platform.get();
    works->setup = &setup;
    InitGlobalVar(works.get());
    initSetup(works.get());
    sim.platform->mapDevice("/dev/ttyAMA0", sim.dir.file("no-link"));

    // The link keeps failing while the frames show its text.
    std::atomic<bool> done{false};
    std::thread link([&] {
        while (!done.load()) {
            OpenLinear(works.get());
            SleepMs(1);
        }
    });
    while (works->startupError.load() != 1) SleepMs(1);
    TrxParams trx{};
    for (int i = 0; i < 20; ++i) SupervisorCycle(works.get(), trx);
    done.store(true);
    link.join();
    EXPECT_EQ(works->startupError.load(), 1);
    EXPECT_EQ(works->startupErrorText.str(), "Linear: Unable to open device /dev/ttyAMA0");

    // Cut to the banner's room, terminated.
    works->startupErrorText.set(std::string(300, 'x'));
    char small[8];
    works->startupErrorText.copy(small, sizeof small);
    EXPECT_STREQ(small, "xxxxxxx");
    EXPECT_EQ(works->startupErrorText.str().size(), StartupErrorText::kSize - 1);
}

}  // namespace
}  // namespace hfamp::test
