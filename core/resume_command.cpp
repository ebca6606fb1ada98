#include "resume_command.hpp"

namespace vqcli {

std::string resume_command(const std::optional<std::string>& firmware,
                           const std::optional<std::string>& port, const SessionSettings& session) {
    std::string package = "升级包";
    if (firmware) {
        // A path given after "--" may begin with a dash; the command printed has no "--", so
        // it names such a path through "./" lest it be read as options.
        package = command_word(firmware->starts_with('-') ? "./" + *firmware : *firmware);
    }
    std::string command = "vqcli upgrade " + package + " --bootloader --port " +
                          (port ? command_word(*port) : std::string("串口"));
    if (session.baudrate != SessionSettings{}.baudrate) {
        command += " --baudrate " + std::to_string(session.baudrate);
    }
    if (session.timeout_ms != SessionSettings{}.timeout_ms) {
        command += " --timeout " + std::to_string(session.timeout_ms);
    }
    return command;
}

}  // namespace vqcli
