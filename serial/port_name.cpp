/*
 * Turns a typed Windows port name into a device path and decides whether that name may be opened
 * as a serial port. windows_device_path strips one namespace prefix and a trailing colon, then
 * puts the device-namespace prefix back on. may_name_serial_port applies the same steps, then
 * judges the part behind that prefix in upper case.
 */
#include "port_name.hpp"

namespace serial {

namespace {

// Only ASCII a to z change; every other byte is kept as it is.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace

std::string windows_device_path(std::string_view name) {
    // At most one prefix is removed, the first that matches.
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

bool may_name_serial_port(std::string_view name, const std::vector<std::string>& serial_devices) {
    // substr(4) drops the four-character prefix that windows_device_path always adds, so
    // "\\?\com12" becomes "COM12".
    const std::string device = upper(std::string_view(windows_device_path(name)).substr(4));
    // "COM" alone fails the length check and "COM5A" fails the digit check; "COM12" passes.
    if (device.size() > 3 && device.starts_with("COM") &&
        device.find_first_not_of("0123456789", 3) == std::string::npos) {
        return true;
    }
    for (const std::string& listed : serial_devices) {
        // An empty device never matches, not even an empty entry in the list.
        if (!device.empty() && upper(listed) == device) return true;
    }
    return false;
}

}  // namespace serial
