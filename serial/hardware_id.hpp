// USB vendor and product ID from a Windows hardware ID such as
// "USB\VID_0483&PID_5740&REV_0200" or "USB\VID_0483&PID_5740&MI_00".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace serial {

std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_usb_hardware_id(std::string_view id);

// The USB identity of a port: from its own hardware ID when that is a USB one, else from its
// parent device node's instance ID ("USB\VID_0403&PID_6001\A50285BI"), which drivers with a
// bus of their own ("FTDIBUS\COMPORT&VID_0403&PID_6001") sit on.
std::optional<std::pair<std::uint16_t, std::uint16_t>> usb_identity_of_port(
    std::string_view hardware_id, std::string_view parent_instance_id);

// "COM5", "com5": a serial port's name, not a printer port's (LPT1), in any letter case.
bool is_com_port_name(std::string_view name);

}  // namespace serial
