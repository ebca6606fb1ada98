// vqcli upgrade for a rack: several adapters, each its own session, side by side.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli_upgrade.hpp"
#include "vqcli_client.hpp"

namespace vqcli {

// The adapters --all, or the repeated --port, --name and --uid, select; each upgraded as one
// upgrade is, at most --jobs at once; one result line each, then a summary. 0 when every one
// was upgraded (and, with --verify, found again at the package's version) or skipped; 130
// after Ctrl-C; 2 otherwise.
// With --jsonl, a result event each and the summary event instead of those lines.
int _run_rack_upgrade(const UpgradeOptions& options, std::ostream& out, std::ostream& err);

// The adapters --all, or the repeated --port, --name and --uid, select, each once, in the
// order named (--all: as discovery found them), looked for again while one is missing, for
// up to --wait. A value that selects no adapter or several refuses the run before anything
// is sent to any of them; so does --all that finds none.
std::vector<DeviceRecord> _chosen_adapters(const UpgradeOptions& options, VqcliClient& finder);
// "UID …，别名 …", as an adapter's result line names it.
std::string _adapter_facts(const DeviceRecord& adapter);

}  // namespace vqcli
