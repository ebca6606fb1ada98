// Linux's arbitrary-rate interface. <asm/termbits.h> clashes with <termios.h>, so this
// lives in a file of its own.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "custom_baud.hpp"

namespace serial {

bool set_custom_baudrate(int fd, long baudrate) {
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0) {
        return false;
    }
    tio.c_cflag &= ~CBAUD;
    tio.c_cflag |= BOTHER;
    tio.c_cflag &= ~(CBAUD << IBSHIFT);
    tio.c_cflag |= BOTHER << IBSHIFT;
    tio.c_ispeed = static_cast<speed_t>(baudrate);
    tio.c_ospeed = static_cast<speed_t>(baudrate);
    if (ioctl(fd, TCSETS2, &tio) != 0) {
        return false;
    }
    // Confirm the driver took the rate rather than rounding it to something else.
    if (ioctl(fd, TCGETS2, &tio) != 0) {
        return false;
    }
    if (static_cast<long>(tio.c_ospeed) != baudrate) {
        errno = EINVAL;
        return false;
    }
    return true;
}

}  // namespace serial
