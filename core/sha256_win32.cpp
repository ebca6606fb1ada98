// The digest is the system's (CNG), rather than one of our making.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

#include "common/errors.hpp"
#include "sha256.hpp"

namespace vqcli {

namespace {

constexpr std::size_t DIGEST_SIZE = 32;

// Never expected to fail on a supported system; said with the status if it does, before any
// port is opened.
void check(NTSTATUS status, const char* call) {
    if (BCRYPT_SUCCESS(status)) return;
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    throw Error(std::string("无法计算升级包的 SHA-256：") + call + " 返回 " + code);
}

class Algorithm {
public:
    Algorithm() {
        check(::BCryptOpenAlgorithmProvider(&_handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0),
              "BCryptOpenAlgorithmProvider");
    }
    ~Algorithm() { ::BCryptCloseAlgorithmProvider(_handle, 0); }
    Algorithm(const Algorithm&) = delete;
    Algorithm& operator=(const Algorithm&) = delete;
    BCRYPT_ALG_HANDLE get() const { return _handle; }

private:
    BCRYPT_ALG_HANDLE _handle = nullptr;
};

class Hash {
public:
    explicit Hash(const Algorithm& algorithm) {
        // The hash object's memory is the system's to manage (Windows 7 and later).
        check(::BCryptCreateHash(algorithm.get(), &_handle, nullptr, 0, nullptr, 0, 0),
              "BCryptCreateHash");
    }
    ~Hash() { ::BCryptDestroyHash(_handle); }
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;
    BCRYPT_HASH_HANDLE get() const { return _handle; }

private:
    BCRYPT_HASH_HANDLE _handle = nullptr;
};

}  // namespace

std::string _sha256_hex(std::span<const std::uint8_t> bytes) {
    const Algorithm algorithm;
    const Hash hash(algorithm);
    // A call takes at most a ULONG's worth of bytes.
    constexpr std::size_t most = std::numeric_limits<ULONG>::max();
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min(bytes.size() - at, most);
        check(::BCryptHashData(hash.get(), const_cast<PUCHAR>(bytes.data() + at),
                               static_cast<ULONG>(n), 0),
              "BCryptHashData");
        at += n;
    }
    std::array<std::uint8_t, DIGEST_SIZE> digest{};
    check(::BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0),
          "BCryptFinishHash");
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
