/*
 * AdapterEngine plays the device end of a serial link. Bytes passed to feed are split into AT
 * command lines while in application mode, or into packets with an 8-byte header while in the
 * bootloader. Each call returns the Emits the caller must play back: a delay, bytes, a hang-up
 * flag and an optional mode change. Configured faults replace or distort the reply to one AT
 * command, or to one boot request picked by index. The boot state machine needs PREPARE, then
 * in-order WRITEs covering the declared payload, VERIFY, COMMIT and REBOOT. feed and every getter
 * take the same mutex, so recordings can be read from another thread.
 */
#include "adapter_engine.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "common/byte_order.hpp"
#include "common/trace.hpp"

namespace vqsim {

using byte_order::load_le16;
using byte_order::load_le32;
using byte_order::store_le16;
using byte_order::store_le32;

namespace {

// The bootloader's side of the packet protocol, written out here on purpose rather than
// shared with the host: a peer that reuses the host's definitions cannot catch their faults.
constexpr std::uint16_t MAGIC = 0x5656;
constexpr std::uint8_t VERSION = 1;
constexpr std::uint8_t HELLO = 1, PREPARE = 2, WRITE = 3, VERIFY = 4, COMMIT = 5, REBOOT = 6;
// Opcodes of the two reply packets; a request with any opcode outside HELLO to REBOOT gets
// ERR_OPCODE.
constexpr std::uint8_t ACK = 0x79, NACK = 0x1F;
// Largest number of data bytes in one WRITE, not counting its 4-byte offset.
constexpr std::uint32_t MAX_BLOCK = 1024;

// NACK error codes of this adapter.
constexpr std::uint32_t ERR_FRAMING = 0x01, ERR_OPCODE = 0x02;
// Codes PREPARE returns when the 72-byte package header fails a check, in the order the checks
// run.
constexpr std::uint32_t ERR_HEADER_SIZE = 0x10, ERR_HEADER_MAGIC = 0x11, ERR_PRODUCT = 0x12,
                        ERR_BASE = 0x13, ERR_ENCRYPTION = 0x14, ERR_HEADER_CRC = 0x15;
// Codes WRITE returns when it comes before a good PREPARE, is the wrong size, skips or repeats
// data, or runs past the declared size.
constexpr std::uint32_t ERR_NOT_PREPARED = 0x20, ERR_BLOCK = 0x21, ERR_ORDER = 0x22,
                        ERR_OVERFLOW = 0x23;
constexpr std::uint32_t ERR_VERIFY = 0x30, ERR_NOT_VERIFIED = 0x40;

// Header is magic LE16 at 0, version at 2, opcode at 3, sequence LE16 at 4 and payload length LE16
// at 6, then the payload; ack(7) is the 8 bytes 56 56 01 79 07 00 00 00.
std::vector<std::uint8_t> packet(std::uint16_t magic, std::uint8_t version, std::uint8_t opcode,
                                 std::uint16_t sequence, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out(8 + payload.size());
    store_le16(std::span(out).subspan(0, 2), magic);
    out[2] = version;
    out[3] = opcode;
    store_le16(std::span(out).subspan(4, 2), sequence);
    store_le16(std::span(out).subspan(6, 2), static_cast<std::uint16_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), out.begin() + 8);
    return out;
}

std::vector<std::uint8_t> ack(std::uint16_t sequence) {
    return packet(MAGIC, VERSION, ACK, sequence, {});
}

// The 4-byte little-endian code makes every NACK built here 12 bytes long.
std::vector<std::uint8_t> nack(std::uint16_t sequence, std::uint32_t code) {
    std::uint8_t payload[4];
    store_le32(payload, code);
    return packet(MAGIC, VERSION, NACK, sequence, payload);
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Stops at the first NUL, or takes the whole field if it has none.
std::string text_field(std::span<const std::uint8_t> field) {
    auto end = std::find(field.begin(), field.end(), 0);
    return std::string(field.begin(), end);
}

// The request as the host's trace shows the packets it sends.
void trace_request(const BootRequest& r, bool fault) {
    if (!trace::on()) return;
    std::string name;
    switch (r.opcode) {
        case HELLO: name = "HELLO"; break;
        case PREPARE: name = "PREPARE"; break;
        case WRITE: name = "WRITE"; break;
        case VERIFY: name = "VERIFY"; break;
        case COMMIT: name = "COMMIT"; break;
        case REBOOT: name = "REBOOT"; break;
        default: name = "opcode " + std::to_string(r.opcode);
    }
    std::string text = "packet received " + name + " seq " + std::to_string(r.sequence) +
                       ", payload " + std::to_string(r.payload.size()) + " bytes";
    // The offset is shown only when the payload holds at least its 4 offset bytes.
    if (r.opcode == WRITE && r.payload.size() >= 4) {
        text += ", offset " + std::to_string(load_le32(r.payload));
    }
    if (fault) text += " (fault injected)";
    trace::line(text);
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

}  // namespace

AdapterEngine::AdapterEngine(AdapterConfig config)
    : _config(std::move(config)), _bootloader(_config.bootloader) {}

// Parsing loops until the buffer holds no complete line or packet; what is left waits in _pending
// for the next call. A mode change inside the loop switches how the remaining bytes are read in
// this same call, so bytes after AT+BOOT=1 are parsed as packets.
std::vector<Emit> AdapterEngine::feed(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(_mutex);
    std::vector<Emit> out;
    // Raw bytes are recorded before parsing, so bytes later dropped as bad framing are recorded
    // too.
    if (_config.record) {
        _received.insert(_received.end(), bytes.begin(), bytes.end());
    }
    _pending.insert(_pending.end(), bytes.begin(), bytes.end());
    for (;;) {
        if (!_bootloader) {
            auto lf = std::find(_pending.begin(), _pending.end(), '\n');
            if (lf == _pending.end()) {
                break;
            }
            std::string line(_pending.begin(), lf);
            _pending.erase(_pending.begin(), lf + 1);
            handle_line(std::move(line), out);
            continue;
        }
        // A partial header stays buffered until more bytes arrive.
        if (_pending.size() < 8) {
            break;
        }
        std::span<const std::uint8_t> header(_pending.data(), 8);
        if (load_le16(header.subspan(0, 2)) != MAGIC || header[2] != VERSION) {
            // Without a checksum or terminator there is no way back into step: refuse and
            // drop everything received so far.
            if (trace::on()) trace::line("packet refused: bad magic or version, NACK 0x01");
            // Sequence 0, because nothing in a bad header can be trusted.
            out.push_back({_config.boot.reply_ms, nack(0, ERR_FRAMING), false});
            _pending.clear();
            break;
        }
        std::size_t length = load_le16(header.subspan(6, 2));
        // The length field can claim up to 65535 bytes, and the packet waits until all of them
        // have arrived.
        if (_pending.size() < 8 + length) {
            break;
        }
        BootRequest request;
        request.opcode = header[3];
        request.sequence = load_le16(header.subspan(4, 2));
        request.payload.assign(_pending.begin() + 8,
                               _pending.begin() + 8 + static_cast<std::ptrdiff_t>(length));
        _pending.erase(_pending.begin(),
                       _pending.begin() + 8 + static_cast<std::ptrdiff_t>(length));
        handle_packet(request, out);
    }
    return out;
}

// Removing a trailing CR lets both "AT\r\n" and "AT\n" match.
void AdapterEngine::handle_line(std::string line, std::vector<Emit>& out) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (_config.record) {
        _at_commands.push_back(line);
    }
    // With refuse_boot set, AT+BOOT=1 goes on to reply_to, which answers ERROR.
    if (line == "AT+BOOT=1" && !_config.refuse_boot) {
        // Restarts into the bootloader: no reply.
        _bootloader = true;
        // Resetting the index makes BootBehaviour::at_request count from the first packet of this
        // bootloader session.
        _request_index = 0;
        _prepared = _verified = _committed = false;
        out.push_back({0, {}, false, ModeChange::to_bootloader});
        return;
    }
    const AtBehaviour& b = _config.at;
    // An empty only_command makes every command faulty; otherwise only an exact match after the CR
    // is removed.
    const bool faulty =
        b.fault != AtFault::none && (b.only_command.empty() || b.only_command == line);
    // The reply is built, along with side effects such as a new alias, even when the fault then
    // withholds it.
    std::string reply = reply_to(line);
    if (!faulty) {
        out.push_back({0, bytes_of(reply + "\r\n"), false});
        return;
    }
    switch (b.fault) {
        case AtFault::none:
        // none cannot reach here, because faulty requires a fault other than none.
        case AtFault::delay: out.push_back({b.delay_ms, bytes_of(reply + "\r\n"), false}); break;
        case AtFault::silent: break;
        case AtFault::cut: out.push_back({0, bytes_of(reply), false}); break;
        case AtFault::empty: out.push_back({0, bytes_of("\r\n"), false}); break;
        case AtFault::invalid_utf8:
            // 0xC3 opens a two-byte UTF-8 sequence but 0x28 is not a continuation byte.
            out.push_back({0, {'O', 0xC3, 0x28, 'K', '\r', '\n'}, false});
            break;
        case AtFault::endless:
            // 64 KiB without a line end, a KiB at a time, as a streaming device would.
            for (int i = 0; i < 64; ++i) {
                // The first KiB is immediate and each later one follows 1 ms after the one before.
                out.push_back({i == 0 ? 0 : 1, std::vector<std::uint8_t>(1024, 'A'), false});
            }
            break;
        case AtFault::hang_up: out.push_back({0, {}, true}); break;
        // One Emit per byte: "OK\r\n" gives four, the first after delay_ms and each later one
        // byte_ms apart.
        case AtFault::slow: {
            const std::string whole = reply + "\r\n";
            for (std::size_t i = 0; i < whole.size(); ++i) {
                out.push_back(
                    {i == 0 ? b.delay_ms : b.byte_ms, bytes_of(whole.substr(i, 1)), false});
            }
            break;
        }
        case AtFault::trickle: {
            // Far longer than any reply, so that only the host's bound ends it.
            const std::string text = reply.empty() ? "?" : reply;
            // Cycles through the reply's characters, so "OK" yields OKOK… for 4096 bytes with no
            // line end; an empty reply is replaced by "?".
            for (std::size_t i = 0; i < 4096; ++i) {
                out.push_back(
                    {i == 0 ? 0 : b.byte_ms, bytes_of(text.substr(i % text.size(), 1)), false});
            }
            break;
        }
    }
}

std::string AdapterEngine::reply_to(const std::string& command) {
    // Positions here are the _gpio indexes: RELAY 0, BOOT 1, RST 2.
    static const char* const lines[] = {"RELAY", "BOOT", "RST"};
    auto line_index = [](const std::string& name) {
        for (int i = 0; i < 3; ++i) {
            if (name == lines[i]) return i;
        }
        return -1;
    };
    if (command == "AT") {
        return "OK";
    }
    if (command == "AT+INFO?") {
        return _config.model + "," + _config.version;
    }
    if (command == "AT+UID?") {
        return _config.at.uid_error ? "ERROR" : _config.uid;
    }
    if (command == "AT+NAME?") {
        return "\"" + _config.alias + "\"";
    }
    // Nine characters of prefix plus the closing quote: AT+NAME="lab" (13 characters) gives
    // substr(9, 3) = "lab".
    if (starts_with(command, "AT+NAME=\"") && command.size() >= 10 && command.back() == '"') {
        std::string alias = command.substr(9, command.size() - 10);
        if (alias.size() > 48 || alias.find('"') != std::string::npos) {
            return "ERROR";
        }
        _config.alias = alias;
        return "OK";
    }
    if (command == "AT+GPIO?") {
        return "RELAY=" + std::to_string(_gpio[0]) + ",BOOT=" + std::to_string(_gpio[1]) +
               ",RST=" + std::to_string(_gpio[2]);
    }
    // Fields split at every comma with empty ones kept, so "SET,RELAY,1" gives three fields and
    // the second must name a line.
    if (starts_with(command, "AT+GPIO=")) {
        std::vector<std::string> f;
        std::string rest = command.substr(8);
        std::size_t start = 0;
        for (std::size_t comma; (comma = rest.find(',', start)) != std::string::npos;
             start = comma + 1) {
            f.push_back(rest.substr(start, comma - start));
        }
        f.push_back(rest.substr(start));
        int line = f.size() >= 2 ? line_index(f[1]) : -1;
        if (line < 0) {
            return "ERROR";
        }
        if (f[0] == "GET" && f.size() == 2) {
            return f[1] + "=" + std::to_string(_gpio[line]);
        }
        if (f[0] == "SET" && f.size() == 3 && (f[2] == "0" || f[2] == "1")) {
            _gpio[line] = f[2] == "1";
            return "OK";
        }
        // PULSE,LINE,LEVEL,MS: the line goes to LEVEL for MS milliseconds and back.
        if (f[0] == "PULSE" && f.size() == 4 && (f[2] == "0" || f[2] == "1") && !f[3].empty() &&
            f[3].size() <= 5 && std::all_of(f[3].begin(), f[3].end(), ::isdigit)) {
            // Only the syntax is checked; _gpio keeps its value and MS must be 1 to 5 digits.
            return "OK";
        }
        return "ERROR";
    }
    return "ERROR";
}

// Returns 0 or the NACK code, updating the boot state as it goes.
std::uint32_t AdapterEngine::check_request(const BootRequest& r) {
    switch (r.opcode) {
        case HELLO: return 0;
        case PREPARE: {
            // Any PREPARE, even a failing one, discards earlier progress, so WRITE after a bad
            // PREPARE gets ERR_NOT_PREPARED.
            _prepared = _verified = _committed = false;
            // Header fields: magic at 0, product at 10, version text at 20 to 35, base at 36,
            // payload size at 40, encryption byte at 48, payload CRC at 64, and at 68 a CRC of the
            // first 68 bytes.
            if (r.payload.size() != 72) return ERR_HEADER_SIZE;
            std::span<const std::uint8_t> h(r.payload);
            if (std::memcmp(h.data(), "VQM1PKG1", 8) != 0) return ERR_HEADER_MAGIC;
            if (load_le16(h.subspan(10, 2)) != 0x5651) return ERR_PRODUCT;
            if (load_le32(h.subspan(36, 4)) != 0x08010000) return ERR_BASE;
            if (h[48] != 1) return ERR_ENCRYPTION;
            if (crc32(0, h.data(), 68) != load_le32(h.subspan(68, 4))) return ERR_HEADER_CRC;
            _prepared = true;
            _payload_size = load_le32(h.subspan(40, 4));
            _payload_crc32 = load_le32(h.subspan(64, 4));
            _new_version = text_field(h.subspan(20, 16));
            _written = 0;
            // Starting from zlib's initial CRC, the running CRC over in-order WRITE data equals
            // the CRC of the whole payload.
            _written_crc32 = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
            return 0;
        }
        case WRITE: {
            if (!_prepared) return ERR_NOT_PREPARED;
            // Payload of 5 to 1028 bytes: a 4-byte offset and 1 to MAX_BLOCK data bytes.
            if (r.payload.size() < 5 || r.payload.size() > 4 + MAX_BLOCK) return ERR_BLOCK;
            std::uint32_t offset = load_le32(r.payload);
            std::uint32_t length = static_cast<std::uint32_t>(r.payload.size() - 4);
            // Data must be contiguous: after 1024 bytes the next WRITE must carry offset 1024.
            if (offset != _written) return ERR_ORDER;
            // _written never passes _payload_size, so the subtraction cannot wrap.
            if (length > _payload_size - _written) return ERR_OVERFLOW;
            _written_crc32 =
                static_cast<std::uint32_t>(crc32(_written_crc32, r.payload.data() + 4, length));
            _written += length;
            return 0;
        }
        case VERIFY:
            // Recomputed on each VERIFY, so a failed VERIFY also clears an earlier success.
            _verified = _prepared && _written == _payload_size && _written_crc32 == _payload_crc32;
            return _verified ? 0 : ERR_VERIFY;
        case COMMIT:
            if (!_verified) return ERR_NOT_VERIFIED;
            _committed = true;
            return 0;
        // REBOOT is always accepted; handle_packet performs the return to the application.
        case REBOOT: return 0;
        default: return ERR_OPCODE;
    }
}

void AdapterEngine::handle_packet(const BootRequest& request, std::vector<Emit>& out) {
    if (_config.record) {
        _boot_requests.push_back(request);
    }
    const BootBehaviour& b = _config.boot;
    // Compared before the increment, so at_request 0 means the first packet after AT+BOOT=1.
    const bool faulty = b.fault != BootFault::none && b.at_request == _request_index;
    ++_request_index;
    trace_request(request, faulty);
    const std::uint16_t seq = request.sequence;
    if (faulty) {
        switch (b.fault) {
            case BootFault::none: break;
            case BootFault::nack: {
                // Payload of nack_payload bytes of 0xEE, with the code over the first four only if
                // there is room; this fault skips check_request, so state is unchanged.
                std::vector<std::uint8_t> payload(static_cast<std::size_t>(b.nack_payload), 0xEE);
                if (payload.size() >= 4) store_le32(payload, b.nack_code);
                out.push_back({0, packet(MAGIC, VERSION, NACK, seq, payload), false});
                return;
            }
            case BootFault::bad_magic:
                out.push_back({0, packet(0xA55A, VERSION, ACK, seq, {}), false});
                return;
            case BootFault::bad_version:
                out.push_back({0, packet(MAGIC, 2, ACK, seq, {}), false});
                return;
            case BootFault::bad_opcode:
                out.push_back({0, packet(MAGIC, VERSION, 0x42, seq, {}), false});
                return;
            case BootFault::silent: return;
            case BootFault::cut: {
                auto reply = ack(seq);
                // Clamped to 0 to 8, so at most the 8-byte ACK is sent, cut short.
                reply.resize(static_cast<std::size_t>(std::clamp(b.cut_bytes, 0, 8)));
                out.push_back({0, reply, false});
                return;
            }
            case BootFault::pieces: {
                const std::uint8_t payload[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
                // The 18-byte ACK is sent in piece_size chunks: a size of 5 gives pieces of 5, 5,
                // 5 and 3 bytes.
                auto reply = packet(MAGIC, VERSION, ACK, seq, payload);
                std::size_t step = static_cast<std::size_t>(std::max(1, b.piece_size));
                for (std::size_t i = 0; i < reply.size(); i += step) {
                    auto end = std::min(reply.size(), i + step);
                    out.push_back({i == 0 ? 0 : b.piece_pause_ms,
                                   {reply.begin() + static_cast<std::ptrdiff_t>(i),
                                    reply.begin() + static_cast<std::ptrdiff_t>(end)},
                                   false});
                }
                // Boot state advances as for a normal request, but the result is not used and no
                // mode change follows.
                check_request(request);
                return;
            }
            case BootFault::ack_payload: {
                const std::uint8_t payload[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x00};
                check_request(request);
                out.push_back({0, packet(MAGIC, VERSION, ACK, seq, payload), false});
                return;
            }
            case BootFault::hang_up: out.push_back({0, {}, true}); return;
            case BootFault::raw: out.push_back({0, b.raw_reply, false}); return;
        }
    }
    std::uint32_t error = check_request(request);
    // VERIFY replies after reply_ms plus verify_ms; every other request after reply_ms.
    out.push_back({b.reply_ms + (request.opcode == VERIFY ? b.verify_ms : 0),
                   error == 0 ? ack(seq) : nack(seq, error), false});
    if (error == 0 && request.opcode == REBOOT) {
        // Back to the application, which reports the new firmware once it was committed.
        if (_committed && !_config.keep_version) {
            _config.version = _new_version;
        }
        _bootloader = false;
        // Pushed after the ACK, so the ACK is played back before the switch.
        out.push_back({0, {}, false, ModeChange::to_application});
    }
}

// Each getter returns a copy taken under the lock.
std::vector<std::uint8_t> AdapterEngine::received() const {
    std::lock_guard lock(_mutex);
    return _received;
}

std::vector<std::string> AdapterEngine::at_commands() const {
    std::lock_guard lock(_mutex);
    return _at_commands;
}

std::vector<BootRequest> AdapterEngine::boot_requests() const {
    std::lock_guard lock(_mutex);
    return _boot_requests;
}

bool AdapterEngine::in_bootloader() const {
    std::lock_guard lock(_mutex);
    return _bootloader;
}

std::string AdapterEngine::version() const {
    std::lock_guard lock(_mutex);
    return _config.version;
}

std::string AdapterEngine::alias() const {
    std::lock_guard lock(_mutex);
    return _config.alias;
}

}  // namespace vqsim
