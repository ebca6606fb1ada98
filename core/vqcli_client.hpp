// The host side of the adapter's AT line protocol, with discovery of adapters among the
// host's serial ports.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "config.hpp"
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

// What a second look at a port that stayed silent found. Taken only after a failure, or for
// a port that discovery skipped as silent, and once a run: the late wait, then (where nothing
// came and the port may be a bootloader) HELLO, then the line end after an unanswered HELLO.
struct SecondLook {
    enum class Finding {
        none,         // no look: another look was taken this run, or the port is not an adapter's
        reader,       // another process has the port open: the cause; nothing was sent
        late_reply,   // the reply came `late_ms` after the command, and was read away
        bootloader,   // a bootloader packet came: to HELLO (`hello`), or late to the command
        application,  // HELLO went unanswered and the line end after it was answered
        nothing,      // nothing came, to the late wait nor (where `asked`) to HELLO
    };
    Finding finding = Finding::none;
    long late_ms = 0;    // from the command's last byte written to the late bytes' first
    long waited_ms = 0;  // how long the late wait was
    bool asked = false;  // HELLO went out
    bool hello = false;  // a bootloader answered it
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
    // A silent port's second look.
    SecondLook look;
};

class VqcliClient {
public:
    static constexpr std::uint16_t USB_VID = 0x0483;
    static constexpr std::uint16_t USB_PID = 0x5740;
    // A reply line longer than this is not an adapter talking; no adapter reply comes near.
    static constexpr std::size_t MAX_REPLY_BYTES = 4096;

    explicit VqcliClient(long baudrate = config::DEFAULT_BAUDRATE,
                         long timeout_ms = config::DEFAULT_COMMAND_TIMEOUT_MS);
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
    // After send_command failed with NoReplyError, on the port still open: the second look
    // (SecondLook), unless this client took one already or the port has another vendor's USB
    // ID. Its waits end at Ctrl-C.
    SecondLook second_look();
    // Discovery's look at a port it skipped as silent, from a thread of its own.
    SecondLook _look_for_discovery(bool ask_bootloader);

    long baudrate;
    long timeout_ms;
    std::optional<std::string> port_name;
    // The USB place where discovery found the adapter that select_device or auto_detect chose:
    // every open of `port_name` must find the port there, or fails before anything is sent.
    // Absent for a port given by name (set_port).
    std::optional<serial::UsbDevice> port_device;
    // What discovery read of the adapter that select_device or auto_detect chose; absent for a
    // port given by name, which is not asked before it is used.
    std::optional<DeviceRecord> chosen_record;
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
    // The second look's waits and bytes on `port`, where `sent` is when the unanswered
    // command was written and `silent_since` when the wait for its reply ran out. HELLO only
    // with `ask_bootloader`.
    static SecondLook _look_again(serial::SerialPort& port,
                                  std::chrono::steady_clock::time_point sent,
                                  std::chrono::steady_clock::time_point silent_since,
                                  bool ask_bootloader);
    static DeviceRecord _device_record(const std::string& port, const std::string& info,
                                       const std::string& uid, const std::string& name);

protected:
    // Where every port of this client is opened; a test can watch the calls a port receives.
    virtual std::unique_ptr<serial::SerialPort> _open_serial_port(
        const std::string& name, const serial::PortSettings& settings);

private:
    void _require_available() const;
    // Opens, asks and closes one candidate port; adds the adapter it finds to `records`. With
    // `silent`, a port that stays silent is left open there for its second look.
    ProbeOutcome _probe(const std::string& port, std::vector<DeviceRecord>& records,
                        std::unique_ptr<VqcliClient>* silent = nullptr) const;
    // The look itself, on this client's open port: no bytes where another process reads it.
    SecondLook _look(bool ask_bootloader);

    std::unique_ptr<serial::SerialPort> _port;
    // open_port has set the lines inactive and discarded both buffers, and no command has
    // used the port since.
    bool _fresh_from_open = false;
    // When the last command began to be written, and when the wait for its reply ran out.
    std::chrono::steady_clock::time_point _sent_at{}, _silent_since{};
    // A second look was taken: a run takes one (one port's, or a discovery's ports' side by
    // side); later discoveries give the same ports what it found.
    bool _looked = false;
    std::map<std::string, SecondLook> _found;
};

}  // namespace vqcli
