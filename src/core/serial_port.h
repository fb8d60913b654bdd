// The raw serial-port settings every port of the unit uses: 8 data bits,
// receiver on, modem lines ignored, parity errors ignored, VMIN 1.
#pragma once

#include <termios.h>

namespace hfamp {

// Applies the raw settings at `speed` to an open port, with `extraCflag`
// (e.g. CSTOPB, HUPCL) and `vtime` (tenths of a second); the input queue
// is flushed first. False when the port refuses them.
bool SetRawSerialPort(int fd, speed_t speed, tcflag_t extraCflag, cc_t vtime);

}  // namespace hfamp
