// Which adapter a command talks to.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vqcli_client.hpp"

namespace vqcli {

// Selects the adapter: a non-empty port as given, else by alias and/or UID, else the only one.
// With `wait_ms`, an adapter that is not there yet is looked for again until it is there and
// answers, for up to `wait_ms`: a port given is asked "AT" until it answers; discovery is
// run again until it finds the adapter. What is still missing then fails as it would have at
// once; what waiting cannot mend (two adapters where one is asked for) fails at once. A
// discovery begun before the bound is let finish; Ctrl-C ends the wait.
void _choose_port(VqcliClient& client, const std::string& port,
                  const std::optional<std::string>& name, const std::optional<std::string>& uid,
                  long wait_ms = 0);
VqcliClient _port_client(const std::string& port, long baudrate, long timeout,
                         const std::optional<std::string>& name = std::nullopt,
                         const std::optional<std::string>& uid = std::nullopt, long wait_ms = 0);
// `look` again, for up to `wait_ms`, for as long as it fails because an adapter it looks for
// is not there (NoDeviceError); its failure at the bound is the one thrown. Ctrl-C ends it.
void _look_until_found(long wait_ms, const std::function<void()>& look);
// Discovery for `list`: with `wait_ms`, run again until it finds an adapter, for up to
// `wait_ms`; none by then is the empty list.
std::vector<DeviceRecord> _discover(VqcliClient& client, long wait_ms = 0);

}  // namespace vqcli
