// The JSON text of the device list: ", " and ": " separators, no other white space,
// non-ASCII written as itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vqcli_client.hpp"

namespace vqcli::json {

std::string quote(std::string_view text);
std::string device_list(const std::vector<DeviceRecord>& records);

}  // namespace vqcli::json
