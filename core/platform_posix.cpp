#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "platform.hpp"
#include "serial/serial_port.hpp"

namespace vqcli::platform {

std::filesystem::path home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return pw->pw_dir;
    }
    return "/";
}

std::vector<std::string> process_arguments(int argc, char** argv) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

// Narrow streams pass bytes through untouched here; UTF-8 text stays UTF-8 under LANG=C.
std::ostream& standard_output() { return std::cout; }
std::ostream& standard_error() { return std::cerr; }

bool standard_output_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

void set_console_utf8() {}

namespace {
extern "C" void on_interrupt(int) { serial::request_interrupt(); }
}  // namespace

void install_interrupt_handler() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART, so a blocked poll() returns at once; a second Ctrl-C kills outright.
    action.sa_flags = SA_RESETHAND;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace vqcli::platform
