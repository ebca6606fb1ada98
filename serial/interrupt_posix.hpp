// The signals that request the interrupt on POSIX, for a wait that must block them until it
// lets them in atomically (ppoll), so that one arriving just before it is not missed.
#pragma once

#include <csignal>

#include "interrupt.hpp"

namespace serial {

// SIGHUP is a closed terminal or SSH session: it ends the run as Ctrl-C does, so that an
// upgrade cut off there still says where it stopped and how to resume, wherever standard
// error still goes (a log, a pipe, `nohup`'s file).
inline constexpr int INTERRUPT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace serial
