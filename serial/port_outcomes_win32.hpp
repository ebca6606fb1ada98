// What the Win32 serial backend makes of the system's answers where Wine cannot show the
// answer a Windows driver gives: small decisions, kept apart so that they are tested alone.
#pragma once

#include <windows.h>

namespace serial {

// An open of a COM port that failed with `code` because another program holds it (Windows
// opens COM ports exclusively): worth waiting for, and called busy when the wait runs out.
bool is_held_by_another_program(DWORD code);

// What an open that failed with `code` comes to. A port held by another program is tried
// again while the open's wait (PortSettings::busy_wait) lasts, then called busy; a name that
// does not exist fails at once, unless the open waits for it too
// (PortSettings::wait_for_missing_name), as for a busy port; every other failure is the
// system's reason, at once.
enum class FailedOpen { try_again, busy, missing, failed };
FailedOpen after_failed_open(DWORD code, bool wait_for_missing_name, bool time_left);

// An I/O call on an open port that failed with `code` because the device went away (pulled
// out, or restarted and enumerated anew): each driver has its own code for it, and it is
// told as a disconnect.
bool is_gone(DWORD code);

// ClearCommError, which a flush watches the output queue with, failed with `code` because
// the driver does not implement it: the queue cannot be watched, and counts as empty.
bool has_no_queue_status(DWORD code);

// A transfer whose wait ran out is cancelled, and it may complete while the cancel is on its
// way: what it moved by then counts (a read's bytes are kept, a short write shows as short).
// `completed` and `done` are GetOverlappedResult's answer after the cancel. Returns 0, or
// ERROR_SEM_TIMEOUT when nothing moved.
DWORD outcome_of_cancelled_transfer(BOOL completed, DWORD done);

}  // namespace serial
