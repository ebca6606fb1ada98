#include <windows.h>

#include <atomic>

#include "interrupt_win32.hpp"
#include "serial_port.hpp"

namespace serial {

namespace {
std::atomic<bool> g_interrupt{false};
}

HANDLE interrupt_event() {
    // Manual reset: once Ctrl-C has come it stays signalled, for every later wait too.
    static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

// Called on the console control handler's own thread, while the main thread may be
// waiting on the port: the event wakes that wait.
void request_interrupt() noexcept {
    g_interrupt = true;
    ::SetEvent(interrupt_event());
}

bool interrupt_requested() noexcept { return g_interrupt; }

}  // namespace serial
