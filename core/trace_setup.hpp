// Where VQCLI_TRACE sends the wire trace.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vqcli {

// Starts the wire trace when `setting` (the value of VQCLI_TRACE) asks for one: unset, empty
// or "0", white space around it aside, is none; a value with a "/" or "\" in it is a file to
// append to; any other value is standard error. A value in double quotes, or a file that
// cannot be opened or is no file, is said once on `err`, and the run goes on untraced. The
// trace begins with the command line.
void _start_trace(const std::optional<std::string>& setting, const std::vector<std::string>& args,
                  std::ostream& err);

}  // namespace vqcli
