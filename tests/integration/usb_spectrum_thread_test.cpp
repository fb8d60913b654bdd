// The USB spectrum reader's thread on this machine, where no transceiver
// is plugged in: whatever libusb finds (no USB at all, or devices without
// the maker's vendor ID) ends the thread through ExitQuvread, with its
// alarm and a restart request, and a second start runs the same way.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "amp/alarms.h"
#include "core/setup_state.h"
#include "core/thread_handles.h"
#include "core/thread_starters.h"
#include "core/threads.h"
#include "core/works.h"
#include "remote/usb_spectrum.h"
#include "test_support.h"

namespace hfamp {
namespace {

TEST(QuvReadThread, WithoutTheTransceiverTheThreadEndsThroughExitQuvread) {
    // 0000 matches no device; a made-up vendor ID no device here has.
    for (const std::uint16_t vendor : {std::uint16_t{0}, std::uint16_t{0xF0F0}}) {
        SCOPED_TRACE(vendor);
        SetupRecord setup;
        auto works = std::make_unique<Works>();
        works->setup = &setup;
        works->alarmsMuted = 0;
        works->hxrVendorId.store(vendor);
        setup.EnableFFT.store('1');
        test::LogCapture log;
        ASSERT_EQ(StartQuvReadFFT(works.get()), 0);
        ASSERT_TRUE(ThreadStarted(&thrFFT));
        ASSERT_TRUE(JoinIfStarted(&thrFFT));  // it ends by itself

        EXPECT_TRUE(log.contains("Operations init kevo-comms version 1.0\n"));
        const bool noUsb = log.contains("Init Error ") || log.contains("Get Device Error\n");
        EXPECT_TRUE(noUsb || log.contains("Cannot find HXR Device\n"));
        EXPECT_FALSE(log.contains("HXR Device Opened\n"));
        EXPECT_EQ(ExistError(works.get(), ERR_REMOTE_USB), 1);
        EXPECT_EQ(setup.EnableFFT.load(), '0');
        EXPECT_EQ(works->remoteRestart.load(), 1);
        EXPECT_EQ(status_usb_open, 0);
        EXPECT_EQ(dev_handle, nullptr);
    }
}

TEST(QuvReadThread, NotStartedWhileEnableFftIsNotOne) {
    SetupRecord setup;
    auto works = std::make_unique<Works>();
    works->setup = &setup;
    setup.EnableFFT.store('0');
    EXPECT_EQ(StartQuvReadFFT(works.get()), 0);
    EXPECT_FALSE(ThreadStarted(&thrFFT));
}

}  // namespace
}  // namespace hfamp
