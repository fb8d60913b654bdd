// Faults of the settings folder under the savers of every kind of file: the
// folder full or read-only during a save (a small tmpfs in a private mount
// namespace), a power cut (SIGKILL) in the middle of a save, and two threads
// saving the same file at once. No file may lose a byte it held before.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/calibration_files.h"
#include "core/settings_files.h"
#include "core/setup_file.h"
#include "core/setup_state.h"
#include "core/works.h"
#include "net/lan.h"
#include "spectrum/plotter_file.h"
#include "test_support.h"
#include "tuner/band_filters.h"
#include "tuner/banks.h"
#include "tuner/tune_memory.h"

namespace hfamp::test {
namespace {

constexpr int kBank = 1;
constexpr int kAntenna = 1;  // atu_ant2_b1.txt
constexpr int kTuneIndex = 100;

// A works record on the settings folder `dir`, its tables loaded as at start.
struct Unit {
    std::unique_ptr<SimPlatform> platform;
    SetupRecord setup;
    std::unique_ptr<Works> works = std::make_unique<Works>();
    Works* w = works.get();

    explicit Unit(const std::string& dir) {
        SimPlatformOptions o;
        o.settingsDir = dir;
        o.assetDir = dir;
        o.logToStderr = false;
        platform = std::make_unique<SimPlatform>(o);
        w->platform = platform.get();
        w->setup = &setup;
        initSetup(w);
    }
    void loadAll() {
        LoadTabConfig(w, kBank);
        LoadTabAtu(w, kBank, kAntenna);
        LoadTabFiltri(w);
        LoadPlotterFile(w);
        LoadConfigOffsetFile(w);
    }
};

// The savers' log lines go to the test's capture only, not to its output.
struct QuietLog {
    QuietLog() {
        static SimPlatform quiet(SimPlatformOptions{"/nonexistent", "/nonexistent", false, {}});
        SetLogPlatform(&quiet);
    }
    ~QuietLog() { SetLogPlatform(nullptr); }
};

// Each kind of file with its own saver. `change` makes the RAM state hold
// value v in the field of hand 0 or 1 (two fields no other hand touches);
// `held` reads the file back through its own reader into a fresh record
// and returns what it holds in that field.
struct Kind {
    const char* label;
    const char* file;
    void (*change)(Works* w, int hand, int v);
    void (*save)(Works* w, int hand);
    int (*held)(Works* probe, int hand);
    int range[2];  // the field of each hand holds v % range
};

void ChangeSetup(Works* w, int hand, int v) {
    (hand == 0 ? w->NumBanco : w->GMpar1).store(v % 20);
}
int HeldSetup(Works* p, int hand) {
    readSetup(p);
    return (hand == 0 ? p->NumBanco : p->GMpar1).load();
}

void ChangeOffset(Works* w, int hand, int v) { (hand == 0 ? w->KostPWRIN : w->KostFORW).store(100 + v); }
int HeldOffset(Works* p, int hand) {
    LoadConfigOffsetFile(p);
    return (hand == 0 ? p->KostPWRIN : p->KostFORW).load() - 100;
}

void ChangeFilter(Works* w, int hand, int v) {
    FilterRow r;
    r.start = 1000000u * static_cast<std::uint32_t>(hand + 1) + static_cast<std::uint32_t>(v);
    r.stop = r.start + 500000u;
    r.enabled = 1;
    SetFilterRow(w, hand, r);
}
int HeldFilter(Works* p, int hand) {
    LoadTabFiltri(p);
    return static_cast<int>(GetFilterRow(p, hand).start - 1000000u * static_cast<std::uint32_t>(hand + 1));
}

// Hand 0 is the menu editing a row of the bank table; hand 1 the remote
// client setting the attenuator of the present band (SaveToBank).
void ChangeBank(Works* w, int hand, int v) {
    if (hand == 0) {
        std::lock_guard<std::mutex> lock(w->bandLock);
        w->bandRows[0].pwrIn = static_cast<float>(v % 50) / 10.0f;  // 0..5 W
    } else {
        BandRow r;
        GetBandRow(w, 1, &r);
        w->txFrequency.store(r.start);
        w->attenuator.store(static_cast<std::uint8_t>(v % 4));
        w->attenuatorShown.store(static_cast<std::uint8_t>(v % 4));
    }
}
void SaveBank(Works* w, int hand) {
    if (hand == 0) SaveTabConfig(w, kBank);
    else SaveToBank(w, kBank, w->antennaIdx.load());
}
int HeldBank(Works* p, int hand) {
    LoadTabConfig(p, kBank);
    BandRow r;
    GetBandRow(p, hand, &r);
    return hand == 0 ? static_cast<int>(std::lround(r.pwrIn * 10.0f)) : r.attenuator;
}

// Hand 0 is the autotune storing a tune (its change and save are one call);
// hand 1 the manual save of the table.
std::atomic<int> g_autotuneL{0};
void ChangeTune(Works* w, int hand, int v) {
    if (hand == 0) {
        g_autotuneL.store(v);
        return;
    }
    TuneEntry e{1, 2, static_cast<std::int16_t>(v), 7};
    SaveTuneValsuTabRam(w, e, kTuneIndex + 1, kAntenna);
}
void SaveTune(Works* w, int hand) {
    if (hand == 1) {
        SaveTabAtu(w, kBank, kAntenna);
        return;
    }
    TuneEntry e{1, 1, static_cast<std::int16_t>(g_autotuneL.load()), 3};
    StoreTuneEntry(w, kBank, kAntenna, kTuneIndex, e);
}
int HeldTune(Works* p, int hand) {
    LoadTabAtu(p, kBank, kAntenna);
    TuneEntry e;
    LoadTuneValFromTabRam(p, &e, kTuneIndex + hand, kAntenna);
    return e.l;
}

void ChangePlotter(Works* w, int hand, int v) {
    PlotEntry e;
    e.refLevel = -v;
    SetPlotEntry(w, hand, e);
}
int HeldPlotter(Works* p, int hand) {
    LoadPlotterFile(p);
    return -GetPlotEntry(p, hand).refLevel;
}

void SaveSetup(Works* w, int) { writeSetup(w); }
void SaveOffset(Works* w, int) { writeConfigOffset(w); }
void SaveFilter(Works* w, int) { SaveTabFiltri(w); }
void SavePlotter(Works* w, int) { SavePlotterFile(w); }

const Kind kKinds[] = {
    {"Setup", "setup.txt", ChangeSetup, SaveSetup, HeldSetup, {20, 20}},
    {"ConfigOffset", "config_offset.txt", ChangeOffset, SaveOffset, HeldOffset, {1000, 1000}},
    {"Filter", "filter.txt", ChangeFilter, SaveFilter, HeldFilter, {1000, 1000}},
    {"Bank", "antenna_b1.txt", ChangeBank, SaveBank, HeldBank, {50, 4}},
    {"Tune", "atu_ant2_b1.txt", ChangeTune, SaveTune, HeldTune, {1000, 1000}},
    {"Plotter", "plotter.txt", ChangePlotter, SavePlotter, HeldPlotter, {1000, 1000}},
};

std::string KindName(const ::testing::TestParamInfo<Kind>& info) { return info.param.label; }
void PrintTo(const Kind& k, std::ostream* os) { *os << k.file; }

// interfaces is saved through SaveLanParam (the LAN menu), which rewrites
// the file it reads. Every value the hands write is one it accepts.
constexpr const char* kInterfaces =
    "auto eth0\niface eth0 inet static\naddress 10.1.0.5\nnetmask 255.0.0.0\ngateway 10.2.0.1\n";
void ChangeLan(int v) {
    std::lock_guard<std::mutex> lock(lanParamLock);
    const std::uint8_t ip[4] = {192, 168, 1, static_cast<std::uint8_t>(v)}, mask[4] = {255, 255, 255, 0};
    std::memcpy(IP_v, ip, 4);
    std::memcpy(NetMask_v, mask, 4);
    Gateway_none = DNS_none = 1;
}

std::string ReadFile(const std::string& path);

// The LAN menu's IP item (hand 0) and gateway item (hand 1) saving the
// interfaces file; the status query after a save is not started.
void ChangeLanHand(Works*, int hand, int v) {
    std::lock_guard<std::mutex> lock(lanParamLock);
    const std::uint8_t ip[4] = {10, 1, static_cast<std::uint8_t>(v), 5};
    const std::uint8_t gateway[4] = {10, 2, static_cast<std::uint8_t>(v), 1};
    const std::uint8_t mask[4] = {255, 0, 0, 0};
    std::memcpy(hand == 0 ? IP_v : Gateway_v, hand == 0 ? ip : gateway, 4);
    std::memcpy(NetMask_v, mask, 4);
    if (hand == 1) Gateway_none = 0;
}
void SaveLan(Works* w, int) {
    const std::string path = w->platform->settingsPath("interfaces");
    if (::access(path.c_str(), F_OK) != 0) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (::write(fd, kInterfaces, std::strlen(kInterfaces)) < 0) std::perror("interfaces");
            ::close(fd);
        }
    }
    w->lanInfoBusy.store(1);
    lanRestartPauseMs.store(0);
    SaveLanParam(w);
}
// The third octet of the hand's line; -1 when the file has no such line.
int HeldLan(Works* p, int hand) {
    const std::string text = ReadFile(p->platform->settingsPath("interfaces"));
    const std::string key = hand == 0 ? "\naddress 10.1." : "\ngateway 10.2.";
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return -1;
    const std::size_t end = text.find('.', at + key.size());
    if (end == std::string::npos) return -1;
    return std::atoi(text.substr(at + key.size(), end - at - key.size()).c_str());
}
const Kind kLanKinds[] = {{"Interfaces", "interfaces", ChangeLanHand, SaveLan, HeldLan, {256, 256}}};

