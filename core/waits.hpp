// The fixed waits of discovery and of an upgrade. No option changes them: a bench relies on
// the same values on every run. The test suite shortens them so that it does not sit through
// each real pause; runs of the program itself always have these values.
#pragma once

#include "config.hpp"

namespace vqcli {

struct Waits {
    // How long each discovery query waits for its reply.
    long probe_timeout_ms = 1000;
    // From the trigger to the first look for the bootloader's port.
    int bootloader_pause_ms = config::DEFAULT_BOOTLOADER_WAIT_MS;
    // From the end of that pause, for a bootloader not yet on the bus at the triggered place.
    int late_bootloader_ms = 3000;
    // How long a port another program holds is waited for before it counts as busy: by
    // discovery (another vqcli's probe holds a port for a moment), the trigger and the session.
    long busy_port_ms = 3000;
    // After REBOOT, how long --verify looks for the adapter back in its application.
    long verify_ms = 15000;
    // The second look at a port that stayed silent (after a failure, or a port discovery
    // skipped), 2.5 s at most in all: how long a late reply is still waited for once the
    // reply's own wait has run out; then how long HELLO waits for a bootloader's packet; then,
    // where none came, how long the answer to the line end after HELLO is waited for.
    long late_reply_ms = 2000;
    long hello_probe_ms = 400;
    long line_end_ms = 100;
};

const Waits& waits();
// For the tests only; not thread-safe, set before a run begins.
void _set_waits(const Waits& w);

}  // namespace vqcli
