// The wire trace's outputs on this OS: standard error, or a file the user names. Every write
// is bounded and gives way to Ctrl-C, as standard output's do: a reader that stops taking
// lines costs the run one bound, and the trace, never the run's own result.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/trace.hpp"

namespace vqcli::host {

// The bound of one trace line: from the moment its write begins, the output has this long
// to take the whole line. When it has not, the line is not waited for any longer and the
// output is given up (trace::Output::Outcome::stalled). After Ctrl-C, only what the output
// takes at once is written.
inline constexpr int TRACE_LINE_BOUND_MS = 1000;

std::unique_ptr<trace::Output> trace_to_standard_error();

// A regular file to append to (made when missing), a named pipe that a program reads, or the
// null device (POSIX). Anything else (a serial port, a terminal, a device name on Windows,
// a folder) is refused, and nothing is ever written to it: `refusal` then says why.
struct TraceFile {
    std::unique_ptr<trace::Output> output;
    std::string refusal;
};
TraceFile open_trace_file(const std::filesystem::path& path);

// One line on standard error, bounded as a trace line is: for what is said about the trace
// itself, whose output may be standard error and the reason it was given up.
void say_on_standard_error(std::string_view line);

}  // namespace vqcli::host
