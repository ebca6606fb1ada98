#include "resume_command.hpp"

namespace vqcli {

namespace {

std::string with_settings(std::string command, const SessionSettings& session) {
    if (session.baudrate != SessionSettings{}.baudrate) {
        command += " --baudrate " + std::to_string(session.baudrate);
    }
    if (session.timeout_ms != SessionSettings{}.timeout_ms) {
        command += " --timeout " + std::to_string(session.timeout_ms);
    }
    return command;
}

std::string package_word(const std::optional<std::string>& firmware) {
    if (!firmware) return "升级包";
    // A path given after "--" may begin with a dash; the command printed has no "--", so it
    // names such a path through "./" lest it be read as options.
    return command_word(firmware->starts_with('-') ? "./" + *firmware : *firmware);
}

std::string port_word(const std::optional<std::string>& port) {
    return port ? command_word(*port) : std::string("串口");
}

}  // namespace

std::string resume_command(const std::optional<std::string>& firmware,
                           const std::optional<std::string>& port, const SessionSettings& session) {
    return with_settings(
        "vqcli upgrade " + package_word(firmware) + " --bootloader --port " + port_word(port),
        session);
}

std::string upgrade_command(const std::string& firmware, const std::string& port,
                            const SessionSettings& session) {
    return with_settings("vqcli upgrade " + package_word(firmware) + " --port " + port_word(port),
                         session);
}

}  // namespace vqcli
