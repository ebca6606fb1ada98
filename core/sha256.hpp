// SHA-256 of bytes held in memory, as 64 lower-case hex digits.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vqcli {

std::string _sha256_hex(std::span<const std::uint8_t> bytes);

// A digest as the platforms' libraries give it, written as lower-case hex digits.
inline std::string _hex_digits(std::span<const std::uint8_t> digest) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * digest.size());
    for (const std::uint8_t b : digest) {
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
    return out;
}

}  // namespace vqcli
