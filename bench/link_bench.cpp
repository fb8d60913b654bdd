// The board link's exchange rate against a board that answers at once,
// beside the floor the link's own waits allow, and the link thread's CPU
// time while the board is silent.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "amp/alarms.h"
#include "amp/link.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/setup_state.h"
#include "core/thread_handles.h"
#include "core/threads.h"
#include "core/works.h"
#include "platform/sim/sim_platform.h"

namespace hfamp {
namespace {

std::uint8_t Crc(const std::string& s) {
    std::uint8_t crc = 0;
    for (unsigned char c : s)
        for (int i = 0; i < 8; ++i) {
            const bool mix = ((crc ^ c) & 1) != 0;
            crc = static_cast<std::uint8_t>(crc >> 1);
            if (mix) crc ^= 0x8C;
            c = static_cast<unsigned char>(c >> 1);
        }
    return crc;
}

// A board on a pseudo-terminal that answers every frame at once (or never).
class InstantBoard {
public:
    explicit InstantBoard(bool silent) : silent_(silent) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ::grantpt(master_);
        ::unlockpt(master_);
        slave_ = ::ptsname(master_);
        keep_ = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        ::tcgetattr(keep_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(keep_, TCSANOW, &tio);
        thread_ = std::thread([this] { run(); });
    }
    ~InstantBoard() {
        stop_.store(true);
        thread_.join();
        ::close(keep_);
        ::close(master_);
    }
    const std::string& slave() const { return slave_; }
    // Exchanges answered, and the floor's time for them in seconds.
    long exchanges() const { return exchanges_.load(); }
    double floorSeconds() const { return floorUs_.load() / 1e6; }
    double waitSeconds() const { return waitUs_.load() / 1e6; }

private:
    void run() {
        std::string in;
        char buf[256];
        while (!stop_.load()) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) continue;
            in.append(buf, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = in.find(';')) != std::string::npos) {
                const std::string frame = in.substr(0, end + 1);
                in.erase(0, end + 1);
                if (silent_ || frame.size() < 3) continue;
                const std::string text = frame.substr(2);
                std::string answer;
                if (text == "ST;")
                    answer = "ST00000000000000000020482048000000;";
                else if (text == "FM;")
                    answer = "FM000014070000;";
                else
                    answer = text;
                char crc[3];
                std::snprintf(crc, sizeof crc, "%02X", Crc(answer));
                const std::string out = crc + answer;
                if (::write(master_, out.data(), out.size()) < 0) continue;
                // The link's wait after this answer, plus both frames at 115 200 Bd (10 bits a byte).
                const double waitUs = text == "ST;" ? 10000.0 : 20000.0;
                const double lineUs = static_cast<double>(frame.size() + out.size()) * 10.0 * 1e6 / 115200.0;
                floorUs_.store(floorUs_.load() + static_cast<long>(waitUs + lineUs));
                waitUs_.store(waitUs_.load() + static_cast<long>(waitUs));
                exchanges_.fetch_add(1);
            }
        }
    }

    bool silent_;
    int master_ = -1, keep_ = -1;
    std::string slave_;
    std::atomic<bool> stop_{false};
    std::atomic<long> exchanges_{0};
    std::atomic<long> floorUs_{0};
    std::atomic<long> waitUs_{0};
    std::thread thread_;
};

struct LinkUnderTest {
    explicit LinkUnderTest(const std::string& slave) {
        char dir[] = "/tmp/linkbenchXXXXXX";
        dir_ = ::mkdtemp(dir) ? dir : "/tmp";
        SimPlatformOptions opts;
        opts.settingsDir = dir_;
        opts.assetDir = dir_;
        opts.logToStderr = false;
        platform = std::make_unique<SimPlatform>(opts);
        platform->mapDevice("/dev/ttyAMA0", slave);
        works = std::make_unique<Works>();
        works->platform = platform.get();
        works->setup = &setup;
        works->running.store(1);
        works->cmAcknowledged.store(1);
        works->MaxTemperature.store(60.0f);
        works->MaxTemperature2.store(60.0f);
        InitAlarmDescriptors(works.get());
        std::snprintf(setup.LinPort, sizeof setup.LinPort, "/dev/ttyAMA0");
        setup.EnableLinear.store('1');
        StartThreadLinear(works.get());
    }
    ~LinkUnderTest() {
        setup.EnableLinear.store('0');
        JoinIfStarted(&thrLin);
        ::rmdir(dir_.c_str());
    }
    std::string dir_;
    std::unique_ptr<SimPlatform> platform;
    SetupRecord setup;
    std::unique_ptr<Works> works;
};

void LinkExchange(benchmark::State& state) {
    InstantBoard board(false);
    LinkUnderTest link(board.slave());
    SleepMs(200);  // port open, first exchanges done
    const long e0 = board.exchanges();
    const double f0 = board.floorSeconds();
    const double w0 = board.waitSeconds();
    const auto t0 = NowMs();
    for (auto _ : state) SleepMs(2000);
    const double seconds = static_cast<double>(NowMs() - t0) / 1000.0;
    const long exchanges = board.exchanges() - e0;
    const double floorSeconds = board.floorSeconds() - f0;
    state.counters["exchanges_per_s"] = static_cast<double>(exchanges) / seconds;
    state.counters["floor_per_s"] = static_cast<double>(exchanges) / floorSeconds;
    state.counters["of_floor_pct"] = 100.0 * floorSeconds / seconds;
    // The same waits without the line time a pseudo-terminal does not have.
    state.counters["waits_only_per_s"] = static_cast<double>(exchanges) / (board.waitSeconds() - w0);
}
BENCHMARK(LinkExchange)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void LinkIdleCpu(benchmark::State& state) {
    InstantBoard board(true);
    LinkUnderTest link(board.slave());
    SleepMs(100);
    clockid_t cpu;
    if (pthread_getcpuclockid(thrLin, &cpu) != 0) {
        state.SkipWithError("no thread clock");
        return;
    }
    timespec c0{}, c1{};
    clock_gettime(cpu, &c0);
    const auto t0 = NowMs();
    for (auto _ : state) SleepMs(2000);
    clock_gettime(cpu, &c1);
    const double seconds = static_cast<double>(NowMs() - t0) / 1000.0;
    const double cpuMs = static_cast<double>(c1.tv_sec - c0.tv_sec) * 1e3 + static_cast<double>(c1.tv_nsec - c0.tv_nsec) / 1e6;
    state.counters["link_cpu_ms_per_s"] = cpuMs / seconds;
    // The floor: a thread that only sleeps 1 ms at a time for as long.
    timespec s0{}, s1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &s0);
    const auto t1 = NowMs();
    while (NowMs() - t1 < 1000) SleepMs(1);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &s1);
    state.counters["sleep_1ms_cpu_ms_per_s"] =
        (static_cast<double>(s1.tv_sec - s0.tv_sec) * 1e3 + static_cast<double>(s1.tv_nsec - s0.tv_nsec) / 1e6) /
        (static_cast<double>(NowMs() - t1) / 1000.0);
}
BENCHMARK(LinkIdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace hfamp
