// Windows port names as users type them, to the device path CreateFileW needs.
#pragma once

#include <string>
#include <string_view>

namespace serial {

// "COM5", "com5", "COM5:", "\\.\COM5", "\\?\COM5" and "//./COM5" all give "\\.\COM5":
// COM10 and above open only through the device namespace, and "\\.\COM5:" names nothing.
std::string windows_device_path(std::string_view name);

}  // namespace serial
