// USB vendor and product ID from a Windows hardware ID such as
// "USB\VID_0483&PID_5740&REV_0200" or "USB\VID_0483&PID_5740&MI_00".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace serial {

std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_usb_hardware_id(std::string_view id);

}  // namespace serial
