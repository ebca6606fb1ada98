// What each OS's backend provides beneath open_serial_port().
#pragma once

#include <memory>
#include <string>

#include "messages.hpp"
#include "serial_port.hpp"

namespace serial {

// A wait of negative length means nothing: both backends refuse one where it is given (the
// open, set_timeouts), worded alike. Written as "not at least zero" so that NaN, which no
// deadline can be made of, is refused with it.
inline void require_valid_timeout(Seconds timeout, const std::string& port) {
    if (!(timeout >= Seconds::zero())) {
        throw SerialError(messages::invalid_timeout(port, timeout));
    }
}

// The read and write timeouts of an open port, as both backends keep them: refused alike,
// with the same defaults until set_timeouts() is called.
struct PortTimeouts {
    Seconds read{1.0};
    Seconds write{2.0};

    void set(Seconds new_read, Seconds new_write, const std::string& port) {
        require_valid_timeout(new_read, port);
        require_valid_timeout(new_write, port);
        read = new_read;
        write = new_write;
    }
};

std::unique_ptr<SerialPort> open_native_port(const std::string& name, const PortSettings& settings);

// The device a port name opens, as the trace shows it: the node behind a symlink, the
// device path of a COM name.
std::string native_device_name(const std::string& name);

}  // namespace serial
