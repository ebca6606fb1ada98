#include <signal.h>

#include "interrupt_posix.hpp"

namespace serial {

namespace {

volatile std::sig_atomic_t g_interrupt = 0;

extern "C" void on_interrupt(int) { request_interrupt(); }

}  // namespace

void install_interrupt_handler() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART, so a blocked poll() returns at once with EINTR and sees the flag; a
    // second Ctrl-C kills outright.
    action.sa_flags = SA_RESETHAND;
    for (int number : INTERRUPT_SIGNALS)
        ::sigaction(number, &action, nullptr);
}

// Called from the signal handler: a flag and nothing else.
void request_interrupt() noexcept { g_interrupt = 1; }
bool interrupt_requested() noexcept { return g_interrupt != 0; }

}  // namespace serial
