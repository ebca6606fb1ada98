#include <csignal>

#include "serial_port.hpp"

namespace serial {

namespace {
volatile std::sig_atomic_t g_interrupt = 0;
}

// Called from a signal handler: a flag and nothing else. The handler is installed without
// SA_RESTART, so a poll() already waiting returns with EINTR and sees the flag.
void request_interrupt() noexcept { g_interrupt = 1; }
bool interrupt_requested() noexcept { return g_interrupt != 0; }

}  // namespace serial
