// The signals that request the interrupt on POSIX, for a wait that must block them until it
// lets them in atomically (ppoll), so that one arriving just before it is not missed.
#pragma once

#include <csignal>

#include "interrupt.hpp"

namespace serial {

inline constexpr int INTERRUPT_SIGNALS[] = {SIGINT, SIGTERM};

}  // namespace serial
