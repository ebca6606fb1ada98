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
    for (int number : INTERRUPT_SIGNALS) {
        if (number == SIGHUP) {
            // Started under nohup (SIGHUP ignored): the run was asked to outlive its terminal.
            struct sigaction before {};
            if (::sigaction(SIGHUP, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) {
                continue;
            }
        }
        // No SA_RESTART, so a blocked poll() returns at once with EINTR and sees the flag; a
        // second Ctrl-C or SIGTERM kills outright. A hangup is not a request made twice: it
        // comes again from the shell that passes its own on to its jobs, and then from the
        // kernel as that shell goes, and neither may kill the run on its way out.
        action.sa_flags = number == SIGHUP ? 0 : SA_RESETHAND;
        ::sigaction(number, &action, nullptr);
    }
}

// Called from the signal handler: a flag and nothing else.
void request_interrupt() noexcept { g_interrupt = 1; }
bool interrupt_requested() noexcept { return g_interrupt != 0; }

}  // namespace serial
