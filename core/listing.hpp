// The table of `vqcli list`: a header line, then one line per adapter, fields separated by
// TAB and written as the adapter reported them. The `--json` form is in json.hpp.
#pragma once

#include <string>
#include <vector>

#include "vqcli_client.hpp"

namespace vqcli::listing {

std::string device_table(const std::vector<DeviceRecord>& records);

}  // namespace vqcli::listing
