// Ctrl-C, for the whole program: one request that every wait ends at (the port's, the
// standard streams', the trace's, a pause's), and the handler that makes it. One
// implementation per OS.
#pragma once

#include "serial_port.hpp"

namespace serial {

// The exit status of a run that Ctrl-C ended, as a POSIX shell reports a process that SIGINT
// ended (128 + 2), on every OS.
inline constexpr int INTERRUPTED_STATUS = 130;

// From here Ctrl-C (and SIGTERM and SIGHUP on POSIX, Ctrl-Break on Windows) requests the
// interrupt instead of ending the process, so that the port is closed on the way out; a
// second one (but for SIGHUP) ends the process.
void install_interrupt_handler();

// Asks every pending and future wait to fail with InterruptedError.
// Safe to call from a signal handler.
void request_interrupt() noexcept;
bool interrupt_requested() noexcept;

// Throws InterruptedError once the interrupt is requested: for work between the waits that
// end by themselves, such as reading a package or going on to the next step.
inline void check_interrupt() {
    if (interrupt_requested()) throw InterruptedError();
}

}  // namespace serial
