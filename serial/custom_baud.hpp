#pragma once

namespace serial {

// Sets a baud rate that termios has no B constant for. False (errno set) when the
// system or the device cannot do it.
bool set_custom_baudrate(int fd, long baudrate);

}  // namespace serial
