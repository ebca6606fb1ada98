// The one wait for a descriptor to take bytes again, shared by standard output and the trace.
#pragma once

#include <chrono>
#include <optional>

namespace vqcli::host {

enum class Writable { ready, timed_out, interrupted };

// Waits until `fd` takes bytes (or reports an error, which the next write then says), until
// `deadline` when there is one, or until Ctrl-C, SIGTERM or SIGHUP. Once one has come, only a
// descriptor that takes bytes at once is ready: a reader that has stopped must not hold the
// program on its way out.
Writable wait_writable(int fd, std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace vqcli::host
