// Firmware upgrade: the .vup package format, the bootloader's packet framing, and the
// session that writes a package into an adapter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "config.hpp"
#include "serial/serial_port.hpp"

namespace vqcli {

// Package format.
inline constexpr std::size_t UPGRADE_HEADER_SIZE = 72;
inline constexpr char PACKAGE_MAGIC[] = "VQM1PKG1";  // 8 bytes, no terminator in the file
inline constexpr std::uint16_t PRODUCT_CODE = 0x5651;
inline constexpr std::uint32_t APP_BASE_ADDRESS = 0x08010000;
inline constexpr std::uint8_t ENCRYPTION_XTEA_CTR = 1;

// Packet framing.
inline constexpr std::uint16_t PACKET_MAGIC = 0x5656;
inline constexpr std::uint8_t PROTOCOL_VERSION = 1;
inline constexpr std::size_t BLOCK_SIZE = 1024;
inline constexpr std::size_t PACKET_HEADER_SIZE = 8;

inline constexpr std::uint8_t OP_HELLO = 1;
inline constexpr std::uint8_t OP_PREPARE = 2;
inline constexpr std::uint8_t OP_WRITE = 3;
inline constexpr std::uint8_t OP_VERIFY = 4;
inline constexpr std::uint8_t OP_COMMIT = 5;
inline constexpr std::uint8_t OP_REBOOT = 6;
inline constexpr std::uint8_t OP_ACK = 0x79;
inline constexpr std::uint8_t OP_NACK = 0x1F;

// A package refused for what is in it (its size or a header field). The message is the
// check's fixed text; the hint holds the numbers behind it.
class PackageRefusal : public Error {
public:
    using Error::Error;
};

// A read of the session's port brought nothing within the read timeout. `received`: the
// bytes of the reply that came before it stopped.
class NoBootloaderReplyError : public Error {
public:
    NoBootloaderReplyError(const std::string& message, std::size_t received)
        : Error(message), _received(received) {}
    std::size_t received() const noexcept { return _received; }

private:
    std::size_t _received;
};

// A reply that is no packet of the bootloader's protocol: its magic, protocol version or
// opcode is not one that the session can take.
class BadBootloaderReplyError : public Error {
public:
    using Error::Error;
};

// The bootloader answered a request with NACK: it refused the step.
class BootloaderNackError : public Error {
public:
    using Error::Error;
};

struct FirmwareInfo {
    std::string file_name;
    std::string file_type;
    std::uintmax_t file_size = 0;
    std::string product_text;
    std::string version_text;
    std::uint32_t app_base = 0;
    std::uint32_t payload_size = 0;
    std::uint32_t block_size = 0;
    std::string encryption;
    std::uint32_t payload_crc32 = 0;
};

// A loaded package: the file's bytes, held once; header and payload are views into them.
struct FirmwarePackage {
    std::vector<std::uint8_t> bytes;
    std::span<const std::uint8_t> header() const {
        return std::span(bytes).first(UPGRADE_HEADER_SIZE);
    }
    std::span<const std::uint8_t> payload() const {
        return std::span(bytes).subspan(UPGRADE_HEADER_SIZE);
    }
};

struct BootPacket {
    std::uint8_t opcode = 0;
    std::uint16_t sequence = 0;
    std::vector<std::uint8_t> payload;
};

using LogCallback = std::function<void(const std::string&)>;

// The bootloader's request sequence is 16 bits wide: a package of more blocks cannot be sent.
inline constexpr std::uint64_t MAX_PAYLOAD_BYTES = std::uint64_t{65536} * BLOCK_SIZE;

// What the trigger leaves behind: where the request went and, while the adapter keeps it
// (one that restarts under the same open port), the port itself, held through the pause so
// that no other program can open it in between.
struct TriggeredPort {
    std::optional<serial::UsbDevice> device;
    std::unique_ptr<serial::SerialPort> held;
    // The line end before the request was answered (for the trace).
    bool line_end_answered = false;
};

// What an upgrade session is handed, and what it found, for the report of a failure.
struct SessionContext {
    // The session's port must be at this USB place: one anywhere else fails before its
    // first byte.
    std::optional<serial::UsbDevice> device;
    // The trigger's port, taken over when it is the one the session opens.
    std::unique_ptr<serial::SerialPort> held;
    bool bootloader_answered = false;   // a reply in the bootloader's framing came
    bool application_answered = false;  // HELLO went unanswered, the line end after it did not
    bool committed = false;             // COMMIT was acknowledged
    // HELLO's answer came, in the bootloader's framing, only after the session's reply wait:
    // this long after HELLO went out.
    std::optional<long> bootloader_late_ms;
};

class BootloaderClient {
public:
    explicit BootloaderClient(long baudrate = config::DEFAULT_BAUDRATE, double timeout_s = 2.0);
    virtual ~BootloaderClient() = default;
    BootloaderClient(const BootloaderClient&) = default;
    BootloaderClient& operator=(const BootloaderClient&) = default;

