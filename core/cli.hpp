// The command-line front end: parses, picks the adapter, runs one command, prints, and
// turns the outcome into the exit status (0 accepted, 1 refused by the adapter, 2 failed).
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli_options.hpp"
#include "usage_error.hpp"
#include "vqcli_client.hpp"

namespace vqcli {

struct CliOptions : Selection {
    long baudrate = 115200;
    long timeout = 3000;
    std::string at_command, value;
    bool json = false;
    CLI::Option* value_opt = nullptr;
};

struct UpgradeOptions : Selection {
    std::string firmware;
    bool bootloader = false;
    long baudrate = 115200;
    long timeout = 3000;
};

// The whole program: main's arguments in, exit status out.
int run_cli(int argc, char** argv);
// `interactive`: standard output is a terminal, where upgrade progress is redrawn in place.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            bool interactive = false);

std::unique_ptr<CLI::App> build_parser(CliOptions& options);
std::unique_ptr<CLI::App> build_upgrade_parser(UpgradeOptions& options);
void configure_console_encoding();
// The alias rule of `name VALUE`; throws ValueError with the rule's text.
void _check_alias(const std::string& alias);

int _run_upgrade(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
                 bool interactive = false);
// Selects the adapter: a non-empty port as given, else by alias and/or UID, else the only one.
void _choose_port(VqcliClient& client, const std::string& port,
                  const std::optional<std::string>& name, const std::optional<std::string>& uid);
VqcliClient _port_client(const std::string& port, long baudrate, long timeout,
                         const std::optional<std::string>& name = std::nullopt,
                         const std::optional<std::string>& uid = std::nullopt);

// Prints the help; output that cannot be written is reported as a failure (status 2).
int _print_help(const CLI::App& app, std::ostream& out, std::ostream& err);
// Flushes `out` and throws when anything written to it was lost.
void _finish_output(std::ostream& out);
std::string _output_failure_message();
// Throws the interrupted error after Ctrl-C, the output failure otherwise.
[[noreturn]] void _throw_output_failure();

// The port the upgrade session is to open after the trigger and the pause. `device` is the
// USB device that the trigger reached on `port` (absent: not a USB port, or Windows).
// Throws when that device's place has no port now, without opening anything.
std::string _bootloader_port(const std::string& port,
                             const std::optional<serial::UsbDevice>& device);

// Parses `args` with `app`; prints help (status 0) or a usage error (status 2) and returns
// that status, or returns nothing when the command is to run.
std::optional<int> _parse(CLI::App& app, const std::vector<std::string>& args, std::ostream& out,
                          std::ostream& err);
// A usage error found after parsing: usage line, "<program>: error: <message>", status 2.
int _usage_error(const CLI::App& app, const std::string& message, std::ostream& err);

// The one place where errors become "错误：" + message and an exit status.
int _report_error(const std::exception& e, std::ostream& err);

// Starts the wire trace when `setting` (the value of VQCLI_TRACE) asks for one: unset, empty
// or "0", white space around it aside, is none; a value with a "/" or "\" in it is a file to
// append to; any other value is standard error. A value in double quotes, or a file that
// cannot be opened or is no file, is said once on `err`, and the run goes on untraced. The
// trace begins with the command line.
void _start_trace(const std::optional<std::string>& setting, const std::vector<std::string>& args,
                  std::ostream& err);

}  // namespace vqcli
