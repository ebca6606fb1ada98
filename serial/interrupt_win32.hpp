// The event that request_interrupt() sets, for waits that must end at Ctrl-C.
#pragma once

#include <windows.h>

namespace serial {

HANDLE interrupt_event();

}  // namespace serial
