// What the front end needs from the operating system around its process (arguments,
// environment, standard streams, console, pauses), one implementation per OS.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vqcli::host {

std::filesystem::path home_directory();

// The process arguments without the program name, as UTF-8. POSIX takes them from main's
// argv; Windows reads the wide command line instead.
std::vector<std::string> process_arguments(int argc, char** argv);

// An environment variable's value as UTF-8, or nothing when it is not set. Windows reads it
// wide and converts it as it converts the arguments: a path in it opens what it names.
std::optional<std::string> environment_variable(const char* name);

// Run before anything else is opened: standard streams that are closed are opened on the
// null device, so that no port or file can become one of them and receive the program's
// output; a reader that goes away makes writes fail instead of killing the process.
void prepare_standard_streams();

// Streams that put UTF-8 bytes on the console or pipe unchanged, whatever the locale.
// A write that fails sets the stream's badbit.
std::ostream& standard_output();
std::ostream& standard_error();
// The system's description of the last write to standard output that failed, or "".
std::string standard_output_failure();

bool standard_output_is_terminal();

// While set, each flush of standard output and standard error has `bound` from its start to
// go out; what a reader has not taken by then is lost and the stream fails (its reason: the
// reader did not take it in time). For work that must not wait on a reader that has stopped,
// such as an upgrade in progress. Unset: a write waits for its reader (Ctrl-C still ends it).
void bound_standard_streams(std::optional<std::chrono::milliseconds> bound);

// Switches the console to UTF-8 where that is a setting of its own; failures are ignored.
void set_console_utf8();

// A pause that Ctrl-C cuts short (serial/interrupt.hpp).
void pause_ms(int milliseconds);

// True where programs habitually take switches that begin with a slash ("/?", "/port"), so
// that the front end knows them for what the user meant: Windows.
bool slash_switch_habit();

}  // namespace vqcli::host