    static bool is_available();
    // Returns the USB device that received the request (absent: the port is no USB device,
    // or the platform cannot tell), for the session to find its bootloader by. With `chosen`
    // (where discovery found the adapter), a port anywhere else is refused before the request.
    // Before the request a line end goes out, its answer read and dropped: bytes an earlier
    // run left in the adapter's line buffer (a HELLO it took for the start of a line) would
    // otherwise make the request a line it refuses.
    TriggeredPort trigger_bootloader(const std::string& port_name,
                                     const std::optional<serial::UsbDevice>& chosen = std::nullopt);
    // The pause after the trigger, spent on the held port while the adapter keeps it; once it
    // goes away, the port is let go.
    void pause_after_trigger(TriggeredPort& trigger, serial::Seconds pause) const;
    // With `device`, the port that the session opens must be at that USB place: a port
    // anywhere else fails before the first byte is written to it.
    void upgrade(const std::string& port_name, const std::filesystem::path& firmware_path,
                 const LogCallback& log_callback = {},
                 const std::optional<serial::UsbDevice>& device = std::nullopt);
    // The session on a package loaded and validated once: the bytes checked are the bytes
    // written.
    void upgrade(const std::string& port_name, const FirmwarePackage& package,
                 const LogCallback& log_callback, SessionContext& context);

    FirmwareInfo inspect_firmware(const std::filesystem::path& path) const;
    // What a loaded package says of itself; `path` names it.
    static FirmwareInfo _describe(const FirmwarePackage& package,
                                  const std::filesystem::path& path);
    FirmwarePackage _load_firmware_package(const std::filesystem::path& path) const;
    static void _validate_header(std::span<const std::uint8_t> header,
                                 std::span<const std::uint8_t> payload);
    // The same checks against the payload's length alone, before the payload is read.
    static void _validate_header(std::span<const std::uint8_t> header,
                                 std::uint64_t payload_length);

    static void _send_packet(serial::SerialPort& port, std::uint8_t opcode, std::size_t sequence,
                             std::span<const std::uint8_t> payload);
    static std::vector<std::uint8_t> _read_exact(serial::SerialPort& port, std::size_t size);
    static BootPacket _read_packet(serial::SerialPort& port);
    static void _expect_ack(const BootPacket& packet, std::uint8_t expected_opcode);

    static void _log(const LogCallback& callback, const std::string& message);

    long baudrate;
    double timeout_s;

protected:
    // Where every port of this client is opened; a test can watch the calls a port receives.
    virtual std::unique_ptr<serial::SerialPort> _open_serial_port(
        const std::string& name, const serial::PortSettings& settings);

private:
    void _require_available() const;
    std::unique_ptr<serial::SerialPort> _open_quiet(const std::string& name,
                                                    serial::Seconds read_timeout,
                                                    serial::Seconds write_timeout,
                                                    const std::optional<serial::UsbDevice>& device);
    void _hello(serial::SerialPort& port, SessionContext& context) const;
    static bool _end_line(serial::SerialPort& port, serial::Seconds wait);
    // After a HELLO no byte answered: the line end, then what comes within `wait`, read and
    // dropped, and told apart: an application's line, or a slow bootloader's late packet.
    struct AfterHello {
        bool line = false;
        bool packet = false;
    };
    static AfterHello _end_line_after_hello(serial::SerialPort& port, serial::Seconds wait);
    bool _triggered = false;  // AT+BOOT=1 went out from this client
};

}  // namespace vqcli
