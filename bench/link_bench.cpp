// The board link's exchange rate against a board that answers at once,
// beside the floor the link's own waits allow, and the link thread's CPU
// time while the board is silent, beside a thread that only blocks in poll
// until the same answer deadlines.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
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

double ThreadCpuMs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The floor: a thread that sends a status poll to a silent line and blocks
// in poll until the same answer deadline, again and again, for durationMs.
// Returns its CPU time in ms per second.
double PollFloorCpuMsPerS(const std::string& slave, std::int64_t durationMs) {
    const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    const double c0 = ThreadCpuMs(CLOCK_THREAD_CPUTIME_ID);
    const auto t0 = NowMs();
    for (auto now = t0; now - t0 < durationMs; now = NowMs()) {
        if (::write(fd, "4DST;", 5) != 5) break;
        const auto deadline = std::min(now + kLinkAnswerTimeoutMs, t0 + durationMs);
        for (; now < deadline; now = NowMs()) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(deadline - now));
        }
    }
    const double cpuMs = ThreadCpuMs(CLOCK_THREAD_CPUTIME_ID) - c0;
    const double seconds = static_cast<double>(NowMs() - t0) / 1000.0;
    ::close(fd);
    return cpuMs / seconds;
}

void LinkIdleCpu(benchmark::State& state) {
    constexpr std::int64_t kWindowMs = 3000;  // two answer time-outs and a bit
    InstantBoard board(true);
    InstantBoard floorBoard(true);
    LinkUnderTest link(board.slave());
    SleepMs(100);
    clockid_t cpu;
    if (pthread_getcpuclockid(thrLin, &cpu) != 0) {
        state.SkipWithError("no thread clock");
        return;
    }
    // The floor runs beside the link, over the same time.
    double floorCpu = 0;
    const double c0 = ThreadCpuMs(cpu);
    const auto t0 = NowMs();
    std::thread floor([&] { floorCpu = PollFloorCpuMsPerS(floorBoard.slave(), kWindowMs); });
    for (auto _ : state) SleepMs(kWindowMs);
    const double cpuMs = ThreadCpuMs(cpu) - c0;
    const double seconds = static_cast<double>(NowMs() - t0) / 1000.0;
    floor.join();
    state.counters["link_cpu_ms_per_s"] = cpuMs / seconds;
    state.counters["poll_floor_cpu_ms_per_s"] = floorCpu;
}
BENCHMARK(LinkIdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace hfamp
