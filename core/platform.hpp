// What the front end needs from the operating system, one implementation per OS.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace vqcli::platform {

std::filesystem::path home_directory();

// The process arguments without the program name, as UTF-8. POSIX takes them from main's
// argv; Windows reads the wide command line instead.
std::vector<std::string> process_arguments(int argc, char** argv);

// Streams that put UTF-8 bytes on the console or pipe unchanged, whatever the locale.
std::ostream& standard_output();
std::ostream& standard_error();

bool standard_output_is_terminal();

// Switches the console to UTF-8 where that is a setting of its own; failures are ignored.
void set_console_utf8();

// Ctrl-C makes pending serial waits fail instead of killing the process, so that the
// port is closed on the way out.
void install_interrupt_handler();

// A pause that an interrupt cuts short.
void pause_ms(int milliseconds);

}  // namespace vqcli::platform
