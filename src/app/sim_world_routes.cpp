/*
 * Serves the simulator's control requests: it reads or changes the simulated world and moves its
 * wall clock. SimWorldRoute picks the handler by path and method and wraps the request's fields in
 * a Form, which the changing handlers query by name. They refuse bad input with a 400 and one line
 * of text saying what is accepted. Values pass through SimWorld's setters, and the clock is
 * reached through the world's platform. No state is kept here between requests.
 */
#include "app/sim_world_routes.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>

#include "app/sim_world.h"
#include "platform/sim/sim_platform.h"
#include "web/web_request.h"

namespace hfamp {
namespace {

// Accepts only text that is one finite number from end to end. "12abc" fails because strtod stops
// at the "a", empty text because nothing is consumed, and "nan" or "inf" at isfinite. errno is
// cleared first since strtod sets it on a range error but never resets it. out is written even on
// failure.
bool ParseDouble(const std::string& text, double& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtod(text.c_str(), &end);
    return errno == 0 && end != text.c_str() && *end == '\0' && std::isfinite(out);
}

void Answer(WebResponse& res, int status, const std::string& text) {
    res.status = status;
    res.contentType = "text/plain; charset=utf-8";
    res.body = text + "\n";
}

// The form's fields: the body of a POST (as a page or curl sends it), else
// the query.
struct Form {
    // Borrowed, not copied: the text must outlive the Form.
    const std::string& fields;
    bool has(const char* name) const {
        std::string v;
        // A badly escaped value counts as present too, so handlers call malformed() before relying
        // on has() and get().
        return FindQueryValue(fields, name, v) != QueryFind::Absent;
    }
    // The first field whose value is not well formed, nullptr for none.
    const char* malformed(std::initializer_list<const char*> names) const {
        std::string v;
        for (const char* n : names)
            if (FindQueryValue(fields, n, v) == QueryFind::Bad) return n;
        return nullptr;
    }
    std::string get(const char* name) const {
        std::string v;
        QueryValue(fields, name, v);
        return v;
    }
};

void World(SimWorld& world, WebResponse& res) {
    const WorldControls c = world.controls();
    const WorldReadings r = world.readings();
    nlohmann::json j = {
        {"load", c.load},           {"drive", c.driveWatts},       {"transmit", c.transmit},
        {"frequency", c.radioFrequencyHz}, {"ambient", c.ambientC}, {"transmitting", r.transmitting},
        {"inputW", r.inputW},       {"forwardW", r.forwardW},      {"reflectedW", r.reflectedW},
        {"swr", r.swr},             {"currentA", r.currentA},      {"heatsinkC", r.heatsinkC},
        {"boardC", r.boardC},
    };
    // The status is left as the caller set it.
    res.contentType = "application/json";
    res.body = j.dump();
}

void ChangeWorld(SimWorld& world, const Form& f, WebResponse& res) {
    // A field added to this handler belongs in this list as well, or its bad escapes would pass
    // has() unnoticed.
    if (const char* bad = f.malformed({"drive", "frequency", "ambient", "transmit", "trip", "board", "trx", "ft817", "load"}))
        return Answer(res, 400, std::string(bad) + ": a % not followed by two hex digits");
    double n = 0;
    if (f.has("drive") && (!ParseDouble(f.get("drive"), n) || n < 0 || n > 200))
        return Answer(res, 400, "drive: watts from 0 to 200");
    if (f.has("frequency") && (!ParseDouble(f.get("frequency"), n) || n < 100000 || n > 60000000))
        return Answer(res, 400, "frequency: Hz from 100000 to 60000000");
    if (f.has("ambient") && (!ParseDouble(f.get("ambient"), n) || n < -40 || n > 80))
        return Answer(res, 400, "ambient: degrees C from -40 to 80");
    if (f.has("transmit") && f.get("transmit") != "0" && f.get("transmit") != "1")
        return Answer(res, 400, "transmit: 0 or 1");
    std::uint8_t trip = 0;
    if (f.has("trip")) {
        const std::string t = f.get("trip");
        // An unknown name gives 0, which doubles as "no trip requested" further down.
        trip = t == "current" ? 0x01 : t == "reflected" ? 0x02 : t == "forward" ? 0x04 : t == "input" ? 0x20 : 0;
        if (!trip) return Answer(res, 400, "trip: current, reflected, forward or input");
    }
    if (f.has("board") && !SimWorld::IsBoardFault(f.get("board")))
        return Answer(res, 400, "board: silent, garbage, refuse-?, refuse-!, refuse-&, reset or normal");
    if (f.has("trx") && !SimWorld::IsTransceiverFault(f.get("trx")))
        return Answer(res, 400, "trx: silent or normal");
    if (f.has("ft817") && !SimWorld::IsFt817Fault(f.get("ft817")))
        return Answer(res, 400, "ft817: nonbcd or normal");
    // setLoad both checks and applies, so it comes after every other check: a refused load returns
    // before any setter below has run.
    if (f.has("load") && !world.setLoad(f.get("load")))
        return Answer(res, 400, "load: 50, 12.5, 200, 25-j50, dipole, or R+jX / R-jX in ohms");
    // n is shared by the checks above and now holds the last number parsed, so each value is
    // parsed again before use.
    if (f.has("drive") && ParseDouble(f.get("drive"), n)) world.setDrive(n);
    if (f.has("frequency") && ParseDouble(f.get("frequency"), n))
        world.setRadioFrequency(static_cast<std::uint32_t>(std::lround(n)));
    if (f.has("ambient") && ParseDouble(f.get("ambient"), n)) world.setAmbient(n);
    if (f.has("transmit")) world.setTransmit(f.get("transmit") == "1");
    if (trip) {
        std::fprintf(stderr, "hfamp-sim: the board's %s protection trips (web panel)\n", f.get("trip").c_str());
        world.tripProtection(trip);
    }
    if (f.has("board")) {
        std::fprintf(stderr, "hfamp-sim: board line fault: %s (web panel)\n", f.get("board").c_str());
        world.setBoardFault(f.get("board"));
    }
    if (f.has("trx")) {
        std::fprintf(stderr, "hfamp-sim: transceiver line fault: %s (web panel)\n", f.get("trx").c_str());
        world.setTransceiverFault(f.get("trx"));
    }
    if (f.has("ft817")) {
        std::fprintf(stderr, "hfamp-sim: FT-817 line fault: %s (web panel)\n", f.get("ft817").c_str());
        world.setFt817Fault(f.get("ft817"));
    }
    Answer(res, 200, "ok");
}

void JumpClock(SimWorld& world, const Form& f, WebResponse& res) {
    if (f.malformed({"jump"})) return Answer(res, 400, "jump: a % not followed by two hex digits");
    double hours = 0;
    // A year either way is enough to cross any date the unit shows.
    if (!f.has("jump") || !ParseDouble(f.get("jump"), hours) || hours < -8784 || hours > 8784)
        return Answer(res, 400, "jump: hours from -8784 to 8784");
    SimPlatform& platform = world.platform();
    // Fractions of an hour work: -0.5 becomes -1800 seconds.
    platform.jumpWallClock(std::llround(hours * 3600));
    // Read after the jump, so the log and the answer show the new time.
    const std::time_t now = platform.wallTime();
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    // When strftime returns 0 the buffer's contents are unspecified, hence the empty string.
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) text[0] = '\0';
    std::fprintf(stderr, "hfamp-sim: wall clock jumps %+g h, now %s (web panel)\n", hours, text);
    Answer(res, 200, text);
}

}  // namespace

bool SimWorldRoute(SimWorld& world, const WebRequest& req, WebResponse& res) {
    // Other paths leave res untouched, so the caller can try its other routes.
    if (req.path != "/world" && req.path != "/clock") return false;
    // A POST with an empty body falls back to the query, so "/clock?jump=2" works without a form.
    const Form form{req.method == "POST" && !req.body.empty() ? req.body : req.query};
    res.headers.emplace_back("Cache-Control", "no-store");
    if (req.path == "/world" && req.method == "GET") {
        World(world, res);
    } else if (req.path == "/world" && req.method == "POST") {
        ChangeWorld(world, form, res);
    } else if (req.path == "/clock" && req.method == "POST") {
        JumpClock(world, form, res);
    } else {
        // Reached by a known path with the wrong method, such as GET on /clock.
        Answer(res, 405, req.method + " is not served here");
    }
    // Refused requests count as handled too; the error is already in res.
    return true;
}

}  // namespace hfamp
