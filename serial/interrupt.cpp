/*
 * Holds the interrupt request as a signal-atomic flag that requests set and queries read.
 */
#include <csignal>

#include "serial_port.hpp"

namespace serial {

namespace {
volatile std::sig_atomic_t g_interrupt = 0;
}

void request_interrupt() noexcept { g_interrupt = 1; }
bool interrupt_requested() noexcept { return g_interrupt != 0; }

}  // namespace serial
