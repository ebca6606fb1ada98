// vqcli upgrade: its parser, and the steps from the package's check to the session.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli_options.hpp"
#include "serial/serial_port.hpp"

namespace vqcli {

// The least --timeout an upgrade takes: each bootloader reply is waited for this long, and a
// shorter wait would end the session at its first exchange, after the trigger.
inline constexpr long MIN_SESSION_TIMEOUT_MS = 100;

struct UpgradeOptions : Selection {
    std::string firmware;
    bool bootloader = false;
    long baudrate = 115200;
    long timeout = 3000;
    bool jsonl = false;
};

std::unique_ptr<CLI::App> build_upgrade_parser(UpgradeOptions& options);

int _run_upgrade(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
                 bool interactive = false);

// The port the upgrade session is to open after the trigger and the pause. `device` is the
// USB device that the trigger reached on `port` (absent: not a USB port, or Windows).
// Throws when that device's place has no port now, without opening anything.
std::string _bootloader_port(const std::string& port,
                             const std::optional<serial::UsbDevice>& device);

}  // namespace vqcli
