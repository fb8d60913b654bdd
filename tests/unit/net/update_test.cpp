// Software update and remote service: the update scripts' output, the
// deletion of the start-up markers with its remounts, the service shell and
// the 30 s job, all on the simulated installation (nothing on the host is
// mounted or deleted).
#include "net/update.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/setup_state.h"
#include "core/works.h"
#include "test_support.h"

namespace hfamp::test {
namespace {

// Checks the update code on a simulated unit whose settings folder and root file system are two
// folders in a temporary directory. Script output goes through ParseGetpackOutput, directly or by
// way of ReadSystemGetpack and ReadSystemGetpack2, and ends up as a result number and an
// updateMessage. DeleteLastGoodLink is run with one fault at a time, comparing the shell commands,
// the remounts, the markers left and the stream each message went to. AggFWJob and
// RemoteConnection are then checked as callers that get the markers deleted, the first after a
// wait and the second before its shell.
constexpr const char* kRootRw = "/bin/mount -o remount defaults,rw /";
constexpr const char* kRootRo = "/bin/mount -o remount defaults,ro /";

// Every line logged or printed, with where it went.
class Streams {
public:
    // The observer captures this, so the object must stay in place while it is installed; the
    // destructor puts an empty observer in its stead.
    Streams() {
        SetLogObserver([this](LogStream s, std::string_view line) {
            std::lock_guard<std::mutex> lock(lock_);
            // The line arrives as a view, so its text is copied to be searched after the call.
            lines_.emplace_back(s, std::string(line));
        });
    }
    ~Streams() { SetLogObserver({}); }
    bool has(LogStream s, std::string_view text) const {
        std::lock_guard<std::mutex> lock(lock_);
        // A piece of the line is enough for a match, but the stream must be the same, which lets a
        // test tell a message sent to syslog from one sent to stderr.
        return std::any_of(lines_.begin(), lines_.end(), [&](const auto& l) {
            return l.first == s && l.second.find(text) != std::string::npos;
        });
    }
    bool anywhere(std::string_view text) const {
        return has(LogStream::SyslogInfo, text) || has(LogStream::SyslogError, text) || has(LogStream::Stderr, text);
    }

private:
    // Mutable because the const searches have to lock it too.
    mutable std::mutex lock_;
    std::vector<std::pair<LogStream, std::string>> lines_;
};

// A simulated unit with a settings folder and a folder for its root file
// system.
struct UpdateRig {
    // Members are destroyed in reverse order, so the works object goes before the setup record and
    // the platform it points to, and the folder goes last.
    TempDir dir;
    std::unique_ptr<SimPlatform> platform;
    SetupRecord setup;
    std::unique_ptr<Works> works = std::make_unique<Works>();
    Works* w = works.get();

    UpdateRig() {
        ::mkdir(dir.file("set").c_str(), 0755);
        ::mkdir(dir.file("root").c_str(), 0755);
        ::mkdir(dir.file("root/opt").c_str(), 0755);
        SimPlatformOptions o;
        o.settingsDir = dir.file("set");
        o.rootDir = dir.file("root");
        o.assetDir = dir.path();
        o.logToStderr = false;
        // Made after the folders exist and the options are filled in, because these options tell
        // it where to find them.
        platform = std::make_unique<SimPlatform>(o);
        w->platform = platform.get();
        w->setup = &setup;
        // AggFWJob gives up when running is 0, so the rig presents a program that is still running
        // and a test of the shutdown clears it.
        w->running.store(1);
        SetLogPlatform(platform.get());
    }
    // The log platform is a global pointer. This body runs before the members are destroyed, so
    // logging is detached while the platform still exists.
    ~UpdateRig() { SetLogPlatform(nullptr); }

