// Builds .vup packages the way the packaging tool lays them out, every header field
// settable, for tests and for trying an upgrade against vqsim. The payload is stand-in
// bytes: only a real adapter could decrypt a real one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vqsim {

struct PackageFields {
    std::string magic = "VQM1PKG1";
    std::uint16_t opaque_word = 0x0001;
    std::uint16_t product_code = 0x5651;
    std::string product_text = "VQHR3";  // NUL-padded to 8 bytes
    std::string version_text = "1.2.0";  // NUL-padded to 16 bytes
    std::uint32_t app_base = 0x08010000;
    std::optional<std::uint32_t> payload_size;  // default: the payload's length
    std::uint32_t block_size = 1024;
    std::uint8_t encryption = 1;
    std::optional<std::uint32_t> payload_crc32;  // default: CRC-32 of the payload
    std::optional<std::uint32_t> header_crc;     // default: CRC-32 of header bytes 0..67
    std::vector<std::uint8_t> payload;
};

// Stand-in for an encrypted image: `size` bytes that look random and never repeat a block.
std::vector<std::uint8_t> sample_payload(std::size_t size, std::uint32_t seed = 1);

std::vector<std::uint8_t> build_package(const PackageFields& fields);
void write_package(const std::filesystem::path& path, const PackageFields& fields);

}  // namespace vqsim
