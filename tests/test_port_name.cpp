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
