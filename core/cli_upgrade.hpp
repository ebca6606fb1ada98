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
    long baudrate = config::DEFAULT_BAUDRATE;
    long timeout = config::DEFAULT_COMMAND_TIMEOUT_MS;
    // How long to wait for the chosen adapters to appear and answer, before any trigger.
    long wait_ms = 0;
    CLI::Option* wait_opt = nullptr;
    bool jsonl = false;
    LogOption log;
    // The package checked and described, and what an upgrade would do to each adapter chosen;
    // nothing sent but discovery's questions.
    bool dry_run = false;
    // A rack: several adapters, each its own session, side by side.
    RepeatedSelection repeated;
    bool all = false;        // every adapter discovery lists
    bool skip_same = false;  // not triggered where the adapter runs the package's version
    bool verify = false;     // after REBOOT, the adapter found again and its version read
    long jobs = 0;           // sessions at once; 0: all of them
    CLI::Option* jobs_opt = nullptr;

    // Any of the rack's options: the run takes the rack's form, whatever the count.
    bool rack() const {
        return all || skip_same || verify || jobs_opt->count() > 0 || repeated.ports.size() > 1 ||
               repeated.names.size() > 1 || repeated.uids.size() > 1;
    }
};

std::unique_ptr<CLI::App> build_upgrade_parser(UpgradeOptions& options);

int _run_upgrade(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
                 bool interactive = false);

}  // namespace vqcli
