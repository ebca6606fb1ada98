// What an upgrade tells a script with --jsonl: its steps as progress events, each adapter's
// result, a rack's summary, and what --dry-run found. The stage tokens and the keys are what
// a script compares: once out, each keeps its meaning.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "bootloader_client.hpp"
#include "vqcli_client.hpp"

namespace vqcli {

// The adapter an event is about: the port it was chosen on, and what discovery read of it
// (absent where it was not asked: a port given by name, or --bootloader).
struct EventAdapter {
    std::string port;
    std::optional<DeviceRecord> record;
};

// The progress event for one line of the upgrade's progress, or "" for a line that is no
// step. `done` counts the payload bytes the bootloader has acknowledged, of `total`.
std::string _progress_event(const EventAdapter& adapter, const std::string& line,
                            std::size_t total);

// One adapter's end. `to`: the version it runs now, where known (the package's, or what
// --verify read); `code` and `message` for a failure: its token and its error line's text.
struct AdapterResult {
    enum class Status { ok, skipped, failed };
    Status status = Status::failed;
    std::optional<std::string> to;
    std::string code;
    std::string message;
};
std::string _result_event(const EventAdapter& adapter, const AdapterResult& result);
std::string _summary_event(std::size_t ok, std::size_t skipped, std::size_t failed);

// --dry-run: the package's description, and what an upgrade would do to one adapter.
std::string _package_event(const FirmwareInfo& info);
std::string _plan_event(const DeviceRecord& adapter, const std::string& to, bool skip);

// The blocks the session writes the payload in.
std::size_t _block_count(std::size_t payload_size);

}  // namespace vqcli
