// hfamp-sim: the unit's program on simulated devices, for a PC without root.
//
// The settings live in the folder given with --config; the controller board
// and the FT-817 are simulated on pseudo-terminals (their names are
// printed), the display is kept in memory and written out as PNG.
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

#include "core/clock.h"
#include "core/startup.h"
#include "core/works.h"
#include "platform/sim/sim_platform.h"
#include "app/sim_world.h"
#include "app/sim_world_routes.h"
#include "web/web_runner.h"

namespace {

// Runs the unit's own program, RunUnit, against a simulated platform and world, with options from
// the command line. ParseOptions fills this struct, and main builds the platform, then the world
// on top of it, and passes RunUnit two hooks. The created hook attaches the world to the unit's
// record and starts the web panel and the helper threads for the deadline, the first-frame figure
// and the snapshots. The beforeExit hook undoes this while the record still exists. The helper
// threads share one atomic stop flag and refer to main's locals, so they must be joined before
// RunUnit returns.
struct Options {
    std::string configDir;
    // Negative means no deadline; 0 is a real value and asks for the shutdown as soon as start-up
    // is done.
    double forSeconds = -1;
    std::string snapshotFile;
    int snapshotEveryMs = 1000;
    int httpPort = -1;  // web panel; < 0: none
    bool quickStart = false;
    hfamp::SimUpdateResult updateResult = hfamp::SimUpdateResult::Ok;
    hfamp::SimWorldOptions world;
};

// The stream is a parameter because --help prints to stdout, while a usage error prints the same
// text to stderr.
void Usage(FILE* out) {
    std::fputs(
        "usage: hfamp-sim --config DIR [options]\n"
        "\n"
        "Runs the amplifier controller on simulated devices.\n"
        "\n"
        "  --config DIR          settings folder (created and filled with the defaults when empty)\n"
        "  --for SECONDS         run that long, then shut down as the unit does (exit status 0);\n"
        "                        start-up itself takes about 13 s and is finished first\n"
        "  --quick-start         for tests: the start-up's own pauses and its countdown ten times\n"
        "                        shorter (the same steps, lines and screens; the unit never does)\n"
        "  --snapshot FILE       write the display to FILE as PNG\n"
        "  --snapshot-every MS   snapshot period in milliseconds (default 1000)\n"
        "  --load NAME           antenna load of the simulated tuner: 50, 12.5, 200, 25-j50,\n"
        "                        dipole, or R+jX / R-jX in ohms (default 50)\n"
        "  --radio-freq HZ       operating frequency of the simulated radios (default 14070000)\n"
        "  --tune-at SECONDS     start a complete tune at that time\n"
        "  --tune-every SECONDS  and again at that period (at least 1)\n"
        "  --variant 60|120      amplifier model of the simulated board (default 60)\n"
        "  --drive W             drive power of the simulated transceiver in W (default 0);\n"
        "                        above 0 it transmits from the start\n"
        "  --ambient C           ambient temperature in degrees C (default 25)\n"
        "  --trace-board         print every command the simulated board receives\n"
        "  --trace-cat           print every command on the transceiver's CAT port, key\n"
        "                        commands (CI2; CI0;) with their arrival time\n"
        "  --audio-tone HZ[@DBFS]  tone the simulated sound card captures (default 700@-20;\n"
        "                        0: none); the unit's AudioIn/AudioOut plughw:1,0 is that card\n"
        "  --audio-noise DBFS|off  band-limited noise under the tone (default -50)\n"
        "  --audio-file FILE     capture loops FILE (raw S16_LE stereo, 48 kHz) instead;\n"
        "                        what the card plays goes to DIR/playback.raw (raw S16_LE stereo)\n"
        "  --press K@S[+H]       hold soft key K (1..6) at S seconds for H seconds (default 0.2);\n"
        "                        may be given more than once\n"
        "  --http PORT           serve the web panel (display, six keys, status, plots, world\n"
        "                        controls) on https://127.0.0.1:PORT/ (0: a free port, printed\n"
        "                        at start); its certificate is made in DIR, the login is the\n"
        "                        remote passphrase of DIR/setup.txt\n"
        "  --update-result ok|error|none\n"
        "                        what the installation's update scripts report (default ok:\n"
        "                        \"ALLOK\"; error: an error line, number 17; none: neither)\n"
        "  --help                this text\n",
        out);
}

// The whole text must be a number, so "10s" and "" fail. Sign and range are left to the callers.
// out is written even on failure, so it may be used only after true.
bool ParseNumber(const char* text, double& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtod(text, &end);
    return errno == 0 && end && end != text && *end == '\0';
}

// "K@S" or "K@S+H": key K at S seconds, held H seconds.
bool ParseKeyPress(const char* text, hfamp::SimWorldOptions& world) {
    const std::string t = text;
    const auto at = t.find('@');
    // The key is one digit, so '@' must be at index 1; a missing '@' gives npos and fails the same
    // test.
    if (at != 1 || t[0] < '1' || t[0] > '6') return false;
    hfamp::SimWorldOptions::KeyPress p;
    p.key = t[0] - '0';
    const auto plus = t.find('+', at);
    const std::string when = t.substr(at + 1, plus == std::string::npos ? std::string::npos : plus - at - 1);
    if (!ParseNumber(when.c_str(), p.atSeconds) || p.atSeconds < 0) return false;
    // Without "+H" the hold time keeps the default of KeyPress.
    if (plus != std::string::npos &&
        (!ParseNumber(t.c_str() + plus + 1, p.holdSeconds) || p.holdSeconds < 0 || p.holdSeconds > 3600))
        return false;
    // Appended only once every part is valid, so a refused argument leaves no half-read press
    // behind.
    world.presses.push_back(p);
    return true;
}

// "HZ" or "HZ@DBFS": the sound card's capture tone.
bool ParseTone(const char* text, hfamp::SimWorldOptions& world) {
    const std::string t = text;
    const auto at = t.find('@');
    // Starts from the level already set, so "1000" alone changes the frequency and keeps the
    // level.
    double hz = 0, dbfs = world.audioToneDbfs;
    // The limit is half the 48 kHz sample rate, above which a tone cannot be represented. 0 is
    // allowed and means no tone.
    if (!ParseNumber(t.substr(0, at).c_str(), hz) || hz < 0 || hz >= 24000) return false;
    if (at != std::string::npos && (!ParseNumber(t.c_str() + at + 1, dbfs) || dbfs > 0 || dbfs < -120)) return false;
    world.audioToneHz = hz;
    world.audioToneDbfs = dbfs;
    return true;
}

// Returns 0 to run, 1 for a usage error, 2 after --help.
int ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Steps i past the value it takes. v points into argv, which lives as long as the process,
        // so it needs no copy. A missing value is reported here; a value out of range just returns
        // 1, and main then prints the usage.
        auto value = [&](const char*& v) -> bool {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "hfamp-sim: %s needs a value\n", a.c_str());
                return false;
            }
            v = argv[++i];
            return true;
        };
        const char* v = nullptr;
        double n = 0;
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            // Leaves at once, so --help works without --config and whatever follows it is not
            // looked at.
            return 2;
        } else if (a == "--config") {
            if (!value(v)) return 1;
            o.configDir = v;
        } else if (a == "--for") {
            if (!value(v) || !ParseNumber(v, n) || n < 0) return 1;
            o.forSeconds = n;
        } else if (a == "--snapshot") {
            if (!value(v)) return 1;
            o.snapshotFile = v;
        } else if (a == "--snapshot-every") {
            // The lower limit of 10 ms matches the step in which the snapshot thread sleeps.
            if (!value(v) || !ParseNumber(v, n) || n < 10) return 1;
            o.snapshotEveryMs = static_cast<int>(n);
        } else if (a == "--load") {
            if (!value(v)) return 1;
            o.world.load = v;
        } else if (a == "--radio-freq") {
            // The upper limit keeps the value within 32 bits (at most 4294967295), so the cast
            // below cannot overflow.
            if (!value(v) || !ParseNumber(v, n) || n < 0 || n > 4e9) return 1;
            o.world.radioFrequencyHz = static_cast<std::uint32_t>(n);
        } else if (a == "--tune-at") {
            if (!value(v) || !ParseNumber(v, n) || n < 0) return 1;
            o.world.tuneAtSeconds = n;
        } else if (a == "--tune-every") {
            if (!value(v) || !ParseNumber(v, n) || n < 1) return 1;
            o.world.tuneEverySeconds = n;
        } else if (a == "--variant") {
            // Comparing doubles exactly is fine here, as 60 and 120 have exact representations.
            if (!value(v) || !ParseNumber(v, n) || (n != 60 && n != 120)) return 1;
            o.world.variant120 = n == 120;
        } else if (a == "--drive") {
            if (!value(v) || !ParseNumber(v, n) || n < 0 || n > 200) return 1;
            o.world.driveWatts = n;
        } else if (a == "--ambient") {
            if (!value(v) || !ParseNumber(v, n) || n < -40 || n > 80) return 1;
            o.world.ambientC = n;
        } else if (a == "--press") {
            if (!value(v) || !ParseKeyPress(v, o.world)) return 1;
        } else if (a == "--http") {
            // The comparison with floor refuses fractions such as 8080.5, which the cast would
            // silently cut off.
            if (!value(v) || !ParseNumber(v, n) || n < 0 || n > 65535 || n != std::floor(n)) return 1;
            o.httpPort = static_cast<int>(n);
        } else if (a == "--audio-tone") {
            if (!value(v) || !ParseTone(v, o.world)) return 1;
        } else if (a == "--audio-noise") {
            if (!value(v)) return 1;
            // Tested before the number is parsed, since "off" is not one.
            if (std::string(v) == "off") {
                o.world.audioNoise = false;
            } else {
                if (!ParseNumber(v, n) || n > 0 || n < -120) return 1;
                // Switches the noise on again after an earlier "off", so the last --audio-noise
                // given decides.
                o.world.audioNoise = true;
                o.world.audioNoiseDbfs = n;
            }
        } else if (a == "--audio-file") {
            if (!value(v)) return 1;
            if (!std::filesystem::is_regular_file(v)) {
                std::fprintf(stderr, "hfamp-sim: --audio-file %s: no such file\n", v);
                return 1;
            }
            // Stored as an absolute path, so it keeps naming the same file whatever the working
            // directory is later.
            o.world.audioFile = std::filesystem::absolute(v).string();
        } else if (a == "--update-result") {
            if (!value(v)) return 1;
            const std::string r = v;
            if (r == "ok") o.updateResult = hfamp::SimUpdateResult::Ok;
            else if (r == "error") o.updateResult = hfamp::SimUpdateResult::Error;
            else if (r == "none") o.updateResult = hfamp::SimUpdateResult::None;
            else return 1;
        } else if (a == "--trace-board") {
            o.world.traceBoard = true;
        } else if (a == "--trace-cat") {
            o.world.traceCat = true;
        } else if (a == "--quick-start") {
            o.quickStart = true;
        } else {
            std::fprintf(stderr, "hfamp-sim: unknown option %s\n", a.c_str());
            return 1;
        }
    }
    // Checked after the loop, as --config may stand anywhere among the options.
    if (o.configDir.empty()) {
        std::fprintf(stderr, "hfamp-sim: --config DIR is required\n");
        return 1;
    }
    return 0;
}

