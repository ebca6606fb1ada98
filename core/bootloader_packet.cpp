// The bootloader's framing: an 8-byte little-endian header, then the payload.
#include <cstdio>

#include "bootloader_client.hpp"
#include "common/byte_order.hpp"
#include "common/errors.hpp"
#include "common/trace.hpp"

namespace vqcli {

using byte_order::load_le16;
using byte_order::load_le32;
using byte_order::store_le16;

namespace {

// Zero-padded upper-case hex of the given width, e.g. hex(0x1F, 2) gives "1F" and hex(0x5656, 4)
// gives "5656".
std::string hex(unsigned value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, value);
    return buf;
}

// Names for the trace only; an opcode outside the protocol still gets a line, e.g. 0x42 shows as
// "opcode 0x42".
std::string opcode_name(std::uint8_t opcode) {
    switch (opcode) {
        case OP_HELLO: return "HELLO";
        case OP_PREPARE: return "PREPARE";
        case OP_WRITE: return "WRITE";
        case OP_VERIFY: return "VERIFY";
        case OP_COMMIT: return "COMMIT";
        case OP_REBOOT: return "REBOOT";
        case OP_ACK: return "ACK";
        case OP_NACK: return "NACK";
        default: return "opcode 0x" + hex(opcode, 2);
    }
}

// "packet sent WRITE seq 2, payload 1028 bytes, offset 2048": what the bytes beside it mean.
void trace_packet(const char* direction, std::uint8_t opcode, std::size_t sequence,
                  std::span<const std::uint8_t> payload) {
    // Returns before any string is built, so with the trace off a packet costs no formatting.
    if (!trace::on()) return;
    std::string text = std::string("packet ") + direction + " " + opcode_name(opcode) + " seq " +
                       std::to_string(sequence) + ", payload " + std::to_string(payload.size()) +
                       " bytes";
    // A WRITE's first four payload bytes are the block's little-endian offset, as the session
    // builds each block; a shorter payload gets no offset.
    if (opcode == OP_WRITE && payload.size() >= 4) {
        text += ", offset " + std::to_string(load_le32(payload));
    }
    // As in _expect_ack, the error code is the first four payload bytes, and 0 when the payload is
    // shorter.
    if (opcode == OP_NACK) {
        text += ", error " + std::to_string(payload.size() >= 4 ? load_le32(payload) : 0);
    }
    trace::line(text);
}

}  // namespace

// Both range checks come before anything is written, so a packet that cannot be framed never
// reaches the port: sequence 65536 throws rather than wrapping to 0.
void BootloaderClient::_send_packet(serial::SerialPort& port, std::uint8_t opcode,
                                    std::size_t sequence, std::span<const std::uint8_t> payload) {
    if (sequence > 0xFFFF) {
        throw Error("Bootloader 请求序号超出 16 位范围: " + std::to_string(sequence));
    }
    if (payload.size() > 0xFFFF) {
        throw Error("Bootloader 请求载荷超出 16 位长度范围: " + std::to_string(payload.size()));
    }
    // Layout, little-endian: bytes 0-1 magic, 2 protocol version, 3 opcode, 4-5 sequence, 6-7
    // payload length.
    std::uint8_t header[PACKET_HEADER_SIZE];
    store_le16(std::span(header).subspan(0, 2), PACKET_MAGIC);
    header[2] = PROTOCOL_VERSION;
    header[3] = opcode;
    store_le16(std::span(header).subspan(4, 2), static_cast<std::uint16_t>(sequence));
    store_le16(std::span(header).subspan(6, 2), static_cast<std::uint16_t>(payload.size()));
    trace_packet("sent", opcode, sequence, payload);
    if (payload.empty()) {
        port.write(header);
    } else {
        port.write(header, payload);  // one system call for both where the OS allows
    }
    // The packet is pushed out before the caller starts waiting for its reply.
    port.flush();
}

// Returns exactly `size` bytes or throws; the error carries what had arrived, e.g. 3 of an 8-byte
// header gives received() 3, which _hello uses to tell silence (0) from a broken reply.
std::vector<std::uint8_t> BootloaderClient::_read_exact(serial::SerialPort& port,
                                                        std::size_t size) {
    std::vector<std::uint8_t> data;
    data.reserve(size);
    // Each read waits at most the read timeout: a reply that keeps coming in pieces is
    // collected however long it takes, one that stops is a timeout.
    while (data.size() < size) {
        std::vector<std::uint8_t> chunk = port.read(size - data.size());
        if (chunk.empty()) {
            throw NoBootloaderReplyError("等待 Bootloader 响应超时", data.size());
        }
        data.insert(data.end(), chunk.begin(), chunk.end());
    }
    return data;
}

BootPacket BootloaderClient::_read_packet(serial::SerialPort& port) {
    // Magic and version are checked before the length field is trusted, so foreign bytes are not
    // taken as a length to wait for.
    const std::vector<std::uint8_t> header = _read_exact(port, PACKET_HEADER_SIZE);
    const std::uint16_t magic = load_le16(std::span(header).subspan(0, 2));
    if (magic != PACKET_MAGIC) {
        throw BadBootloaderReplyError("Bootloader 响应 magic 错误: 0x" + hex(magic, 4));
    }
    if (header[2] != PROTOCOL_VERSION) {
        throw BadBootloaderReplyError("Bootloader 协议版本不匹配: " + std::to_string(header[2]));
    }
    BootPacket packet;
    packet.opcode = header[3];
    packet.sequence = load_le16(std::span(header).subspan(4, 2));
    const std::size_t length = load_le16(std::span(header).subspan(6, 2));
    // A zero length reads nothing and leaves the payload empty.
    if (length > 0) {
        packet.payload = _read_exact(port, length);
    }
    trace_packet("received", packet.opcode, packet.sequence, packet.payload);
    return packet;
}

// `expected_opcode` only names the refused step in the message; the reply's sequence is not
// compared, and any opcode besides ACK and NACK is a bad reply.
void BootloaderClient::_expect_ack(const BootPacket& packet, std::uint8_t expected_opcode) {
    if (packet.opcode == OP_ACK) {
        return;
    }
    if (packet.opcode == OP_NACK) {
        const std::uint32_t code = packet.payload.size() >= 4 ? load_le32(packet.payload) : 0;
        throw BootloaderNackError("Bootloader NACK, opcode=0x" + hex(expected_opcode, 2) +
                                  ", error=" + std::to_string(code));
    }
    throw BadBootloaderReplyError("Bootloader 返回了意外 opcode: 0x" + hex(packet.opcode, 2));
}

}  // namespace vqcli
