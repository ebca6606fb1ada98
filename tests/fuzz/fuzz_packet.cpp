// Any byte stream as the bootloader's replies: framing, payload reading and judging.
#include <cstdlib>
#include <string>

#include "common/errors.hpp"
#include "core/bootloader_client.hpp"
#include "memory_port.hpp"

namespace {

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the piece size, so that replies arrive split in every way.
    fuzzing::MemoryPort port(data + 1, size - 1, 1 + data[0] % 16);
    using vqcli::BootloaderClient;
    for (int i = 0; i < 64; ++i) {
        std::size_t before = port.consumed();
        try {
            vqcli::BootPacket packet = BootloaderClient::_read_packet(port);
            // Exactly the header and the announced payload were taken, nothing past them.
            std::size_t length = data[1 + before + 6] | (data[1 + before + 7] << 8);
            if (packet.payload.size() != length || port.consumed() != before + 8 + length)
                std::abort();
            BootloaderClient::_expect_ack(packet, vqcli::OP_WRITE);
            if (packet.opcode != vqcli::OP_ACK) std::abort();
        } catch (const vqcli::Error& e) {
            const std::string m = e.what();
            if (!starts_with(m, "等待 Bootloader 响应超时") &&
                !starts_with(m, "Bootloader 响应 magic 错误: 0x") &&
                !starts_with(m, "Bootloader 协议版本不匹配: ") &&
                !starts_with(m, "Bootloader NACK, opcode=0x03, error=") &&
                !starts_with(m, "Bootloader 返回了意外 opcode: 0x")) {
                std::abort();
            }
            if (starts_with(m, "等待")) break;
        }
    }
    return 0;
}
