// One adapter's way through an upgrade once it is chosen: the trigger, the pause, the port its
// bootloader is on, and the hint that fits how far it came. A single upgrade and a rack of
// them take the same steps.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "bootloader_client.hpp"
#include "resume_command.hpp"
#include "serial/serial_port.hpp"

namespace vqcli {

// How far one adapter's upgrade came, for the report of a failure.
struct AdapterUpgrade {
    // Once the trigger has gone out, the hint names the port the adapter is on (while known)
    // and the state the session found it in.
    bool triggered = false;
    std::optional<std::string> resume_port;
    SessionContext session;
};

// The package, checked before any port is opened, and kept: the session writes the bytes that
// were checked, whatever becomes of the file in the meantime.
FirmwarePackage _validated_package(const BootloaderClient& bootloader,
                                   const std::filesystem::path& firmware);

// Sends the adapter on `port` (found at `chosen`, where discovery found it) into its
// bootloader and waits out the pause; `log` hears the request once it went out, and the
// bootloader's port where it moved. Returns the port the bootloader is on now.
std::string _enter_bootloader(BootloaderClient& bootloader, std::string port,
                              const std::optional<serial::UsbDevice>& chosen, AdapterUpgrade& state,
                              const LogCallback& log);

// The port the upgrade session is to open after the trigger and the pause. `device` is the
// USB device that the trigger reached on `port` (absent: not a USB port, or Windows).
// Throws when that device's place has no port now, without opening anything.
std::string _bootloader_port(const std::string& port,
                             const std::optional<serial::UsbDevice>& device);

// After `failure`: the hint for the state the session measured the adapter in ("" where the
// session found nothing to say). `named_port`: the port given for --bootloader.
std::string _session_hint(const std::exception& failure, const std::string& firmware,
                          AdapterUpgrade& state, const std::optional<std::string>& named_port,
                          const SessionSettings& settings);

}  // namespace vqcli
