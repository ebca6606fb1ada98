// Between a look at a port's name (discovery, the trigger) and an open of that name, the name
// can pass to another device: a re-plug, a udev rename, one of several adapters restarting at
// once. A port opened for an adapter found earlier is checked before anything touches it.
#pragma once

#include <string>

#include "serial/serial_port.hpp"

namespace vqcli {

// Throws Error, naming the port, the place the adapter was found at and what the port is now,
// when the open `port` is not at `device`'s USB place.
void _require_usb_place(const serial::SerialPort& port, const std::string& name,
                        const serial::UsbDevice& device);

}  // namespace vqcli
