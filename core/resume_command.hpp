// The command that writes a package to an adapter left in its bootloader, as the hints and
// errors print it for the user to copy into a shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"

namespace vqcli {

// The options of an upgrade that the session keeps to: a resumed session needs the same
// ones, and the command names those that differ from the defaults.
struct SessionSettings {
    long baudrate = config::DEFAULT_BAUDRATE;
    long timeout_ms = config::DEFAULT_COMMAND_TIMEOUT_MS;
};

// "vqcli upgrade PACKAGE --bootloader --port PORT" with the settings that are not the
// defaults, each word quoted for this system's shells. An unknown package or port is named
// by a placeholder for the user to replace.
std::string resume_command(const std::optional<std::string>& firmware,
                           const std::optional<std::string>& port,
                           const SessionSettings& session = {});

// "vqcli upgrade PACKAGE --port PORT" with the settings that are not the defaults: the
// upgrade of an adapter that still runs its application, named explicitly.
std::string upgrade_command(const std::string& firmware, const std::string& port,
                            const SessionSettings& session = {});

// `s` as one word that the shells of this system read back as exactly `s`, on one line:
// on POSIX for sh, bash and zsh; on Windows for cmd and PowerShell (README: where they
// differ).
std::string command_word(std::string_view s);

}  // namespace vqcli
