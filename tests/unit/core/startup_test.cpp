// Start-up pieces: named threads and their joins, the front-panel mailbox,
// local/remote selection, the remote-service threads, signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/clock.h"
#include "core/setup_file.h"
#include "core/startup.h"
#include "core/thread_handles.h"
#include "core/thread_starters.h"
#include "core/threads.h"
#include "core/works.h"
#include "test_support.h"

namespace hfamp::test {
namespace {

struct StartupFixture : ::testing::Test {
    SimFixture sim;
    SetupRecord setup;
    std::unique_ptr<Works> works = std::make_unique<Works>();
    void SetUp() override {
        works->platform = sim.platform.get();
        works->setup = &setup;
        InitGlobalVar(works.get());
        initSetup(works.get());
        works->running.store(1);
    }
    // The remote-service threads a test started end with their run
    // characters and running, and are joined before works goes.
    void TearDown() override { StopRemoteThreads(); }
    void StopRemoteThreads() {
        works->running.store(0);
        for (SetupChar* c : {&setup.EnableWrite, &setup.EnableRead, &setup.EnableCAT, &setup.EnableFFT}) c->store('0');
        for (pthread_t* t : {&thrLeggi, &thrScrivi, &thrCat, &thrFFT, &thrCW}) JoinIfStarted(t);
    }
};

// Plays the front-panel thread: takes each byte from the mailbox.
struct MailboxReader {
    static inline std::mutex lock;
    static inline std::vector<unsigned> taken;
    static void Body(Works* w) {
        while (w->running.load() != 0) {
            std::uint8_t b = w->tinyCmdRequest.load();
            if (b != 0) {
                {
                    std::lock_guard<std::mutex> g(lock);
                    taken.push_back(b);
                }
                w->tinyCmdRequest.store(0);
            }
            SleepMs(1);
        }
    }
};

TEST(NamedThreads, NameAndJoinOnlyWhatWasStarted) {
    static char seen[16];
    pthread_t handle{};
    EXPECT_FALSE(ThreadStarted(&handle));
    EXPECT_FALSE(JoinIfStarted(&handle));  // never started: nothing to join
    ASSERT_EQ(StartNamedThread(&handle, "LoadThread", [](Works*) { pthread_getname_np(pthread_self(), seen, sizeof seen); },
                               nullptr),
              0);
    EXPECT_TRUE(ThreadStarted(&handle));
    EXPECT_TRUE(JoinIfStarted(&handle));
    EXPECT_STREQ(seen, "LoadThread");
    EXPECT_FALSE(JoinIfStarted(&handle));  // joined once only
}

TEST_F(StartupFixture, MailboxDeliversEachCommandTwiceThroughTheFrontPanelThread) {
    setup.EnableGPIO.store('1');
    MailboxReader::taken.clear();
    ASSERT_EQ(StartNamedThread(&thrGPIO, "GPIO", MailboxReader::Body, works.get()), 0);
    works->tinyState.store(0x35);
    LogCapture log;
    CmandoTinyconAttesaStato(works.get(), 0xC5);
    works->running.store(0);
    JoinIfStarted(&thrGPIO);
    EXPECT_EQ(MailboxReader::taken, (std::vector<unsigned>{0xC5, 0xC5}));
    EXPECT_TRUE(log.contains("CmandoTinyconAttesaStato stato: ...35\n"));
}

TEST_F(StartupFixture, MailboxIsSkippedWithoutTheFrontPanelThread) {
    setup.EnableGPIO.store('0');
    CmandoTinyconAttesaStato(works.get(), 0xC5);  // returns at once, nothing waits
    EXPECT_EQ(works->tinyCmdRequest.load(), 0);
}

// Which byte start-up sends the front-panel controller for each mode.
TEST_F(StartupFixture, LocalAndRemoteSelection) {
    struct Case {
        int localRemote;
        int version;
        int state;
        std::vector<unsigned> sent;  // each byte is delivered twice
    } cases[] = {
        {0, 7, 0x00, {0xA5, 0xA5}},   // old controller: always forced
        {0, 8, 0x01, {0xA5, 0xA5}},   // new, in remote: forced local
        {0, 8, 0x00, {}},             // new, already local
        {1, 7, 0x01, {0x95, 0x95}},   // old controller: always forced
        {1, 9, 0x00, {0x95, 0x95}},   // new, in local: forced remote
        {1, 9, 0x01, {}},             // new, already remote
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "LocalRemote " << c.localRemote << " version " << c.version);
        setup.EnableGPIO.store('1');
        works->running.store(1);
        works->LocalRemote.store(static_cast<std::uint8_t>(c.localRemote));
        works->tinyVersion.store(static_cast<std::uint8_t>(c.version));
        works->tinyState.store(static_cast<std::uint8_t>(c.state));
        MailboxReader::taken.clear();
        ASSERT_EQ(StartNamedThread(&thrGPIO, "GPIO", MailboxReader::Body, works.get()), 0);
        ChooseMode(works.get());
        works->running.store(0);
        JoinIfStarted(&thrGPIO);
        StopRemoteThreads();
        EXPECT_EQ(MailboxReader::taken, c.sent);
    }
}

TEST_F(StartupFixture, RemoteThreadsStartOnlyWhenNotRunningAndAreSaved) {
    setup.EnableWrite.store('1');  // already running: not started again
    setup.EnableRead.store('0');
    setup.EnableCAT.store('0');
    setup.EnableFFT.store('0');
    works->remoteRestart.store(1);
    LogCapture log;
    StartThreadCommRemote(works.get());
    EXPECT_EQ(setup.EnableRead.load(), '1');
    EXPECT_EQ(setup.EnableCAT.load(), '1');
    // The USB reader was started; without the transceiver on this machine
    // it ends by itself and asks for a restart of the remote threads.
    ASSERT_TRUE(JoinIfStarted(&thrFFT));
    EXPECT_TRUE(log.contains("Operations init kevo-comms version 1.0\n"));
    EXPECT_EQ(setup.EnableFFT.load(), '0');
    EXPECT_EQ(works->remoteRestart.load(), 1);
    EXPECT_FALSE(log.contains("Th_scrivi start"));
    EXPECT_TRUE(log.contains("Th_leggi start"));
    EXPECT_TRUE(log.contains(">>>>>>>>>> START SOCKET CW \n"));
    const auto saved = SplitLines(sim.dir.read("setup.txt"));
    EXPECT_NE(std::find(saved.begin(), saved.end(), "EnableRead: 1"), saved.end());

    ExitThreadRemote(works.get());
    for (SetupChar* c : {&setup.EnableWrite, &setup.EnableRead, &setup.EnableCAT, &setup.EnableFFT})
        EXPECT_EQ(c->load(), '0');
    EXPECT_TRUE(log.contains(">>>>>>>>>>>>>>>>>>>>>>>>> REMOTE STOP \n"));
    const auto after = SplitLines(sim.dir.read("setup.txt"));
    EXPECT_NE(std::find(after.begin(), after.end(), "EnableRead: 0"), after.end());
}

TEST(Signals, IgnoredSignalsDoNotStopTheProgramFaultSignalsKeepTheirDefault) {
    InstallSignalHandlers();
    for (int sig : {SIGHUP, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2}) {
        struct sigaction sa{};
        sigaction(sig, nullptr, &sa);
        EXPECT_EQ(sa.sa_handler, &sighandler) << sig;
        raise(sig);  // returns: the program goes on
    }
    // Left alone (the sanitizers may have their own handlers on the fault signals).
    for (int sig : {SIGINT, SIGTERM, SIGCHLD, SIGIO, SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
        struct sigaction sa{};
        sigaction(sig, nullptr, &sa);
        EXPECT_NE(sa.sa_handler, &sighandler) << sig;
    }
}

bool HasLine(const std::string& text, const std::string& line) {
    const auto lines = SplitLines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A settings folder for the settings steps of start-up, as the unit runs them.
struct StartFiles {
    SimFixture sim;
    SetupRecord setup;
    std::unique_ptr<Works> works = std::make_unique<Works>();
    StartFiles() {
        works->platform = sim.platform.get();
        works->setup = &setup;
    }
    std::string path() const { return sim.dir.file("setup.txt"); }
};

// A setup.txt that is there but cannot be read keeps the operator's
// settings: no defaults and no new passphrase are saved over it, at start
// or later in the run.
TEST(StartFiles, AnUnreadableSetupFileIsNeverSavedOver) {
    const struct {
        const char* name;
        void (*make)(const std::string& path);
        bool (*stillThere)(const std::string& path);
    } cases[] = {
        {"a link to itself (cannot be opened)",
         [](const std::string& p) { ASSERT_EQ(::symlink("setup.txt", p.c_str()), 0); },
         [](const std::string& p) {
             struct stat st {};
             return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
         }},
        {"a folder in its place (cannot be read)",
         [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
         [](const std::string& p) {
             struct stat st {};
             return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartFiles f;
        c.make(f.path());
        LogCapture log;
        LoadStartupFiles(f.works.get());
        EXPECT_TRUE(c.stillThere(f.path()));
        EXPECT_FALSE(f.sim.dir.exists(".setup.txt.tmp"));
        EXPECT_FALSE(log.contains("New remote passphrase generated"));
        EXPECT_FALSE(log.contains("can't write"));
        EXPECT_TRUE(log.contains("setup.txt could not be read"));
        EXPECT_STREQ(f.works->Passphrase, "");  // no client gets in
        // A save later in the run (a menu edit, a bank change) leaves it too.
        writeSetup(f.works.get());
        EXPECT_TRUE(c.stillThere(f.path()));
        EXPECT_FALSE(log.contains("can't write"));
    }
}

TEST(StartFiles, APassphraseIsMadeAndSavedWhenTheFileWasReadOrMissing) {
    {
        SCOPED_TRACE("missing");
        StartFiles f;
        LoadStartupFiles(f.works.get());
        const std::string file = f.sim.dir.read("setup.txt");
        EXPECT_EQ(SplitLines(file).size(), 86u);
        EXPECT_TRUE(HasLine(file, std::string("Passphrase: ") + f.works->Passphrase));
        EXPECT_EQ(std::strlen(f.works->Passphrase), 7u);
    }
    {
        SCOPED_TRACE("read, without a valid Passphrase line");
        StartFiles f;
        f.sim.dir.write("setup.txt", "Passphrase:nospace\nPitch: 700\nNumAntenna: 2\nEnableLinear: 0\n"
                                     "MaxTemperature: 655\nLinPort: /dev/ttyUSB3\n");
        LoadStartupFiles(f.works.get());
        const std::string file = f.sim.dir.read("setup.txt");
        EXPECT_EQ(std::strlen(f.works->Passphrase), 7u);
        EXPECT_TRUE(HasLine(file, std::string("Passphrase: ") + f.works->Passphrase));
        for (const char* kept : {"Pitch: 700", "NumAntenna: 2", "EnableLinear: 0", "MaxTemperature: 655",
                                 "LinPort: /dev/ttyUSB3"})
            EXPECT_TRUE(HasLine(file, kept)) << kept;
    }
}

// The shutdown clears the run characters; a save asked for by a thread
// that still runs (a bank change from the keys or the remote client) must
// not store them, or the next start has no link and no supervisor.
TEST(UnitLife, ASaveAfterTheShutdownHasBegunKeepsTheRunCharacters) {
    SimFixture sim;
    sim.platform->mapDevice("/dev/ttyAMA0", sim.dir.file("no-link"));
    sim.platform->mapDevice("/dev/KEVO817", sim.dir.file("no-ft817"));
    LogCapture log;
    std::thread thread;
    std::atomic<bool> saved{false};
    UnitHooks hooks;
    hooks.idlePollMs = 10;
    hooks.created = [&](Works* w) {
        thread = std::thread([w, &saved] {
            // Start-up lays running again while it reads the setup: keep it
            // cleared until the shutdown has cleared the run characters.
            while (w->setup->EnableLinear.load() != '0') {
                w->running.store(0);
                SleepMs(5);
            }
            writeSetup(w);
            saved.store(true);
        });
    };
    hooks.beforeExit = [&](Works*) { thread.join(); };
    EXPECT_EQ(RunUnit(*sim.platform, hooks), 0);
    EXPECT_TRUE(saved.load());
    const std::string file = sim.dir.read("setup.txt");
    EXPECT_EQ(SplitLines(file).size(), 86u);
    for (const char* line : {"EnableLinear: 1", "EnableTime: 1", "EnableKeyb: 1", "EnableRead: 0"})
        EXPECT_TRUE(HasLine(file, line)) << line << "\n" << file;
    EXPECT_TRUE(log.contains("setup.txt not saved: the program is shutting down"));
}

}  // namespace
}  // namespace hfamp::test
