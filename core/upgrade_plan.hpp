// vqcli upgrade --dry-run: the package checked and described, and what an upgrade would do
// to each adapter chosen, with nothing sent beyond discovery's questions.
#pragma once

#include <ostream>

#include "cli_upgrade.hpp"

namespace vqcli {

// Without --port, --name, --uid or --all only the package is described, and no port is
// opened: a package can be checked where no adapter is attached. 0 when the package is
// sound and every adapter chosen was found; 2 otherwise.
int _run_dry_run(const UpgradeOptions& options, std::ostream& out, std::ostream& err);

}  // namespace vqcli
