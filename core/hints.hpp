// The lines beginning "提示：" that follow an error line, or a result that skipped a port,
// where the message alone leaves the user stuck. Every hint is worded here, for the OS the
// program runs on, from the facts that the failure carried and that the host gave after it
// (port_facts.hpp): what this run measured, with possible causes named as possibilities
// only where nothing measured tells them apart, and each line only where it bears on this
// run's failure. Standard error only; they never change the status.
#pragma once

#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "port_facts.hpp"
#include "resume_command.hpp"
#include "vqcli_client.hpp"

namespace vqcli {

// Each line of `hint` as "提示：" + line; nothing for "".
void _print_hint(const std::string& hint, std::ostream& err);

// The ports with the adapter's USB ID that discovery did not list, one line each with what
// happened there; "" when there were none.
std::string _discovery_hint(const std::vector<ProbeOutcome>& outcomes);

// After --name or --uid matched no adapter or several, or several were found where none was
// asked for: every adapter found, with its port, UID and alias, then the ports that were not
// listed. A `uid` that is not 24 hexadecimal digits comes first: what it is, and the
// adapters whose UID begins or ends with its digits.
std::string _selection_hint(const std::vector<DeviceRecord>& found,
                            const std::vector<ProbeOutcome>& outcomes,
                            const std::optional<std::string>& uid = std::nullopt);

// After a command on `chosen`, found by discovery, while other ports with the adapter's USB
// ID were not listed: which, and why; "" when none was skipped.
std::string _skipped_hint(const std::string& chosen, const std::vector<ProbeOutcome>& outcomes);

// An upgrade does not pick the one adapter found while another port with its USB ID could not
// be asked: that one may be the adapter meant. Throws then, naming both ways on.
void _require_certain_choice(const std::string& firmware, const std::string& chosen,
                             const std::vector<ProbeOutcome>& outcomes,
                             const SessionSettings& session = {});

// After `failure` on a port named with --port: what the host knows of the port (its USB
// identity, the ports with the adapter's USB ID, other processes that hold it where the
// device may be an adapter, the wait); "" for failures that are not the port's (an
// interruption, a refused argument). A missing reply gets the cause that a reader found, or
// the second look (`look`) measured; a short line where it measured none.
std::string _named_port_hint(const std::string& port, const std::exception& failure,
                             long timeout_ms, const SecondLook& look = {});

// After `failure` on the port that discovery chose: what the second look found there; "" for
// any other failure, and where no look was taken.
std::string _chosen_port_hint(const std::string& port, const std::exception& failure,
                              const SecondLook& look);

// What `access` allows and the fix that applies to it. `adapter_id`: the port has the
// adapter's USB ID (vqcli's udev rule applies to it), has another or none, or is not known.
std::string _access_hint(const std::string& port, const NodeAccess& access,
                         std::optional<bool> adapter_id);

// After an upgrade whose session received a bootloader packet and no acknowledged COMMIT:
// the adapter is in its bootloader, on `port` when that is known, and the command that
// resumes with the same session settings.
std::string _resume_hint(const std::string& firmware, const std::optional<std::string>& port,
                         const SessionSettings& session = {});

// After an acknowledged COMMIT: the firmware is in, and what to do if the adapter does not
// come back.
std::string _committed_hint(const std::optional<std::string>& port);

// The session's port went away after the trigger: what the adapter is now was not seen.
std::string _disconnected_hint(const std::optional<std::string>& port);

// A --bootloader run on `port`: neither HELLO nor the line end after it was answered.
std::string _silent_port_hint(const std::string& port);

// HELLO went unanswered and the line end after it was answered: the adapter on `port` runs
// its application; the upgrade that sends it into its bootloader.
std::string _application_hint(const std::string& firmware, const std::string& port,
                              const SessionSettings& session = {});

// "upgrade" came after options, where the command line takes it for an AT command.
std::string _upgrade_after_options_hint();

// HELLO's answer came `late_ms` after it, later than the session's reply wait: the
// bootloader on `port` is slow; the resume command with a --timeout above the delay.
std::string _late_bootloader_hint(const std::string& firmware, const std::string& port,
                                  long late_ms, const SessionSettings& session);

// After the trigger, when no bootloader packet came: `asked` when HELLO was sent and nothing
// answered it or the line end after it; else the run ended before it could tell.
std::string _unanswered_hint(const std::string& firmware, const std::optional<std::string>& port,
                             const SessionSettings& session, bool asked);

}  // namespace vqcli
