// What the web panel's JSON API reads from the record: the status of
// GET /api/status and the tune memory of GET /api/tunes. Reads only, as the
// screens read the record: never a lock a Parts' thread waits on for long.
#pragma once

#include <string>

namespace hfamp {

struct Works;

// The meters as the screens show them (the history samples these too).
struct WebMeters {
    float forwardW = 0, reflectedW = 0, inputW = 0, swr = 0;
    float heatsinkC = 0, boardC = 0, cpuC = 0, currentA = 0;
    float supplyV = 0;
    bool supplyShown = false;  // false where the screen shows "-----"
};
WebMeters ReadWebMeters(Works* works);

// The body of GET /api/status (a JSON object; see README's web panel API).
std::string WebStatusJson(Works* works);

// The bank and antenna in use (the defaults of GET /api/tunes).
void WebTunesInUse(Works* works, int& bank, int& antenna);
// The body of GET /api/tunes for `bank` and `antenna`; false with `error`
// ("bank: 1 to N", ...) when they are out of range or the table cannot be read.
bool WebTunesJson(Works* works, int bank, int antenna, std::string& json, std::string& error);

}  // namespace hfamp