// Milliseconds since this process started (the kernel's start time, in
// clock ticks since boot), so the figure includes loading the program.
long ProcessAgeMs() {
    std::FILE* f = std::fopen("/proc/self/stat", "r");
    if (!f) return -1;
    char line[1024];
    // One byte is kept free for the terminator that the string functions below rely on.
    const std::size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = '\0';
    // The last ')' is the one that closes the name, because the name may contain that character as
    // well.
    const char* p = std::strrchr(line, ')');  // the name may hold spaces
    if (!p) return -1;
    // Field 22 is the start time; field 3 follows the name.
    unsigned long long start = 0;
    // The name is field 2 and each space after it opens the next field, so the first space leads
    // to field 3. A line that ends early leaves field below 22, which is refused further down.
    int field = 2;
    for (const char* t = p + 1; *t && field < 22; ++t)
        if (*t == ' ') {
            ++field;
            if (field == 22) start = std::strtoull(t + 1, nullptr, 10);
        }
    timespec now{};
    // CLOCK_BOOTTIME counts from boot and includes time spent suspended, as the start time in the
    // stat line does; another clock would give a wrong difference.
    if (field != 22 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return -1;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return -1;
    const long long nowMs = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    // With 100 ticks a second, a start of 12345 ticks is 123450 ms; at 124000 ms since boot the
    // age is 550 ms. Multiplying before dividing keeps the part below a second.
    return static_cast<long>(nowMs - static_cast<long long>(start) * 1000 / ticks);
}

}  // namespace

