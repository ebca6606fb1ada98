// The virtual adapter's behaviour, apart from any transport: bytes from the host go in,
// what the adapter sends back comes out. It answers the AT set of the application and,
// after AT+BOOT=1, the bootloader's packet protocol, and misbehaves on request.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace vqsim {

enum class AtFault {
    none,
    delay,         // wait delay_ms before replying
    silent,        // no reply at all
    cut,           // the reply without its line end
    empty,         // only CR LF
    invalid_utf8,  // a line that is not UTF-8
    endless,       // bytes without LF, far more than any reply
    hang_up,       // the device goes away instead of replying
    slow,          // after delay_ms, the reply a byte at a time, byte_ms apart
    trickle,       // the reply without its line end over and over, a byte every byte_ms
};

struct AtBehaviour {
    AtFault fault = AtFault::none;
    std::string only_command;  // the fault applies to this command only; empty: to all
    int delay_ms = 0;
    int byte_ms = 100;
    bool uid_error = false;  // "ERROR" to AT+UID?
};

enum class BootFault {
    none,
    nack,         // NACK with nack_payload bytes (error code first)
    bad_magic,    // reply magic 0xA55A
    bad_version,  // reply protocol version 2
    bad_opcode,   // reply opcode 0x42
    silent,       // no reply
    cut,          // only the first cut_bytes bytes of an ACK
    pieces,       // an ACK with a payload, sent a few bytes at a time with pauses
    ack_payload,  // an ACK that carries 5 payload bytes
    hang_up,      // the device goes away instead of replying
    raw,          // raw_reply exactly
};

struct BootBehaviour {
    BootFault fault = BootFault::none;
    int at_request = 0;  // index of the request in bootloader mode (0 = the first, HELLO)
    int nack_payload = 4;
    std::uint32_t nack_code = 7;
    int cut_bytes = 5;
    int piece_size = 3;
    int piece_pause_ms = 30;
    std::vector<std::uint8_t> raw_reply;
    int verify_ms = 0;  // how long every VERIFY takes before its reply, as flash is checked
    int reply_ms = 0;   // how long every reply waits, as a slow link or a flash write makes it
};

struct AdapterConfig {
    std::string model = "VQ HUB R3";
    std::string version = "1.1.0";
    std::string uid = "00112233445566778899AABB";
    std::string alias;
    AtBehaviour at;
    BootBehaviour boot;
    bool bootloader = false;    // start in the bootloader, as an adapter with no application
    bool refuse_boot = false;   // "ERROR" to AT+BOOT=1, as an application that will not restart
    bool keep_version = false;  // the old version after REBOOT, as firmware that did not take
    bool record = true;         // keep what the host sent, for tests; vqsim turns it off
};

enum class ModeChange { none, to_bootloader, to_application };

// One piece of output: wait, then write the bytes (or go away), then report a restart.
struct Emit {
    int pause_before_ms = 0;
    std::vector<std::uint8_t> bytes;
    bool hang_up = false;
    ModeChange restart = ModeChange::none;
};

struct BootRequest {
    std::uint8_t opcode = 0;
    std::uint16_t sequence = 0;
    std::vector<std::uint8_t> payload;
};

class AdapterEngine {
public:
    explicit AdapterEngine(AdapterConfig config);

    std::vector<Emit> feed(std::span<const std::uint8_t> bytes);

    // What the host has sent so far, for tests. Safe to call from another thread.
    std::vector<std::uint8_t> received() const;
    std::vector<std::string> at_commands() const;
    std::vector<BootRequest> boot_requests() const;
    bool in_bootloader() const;
    std::string version() const;
    std::string alias() const;

private:
    void handle_line(std::string line, std::vector<Emit>& out);
    std::string reply_to(const std::string& command);
    void handle_packet(const BootRequest& request, std::vector<Emit>& out);
    std::uint32_t check_request(const BootRequest& request);

    mutable std::mutex _mutex;
    AdapterConfig _config;
    std::vector<std::uint8_t> _pending;
    std::vector<std::uint8_t> _received;
    std::vector<std::string> _at_commands;
    std::vector<BootRequest> _boot_requests;
    bool _bootloader = false;
    int _request_index = 0;
    int _gpio[3] = {0, 0, 1};  // RELAY, BOOT, RST

    // What PREPARE announced and WRITE delivered.
    bool _prepared = false;
    bool _verified = false;
    bool _committed = false;
    std::uint32_t _payload_size = 0;
    std::uint32_t _payload_crc32 = 0;
    std::string _new_version;
    std::uint32_t _written = 0;
    std::uint32_t _written_crc32 = 0;
};

}  // namespace vqsim
