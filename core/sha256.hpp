// SHA-256 of bytes held in memory, as 64 lower-case hex digits.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vqcli {

std::string _sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace vqcli
