// Linux enumeration over a tree laid out as the kernel's.
#include <gtest/gtest.h>

#include "fake_sysfs.hpp"
#include "serial/natural_order.hpp"

using namespace testing_support;

// Ports are added out of order so that the sorting in list_ports is what decides the order checked
// below.
TEST(Enumerate, ListsSerialPortsWithTheirUsbIdentityInNaturalOrder) {
    FakeSysfs sys;
    sys.add_usb_acm("ttyACM10", "0483", "5740");
    sys.add_usb_acm("ttyACM2", "0483", "5740");
    sys.add_usb_acm("ttyACM0", "1234", "0001");
    sys.add_usb_serial("ttyUSB0", "0403", "6001");
    sys.add_platform_uart("ttyS0", "4");
    sys.add_platform_uart("ttyS5", "0");
    sys.add_virtual("tty1");
    sys.add_virtual("console");

    auto ports = serial::list_ports(sys.roots());
    // Each listed name is the full node path under the fake dev root, not the bare kernel name.
    const std::string dev = sys.roots().dev.string() + "/";
    struct Expected {
        std::string name;
        std::optional<std::uint16_t> vid, pid;
    };
    // ttyACM2 comes before ttyACM10 because their numbers are compared by value. ttyS0 has no USB
    // pair, and ttyS5, tty1 and console are not listed at all.
    const std::vector<Expected> expected = {
        {"ttyACM0", 0x1234, 0x0001},  {"ttyACM2", 0x0483, 0x5740},
        {"ttyACM10", 0x0483, 0x5740}, {"ttyS0", std::nullopt, std::nullopt},
        {"ttyUSB0", 0x0403, 0x6001},
    };
    // ASSERT rather than EXPECT, so that the loop never indexes past either vector.
    ASSERT_EQ(ports.size(), expected.size());
    for (std::size_t i = 0; i < ports.size(); ++i) {
        EXPECT_EQ(ports[i].name, dev + expected[i].name);
        EXPECT_EQ(ports[i].vid, expected[i].vid) << expected[i].name;
        EXPECT_EQ(ports[i].pid, expected[i].pid) << expected[i].name;
    }
}

TEST(Enumerate, MissingSysfsGivesNoPorts) {
    TempDir empty;
    // A sys root that does not exist gives an empty list; a throw here would fail the test.
    EXPECT_TRUE(serial::list_ports({empty.path() / "sys", empty.path() / "dev"}).empty());
}

TEST(NaturalOrder, NumbersCompareByValue) {
    EXPECT_TRUE(serial::natural_less("ttyACM2", "ttyACM10"));
    EXPECT_FALSE(serial::natural_less("ttyACM10", "ttyACM2"));
    EXPECT_TRUE(serial::natural_less("COM9", "COM10"));
    // The first differing letters ('A' and 'U') decide this comparison before any number is
    // reached, and the last line shows the comparison is strict.
    EXPECT_TRUE(serial::natural_less("ttyACM1", "ttyUSB0"));
    EXPECT_FALSE(serial::natural_less("COM5", "COM5"));
}