    // The files are empty, as only their presence is checked. Markers that are not asked for are
    // left uncreated, not deleted.
    void markers(bool root, bool set) const {
        if (root) dir.write("root/opt/good", "");
        if (set) dir.write("set/good", "");
    }
    bool rootMarker() const { return dir.exists("root/opt/good"); }
    bool setMarker() const { return dir.exists("set/good"); }
    std::vector<std::string> commands() const { return platform->commandsRun(); }
    // Returns a copy made under the lock, so a caller can compare it without holding
    // updateMessageLock.
    std::string message() const {
        std::lock_guard<std::mutex> lock(w->updateMessageLock);
        return w->updateMessage;
    }
};

// ---- the scripts' output protocol ----

struct ProtocolCase {
    const char* name;
    std::string output;
    int result;
    const char* message;  // updateMessage afterwards ("0": no error line had a line before it)
};

TEST(UpdateProtocol, ResultAndMessageOfTheOutput) {
    const std::string longLine(200, 'a');
    // The number is read from the eleventh character of a KEVOE line: in KEVOE12345678 ten
    // characters are passed over and 678 remains. The message is the line before it. A later error
    // line replaces both, whereas a later ALLOK makes the result 0, keeps the message and ends the
    // reading. An error number that is absent, 0 or too large for an int becomes -1, as does
    // output with neither kind of line. Both words count only at the start of a line.
    const std::vector<ProtocolCase> cases = {
        {"success", "ALLOK\n", 0, "0"},
        {"progress then success", "Checking\nDownloading\nALLOK done\n", 0, "0"},
        {"nothing printed", "", -1, "0"},
        {"progress only, no last line end", "Checking\nDownloading", -1, "0"},
        {"error line", "Checking\nBad checksum\nKEVOE err 17 failed\n", 17, "Bad checksum"},
        {"number from the eleventh character", "msg\nKEVOE12345678\n", 678, "msg"},
        {"blanks and a sign before the number", "msg\nKEVOE err   -3x\n", -3, "msg"},
        {"error, later success", "first\nKEVOE err 5\nretry\nALLOK\n", 0, "first"},
        {"two error lines: the second counts", "one\nKEVOE err 5\ntwo\nKEVOE err 9\nend\n", 9, "two"},
        {"reading stops at success", "ALLOK\nlate\nKEVOE err 4\n", 0, "0"},
        {"error line first", "KEVOE err 8\n", 8, "0"},
        {"error line without a number", "why\nKEVOE\n", -1, "why"},
        {"error number 0 is no success", "why\nKEVOE err 0\n", -1, "why"},
        {"error number past int", "why\nKEVOE err 99999999999\n", -1, "why"},
        {"not at the line start", "  ALLOK\n  KEVOE err 3\n", -1, "0"},
        {"carriage returns", "msg\r\nKEVOE err 6\r\n", 6, "msg"},
        {"long message cut to 127", longLine + "\nKEVOE err 3\n", 3, nullptr},
        {"tail of a long line is no line", longLine + "ALLOK\n", -1, "0"},
        {"NUL bytes", std::string("a\0b\nKEVOE err 2\n", 16), 2, "a"},
    };
    for (const ProtocolCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Begins as "0", the text expected wherever no message was found, so those rows show that
        // the parser leaves the buffer alone.
        char message[128] = "0";
        EXPECT_EQ(ParseGetpackOutput(c.output, message, sizeof message), c.result);
        if (c.message) {
            EXPECT_STREQ(message, c.message);
        } else {
            // The row with a null message: of 200 characters, 127 fit into the 128 bytes beside
            // the closing NUL, and the error line after them is still recognised.
            EXPECT_EQ(std::string(message), std::string(127, 'a'));
        }
    }
}

TEST(UpdateProtocol, ScriptsOfTheSimulatedInstallation) {
    struct Case {
        SimUpdateResult scripted;
        bool service;
        int result;
        const char* message;
    };
    for (const Case& c : {Case{SimUpdateResult::Ok, false, 0, "0"},
                          Case{SimUpdateResult::Error, false, 17, "Package checksum mismatch"},
                          Case{SimUpdateResult::None, false, -1, "0"},
                          Case{SimUpdateResult::Error, true, 17, "Package checksum mismatch"}}) {
        // Tens for the scripted result and units for the service flag, so each case has a number
        // of its own in a failure report.
        SCOPED_TRACE(static_cast<int>(c.scripted) * 10 + c.service);
        UpdateRig r;
        {
            std::lock_guard<std::mutex> lock(r.w->updateMessageLock);
            // An old message is planted so that an expected "0" proves that the function resets
            // updateMessage before it reads the script.
            std::snprintf(r.w->updateMessage, sizeof r.w->updateMessage, "from before");
        }
        r.platform->setUpdateResult(c.scripted);
        EXPECT_EQ(c.service ? ReadSystemGetpack2(r.w) : ReadSystemGetpack(r.w), c.result);
        EXPECT_EQ(r.message(), c.message);
        // Comparing the whole list also shows that the script was the only command run.
        EXPECT_EQ(r.commands(), std::vector<std::string>{c.service ? "/opt/QuvZef/getpack2.sh"
                                                                   : "/opt/QuvZef/getpack.sh"});
    }
}

TEST(UpdateProtocol, ScriptAnsweredByTheTest) {
    UpdateRig r;
    r.platform->setCommandAnswer("/opt/QuvZef/getpack.sh", [](const std::string&, std::string& out) {
        // The result 300 would not fit into an exit status of 0 to 255, so it can only have come
        // from the KEVOE line.
        out = "step 1\nno space left\nKEVOE err 300 disk\n";
        return 1;  // the script's own status does not count, its lines do
    });
    EXPECT_EQ(ReadSystemGetpack(r.w), 300);
    EXPECT_EQ(r.message(), "no space left");
}

TEST(UpdateProtocolDeathTest, ScriptThatCannotStartEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            UpdateRig r;
            r.platform->setCommandMissing("/opt/QuvZef/getpack2.sh");
            ReadSystemGetpack2(r.w);
        },
        ::testing::ExitedWithCode(1), "/opt/QuvZef/getpack2.sh cannot be started");
}

