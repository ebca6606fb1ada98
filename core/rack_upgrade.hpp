// vqcli upgrade for a rack: several adapters, each its own session, side by side.
#pragma once

#include <ostream>

#include "cli_upgrade.hpp"

namespace vqcli {

// The adapters --all, or the repeated --port, --name and --uid, select; each upgraded as one
// upgrade is, at most --jobs at once; one result line each, then a summary. 0 when every one
// was upgraded (and, with --verify, found again at the package's version) or skipped; 130
// after Ctrl-C; 2 otherwise.
int _run_rack_upgrade(const UpgradeOptions& options, std::ostream& out, std::ostream& err);

}  // namespace vqcli
