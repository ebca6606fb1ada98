// Writes to a Windows handle that end by themselves or give way: a file on a disk is written
// as it is; a pipe or a console, whose write waits for its reader where nothing can end it,
// is written by a thread of its own, which the caller waits for within a bound and Ctrl-C.
#pragma once

#include <windows.h>

#include <memory>

#include "common/trace.hpp"
#include "serial/unique_handle.hpp"

namespace vqcli::host {

// Each write has `bound_ms` (INFINITE: as long as its reader takes) from its start to go out,
// and after Ctrl-C only `after_interrupt_ms`: what the reader takes about at once. A write not
// done by then is not waited for any longer (Outcome::stalled, or ::interrupted when Ctrl-C
// ended the wait), and no later one is tried. The handle is not owned.
std::unique_ptr<trace::Output> output_to_handle(HANDLE handle, DWORD bound_ms,
                                                DWORD after_interrupt_ms);

// A file on a disk that the output owns.
std::unique_ptr<trace::Output> output_to_file(serial::UniqueHandle file);

}  // namespace vqcli::host
