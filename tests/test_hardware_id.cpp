#include <gtest/gtest.h>

#include "serial/hardware_id.hpp"

TEST(HardwareId, UsbIdentityFromWindowsHardwareIds) {
    using Ids = std::optional<std::pair<std::uint16_t, std::uint16_t>>;
    const std::pair<const char*, Ids> cases[] = {
        {"USB\\VID_0483&PID_5740&REV_0200", std::pair(0x0483, 0x5740)},
        {"USB\\VID_0483&PID_5740", std::pair(0x0483, 0x5740)},
        {"USB\\VID_0483&PID_5740&MI_00", std::pair(0x0483, 0x5740)},
        {"USB\\VID_0483&PID_5740&REV_0200&MI_00", std::pair(0x0483, 0x5740)},
        {"usb\\vid_0483&pid_5740&rev_0200", std::pair(0x0483, 0x5740)},
        {"USB\\VID_1A86&PID_7523&REV_0264", std::pair(0x1A86, 0x7523)},
        {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", std::nullopt},  // a vendor bus
        {"ACPI\\PNP0501", std::nullopt},
        {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002", std::nullopt},
        {"USB\\VID_048&PID_5740", std::nullopt},
        {"USB\\VID_04830&PID_5740", std::nullopt},
        {"USB\\VID_XYZW&PID_5740", std::nullopt},
        {"USB\\PID_5740", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [id, expected] : cases) {
        EXPECT_EQ(serial::parse_usb_hardware_id(id), expected) << id;
    }
}
