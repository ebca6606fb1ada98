// What each OS's backend provides beneath open_serial_port().
#pragma once

#include <memory>
#include <string>

#include "serial_port.hpp"

namespace serial {

std::unique_ptr<SerialPort> open_native_port(const std::string& name, const PortSettings& settings);

// The device a port name opens, as the trace shows it: the node behind a symlink, the
// device path of a COM name.
std::string native_device_name(const std::string& name);

}  // namespace serial
