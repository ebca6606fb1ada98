// What Windows needs besides the request: an event for waits, a write that Ctrl-C cancels,
// and the last clean-up when the process ends without returning from main.
#pragma once

#include <windows.h>

#include "interrupt.hpp"

namespace serial {

// Set once Ctrl-C has come, for waits that must end at it.
HANDLE interrupt_event();

// Marks a synchronous write on the main thread for as long as it lives. A write to a pipe
// that nobody reads blocks in WriteFile, which the event cannot wake: while one is marked,
// the handler cancels it with CancelSynchronousIo.
class CancellableWrite {
public:
    CancellableWrite();
    ~CancellableWrite();
    CancellableWrite(const CancellableWrite&) = delete;
    CancellableWrite& operator=(const CancellableWrite&) = delete;
};

// `action` runs when the process is about to end without returning from main: a second
// Ctrl-C, the console window closing, the user logging off. It runs on the handler's thread.
void run_at_forced_end(void (*action)());

}  // namespace serial
