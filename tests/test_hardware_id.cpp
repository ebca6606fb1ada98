/*
 * Checks how a USB vendor and product ID pair is read from Windows hardware ID strings, either
 * from the port's own ID or from its parent node's ID, and which names count as COM port names.
 */
#include <gtest/gtest.h>

#include "serial/hardware_id.hpp"

TEST(HardwareId, UsbIdentityFromWindowsHardwareIds) {
    using Ids = std::optional<std::pair<std::uint16_t, std::uint16_t>>;
    // Taken from the rows: the prefix and field names match in any letter case, and REV and MI
    // parts after the PID are ignored. VID and PID must each be exactly four hex digits, so 048,
    // 04830 and XYZW all give nullopt. A string without VID, an empty one, and one on a non-USB
    // bus (even one carrying VID and PID joined by '+') also give nullopt.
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

TEST(HardwareId, PortsOnAVendorBusTakeTheirIdentityFromTheParentNode) {
    using Ids = std::optional<std::pair<std::uint16_t, std::uint16_t>>;
    struct Case {
        const char* hardware_id;
        const char* parent;
        Ids expected;
    };
    // When the port's own ID is already USB, its pair is used even though the hub parent carries
    // no VID. On FTDIBUS the pair comes from the USB parent. The last row shows that an FTDIBUS ID
    // holding VID_0403&PID_6001 still gives nullopt when the parent is empty.
    const Case cases[] = {
        // CDC-ACM, on the USB device itself; the parent is a hub port.
        {"USB\\VID_0483&PID_5740&REV_0200", "USB\\ROOT_HUB30\\4&1B2C3D4E&0&0",
         std::pair(0x0483, 0x5740)},
        // A function of a composite device: the parent is the composite device.
        {"USB\\VID_0483&PID_5740&REV_0200&MI_00", "USB\\VID_0483&PID_5740\\VQ0001",
         std::pair(0x0483, 0x5740)},
        // FTDI-style: the driver's own bus, the USB device above it.
        {"FTDIBUS\\COMPORT&VID_0403&PID_6001", "USB\\VID_0403&PID_6001\\A50285BI",
         std::pair(0x0403, 0x6001)},
        {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", "USB\\VID_0403&PID_6001\\A50285BI",
         std::pair(0x0403, 0x6001)},
        // Not USB at all: a motherboard UART, a Bluetooth link.
        {"ACPI\\PNP0501", "ACPI\\PNP0A08\\0", std::nullopt},
        {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002",
         "BTH\\MS_BTHBRB\\7&2F1B5E1B&0&1", std::nullopt},
        {"FTDIBUS\\COMPORT&VID_0403&PID_6001", "", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serial::usb_identity_of_port(c.hardware_id, c.parent), c.expected)
            << c.hardware_id;
    }
    // The COM prefix matches in any letter case and may be followed by one or more digits; "CO" is
    // rejected as too short, and "LPT1" and "" are rejected too.
    for (const char* name : {"COM5", "com5", "Com10"})
        EXPECT_TRUE(serial::is_com_port_name(name));
    for (const char* name : {"LPT1", "CO", ""})
        EXPECT_FALSE(serial::is_com_port_name(name));
}
