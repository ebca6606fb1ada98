// Which adapter a command talks to.
#pragma once

#include <optional>
#include <string>

#include "vqcli_client.hpp"

namespace vqcli {

// Selects the adapter: a non-empty port as given, else by alias and/or UID, else the only one.
void _choose_port(VqcliClient& client, const std::string& port,
                  const std::optional<std::string>& name, const std::optional<std::string>& uid);
VqcliClient _port_client(const std::string& port, long baudrate, long timeout,
                         const std::optional<std::string>& name = std::nullopt,
                         const std::optional<std::string>& uid = std::nullopt);

}  // namespace vqcli
