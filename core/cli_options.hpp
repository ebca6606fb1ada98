// The command line's options: the top-level parser, the options both parsers share (which
// adapter to use, the integer options), and parsing.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config.hpp"

namespace vqcli {

// What --port, --name and --uid parsed. At most one of them is given (the parser excludes
// the others); an option given with an empty value is still given.
struct Selection {
    std::string port, name, uid;
    CLI::Option *port_opt = nullptr, *name_opt = nullptr, *uid_opt = nullptr;

    std::optional<std::string> by_name() const;
    std::optional<std::string> by_uid() const;
    // Neither a port nor an alias nor a UID: the only adapter found is the one.
    bool by_discovery() const;
};

// Each of --port, --name and --uid as often as it was given: the upgrade of several adapters.
struct RepeatedSelection {
    std::vector<std::string> ports, names, uids;
};

// Adds --port, --name and --uid, each excluding the others, with their help texts. With
// `repeated`, each may be given more than once: the values go there, and the selection's
// own fields hold the last of each.
void add_selection_options(CLI::App& app, Selection& selection,
                           RepeatedSelection* repeated = nullptr);

// Integer options: decimal with an optional sign (leading zeros are decimal), within
// [min, max]; anything else is a usage error. CLI11's own conversion would read 0x…, 0o…,
// 0b… and a leading 0 as octal, and clamp what is out of range.
CLI::Option* _add_integer_option(CLI::App& app, const std::string& name, long& target, long min,
                                 long max);
// --version and --jsonl, on both parsers: --version right after the help option, --jsonl
// where it is added.
void add_version_option(CLI::App& app);
CLI::Option* add_jsonl_option(CLI::App& app, bool& jsonl);

// --log FILE, on both parsers: the audit log of what the run changes.
struct LogOption {
    std::string file;
    CLI::Option* opt = nullptr;
    // The file given, even empty; nothing when the option was not given.
    std::optional<std::string> given() const;
};
void add_log_option(CLI::App& app, LogOption& log);
// --wait MS, the bound on the wait for the chosen adapter, on both parsers.
CLI::Option* add_wait_option(CLI::App& app, long& wait_ms);
// What `vqcli --version` prints: the program and the project's version.
std::string version_text();
// A parser set up as both are: the help layout, -h/--help and --version first, no Windows-style
// "/option".
std::unique_ptr<CLI::App> _new_parser(const std::string& description, const std::string& name);

inline constexpr long MAX_BAUDRATE = 0x7FFFFFFF;
inline constexpr long MAX_TIMEOUT_MS = 0x7FFFFFFF;  // about 24 days
inline constexpr long MAX_JOBS = 256;

struct CliOptions : Selection {
    long baudrate = config::DEFAULT_BAUDRATE;
    long timeout = config::DEFAULT_COMMAND_TIMEOUT_MS;
    // How long to wait for the chosen adapter to appear and answer; 0: not at all.
    long wait_ms = 0;
    std::string at_command, value;
    bool json = false;
    bool jsonl = false;
    LogOption log;
    CLI::Option* value_opt = nullptr;
};

// The parser of every command but `upgrade`.
std::unique_ptr<CLI::App> build_parser(CliOptions& options);

// Parses `args` with `app`; prints help (status 0) or a usage error (status 2) and returns
// that status, or returns nothing when the command is to run.
std::optional<int> _parse(CLI::App& app, const std::vector<std::string>& args, std::ostream& out,
                          std::ostream& err);

}  // namespace vqcli