std::string ReadFile(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
        ::closedir(d);
    }
    return names;
}

constexpr const char* kTempLog = "LOGtemp.txt";

std::string TempOf(const std::string& file) { return "." + file + ".tmp"; }

// Runs body in a child process with a mount namespace of its own and a
// tmpfs of `size` on dir (gone with the child). Returns what the body found
// wrong, "" when nothing, "skip: ..." when the mounts cannot be made.
std::string InPrivateTmpfs(const std::string& dir, const std::string& size,
                           const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        const std::string options = "size=" + size;
        // unshare(CLONE_NEWNS) needs a process whose file-system context
        // is its own: a fresh child, not the test's threads.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
            out = std::string("skip: no private tmpfs here: ") + std::strerror(errno);
        else
            out = body();
        std::size_t off = 0;
        while (off < out.size()) {
            const ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += "\nthe child ended with status " + std::to_string(status);
    return out;
}

// The full and the read-only folder: every saver fails with its message,
// leaves the old file byte for byte and no temporary, and the program goes
// on: the next save, once there is room again, lands.
enum class Fault { Full, ReadOnly };
void PrintTo(Fault f, std::ostream* os) { *os << (f == Fault::Full ? "full" : "read-only"); }

std::string SaveEveryKindUnder(const std::string& dir, Fault fault) {
    QuietLog quiet;
    std::string wrong;
    auto fail = [&](const std::string& what) { wrong += what + "\n"; };
    Unit u(dir);
    {
        const int fd = ::open((dir + "/interfaces").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, kInterfaces, std::strlen(kInterfaces)) < 0) return "can't lay interfaces";
        ::close(fd);
    }
    u.loadAll();
    for (const Kind& k : kKinds) {
        k.change(u.w, 0, 1);
        k.change(u.w, 1, 1);
        k.save(u.w, 0);
        k.save(u.w, 1);
    }
    // The temperature log is appended to, not rewritten: 4000 bytes leave
    // room for part of an entry in the last page the file has.
    WriteSettingsFile(*u.platform, kTempLog, std::string(3999, 'l') + "\n");
    std::map<std::string, std::string> old;
    for (const std::string& name : Entries(dir)) old[name] = ReadFile(dir + "/" + name);
    for (const Kind& k : kKinds)
        if (!old.count(k.file)) fail(std::string(k.file) + " was not written before the fault");

    const std::string filler = dir + "/filler";
    if (fault == Fault::Full) {
        // Fill the folder to its last byte.
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const std::string block(4096, 'f');
        while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
        }
        const int err = errno;
        for (std::size_t n = 4096; fd >= 0 && n > 0; n /= 2)
            while (::write(fd, block.data(), n) > 0) {
            }
        if (fd < 0 || err != ENOSPC) fail(std::string("the folder did not fill: ") + std::strerror(err));
        if (fd >= 0) ::close(fd);
    } else if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        return std::string("skip: can't remount read-only: ") + std::strerror(errno);
    }

    const std::string reason = fault == Fault::Full ? std::strerror(ENOSPC) : std::strerror(EROFS);
    auto expectedLine = [&](const std::string& file) {
        const std::string path = u.platform->settingsPath(file);
        return fault == Fault::Full ? "can't write " + path + ": " + reason
                                    : "can't open " + path + " for writing: " + reason;
    };
    for (const Kind& k : kKinds) {
        for (int hand = 0; hand < 2; ++hand) {
            LogCapture log;
            k.change(u.w, hand, 2);
            k.save(u.w, hand);
            if (!log.contains(expectedLine(k.file)))
                fail(std::string(k.file) + ": no \"" + expectedLine(k.file) + "\"");
        }
    }
    {
        LogCapture log;
        ChangeLan(77);
        if (SaveLanParam(u.w) != -1) fail("SaveLanParam reported success");
        if (!log.contains(expectedLine("interfaces"))) fail("interfaces: no \"" + expectedLine("interfaces") + "\"");
    }
    {
        LogCapture log;
        const std::string path = u.platform->settingsPath(kTempLog);
        if (AppendSettingsFile(*u.platform, kTempLog, std::string(199, 'e') + "\n") != WriteResult::WriteFailed)
            fail("the append reported success");
        if (!log.contains("can't append to " + path + ": " + reason)) fail("no \"can't append to " + path + "\"");
    }
    for (const auto& [name, content] : old)
        if (ReadFile(dir + "/" + name) != content) fail(name + " changed under the fault");
    for (const std::string& name : Entries(dir))
        if (!old.count(name) && name != "filler") fail("left behind: " + name);

    // Room again: the program goes on and the changes made meanwhile land.
    if (fault == Fault::Full) ::unlink(filler.c_str());
    else if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT, nullptr) != 0) return "can't remount read-write";
    for (const Kind& k : kKinds) {
        k.save(u.w, 1);
        k.save(u.w, 0);
        Unit probe(dir);
        if (k.held(probe.w, 0) != 2 || k.held(probe.w, 1) != 2)
            fail(std::string(k.file) + ": the change made during the fault was not saved afterwards");
        if (ReadFile(dir + "/" + k.file) == old[k.file]) fail(std::string(k.file) + ": not saved afterwards");
        if (Entries(dir).count(TempOf(k.file))) fail(std::string(k.file) + ": temporary left after the save");
    }
    return wrong;
}

