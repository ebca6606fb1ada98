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
#include "upgrade_steps.hpp"

namespace vqcli {

// The least --timeout an upgrade takes: each bootloader reply is waited for this long, and a
// shorter wait would end the session at its first exchange, after the trigger.
inline constexpr long MIN_SESSION_TIMEOUT_MS = 100;

struct UpgradeOptions : Selection {
    std::string firmware;
    bool bootloader = false;
    long baudrate = 115200;
    long timeout = 3000;
};

std::unique_ptr<CLI::App> build_upgrade_parser(UpgradeOptions& options);

int _run_upgrade(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
                 bool interactive = false);

}  // namespace vqcli
