// What the front end prints besides the replies: the help, errors, and the check that
// standard output took everything written to it.
#pragma once

#include <CLI/CLI.hpp>
#include <exception>
#include <ostream>
#include <string>

namespace vqcli {

// Prints the help; output that cannot be written is reported as a failure (status 2).
int _print_help(const CLI::App& app, std::ostream& out, std::ostream& err);
// Flushes `out` and throws when anything written to it was lost.
void _finish_output(std::ostream& out);
std::string _output_failure_message();
// Throws the interrupted error after Ctrl-C, the output failure otherwise.
[[noreturn]] void _throw_output_failure();

// The one place where errors become "错误：" + message and an exit status.
int _report_error(const std::exception& e, std::ostream& err);

}  // namespace vqcli
