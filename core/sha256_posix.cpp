// The digest is libmd's (the BSD systems' message digests, as the distribution ships them),
// rather than one of our making; its BSD licence suits the static release builds.
#include <sha2.h>

#include <array>

#include "sha256.hpp"

namespace vqcli {

std::string _sha256_hex(std::span<const std::uint8_t> bytes) {
    SHA2_CTX ctx;
    SHA256Init(&ctx);
    SHA256Update(&ctx, bytes.data(), bytes.size());
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256Final(digest.data(), &ctx);
    return _hex_digits(digest);
}

}  // namespace vqcli
