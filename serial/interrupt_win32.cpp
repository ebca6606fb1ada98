#include "interrupt_win32.hpp"

#include <atomic>

namespace serial {

namespace {

std::atomic<bool> g_interrupt{false};

// The handler runs on a thread of its own; CancelSynchronousIo needs the main thread's real
// handle, taken at installation (the pseudo handle of GetCurrentThread would name the
// handler's own thread). It lives as long as the process: the handler may run until its end.
HANDLE g_main_thread = nullptr;
std::atomic<bool> g_main_thread_writing{false};
std::atomic<void (*)()> g_forced_end{nullptr};

BOOL WINAPI on_control(DWORD type) {
    static std::atomic<bool> handled{false};
    if ((type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) && !handled.exchange(true)) {
        request_interrupt();
        // From here, while the main thread is inside a marked write, the write is cancelled
        // every 10 ms for at most 100 ms: a cancel that comes just before the main thread
        // enters WriteFile finds nothing to cancel. The loop ends when a cancel succeeds,
        // when the write returns by itself, or when the time is up; a second Ctrl-C still
        // ends the process.
        for (int i = 0; i < 10 && g_main_thread_writing; ++i) {
            if (g_main_thread != nullptr && ::CancelSynchronousIo(g_main_thread)) break;
            ::Sleep(10);
        }
        return TRUE;
    }
    // Whichever way, the process ends without returning from main: this is the last chance.
    if (void (*action)() = g_forced_end.load(); action != nullptr) action();
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
        // A second Ctrl-C: whatever the first is still waiting for (a write that no cancel
        // reaches, a driver that does not complete one) is not waited for again. The run ends
        // here, at once and with the status of an interrupted run; the default handler would
        // give 0xC000013A (0 under Wine). No clean-up of the process's own runs after this: what
        // it wrote is with the system already, which closes its handles, the port's included.
        ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(INTERRUPTED_STATUS));
    }
    // The window is closing, or the user logging off: the system ends the process.
    return FALSE;
}

}  // namespace

HANDLE interrupt_event() {
    // Manual reset: once Ctrl-C has come it stays signalled, for every later wait too.
    static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

void install_interrupt_handler() {
    // A process started with start /b or CREATE_NEW_PROCESS_GROUP inherits "ignore Ctrl-C",
    // which would keep the handler from ever being called.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    if (g_main_thread == nullptr) {
        ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                          &g_main_thread, THREAD_TERMINATE, FALSE, 0);
    }
    ::SetConsoleCtrlHandler(on_control, TRUE);
}

// Called on the console control handler's own thread, while the main thread may be
// waiting on the port: the event wakes that wait.
void request_interrupt() noexcept {
    g_interrupt = true;
    ::SetEvent(interrupt_event());
}

bool interrupt_requested() noexcept { return g_interrupt; }

// Set before the caller reads the request, so that a Ctrl-C coming after the read sees the
// write and cancels it.
CancellableWrite::CancellableWrite() { g_main_thread_writing = true; }
CancellableWrite::~CancellableWrite() { g_main_thread_writing = false; }

void run_at_forced_end(void (*action)()) { g_forced_end = action; }

}  // namespace serial
