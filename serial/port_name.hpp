// Windows port names as users type them, to the device path CreateFileW needs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace serial {

// "COM5", "com5", "COM5:", "\\.\COM5", "\\?\COM5" and "//./COM5" all give "\\.\COM5":
// COM10 and above open only through the device namespace, and "\\.\COM5:" names nothing.
std::string windows_device_path(std::string_view name);

// Whether a port name as typed may name a serial port, decided before anything opens it:
// opening a disk ("PhysicalDrive0"), a volume or a console for reading and writing is no
// harmless look. A COM name ("COM5", "\\.\com12", "COM5:") may; so may a name the system
// lists among its serial devices (`serial_devices`, the names of HARDWARE\DEVICEMAP\SERIALCOMM:
// a driver may give its ports others, such as "CNCA0"), in any letter case. Nothing else.
bool may_name_serial_port(std::string_view name, const std::vector<std::string>& serial_devices);

}  // namespace serial