class FolderFault : public ::testing::TestWithParam<Fault> {};

TEST_P(FolderFault, EverySaverKeepsTheOldFileLogsAndGoesOn) {
    if (const std::string why = WhyNoPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    const std::string wrong =
        InPrivateTmpfs(dir.path(), "256k", [&] { return SaveEveryKindUnder(dir.path(), GetParam()); });
    if (wrong.rfind("skip: ", 0) == 0) GTEST_SKIP() << wrong;
    EXPECT_EQ(wrong, "");
}

INSTANTIATE_TEST_SUITE_P(Settings, FolderFault, ::testing::Values(Fault::Full, Fault::ReadOnly),
                         [](const ::testing::TestParamInfo<Fault>& i) {
                             return i.param == Fault::Full ? "Full" : "ReadOnly";
                         });

// A power cut in the middle of a save: a child saves the file in a loop,
// alternating two states, and is killed at a random moment, many times.
// The file is always one of the two contents, whole. A killed save may
// leave its temporary (".<name>.tmp") beside the file: nothing reads it,
// and the next save of that file writes over it and renames it away.
class PowerCut : public ::testing::TestWithParam<Kind> {};

TEST_P(PowerCut, TheFileIsAlwaysTheOldOrTheNewOneWhole) {
    const Kind& k = GetParam();
    QuietLog quiet;
    // The two contents the file may hold.
    std::string content[2];
    {
        TempDir ref;
        Unit u(ref.path());
        u.loadAll();
        for (int v = 0; v < 2; ++v) {
            k.change(u.w, 0, v + 1);
            k.save(u.w, 0);
            content[v] = ReadFile(ref.file(k.file));
        }
        ASSERT_NE(content[0], content[1]);
    }

    TempDir dir;
    Unit u(dir.path());
    u.loadAll();
    k.change(u.w, 0, 1);
    k.save(u.w, 0);
    ASSERT_EQ(ReadFile(dir.file(k.file)), content[0]);
    const std::set<std::string> before = Entries(dir.path());

    auto* saves = static_cast<std::atomic<int>*>(
        ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(saves, MAP_FAILED);
    new (saves) std::atomic<int>(0);

    const unsigned seed = static_cast<unsigned>(::getpid());
    std::mt19937 random(seed);
    constexpr int kCuts = 30;
    int leftovers = 0;
    int killedMidWrite = 0;
    for (int cut = 0; cut < kCuts; ++cut) {
        const int start = saves->load();
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int v = 2;; v = 3 - v) {
                k.change(u.w, 0, v);
                k.save(u.w, 0);
                saves->fetch_add(1);
            }
        }
        // The cut comes after a random number of whole saves and a random
        // part of the next one.
        const int target = start + static_cast<int>(random() % 3);
        const std::int64_t end = NowMs() + 20000;
        while (saves->load() < target && NowMs() < end) ::sched_yield();
        for (unsigned spin = random() % 4000; spin > 0; --spin) ::sched_yield();
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended by itself: " << status;

        const std::string now = ReadFile(dir.file(k.file));
        ASSERT_TRUE(now == content[0] || now == content[1])
            << "cut " << cut << " (seed " << seed << ") left " << k.file << ":\n" << now;
        for (const std::string& name : Entries(dir.path()))
            ASSERT_TRUE(before.count(name) || name == TempOf(k.file)) << "cut " << cut << " left " << name;
        if (Entries(dir.path()).count(TempOf(k.file))) {
            ++leftovers;
            if (ReadFile(dir.file(TempOf(k.file))) != now) ++killedMidWrite;
        }
    }
    ::munmap(saves, sizeof(std::atomic<int>));
    RecordProperty("cuts", kCuts);
    RecordProperty("temporariesLeft", leftovers);
    std::printf("%s: %d cuts, %d left a temporary (%d of them unlike the file)\n", k.file, kCuts, leftovers,
                killedMidWrite);

    // The next start reads the file, not a leftover, and its next save
    // clears the leftover.
    const std::string last = ReadFile(dir.file(k.file));
    Unit next(dir.path());
    next.loadAll();
    EXPECT_EQ(k.held(next.w, 0), last == content[0] ? 1 : 2);
    k.change(next.w, 0, last == content[0] ? 1 : 2);  // the autotune's next store of the same tune
    k.save(next.w, 0);
    EXPECT_EQ(ReadFile(dir.file(k.file)), last);
    EXPECT_EQ(Entries(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Settings, PowerCut, ::testing::ValuesIn(kKinds), KindName);
INSTANTIATE_TEST_SUITE_P(Lan, PowerCut, ::testing::ValuesIn(kLanKinds), KindName);

// Two threads save the same file at once (the menu and the remote client
// changing the bank, the autotune and the manual save storing tunes, two
// screens of the setup): each changes a field of its own and saves. Right
// after a thread's save the file holds that thread's latest value: no later
// writer put an older copy over it.
class TwoSavers : public ::testing::TestWithParam<Kind> {};

TEST_P(TwoSavers, NoChangeIsLostAndNoFileTorn) {
    const Kind& k = GetParam();
    QuietLog quiet;
    TempDir dir;
    Unit u(dir.path());
    u.loadAll();
    for (int hand = 0; hand < 2; ++hand) {
        k.change(u.w, hand, 0);
        k.save(u.w, hand);
    }
    constexpr int kSaves = 100;
    std::atomic<int> lost{0};
    std::atomic<int> firstLost[2] = {-1, -1};
    auto hand = [&](int h) {
        Unit probe(dir.path());
        for (int v = 1; v <= kSaves; ++v) {
            k.change(u.w, h, v);
            k.save(u.w, h);
            const int held = k.held(probe.w, h);
            const int want = v % k.range[h];
            if (held != want) {
                lost.fetch_add(1);
                int none = -1;
                firstLost[h].compare_exchange_strong(none, v * 1000 + held);
            }
        }
    };
    std::thread a(hand, 0), b(hand, 1);
    a.join();
    b.join();
    EXPECT_EQ(lost.load(), 0) << "first lost (save * 1000 + value found): " << firstLost[0].load() << ", "
                              << firstLost[1].load();
    Unit after(dir.path());
    EXPECT_EQ(k.held(after.w, 0), kSaves % k.range[0]);
    EXPECT_EQ(k.held(after.w, 1), kSaves % k.range[1]);
    EXPECT_FALSE(dir.exists(TempOf(k.file)));
}

INSTANTIATE_TEST_SUITE_P(Settings, TwoSavers, ::testing::ValuesIn(kKinds), KindName);
INSTANTIATE_TEST_SUITE_P(Lan, TwoSavers, ::testing::ValuesIn(kLanKinds), KindName);

}  // namespace
}  // namespace hfamp::test
