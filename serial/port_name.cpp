#include "port_name.hpp"

namespace serial {

std::string windows_device_path(std::string_view name) {
    for (std::string_view prefix : {"\\\\.\\", "\\\\?\\", "//./", "//?/"}) {
        if (name.substr(0, prefix.size()) == prefix) {
            name.remove_prefix(prefix.size());
            break;
        }
    }
    // The DOS device form "COM5:" works only without the prefix.
    if (!name.empty() && name.back() == ':') name.remove_suffix(1);
    return "\\\\.\\" + std::string(name);
}

}  // namespace serial