// ---- deletion of the markers ----

struct MarkerCase {
    const char* name;
    bool rootFile, setFile;
    // Null when the case has no fault; the loop tests it before the call.
    std::function<void(UpdateRig&)> fault;
    int result;
    std::vector<std::string> commands;  // run through the shell, in order
    // Attempts count even when refused: the row whose read-write remount fails expects 1.
    int remounts;                       // of the settings folder
    bool rootLeft, setLeft;             // markers still there afterwards
    std::vector<std::pair<LogStream, std::string>> said;
    std::vector<std::pair<LogStream, std::string>> notSaid;
};

TEST(DeleteLastGoodLink, MarkersRemountsAndMessages) {
    const auto failCommand = [](const char* cmd, int status) {
        return [=](UpdateRig& r) {
            r.platform->setCommandAnswer(cmd, [=](const std::string&, std::string&) { return status; });
        };
    };
    const std::vector<MarkerCase> cases = {
        // The rig's root folder is writable: it is not made read-only.
        {"both markers", true, true, nullptr, 0, {kRootRw}, 2, false, false,
         {{LogStream::Stderr, "**** DELETE /OPT/GOOD EXIST !!"}, {LogStream::Stderr, "END AGG FW 0.."}},
         {}},
        {"neither marker", false, false, nullptr, 0, {}, 2, false, false,
         {{LogStream::Stderr, "END AGG FW 0.."}},
         {{LogStream::Stderr, "DELETE /OPT/GOOD"}}},
        {"only the settings marker", false, true, nullptr, 0, {}, 2, false, false,
         {{LogStream::Stderr, "END AGG FW 0.."}}, {}},
        {"root read-write remount fails", true, true, failCommand(kRootRw, 32), -1, {kRootRw}, 0, true, true,
         {{LogStream::SyslogError, "can't remount / read-write"}, {LogStream::Stderr, "can't remount / read-write"}},
         {{LogStream::Stderr, "END AGG FW"}}},
        {"root marker cannot be deleted", true, true,
         [](UpdateRig& r) {
             ::unlink(r.dir.file("root/opt/good").c_str());
             ::mkdir(r.dir.file("root/opt/good").c_str(), 0755);  // unlink refuses a folder
         },
         -1, {kRootRw}, 0, true, true,
         {{LogStream::SyslogError, "can't delete /opt/good error 21"}, {LogStream::Stderr, "can't delete /opt/good error 21"}},
         {{LogStream::Stderr, "END AGG FW"}}},
        {"settings read-write remount fails", true, true, [](UpdateRig& r) { r.platform->remountRwResult = 1; }, -1,
         {kRootRw}, 1, false, true,
         {{LogStream::SyslogError, "can't mount rw /opt/set/ error"}, {LogStream::Stderr, "can't mount rw /opt/set/ error"}},
         {{LogStream::Stderr, "END AGG FW"}}},
        {"settings marker cannot be deleted", false, false,
         [](UpdateRig& r) { ::mkdir(r.dir.file("set/good").c_str(), 0755); }, 21, {}, 2, false, true,
         {{LogStream::SyslogError, "can't delete /opt/set/good error 21"},
          {LogStream::Stderr, "can't delete /opt/set/good error 21"},
          {LogStream::Stderr, "END AGG FW 21.."}},
         {}},
        {"settings read-only remount fails", false, true, [](UpdateRig& r) { r.platform->remountRoResult = 1; }, 0,
         {}, 2, false, false,
         {{LogStream::SyslogError, "can't mount ro /opt/set/ error"}, {LogStream::Stderr, "END AGG FW 0.."}},
         {{LogStream::Stderr, "can't mount ro /opt/set/"}}},
    };
    for (const MarkerCase& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateRig r;
        r.markers(c.rootFile, c.setFile);
        if (c.fault) c.fault(r);
        Streams log;
        EXPECT_EQ(DeleteLastGoodLink(r.w), c.result);
        EXPECT_EQ(r.commands(), c.commands);
        EXPECT_EQ(r.platform->remountCount(), c.remounts);
        EXPECT_EQ(r.rootMarker(), c.rootLeft);
        EXPECT_EQ(r.setMarker(), c.setLeft);
        for (const auto& [stream, text] : c.said) EXPECT_TRUE(log.has(stream, text)) << text;
        for (const auto& [stream, text] : c.notSaid) EXPECT_FALSE(log.has(stream, text)) << text;
    }
}

