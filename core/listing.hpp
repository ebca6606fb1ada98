// The table of `vqcli list`: a header line, then one line per adapter, fields separated by
// TAB and written as the adapter reported them. The `--json` form is in json.hpp.
#pragma once

#include <string>
#include <vector>

#include "vqcli_client.hpp"

namespace vqcli::listing {

// `terminal`: the table goes to a terminal, where a field's control characters (an ESC
// sequence in an alias, a TAB that would shift the columns) are shown as \xNN, as a file
// name is by `ls`; elsewhere every field is written byte for byte.
std::string device_table(const std::vector<DeviceRecord>& records, bool terminal = false);

}  // namespace vqcli::listing
