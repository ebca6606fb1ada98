// Forms of a switch that the parser would read otherwise than the user meant, found before it
// parses: a switch given a value, and on Windows the switches that begin with a slash.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace vqcli {

// Throws UsageError (cli.hpp) for a switch given a value ("--json=0", "--bootloader=x",
// "--json=", "-h1", "-h=1"), which the parser would take as on or off, or as the help. With
// `slash_switches` (the habit of the OS, host::slash_switch_habit): an argument that is exactly
// "/?" asks for the help (throws CLI::CallForHelp), and "/port", "/JSON", "/port:COM5" where an
// option or an argument stands is a usage error that names the option's own form; where the
// command stands, so are a command in a slash's form or in other letter cases ("/list",
// "LIST") and "/bootloader", "/version". Anything else that begins with a slash stays a path or
// a value; an option's value and what follows "--" are never looked at, nor, for "name", the
// alias.
void _check_switch_forms(const CLI::App& app, const std::vector<std::string>& args,
                         bool slash_switches);

}  // namespace vqcli