int main(int argc, char** argv) {
    Options opts;
    int rc = ParseOptions(argc, argv, opts);
    // The parser's codes are not exit statuses: its 2 (--help) ends with 0, and its 1 (usage
    // error) ends with 2.
    if (rc == 2) return 0;
    if (rc != 0) {
        Usage(stderr);
        return 2;
    }
    std::error_code ec;
    // An existing folder is no error here. The error_code form reports failure through ec instead
    // of throwing.
    std::filesystem::create_directories(opts.configDir, ec);
    if (ec || !std::filesystem::is_directory(opts.configDir)) {
        std::fprintf(stderr, "hfamp-sim: cannot use settings folder %s\n", opts.configDir.c_str());
        return 1;
    }

    hfamp::SimPlatformOptions po;
    po.settingsDir = std::filesystem::absolute(opts.configDir).string();
    po.assetDir = hfamp::FindAssetDir();
    // Declared before the world, which holds on to it, so that it is destroyed after the world.
    hfamp::SimPlatform platform(po);
    platform.setUpdateResult(opts.updateResult);

    hfamp::SimWorld world(platform, opts.world);
    if (!world.start()) return 1;
    // The same web panel as the unit's, with the world's controls, whatever
    // web.txt says: it starts as soon as the record exists.
    hfamp::WebRunner web;
    // Set once, in beforeExit; every loop of the helper threads tests it.
    std::atomic<bool> stop{false};
    std::thread snapshots;
    std::thread deadline;
    std::thread firstFrame;
    hfamp::UnitHooks hooks;
    hooks.created = [&](hfamp::Works* works) {
        // Attached before the panel starts, because a request can arrive as soon as the port is
        // open.
        world.attach(works);
        if (opts.httpPort >= 0) {
            std::string error;
            if (!web.start(works, opts.httpPort, &error, [&world](const hfamp::WebRequest& req, hfamp::WebResponse& res) {
                    return hfamp::SimWorldRoute(world, req, res);
                })) {
                std::fprintf(stderr, "hfamp-sim: web panel: %s\n", error.c_str());
                // No thread of the unit runs yet: nothing else to end.
                world.attach(nullptr);
                world.stop();
                // _Exit runs no destructors and flushes no streams, so the message above could be
                // lost without this.
                std::fflush(nullptr);
                std::_Exit(1);
            }
            // The port is asked of the panel, as --http 0 lets the system choose one.
            std::fprintf(stderr, "hfamp-sim: web panel on https://127.0.0.1:%d/\n", web.port());
            std::fflush(stderr);
        }
        if (opts.forSeconds >= 0) {
            // works is captured by value because it is a parameter of the hook and gone when the
            // hook returns; the thread outlives that. The other captures are locals of main.
            deadline = std::thread([&, works] {
                // The time runs from the creation of the record, so start-up counts towards it:
                // 2.5 gives an end 2500 ms from here.
                const auto end = hfamp::NowMs() + static_cast<std::int64_t>(opts.forSeconds * 1000);
                while (!stop.load() && hfamp::NowMs() < end) hfamp::SleepMs(20);
                // Start-up lays running again while it reads the setup: keep it cleared.
                while (!stop.load()) {
                    works->running.store(0);
                    hfamp::SleepMs(20);
                }
            });
        }
        // The start-up figure: how long until the operator sees something.
        firstFrame = std::thread([&] {
            while (!stop.load()) {
                if (world.displayShown()) {
                    // The age is taken right when the display is first seen, so the 5 ms poll
                    // below limits how late the figure can be.
                    std::fprintf(stderr, "hfamp-sim: first frame %ld ms after the process started\n", ProcessAgeMs());
                    std::fflush(stderr);
                    return;
                }
                hfamp::SleepMs(5);
            }
        });
        if (!opts.snapshotFile.empty()) {
            snapshots = std::thread([&] {
                while (!stop.load()) {
                    world.writeSnapshot(opts.snapshotFile);
                    // Sleeps in steps of 10 ms so that the end of the program need not wait out a
                    // long period: 1000 ms is 100 steps. The time taken by the write comes on top
                    // of the period.
                    for (int t = 0; t < opts.snapshotEveryMs && !stop.load(); t += 10) hfamp::SleepMs(10);
                }
            });
        }
    };
    // works ends with RunUnit: the helper threads end before it does.
    hooks.beforeExit = [&](hfamp::Works*) {
        // Must come before the joins, as the deadline thread loops until it is set.
        stop.store(true);
        // The threads for the deadline and the snapshots exist only when their options were given,
        // and joining one that was never started would throw.
        if (deadline.joinable()) deadline.join();
        if (snapshots.joinable()) snapshots.join();
        if (firstFrame.joinable()) firstFrame.join();
        // One last picture of the final display, taken after the join so that two threads do not
        // write the same file.
        if (!opts.snapshotFile.empty()) world.writeSnapshot(opts.snapshotFile);
        // Stopped before the world is detached, since the panel's requests are answered through
        // the world.
        web.stop();
        world.attach(nullptr);
    };
    hooks.idlePollMs = 100;
    // Otherwise the divisor keeps its default, and start-up runs at the unit's own pace.
    if (opts.quickStart) hooks.startupWaitDivisor = 10;

    rc = hfamp::RunUnit(platform, hooks);
    // Only after RunUnit has returned, since until then the unit may still be using the simulated
    // devices.
    world.stop();
    return rc;
}
