/*
 * Maps a caught exception to the token that the --jsonl error event carries. It tests the
 * exception's dynamic type against each known failure kind in turn, and anything that matches none
 * gets "failed".
 */
#include "error_codes.hpp"

#include "audit_log.hpp"
#include "bootloader_client.hpp"
#include "common/errors.hpp"
#include "serial/serial_port.hpp"
#include "vqcli_client.hpp"

namespace vqcli {

namespace {

template <class Kind>
bool is(const std::exception& e) {
    // A pointer dynamic_cast gives null instead of throwing, so this holds when e is a Kind or is
    // derived from one.
    return dynamic_cast<const Kind*>(&e) != nullptr;
}

}  // namespace

// The derived kinds before the kinds they derive from: the first that fits decides.
std::string _error_code(const std::exception& e) {
    if (is<serial::InterruptedError>(e)) return "interrupted";
    if (is<serial::PortBusyError>(e)) return "busy";
    if (is<serial::AccessDeniedError>(e)) return "permission";
    if (is<serial::NoSuchPortError>(e)) return "no-device";
    if (is<serial::DisconnectedError>(e)) return "disconnected";
    // Bytes came but no complete line did, so this counts as a bad reply rather than no reply. It
    // is tested ahead of the general SerialError test so that it keeps its own token.
    if (is<serial::LineTimeoutError>(e)) return "bad-reply";
    if (is<serial::SerialError>(e)) return "serial";
    // Both the serial layer's missing port and a NoDeviceError give "no-device", so a script sees
    // one token for either.
    if (is<NoDeviceError>(e)) return "no-device";
    if (is<AmbiguousDeviceError>(e)) return "ambiguous";
    if (is<TimeoutError>(e) || is<NoBootloaderReplyError>(e)) return "no-reply";
    if (is<BadReplyError>(e) || is<BadBootloaderReplyError>(e)) return "bad-reply";
    if (is<BootloaderReplyError>(e)) return "in-bootloader";
    if (is<BootloaderNackError>(e)) return "bootloader-nack";
    if (is<FileNotFoundError>(e)) return "no-package";
    if (is<PackageRefusal>(e)) return "bad-package";
    if (is<ValueError>(e)) return "bad-argument";
    if (is<AuditLogError>(e)) return "log";
    return "failed";
}

}  // namespace vqcli
