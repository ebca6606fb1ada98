// The host side of the adapter's AT line protocol, with discovery of adapters among the
// host's serial ports.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "serial/serial_port.hpp"

namespace vqcli {

// No byte of a reply came within the read timeout: `command` was sent and waited for
// `waited_ms` (both empty where the caller alone knows them).
class NoReplyError : public TimeoutError {
public:
    NoReplyError(std::string command, long waited_ms);
    const std::string& command() const noexcept { return _command; }
    long waited_ms() const noexcept { return _waited_ms; }

private:
    std::string _command;
    long _waited_ms;
};

// Bytes came, but they are no reply: not UTF-8, or no line end within the reply bound.
class BadReplyError : public Error {
public:
    using Error::Error;
};

// No adapter where one was looked for: none found, or none that the alias or UID matches.
class NoDeviceError : public Error {
public:
    using Error::Error;
};

// More than one adapter where the command needs one, and nothing chooses between them.
class AmbiguousDeviceError : public Error {
public:
    using Error::Error;
};

// The reply is a bootloader packet: the adapter is in its bootloader, not its application.
class BootloaderReplyError : public Error {
public:
    using Error::Error;
};

struct CommandResult {
    std::string command;   // as sent, trimmed, without CR LF
    std::string response;  // decoded and trimmed
};

struct DeviceRecord {
    std::string port;
    std::string uid;
    std::string name;
    std::string model;
    std::string version;
    // Where the port that answered is on the bus; absent where it is no USB device or the
    // platform cannot tell. Not listed.
    std::optional<serial::UsbDevice> usb = std::nullopt;
};

// What discovery found on one port with the adapter's USB ID.
struct ProbeOutcome {
    enum class Kind {
        adapter,        // listed
        other_device,   // answered AT+INFO? with another model (detail: the reply)
        access_denied,  // could not be opened: no permission (detail: the error)
        busy,           // could not be opened: another program holds it
        cannot_open,    // could not be opened otherwise
        silent,         // no byte in reply (detail: the query)
        bootloader,     // answered with a bootloader packet
        failed,         // any other failure (detail: the query and the error)
    };
    std::string port;
    Kind kind = Kind::failed;
    std::string detail;
    // The facts behind the kind, for the hints: the query that went unanswered or failed
    // and how long it was waited for; the AT+INFO? reply when one came; the error's text.
    std::string query;
    long wait_ms = 0;
    std::string info;
    std::string error;
};

class VqcliClient {
public:
    static constexpr std::uint16_t USB_VID = 0x0483;
    static constexpr std::uint16_t USB_PID = 0x5740;
    // A reply line longer than this is not an adapter talking; no adapter reply comes near.
    static constexpr std::size_t MAX_REPLY_BYTES = 4096;

    explicit VqcliClient(long baudrate = 115200, long timeout_ms = 3000);
    virtual ~VqcliClient() = default;
    VqcliClient(VqcliClient&&) = default;
    VqcliClient& operator=(VqcliClient&&) = default;

    static bool is_available();
    std::vector<std::string> list_ports() const;
    void set_port(const std::string& port_name);
    bool is_open() const;
    void open_port();
    void close_port();
    std::optional<std::string> auto_detect();
    std::vector<DeviceRecord> discover();
    // Asks one port as discovery does, whatever its USB identity: the adapter it finds is
    // added to `records`.
    ProbeOutcome probe(const std::string& port, std::vector<DeviceRecord>& records) const {
        return _probe(port, records);
    }
    std::string select_device(const std::optional<std::string>& name = std::nullopt,
                              const std::optional<std::string>& uid = std::nullopt);
    CommandResult send_command(const std::string& command,
                               std::optional<long> timeout_ms = std::nullopt);

    long baudrate;
    long timeout_ms;
    std::optional<std::string> port_name;
    // The USB place where discovery found the adapter that select_device or auto_detect chose:
    // every open of `port_name` must find the port there, or fails before anything is sent.
    // Absent for a port given by name (set_port).
    std::optional<serial::UsbDevice> port_device;
    // What discovery read of the adapter that select_device or auto_detect chose; absent for a
    // port given by name, which is not asked before it is used.
    std::optional<DeviceRecord> chosen;
    // One per port with the adapter's USB ID, in the order of the last discover().
    std::vector<ProbeOutcome> discovery_outcomes;

    // How long one reply line may take in all, counted from its first byte (which itself is
    // waited for as long as the read timeout): the read timeout, plus the time the longest
    // allowed reply takes on the wire (10 bits a byte with start and stop bit). A device
    // that trickles bytes just inside the read timeout fails there; its bytes are no reply.
    static serial::Seconds _reply_deadline(serial::Seconds read_timeout, long baudrate);

    // Refuses a command that is not valid UTF-8: it could not be sent "encoded as UTF-8".
    // The front end calls it too, before a port is chosen (discovery opens ports).
    static void _require_utf8(const std::string& command);

    // The reply line as bytes from the port: decoded, trimmed, checked. A line that begins
    // as a bootloader packet does (magic 56 56, protocol 01) is no reply: an adapter left in
    // its bootloader answers AT with packets, and their bytes are valid UTF-8.
    static std::string _decode_reply(const std::vector<std::uint8_t>& line,
                                     const std::string& port);
    static bool _is_adapter_info(const std::string& info);
    static DeviceRecord _device_record(const std::string& port, const std::string& info,
                                       const std::string& uid, const std::string& name);

protected:
    // Where every port of this client is opened; a test can watch the calls a port receives.
    virtual std::unique_ptr<serial::SerialPort> _open_serial_port(
        const std::string& name, const serial::PortSettings& settings);

private:
    void _require_available() const;
    // Opens, asks and closes one candidate port; adds the adapter it finds to `records`.
    ProbeOutcome _probe(const std::string& port, std::vector<DeviceRecord>& records) const;

    std::unique_ptr<serial::SerialPort> _port;
    // open_port has set the lines inactive and discarded both buffers, and no command has
    // used the port since.
    bool _fresh_from_open = false;
};

}  // namespace vqcli