TEST(DeleteLastGoodLink, DeskWithoutARootFolderTouchesNoHostFile) {
    SimFixture sim;  // no root folder: the unit's /opt/good is not there
    SetupRecord setup;
    auto works = std::make_unique<Works>();
    works->platform = sim.platform.get();
    works->setup = &setup;
    // In this fixture the settings marker lies directly in the temporary folder, and its removal
    // below shows that the settings half still runs.
    sim.dir.write("good", "");
    EXPECT_EQ(sim.platform->systemPath("/opt/good"), "");
    EXPECT_EQ(DeleteLastGoodLink(works.get()), 0);
    // No shell command means that the root half, with its remounts of /, was skipped.
    EXPECT_TRUE(sim.platform->commandsRun().empty());
    EXPECT_FALSE(sim.dir.exists("good"));
}

// The root folder as a file system of its own, read-only or writable, whose
// remount commands the rig answers with real remounts: the state it is left
// in is the file system's, not a list of commands. In a private mount
// namespace of a death-test child; needs root.
struct RootFsCase {
    const char* name;
    bool readOnlyBefore;
    bool deletable;     // the marker is a file (else a folder unlink refuses)
    int roStatus;       // what the read-only remount answers when it fails
    std::optional<bool> readOnlyAfter;  // unset where a failed remount decides it
    std::vector<std::string> commands;
    const char* logged;  // on the error log, or nullptr
};

int RemountRoot(const std::string& root, bool readOnly) {
    const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
    return ::mount(nullptr, root.c_str(), nullptr, flags, nullptr) == 0 ? 0 : 32;
}

