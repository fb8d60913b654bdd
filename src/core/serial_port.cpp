/*
 * Puts an open serial descriptor into raw mode: it reads the port's current attributes, replaces
 * the flag words and both speeds, then applies them at once.
 */
#include "core/serial_port.h"

namespace hfamp {

bool SetRawSerialPort(int fd, speed_t speed, tcflag_t extraCflag, cc_t vtime) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return false;
    tio.c_cflag = CS8 | CREAD | CLOCAL | extraCflag;
    tio.c_iflag = IGNPAR;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = vtime;
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) return false;
    ::tcflush(fd, TCIFLUSH);
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

}  // namespace hfamp
