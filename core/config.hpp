// Settings of the tool. The command line reads PRODUCT_NAME (product.hpp), the defaults of
// --baudrate and --timeout and DEFAULT_BOOTLOADER_WAIT_MS; the rest belong to the same set of
// settings. Each default is written here once: both parsers, the clients and the resume
// command read it from here, so a command that leaves out the defaults is one the parsers
// read back to the same settings.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "serial/serial_port.hpp"

namespace vqcli::config {

inline const std::string APP_TITLE = "VQ_HUB_R3_上位机联调工具";
inline const std::string DISPLAY_TITLE = "VQ HUB R3 联调工具";
// The serial layer's own default: a port opened without a speed runs at the tool's.
inline constexpr long DEFAULT_BAUDRATE = serial::DEFAULT_BAUDRATE;
inline const std::vector<int> BAUDRATE_OPTIONS = {9600, 57600, DEFAULT_BAUDRATE, 230400, 460800};
// How long a command waits for its reply (--timeout).
inline constexpr long DEFAULT_COMMAND_TIMEOUT_MS = 3000;
inline const std::string DEFAULT_WINDOW_SIZE = "1180x820";
// The user's home directory joined with "Desktop", computed at start-up; nothing is created.
extern const std::string DEFAULT_FIRMWARE_DIR;
extern const std::string DEFAULT_TOOL_DIR;
inline constexpr int DEFAULT_BOOTLOADER_WAIT_MS = 1500;
inline const std::string BOOTLOADER_INFO_TEXT =
    "型号: VQ HUB R3\n"
    "版本: BL1.0.0\n"
    "块大小: 1024 Byte\n"
    "最大载荷: 1024 Byte";
inline const std::vector<std::pair<std::string, std::string>> MANUAL_COMMANDS = {
    {"查询 GPIO", "AT+GPIO?"},
    {"RELAY 置 1", "AT+GPIO=SET,RELAY,1"},
    {"RELAY 置 0", "AT+GPIO=SET,RELAY,0"},
    {"BOOT 置 1", "AT+GPIO=SET,BOOT,1"},
    {"BOOT 置 0", "AT+GPIO=SET,BOOT,0"},
    {"RST 脉冲", "AT+GPIO=PULSE,RST,0,80"},
};

}  // namespace vqcli::config
