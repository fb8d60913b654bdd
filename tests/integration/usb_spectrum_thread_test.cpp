// The USB spectrum reader's thread: on this machine's real USB library,
// where no transceiver is plugged in, it ends through ExitQuvread; on the
// simulated transceiver's I/Q stream it serves a logged-in client the
// spectrum of what the radio hears, for either span, until the device is
// unplugged.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "amp/alarms.h"
#include "core/clock.h"
#include "core/setup_state.h"
#include "core/thread_handles.h"
#include "core/thread_starters.h"
#include "core/threads.h"
#include "core/works.h"
#include "platform/hw/hw_platform.h"
#include "platform/sim/sim_platform.h"
#include "remote/trx_params.h"
#include "remote/usb_spectrum.h"
#include "sim/iq_stream.h"
#include "test_support.h"
#include "ws_server_rig.h"
#include "ws_test_client.h"

namespace hfamp {
namespace {

using test::ReadSpectrum;
using test::WsTestClient;

TEST(QuvReadThread, WithoutTheTransceiverTheThreadEndsThroughExitQuvread) {
    // libusb itself, as on the unit. 0000 matches no device; a made-up
    // vendor ID no device here has.
    std::unique_ptr<Platform> hw = MakeHardwarePlatform();
    for (const std::uint16_t vendor : {std::uint16_t{0}, std::uint16_t{0xF0F0}}) {
        SCOPED_TRACE(vendor);
        SetupRecord setup;
        auto works = std::make_unique<Works>();
        works->setup = &setup;
        works->platform = hw.get();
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

class QuvReadOnTheSimulatedTransceiver : public ::testing::Test {
protected:
    void SetUp() override {
        sim.platform->setUsbDeviceIds({{0x1d6b, 0x0002}, {0xf0f0, 0x0001}});
        iq = std::make_shared<sim::IqStream>(sim::IqStreamOptions{});
        iq->follow([this] { return sim::IqStream::Radio{radioHz.load(), false, 0}; });
        sim.platform->attachUsbDevice(iq);
        works = test::NewWsServerWorks(sim.platform.get(), setup, wsMutex, serMut, trx, "Kv8Pq2mZ");
        works->alarmsMuted = 0;
        works->hxrVendorId.store(0xf0f0);
        works->hxrQuvProductId.store(0x0001);
        setup.EnableFFT.store('1');
        setup.FFTactive.store('0');
        works->Divide.store(1);
        test::StartWsServerOnFreePort(works.get(), log, server, port, 7703);
        ASSERT_EQ(StartQuvReadFFT(works.get()), 0);
        ASSERT_TRUE(test::WaitFor([&] { return log.contains("SYN transfer starting\n"); }, 10000));
        ASSERT_TRUE(c.connect(port));
        ASSERT_FALSE(c.handshake().empty());
        ASSERT_TRUE(c.sendRaw(WsTestClient::Text("Kv8Pq2mZ")));
        ASSERT_TRUE(test::WaitFor([&] { return works->wsAuthorized.load() == 1; }, 3000));
    }
    void TearDown() override {
        setup.EnableFFT.store('0');
        JoinIfStarted(&thrFFT);
        works->running = 0;
        if (server.joinable()) server.join();
        QuvResetState();
    }

    test::SimFixture sim;
    test::LogCapture log;
    std::shared_ptr<sim::IqStream> iq;
    std::atomic<std::uint32_t> radioHz{14070000};
    SetupRecord setup;
    std::mutex wsMutex, serMut;
    TrxParams trx;
    std::unique_ptr<Works> works;
    std::thread server;
    int port = 0;
    WsTestClient c;
};

// The band's station on 14.074 MHz, wherever the radio is tuned, lands
// where its offset puts it: 93.75 Hz a byte at 854 bytes, 46.875 Hz at 1706.
TEST_F(QuvReadOnTheSimulatedTransceiver, TheClientGetsTheSpectrumWithTheStationWhereItIs) {
    const struct {
        const char* keyword;
        std::uint32_t radioHz;
        std::size_t bytes;
        int peak;  // byte of 14.074 MHz
    } cases[] = {
        {"KEVOFT01", 14070000, 854, 448},  // +4 kHz: centred bin 1024 + 42.7 of 2048
        {"KEVOFT01", 14100000, 854, 288},  // -26 kHz
        {"KEVOFT02", 14070000, 1706, 896}, // centred bin 2048 + 85.3 of 4096
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.keyword) + " at " + std::to_string(k.radioHz));
        radioHz.store(k.radioHz);
        ASSERT_TRUE(c.sendRaw(WsTestClient::Binary("ST", k.keyword)));
        // Spectra already on their way were made before the change.
        std::optional<std::vector<std::uint8_t>> s;
        for (int i = 0; i < 8; ++i) s = ReadSpectrum(c, 5000);
        ASSERT_TRUE(s.has_value()) << "no whole spectrum";
        ASSERT_EQ(s->size(), k.bytes);
        const int peak = static_cast<int>(std::max_element(s->begin(), s->end()) - s->begin());
        EXPECT_NEAR(peak, k.peak, 1);
        std::vector<std::uint8_t> sorted(*s);
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
        const int floor = sorted[sorted.size() / 2];
        EXPECT_GT((*s)[static_cast<std::size_t>(peak)] - floor, 40) << "a carrier well above the noise";
        EXPECT_GT(floor, 0) << "noise, not an empty spectrum";
    }
    EXPECT_EQ(ExistError(works.get(), ERR_REMOTE_USB), 0);
    EXPECT_EQ(setup.EnableFFT.load(), '1');
    EXPECT_EQ(quvShortTransfers.load(), 0u);
}

// Unplugged: the transfers in flight end "no device", none can be
// submitted again, and the reader ends with the alarm, its device given back.
TEST_F(QuvReadOnTheSimulatedTransceiver, UnpluggingTheTransceiverEndsTheReaderWithTheAlarm) {
    ASSERT_TRUE(c.sendRaw(WsTestClient::Binary("ST", "KEVOFT01")));
    ASSERT_TRUE(ReadSpectrum(c, 5000).has_value());
    sim.platform->detachUsbDevice(iq);
    ASSERT_TRUE(JoinIfStarted(&thrFFT));  // it ends by itself
    EXPECT_TRUE(log.contains("CB result: Nodevice "));
    EXPECT_TRUE(log.contains("libusb_submit_transfer failed (-4)  usb_spectrum.cpp:"));
    EXPECT_EQ(ExistError(works.get(), ERR_REMOTE_USB), 1);
    EXPECT_EQ(setup.EnableFFT.load(), '0');
    EXPECT_EQ(works->remoteRestart.load(), 1);
    EXPECT_EQ(sim.platform->simUsb().inFlight(), 0);
    EXPECT_EQ(status_usb_open, 0);
}

}  // namespace
}  // namespace hfamp
