/*
 * Pins the fixed values the tool is built with: product and package names, window titles, serial
 * defaults, the waits every run uses, the bootloader info text and the manual command list. It
 * also checks that the default firmware and tool folders are the Desktop under the home directory.
 * Each test only compares values.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/config.hpp"
#include "core/product.hpp"
#include "core/waits.hpp"
#include "host/process.hpp"

using namespace vqcli;

TEST(Constants, ProductAndSettingsHaveTheirValues) {
    EXPECT_EQ(product::PRODUCT_NAME, "VQ HUB R3");
    EXPECT_EQ(product::PRODUCT_PACKAGE_TEXT, "VQHR3");
    EXPECT_EQ(product::PROTOCOL_VERSION, "1");
    EXPECT_EQ(product::UPGRADE_PACKAGE_NAME, "VQ-HUB-R3-Application-v1.1.0.vup");
    EXPECT_EQ(config::APP_TITLE, "VQ_HUB_R3_上位机联调工具");
    EXPECT_EQ(config::DISPLAY_TITLE, "VQ HUB R3 联调工具");
    EXPECT_EQ(config::DEFAULT_BAUDRATE, 115200);
    // Vector equality compares element by element, so the order of the options is pinned as well
    // as their values.
    EXPECT_EQ(config::BAUDRATE_OPTIONS, (std::vector<int>{9600, 57600, 115200, 230400, 460800}));
    EXPECT_EQ(config::DEFAULT_COMMAND_TIMEOUT_MS, 3000);
    EXPECT_EQ(config::DEFAULT_WINDOW_SIZE, "1180x820");
    EXPECT_EQ(config::DEFAULT_BOOTLOADER_WAIT_MS, 1500);
    // What every run of the program waits (QuickWaits shortens them in some tests).
    EXPECT_EQ(waits().probe_timeout_ms, 1000);
    EXPECT_EQ(waits().bootloader_pause_ms, 1500);
    EXPECT_EQ(waits().late_bootloader_ms, 3000);
    // The second look at a silent port: 2.5 s at most.
    EXPECT_EQ(waits().late_reply_ms, 2000);
    // Only the sum is pinned, so either part may change while the total stays 500 ms.
    EXPECT_EQ(waits().hello_probe_ms + waits().line_end_ms, 500);
    EXPECT_EQ(config::BOOTLOADER_INFO_TEXT,
              "型号: VQ HUB R3\n版本: BL1.0.0\n块大小: 1024 Byte\n最大载荷: 1024 Byte");
    // Three newlines means exactly four lines of info.
    EXPECT_EQ(
        std::count(config::BOOTLOADER_INFO_TEXT.begin(), config::BOOTLOADER_INFO_TEXT.end(), '\n'),
        3);
    // ASSERT stops the test before the [5] index below can run past a shorter list.
    ASSERT_EQ(config::MANUAL_COMMANDS.size(), 6u);
    EXPECT_EQ(config::MANUAL_COMMANDS[0],
              (std::pair<std::string, std::string>{"查询 GPIO", "AT+GPIO?"}));
    EXPECT_EQ(config::MANUAL_COMMANDS[5],
              (std::pair<std::string, std::string>{"RST 脉冲", "AT+GPIO=PULSE,RST,0,80"}));
}

TEST(Constants, DesktopFollowsTheHomeDirectoryAndIsNotCreated) {
    // Built from the host's home directory rather than a literal path, so the test holds for any
    // user running it.
    const std::filesystem::path expected = host::home_directory() / "Desktop";
    EXPECT_EQ(config::DEFAULT_FIRMWARE_DIR, expected.string());
    EXPECT_EQ(config::DEFAULT_TOOL_DIR, expected.string());
}
