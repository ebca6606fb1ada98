// Systems without an arbitrary-rate interface: only the termios B constants work.
#include <cerrno>

#include "custom_baud.hpp"

namespace serial {

bool set_custom_baudrate(int, long) {
    errno = EINVAL;
    return false;
}

}  // namespace serial
