/*
 * Reads USB vendor and product IDs from Windows hardware ID strings and recognises COM port names;
 * input is first folded to upper case, so parsing only needs upper-case hex digits.
 */
#include "hardware_id.hpp"

#include <string>

namespace serial {

namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Four hex digits right after `key` (at the start or after '\' or '&'), else nothing.
std::optional<std::uint16_t> field(const std::string& id, const std::string& key) {
    // For "USB\VID_0483&PID_5740&REV_0200", "VID_" sits at 4 after '\', so start is 8 and "0483"
    // gives 0x0483; the following '&' is accepted.
    for (std::size_t at = id.find(key); at != std::string::npos; at = id.find(key, at + 1)) {
        // A key inside a longer word, as in "XVID_", is skipped and the search resumes one
        // character on.
        if (at != 0 && id[at - 1] != '\\' && id[at - 1] != '&') continue;
        std::size_t start = at + key.size();
        if (start + 4 > id.size()) return std::nullopt;
        unsigned value = 0;
        for (std::size_t i = start; i < start + 4; ++i) {
            char c = id[i];
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (digit < 0) return std::nullopt;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        // A fifth character that is not a separator, as in "VID_04830", means the field is not
        // four digits.
        if (start + 4 < id.size() && id[start + 4] != '&' && id[start + 4] != '\\')
            return std::nullopt;
        return static_cast<std::uint16_t>(value);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_usb_hardware_id(std::string_view raw) {
    const std::string id = upper(raw);
    // USB devices, and composite-device functions enumerated by usbccgp.
    if (id.rfind("USB\\", 0) != 0) return std::nullopt;
    auto vid = field(id, "VID_");
    auto pid = field(id, "PID_");
    if (!vid || !pid) return std::nullopt;
    return std::pair(*vid, *pid);
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> usb_identity_of_port(
    std::string_view hardware_id, std::string_view parent_instance_id) {
    // "FTDIBUS\COMPORT&VID_0403&PID_6001" lacks the "USB\" prefix, so the parent's ID is parsed
    // instead.
    if (auto own = parse_usb_hardware_id(hardware_id)) return own;
    return parse_usb_hardware_id(parent_instance_id);
}

// Names shorter than three characters give a shorter string and never match.
bool is_com_port_name(std::string_view name) { return upper(name.substr(0, 3)) == "COM"; }

}  // namespace serial
