// The lines beginning "提示：" that follow an error line where the message alone leaves the
// user stuck. Standard error only; they never change the status.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "resume_command.hpp"
#include "vqcli_client.hpp"

namespace vqcli {

void _print_hint(const std::string& hint, std::ostream& err);

// The ports with the adapter's USB ID that discovery could not ask, and why (no access, held
// by another program, silent, in the bootloader); "" when there were none.
std::string _discovery_hint(const std::vector<ProbeOutcome>& outcomes);

// After an upgrade that failed once the trigger was sent: the adapter is probably in its
// bootloader, on `port` when that is known, and the command that resumes with the same
// session settings.
std::string _resume_hint(const std::string& firmware, const std::optional<std::string>& port,
                         const SessionSettings& session = {});

}  // namespace vqcli