void DeleteOnRootFs(const RootFsCase& c) {
    std::string wrong;
    const auto expect = [&](bool ok, const std::string& what) {
        if (!ok) wrong += what + "; ";
    };
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "no private mount namespace\n");
        std::_Exit(2);
    }
    {
        UpdateRig r;
        const std::string root = r.dir.file("root");
        expect(::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=64k") == 0, "tmpfs on the root folder");
        ::mkdir((root + "/opt").c_str(), 0755);
        if (c.deletable) r.dir.write("root/opt/good", "");
        else ::mkdir((root + "/opt/good").c_str(), 0755);
        if (c.readOnlyBefore) expect(RemountRoot(root, true) == 0, "read-only root before");
        r.platform->setCommandAnswer(kRootRw, [&](const std::string&, std::string&) { return RemountRoot(root, false); });
        r.platform->setCommandAnswer(kRootRo, [&](const std::string&, std::string&) {
            return c.roStatus != 0 ? c.roStatus : RemountRoot(root, true);
        });
        Streams log;
        DeleteLastGoodLink(r.w);
        struct statvfs fs {};
        expect(::statvfs(root.c_str(), &fs) == 0, "statvfs");
        if (c.readOnlyAfter)
            expect(((fs.f_flag & ST_RDONLY) != 0) == *c.readOnlyAfter,
                   *c.readOnlyAfter ? "root left writable" : "root left read-only");
        expect(r.commands() == c.commands, "other commands run");
        expect(r.rootMarker() != c.deletable, "marker");
        if (c.logged) expect(log.has(LogStream::SyslogError, c.logged), std::string("not logged: ") + c.logged);
        ::umount2(root.c_str(), MNT_DETACH);
    }
    std::fprintf(stderr, "%s\n", wrong.c_str());
    std::_Exit(wrong.empty() ? 0 : 1);
}

TEST(DeleteLastGoodLinkDeathTest, LeavesTheRootFileSystemAsItFoundIt) {
    if (const std::string why = WhyNoPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<RootFsCase> cases = {
        {"writable root stays writable", false, true, 0, false, {kRootRw}, nullptr},
        {"writable root, marker not deletable", false, false, 0, false, {kRootRw}, "can't delete /opt/good"},
        {"read-only root is read-only again", true, true, 0, true, {kRootRw, kRootRo}, nullptr},
        {"read-only root, marker not deletable", true, false, 0, true, {kRootRw, kRootRo}, "can't delete /opt/good"},
        {"read-only root, its remount fails", true, true, 32, std::nullopt, {kRootRw, kRootRo},
         "can't remount / read-only"},
    };
    for (const RootFsCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(DeleteOnRootFs(c), ::testing::ExitedWithCode(0), "");
    }
}

// ---- the 30 s job and the service shell ----

TEST(AggFW, AfterItsWaitDeletesTheMarkers) {
    UpdateRig r;
    r.markers(true, true);
    Streams log;
    // The wait is a parameter, which lets the test use 1 where the shutdown test passes 30. The
    // job returns true once it has got through its wait and done the deletion.
    EXPECT_TRUE(AggFWJob(r.w, 1));
    EXPECT_FALSE(r.rootMarker());
    EXPECT_FALSE(r.setMarker());
    EXPECT_TRUE(log.has(LogStream::Stderr, "END AGG FW 0.."));
}

TEST(AggFW, ProgramStoppingDuringTheWaitLeavesTheMarkers) {
    UpdateRig r;
    r.markers(true, true);
    // Cleared before the call, so the job finds the program stopping as soon as it starts to wait.
    r.w->running.store(0);
    EXPECT_FALSE(AggFWJob(r.w, 30));  // returns at once: shutdown frees works next
    EXPECT_TRUE(r.rootMarker());
    EXPECT_TRUE(r.setMarker());
    EXPECT_TRUE(r.commands().empty());
    // No remount either: the job left before reaching DeleteLastGoodLink, which would have
    // remounted the settings folder in any case.
    EXPECT_EQ(r.platform->remountCount(), 0);
}

TEST(RemoteConnection, DeletesTheMarkersThenRunsTheShell) {
    UpdateRig r;
    r.markers(true, true);
    Streams log;
    RemoteConnection(r.w);
    EXPECT_EQ(r.commands(), (std::vector<std::string>{kRootRw, "/opt/sshshell"}));
    EXPECT_FALSE(r.rootMarker());
    EXPECT_FALSE(r.setMarker());
    EXPECT_TRUE(log.has(LogStream::Stderr, "launching ssh"));
    EXPECT_TRUE(log.has(LogStream::SyslogInfo, "launching ssh"));
    EXPECT_TRUE(log.has(LogStream::SyslogInfo, "launched ssh"));
}

}  // namespace
}  // namespace hfamp::test
