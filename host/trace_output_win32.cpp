/*
 * Builds trace outputs on Windows: one that writes to standard error with a bound per line and a
 * short allowance after Ctrl-C, one that appends to a file, and a one-off line on standard error.
 */
#include <windows.h>

#include <memory>

#include "handle_output_win32.hpp"
#include "paths_win32.hpp"
#include "serial/interrupt_win32.hpp"
#include "serial/serial_port.hpp"
#include "serial/unique_handle.hpp"
#include "serial/win32_text.hpp"
#include "trace_output.hpp"

namespace vqcli::host {

namespace {

// After Ctrl-C a line still has this long: what the output takes at once.
constexpr DWORD AFTER_INTERRUPT_MS = 20;

}  // namespace

std::unique_ptr<trace::Output> trace_to_standard_error() {
    return output_to_handle(::GetStdHandle(STD_ERROR_HANDLE),
                            static_cast<DWORD>(TRACE_LINE_BOUND_MS), AFTER_INTERRUPT_MS);
}

TraceFile open_trace_file(const std::filesystem::path& path) {
    AppendFile file = open_append_file(path);
    // With no handle, the caller gets no output and the reason from opening the file.
    if (!file.handle) return {nullptr, file.why};
    return {output_to_file(std::move(file.handle)), ""};
}

void say_on_standard_error(std::string_view line) {
    // Any exception from making the output or writing is swallowed, so a message never ends the
    // caller.
    try {
        trace_to_standard_error()->write(line);
    } catch (...) {
    }
}

}  // namespace vqcli::host
