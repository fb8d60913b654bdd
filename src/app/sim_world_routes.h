// The simulated world's controls on the web panel of hfamp-sim (only there:
// the unit has no world to control). Behind the panel's login and header.
//   GET  /world    the world's controls and readings (JSON)
//   POST /world    form fields drive, transmit, load, frequency, ambient;
//                  trip (current, reflected, forward, input) trips the
//                  board's protection; board (silent, garbage, refuse-?|!|&,
//                  reset, normal), trx (silent, normal), ft817 (nonbcd,
//                  normal) fault the lines
//   POST /clock    jump=H sets the unit's wall clock H hours forward
//                  (negative: back), as a time server would
// Every field is checked before any is applied.
#pragma once

#include "web/web_http.h"

namespace hfamp {

class SimWorld;

// True when the request was one of these routes (`response` filled).
bool SimWorldRoute(SimWorld& world, const WebRequest& request, WebResponse& response);

}  // namespace hfamp
