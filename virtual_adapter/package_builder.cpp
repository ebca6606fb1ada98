/*
 * Builds a package as a 72-byte header followed by the payload bytes, filling each header field
 * from PackageFields, and writes it to a file. The payload size and both CRC-32 values are
 * computed unless the caller sets them, so a test can make any one of them deliberately wrong.
 * sample_payload makes deterministic pseudo-random bytes: the same size and seed always give the
 * same payload.
 */
#include "package_builder.hpp"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "common/byte_order.hpp"

namespace vqsim {

using byte_order::store_le16;
using byte_order::store_le32;

std::vector<std::uint8_t> sample_payload(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> out(size);
    // Mixes the seed into the starting state, so that nearby seeds give unrelated streams.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        // xorshift32: cheap, deterministic, no visible pattern
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Only the top byte of each 32-bit state is kept. A size of 0 returns an empty vector.
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

std::vector<std::uint8_t> build_package(const PackageFields& s) {
    // Zero-filled, so short text fields end up NUL-padded. Text longer than its field is cut to
    // fit.
    std::vector<std::uint8_t> out(72 + s.payload.size(), 0);
    std::span<std::uint8_t> h(out.data(), 72);
    std::copy_n(s.magic.begin(), std::min<std::size_t>(8, s.magic.size()), h.begin());
    store_le16(h.subspan(8, 2), s.opaque_word);
    store_le16(h.subspan(10, 2), s.product_code);
    std::copy_n(s.product_text.begin(), std::min<std::size_t>(8, s.product_text.size()),
                h.begin() + 12);
    std::copy_n(s.version_text.begin(), std::min<std::size_t>(16, s.version_text.size()),
                h.begin() + 20);
    store_le32(h.subspan(36, 4), s.app_base);
    store_le32(h.subspan(40, 4),
               s.payload_size.value_or(static_cast<std::uint32_t>(s.payload.size())));
    store_le32(h.subspan(44, 4), s.block_size);
    h[48] = s.encryption;
    // Bytes 49 to 63 get 0xD1 through 0xDF.
    for (std::size_t i = 49; i < 64; ++i)
        h[i] = static_cast<std::uint8_t>(0xA0 + i);  // opaque fields
    const auto payload_crc =
        static_cast<std::uint32_t>(crc32(0, s.payload.data(), static_cast<uInt>(s.payload.size())));
    store_le32(h.subspan(64, 4), s.payload_crc32.value_or(payload_crc));
    // Computed last because the header CRC covers bytes 0..67, which include the payload CRC
    // stored just above it.
    store_le32(h.subspan(68, 4),
               s.header_crc.value_or(static_cast<std::uint32_t>(crc32(0, h.data(), 68))));
    std::copy(s.payload.begin(), s.payload.end(), out.begin() + 72);
    return out;
}

void write_package(const std::filesystem::path& path, const PackageFields& fields) {
    const auto bytes = build_package(fields);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // The check runs once after the write, so a failure to open or to write throws the same error.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

}  // namespace vqsim
