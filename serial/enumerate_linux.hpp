// Linux enumeration from sysfs, with the roots as parameters so that tests can lay out a
// tree of their own.
#pragma once

#include <filesystem>
#include <vector>

#include "serial_port.hpp"

namespace serial {

struct EnumerationRoots {
    std::filesystem::path sysfs = "/sys";
    std::filesystem::path dev = "/dev";
};

std::vector<PortInfo> list_ports(const EnumerationRoots& roots);

// The roots used by list_ports() without arguments; the system's unless changed here.
void set_default_enumeration_roots(const EnumerationRoots& roots);

// The USB device of an open tty descriptor, by its device number (see usb_device_of).
std::optional<UsbDevice> usb_device_of_fd(int fd);

}  // namespace serial
