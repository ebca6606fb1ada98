/*
 * Checks how typed port names become Windows device paths and which names may be opened as serial
 * ports.
 */
#include <gtest/gtest.h>

#include "serial/port_name.hpp"

TEST(PortName, EverySpellingUsersTypeOpensTheDevice) {
    const std::pair<const char*, const char*> cases[] = {
        {"COM5", "\\\\.\\COM5"},           {"com5", "\\\\.\\com5"},
        {"COM5:", "\\\\.\\COM5"},          {"\\\\.\\COM5", "\\\\.\\COM5"},
        {"\\\\?\\COM5", "\\\\.\\COM5"},    {"//./COM5", "\\\\.\\COM5"},
        {"//?/COM5", "\\\\.\\COM5"},       {"COM10", "\\\\.\\COM10"},
        {"\\\\.\\COM10:", "\\\\.\\COM10"},
    };
    for (const auto& [typed, device] : cases) {
        EXPECT_EQ(serial::windows_device_path(typed), device) << typed;
    }
}

TEST(PortName, OnlyANameThatMayBeASerialPortIsOpened) {
    const std::vector<std::string> listed = {"COM1", "CNCA0"};
    // Listed names match without regard to case or prefix; otherwise only COM followed by digits
    // alone passes, so a trailing space or letter fails.
    const std::pair<const char*, bool> cases[] = {
        {"COM5", true},
        {"com12", true},
        {"\\\\.\\COM10:", true},
        {"//./com3", true},
        {"CNCA0", true},  // a driver's own name, listed by the system
        {"\\\\.\\cnca0", true},
        {"CNCB0", false},  // not listed
        {"PhysicalDrive0", false},
        {"\\\\.\\PhysicalDrive0", false},
        {"\\\\.\\C:", false},
        {"C:", false},
        {"NUL", false},
        {"CONIN$", false},
        {"COM", false},
        {"COMX", false},
        {"COM5 ", false},
        {"COM5x", false},
        {"", false},
    };
    for (const auto& [typed, serial] : cases) {
        EXPECT_EQ(serial::may_name_serial_port(typed, listed), serial) << typed;
    }
    // With an empty list, a driver name is refused.
    EXPECT_FALSE(serial::may_name_serial_port("CNCA0", {}));
}
