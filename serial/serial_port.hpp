// The serial-port layer: one interface, one backend linked per OS.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "messages.hpp"

namespace serial {

// Waits are given in seconds, fractions of them included.
using Seconds = std::chrono::duration<double>;

// Name of this layer as shown in the "not installed" message of the clients.
inline constexpr const char* LIBRARY_NAME = "vqcli-serial";

// Every failure of the layer. The message names the port and the OS's reason.
class SerialError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;

    // The bytes of the line that this failure cut short, which the caller does not get: kept
    // for the trace, which shows every byte read.
    const std::vector<std::uint8_t>& lost_line() const {
        static const std::vector<std::uint8_t> none;
        return _lost_line ? *_lost_line : none;
    }
    void set_lost_line(std::vector<std::uint8_t> bytes) {
        _lost_line = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> _lost_line;  // shared: copies never throw
};

// The device went away while the port was open (unplugged, restarted, peer closed).
class DisconnectedError : public SerialError {
public:
    using SerialError::SerialError;
};

// Opening failed because this user may not open the port. The message is the OS's reason;
// the facts behind it (the node's owner and mode) are for the caller to look up.
class AccessDeniedError : public SerialError {
public:
    using SerialError::SerialError;
};

// Opening failed because no port of that name exists.
class NoSuchPortError : public SerialError {
public:
    using SerialError::SerialError;
};

// Opening failed because another program holds the port, still after `waited`.
class PortBusyError : public SerialError {
public:
    PortBusyError(const std::string& message, Seconds waited)
        : SerialError(message), _waited(waited) {}
    Seconds waited() const noexcept { return _waited; }

private:
    Seconds _waited;
};

// A wait was cut short by an interrupt request (Ctrl-C).
class InterruptedError : public SerialError {
public:
    InterruptedError() : SerialError(messages::INTERRUPTED) {}
};

// A line was still arriving when its own time bound (read_line's `line_timeout`) ran
// out: a device that trickles bytes. The message names the port and the bound.
class LineTimeoutError : public SerialError {
public:
    using SerialError::SerialError;
};

// The adapters' line speed, and the one every open uses unless told otherwise.
inline constexpr long DEFAULT_BAUDRATE = 115200;

struct PortSettings {
    long baudrate = DEFAULT_BAUDRATE;
    Seconds read_timeout{1.0};   // how long a read waits for its next byte
    Seconds write_timeout{2.0};  // how long a write or flush may take in all
    // How long the open waits for a port that another program holds, before it fails as busy.
    Seconds busy_wait{0.0};
    // Whether the open also waits, for as long, for a name that does not exist yet (Windows: a
    // device being bound as a new instance under the name, as an adapter restarted into its
    // bootloader is). Otherwise a name that does not exist fails at once. The POSIX backend
    // finds such a port by its USB place instead, and does not look at this.
    bool wait_for_missing_name = false;
};

// The USB device behind a port: its place on the bus ("1-1.3", the physical port), which
// stays when the device restarts, and its serial number where it has one, which need not
// (many bootloaders report their own).
struct UsbDevice {
    std::string path;
    std::string serial;
    // The place alone decides: an adapter restarted into its bootloader is the same device.
    bool same_place(const UsbDevice& other) const { return path == other.path; }
};

// An open serial connection, 8 data bits, no parity, 1 stop bit, no flow control.
// Closed by close() or by the destructor.
class SerialPort {
public:
    virtual ~SerialPort() = default;

    virtual const std::string& name() const = 0;
    virtual bool is_open() const = 0;
    virtual void close() = 0;

    // Negative timeouts are refused; 0 means "return what is already there".
    virtual void set_timeouts(Seconds read_timeout, Seconds write_timeout) = 0;
    virtual Seconds read_timeout() const = 0;

    // A port without modem lines (a pseudo-terminal) accepts these as no-ops.
    virtual void set_dtr(bool active) = 0;
    virtual void set_rts(bool active) = 0;
    // False once the port has refused a DTR or RTS call as one it does not support.
    virtual bool has_modem_lines() const { return true; }

    virtual void discard_input() = 0;
    virtual void discard_output() = 0;

    // Writes all bytes or fails when the write timeout runs out.
    virtual void write(std::span<const std::uint8_t> data) = 0;
    // Writes `first` then `second`, in one system call where the OS can gather them.
    virtual void write(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
        write(first);
        write(second);
    }
    // Waits until everything written has been sent, at most the write timeout.
    virtual void flush() = 0;
    // Waits at most the read timeout for the first byte, then returns what is there
    // (at most max_bytes); empty when nothing came.
    virtual std::vector<std::uint8_t> read(std::size_t max_bytes) = 0;
    // Reads up to and including the first LF, or until no further byte arrives within the
    // read timeout (the bytes so far, none when the first did not come), or until max_bytes
    // were read. The first byte is waited for as long as the read timeout; from its arrival
    // on, the whole line has `line_timeout`: when that runs out before the line ended, the
    // line is lost and LineTimeoutError is thrown.
    virtual std::vector<std::uint8_t> read_line(std::size_t max_bytes, Seconds line_timeout) = 0;

    // Bytes already read from the OS and not yet handed out (those after a line's LF), in
    // the order they came; valid until the next call.
    virtual std::span<const std::uint8_t> buffered_input() const { return {}; }

    // The USB device of the open port itself (not of whatever its name shows now): absent
    // for a port that is not a USB device, and where the backend cannot tell.
    virtual std::optional<UsbDevice> usb_device() const { return std::nullopt; }

    // Whether the port's name still leads to this open port: false once the device behind it
    // went away and the name passed to another (or to none), as when an adapter restarts.
    virtual bool still_named() const { return is_open(); }

    void write(const std::string& text) {
        write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
};

// Opens a port by name. Throws SerialError (busy, missing, bad baud rate, ...). While a
// wire trace is on, the port comes wrapped so that every call on it is traced. DTR, RTS and
// the buffers are left as the open leaves them: the client that opened the port sets them,
// once, where the trace shows it.
std::unique_ptr<SerialPort> open_serial_port(const std::string& name, const PortSettings& settings);

struct PortInfo {
    std::string name;
    std::optional<std::uint16_t> vid;  // absent for ports that are not USB devices
    std::optional<std::uint16_t> pid;
};

// The host's serial ports in a stable, natural order.
std::vector<PortInfo> list_ports();

// The USB device that `port_name` names now; absent for a port that is not a USB device
// or that does not exist, and on systems where port names follow the device anyway.
std::optional<UsbDevice> usb_device_of(const std::string& port_name);
// The port at `device`'s place now, if any; the first where the place has several.
std::optional<std::string> port_of_usb_device(const UsbDevice& device);

}  // namespace serial
