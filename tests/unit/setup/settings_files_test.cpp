// The line reader and the safe rewrite of settings files.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include "core/calibration_files.h"
#include "core/settings_files.h"
#include "core/setup_file.h"
#include "setup_rig.h"

namespace hfamp::test {
namespace {

// Lays down a file and collects what the reader delivers, copying each view into a string of its
// own. The tests below then go from reading to rewriting, where the rig's platform can be told to
// fail a remount and the old file, the log and the number of remounts show how far the writer got.
std::vector<std::string> ReadAll(const TempDir& dir, std::string_view content, std::size_t maxChars) {
    dir.write("f.txt", content);
    std::vector<std::string> lines;
    EXPECT_TRUE(ReadTextLines(dir.file("f.txt"), maxChars, [&](std::string_view l) {
        lines.emplace_back(l);
        return true;
    }));
    return lines;
}

using Lines = std::vector<std::string>;

// The LF is removed first and then at most one CR, so "a\r\r\n" keeps a CR. A line over the limit
// is cut and its rest skipped up to the line end: with a limit of 5, "abcdefgh" gives "abcde" and
// the next line is "xy", not "fgh". An empty file has no lines, while two bare line ends make two
// empty ones.
TEST(ReadTextLines, StripsOneLfThenOneCrAndCutsLongLines) {
    struct Case {
        const char* content;
        std::size_t maxChars;
        Lines lines;
    } cases[] = {
        {"a\nb\n", 99, {"a", "b"}},
        {"a\r\nb\r\n", 99, {"a", "b"}},
        {"a\r\r\n", 99, {"a\r"}},             // only one CR goes
        {"last without LF", 99, {"last without LF"}},
        {"\n\n", 99, {"", ""}},
        {"abcdefgh\nxy\n", 5, {"abcde", "xy"}},   // the tail is no line of its own
        {"abcde\nxy", 5, {"abcde", "xy"}},        // exactly full
        {"abcde\r\nxy\n", 5, {"abcde", "xy"}},    // the CR past the end is dropped with the tail
        {"abcdefghijklmnop", 5, {"abcde"}},
        {"", 99, {}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(ReadAll(dir, c.content, c.maxChars), c.lines);
    }
}

TEST(ReadTextLines, MissingFileAndEarlyStop) {
    TempDir dir;
    EXPECT_FALSE(ReadTextLines(dir.file("none.txt"), 99, [](std::string_view) { return true; }));
    dir.write("f.txt", "1\n2\n3\n");
    Lines seen;
    EXPECT_TRUE(ReadTextLines(dir.file("f.txt"), 99, [&](std::string_view l) {
        seen.emplace_back(l);
        return seen.size() < 2;
    }));
    EXPECT_EQ(seen, (Lines{"1", "2"}));
}

// The old content is 501 bytes, far longer than the "new\n" written over it, so any remainder of
// the old file would show in the comparison.
struct WriteRig : Rig {
    const std::string old = std::string(500, 'o') + "\n";
    WriteRig() { put("keep.txt", old); }
};

TEST(WriteSettingsFile, ReplacesTheFileWithTheModeAsked) {
    WriteRig r;
    EXPECT_EQ(WriteSettingsFile(*r.sim.platform, "keep.txt", "new\n", 0600), WriteResult::Ok);
    EXPECT_EQ(r.get("keep.txt"), "new\n");
    EXPECT_EQ(r.mode("keep.txt"), 0600u);
    // The new text goes through a temporary file with this name, and none may be left after a
    // successful write.
    EXPECT_FALSE(r.has(".keep.txt.tmp"));
    EXPECT_EQ(r.sim.platform->remountCount(), 2);
}

TEST(WriteSettingsFile, FailedOpenOfTheTemporaryLeavesTheOldFile) {
    WriteRig r;
    // A directory standing where the temporary file should go makes opening it for writing fail.
    ASSERT_EQ(::mkdir(r.sim.dir.file(".keep.txt.tmp").c_str(), 0755), 0);
    LogCapture log;
    EXPECT_EQ(WriteSettingsFile(*r.sim.platform, "keep.txt", "new\n"), WriteResult::WriteFailed);
    EXPECT_EQ(r.get("keep.txt"), r.old);
    EXPECT_TRUE(log.contains("can't open "));
    EXPECT_EQ(r.sim.platform->remountCount(), 2);  // read-only again
}

TEST(WriteSettingsFile, DiskFullMidWriteLeavesTheOldFileWhole) {
    WriteRig r;
    // A file size limit makes write() fail part way, as a full disk does.
    struct sigaction ignore {}, previous {};
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, write() returns an error that the code under test can handle.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Only the soft limit is lowered, because a process without privileges may raise that again
    // but not the hard one.
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    LogCapture log;
    // 4000 bytes against a limit of 100 must fail. The result is kept and checked later because
    // the limit and the signal handling belong to the whole process and are put back before any
    // check.
    const WriteResult result = WriteSettingsFile(*r.sim.platform, "keep.txt", std::string(4000, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_EQ(result, WriteResult::WriteFailed);
    EXPECT_EQ(r.get("keep.txt"), r.old);
    // The partly written temporary file is removed as well.
    EXPECT_FALSE(r.has(".keep.txt.tmp"));
    EXPECT_TRUE(log.contains("can't write "));
}

// The failure must be the same whether the target exists or not: the old file stays and the new
// one is not created.
TEST(WriteSettingsFile, FailedRemountWritesNothing) {
    WriteRig r;
    r.sim.platform->remountRwResult = 1;
    LogCapture log;
    EXPECT_EQ(WriteSettingsFile(*r.sim.platform, "keep.txt", "new\n"), WriteResult::RemountRwFailed);
    EXPECT_EQ(WriteSettingsFile(*r.sim.platform, "fresh.txt", "new\n"), WriteResult::RemountRwFailed);
    EXPECT_EQ(r.get("keep.txt"), r.old);
    EXPECT_FALSE(r.has("fresh.txt"));
    EXPECT_EQ(log.count("can't mount rw /opt/set/ error "), 4u);  // system log and error stream, twice
    // Failed attempts are counted too, so the 2 here is one read-write attempt from each of the
    // two calls.
    EXPECT_EQ(r.sim.platform->remountCount(), 2);  // no read-only remount after a failed one
}

// The result reports the failed remount even though the new content is already in place, so a
// value other than Ok does not mean that the old file was kept.
TEST(WriteSettingsFile, FailedReadOnlyRemountIsReportedAfterTheWrite) {
    WriteRig r;
    r.sim.platform->remountRoResult = 1;
    LogCapture log;
    EXPECT_EQ(WriteSettingsFile(*r.sim.platform, "keep.txt", "new\n"), WriteResult::RemountRoFailed);
    EXPECT_EQ(r.get("keep.txt"), "new\n");
    EXPECT_TRUE(log.contains("can't mount ro /opt/set/ error "));
}

// Every line logged, with the stream it went to.
class StreamCapture {
public:
    // The observer holds a pointer to this object, so the object has to stay where it is until the
    // destructor removes the observer.
    StreamCapture() {
        SetLogObserver([this](LogStream stream, std::string_view line) {
            std::lock_guard<std::mutex> lock(lock_);
            seen_.emplace_back(stream, std::string(line));
        });
    }
    // An empty function takes the observer out, so that later log lines do not reach a destroyed
    // object.
    ~StreamCapture() { SetLogObserver({}); }
    // Counts lines and not occurrences: a line that holds the text twice adds one.
    std::size_t count(LogStream stream, std::string_view text) const {
        std::lock_guard<std::mutex> lock(lock_);
        std::size_t n = 0;
        for (const auto& [s, line] : seen_)
            if (s == stream && line.find(text) != std::string::npos) ++n;
        return n;
    }

private:
    // Mutable so that the const count() can lock it against the observer adding a line.
    mutable std::mutex lock_;
    std::vector<std::pair<LogStream, std::string>> seen_;
};

// On the unit the system log is syslog alone: the failed read-write
// remount must reach the error stream as well, once, from every writer.
TEST(WriteSettingsFile, FailedRemountReachesTheSystemLogAndTheErrorStream) {
    // Each entry takes the rig as an argument, so that every writer runs on a fresh one with its
    // own files and log. WithSettingsWritable gets an empty body because the failure comes from
    // the remount itself.
    const struct {
        const char* name;
        std::function<void(Rig&)> write;
    } writers[] = {
        {"WriteSettingsFile", [](Rig& r) { WriteSettingsFile(*r.sim.platform, "keep.txt", "new\n"); }},
        {"AppendSettingsFile", [](Rig& r) { AppendSettingsFile(*r.sim.platform, "keep.txt", "more\n"); }},
        {"RemoveSettingsFile", [](Rig& r) { RemoveSettingsFile(*r.sim.platform, "keep.txt"); }},
        {"WithSettingsWritable", [](Rig& r) { WithSettingsWritable(*r.sim.platform, [] {}); }},
        {"writeSetup", [](Rig& r) { writeSetup(r.w); }},
        {"writeConfigOffset", [](Rig& r) { writeConfigOffset(r.w); }},
        {"WrInfoFile", [](Rig& r) { WrInfoFile(r.w); }},
    };
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.name);
        WriteRig r;
        r.sim.platform->remountRwResult = 1;
        StreamCapture log;
        writer.write(r);
        // Exactly one line per stream: 0 would mean that the failure was lost there, and 2 that it
        // was reported twice on the way up.
        EXPECT_EQ(log.count(LogStream::SyslogError, "can't mount rw /opt/set/ error "), 1u);
        EXPECT_EQ(log.count(LogStream::Stderr, "can't mount rw /opt/set/ error "), 1u);
        // This holds for appending and removing as well: neither may touch the file after a failed
        // remount.
        EXPECT_EQ(r.get("keep.txt"), r.old);
    }
}

}  // namespace
}  // namespace hfamp::test
