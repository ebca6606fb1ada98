// The digest is the system's (CNG), rather than one of our making. bcrypt.dll is loaded when
// a digest is asked for, not at every start: only a run with an audit log needs it, and most
// runs are one AT command (under Wine its import alone brings in a whole TLS library).
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

#include "common/errors.hpp"
#include "serial/win32_text.hpp"
#include "sha256.hpp"

namespace vqcli {

namespace {

constexpr std::size_t DIGEST_SIZE = 32;
const std::string FAILED = "无法计算升级包的 SHA-256：";

// Never expected to fail on a supported system; said with the status if it does, before any
// port is opened.
void check(NTSTATUS status, const char* call) {
    if (BCRYPT_SUCCESS(status)) return;
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    throw Error(FAILED + call + " 返回 " + code);
}

// The system's bcrypt.dll (from the system folder only, never one beside the program) and
// the calls the digest makes.
class Bcrypt {
public:
    Bcrypt() : _module(::LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        if (_module == nullptr) {
            throw Error(FAILED + "无法加载 bcrypt.dll：" +
                        serial::system_message(::GetLastError()));
        }
        try {
            find(open, "BCryptOpenAlgorithmProvider");
            find(close, "BCryptCloseAlgorithmProvider");
            find(create_hash, "BCryptCreateHash");
            find(hash_data, "BCryptHashData");
            find(finish_hash, "BCryptFinishHash");
            find(destroy_hash, "BCryptDestroyHash");
        } catch (...) {
            ::FreeLibrary(_module);
            throw;
        }
    }
    ~Bcrypt() { ::FreeLibrary(_module); }
    Bcrypt(const Bcrypt&) = delete;
    Bcrypt& operator=(const Bcrypt&) = delete;

    decltype(&::BCryptOpenAlgorithmProvider) open = nullptr;
    decltype(&::BCryptCloseAlgorithmProvider) close = nullptr;
    decltype(&::BCryptCreateHash) create_hash = nullptr;
    decltype(&::BCryptHashData) hash_data = nullptr;
    decltype(&::BCryptFinishHash) finish_hash = nullptr;
    decltype(&::BCryptDestroyHash) destroy_hash = nullptr;

private:
    template <typename F>
    void find(F& f, const char* name) {
        const FARPROC proc = ::GetProcAddress(_module, name);
        if (proc == nullptr) {
            throw Error(FAILED + "bcrypt.dll 中没有 " + name + "：" +
                        serial::system_message(::GetLastError()));
        }
        // Through a plain function pointer: FARPROC's own type says nothing of the call's.
        f = reinterpret_cast<F>(reinterpret_cast<void (*)()>(proc));
    }

    HMODULE _module;
};

class Algorithm {
public:
    explicit Algorithm(const Bcrypt& api) : _api(api) {
        check(_api.open(&_handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0),
              "BCryptOpenAlgorithmProvider");
    }
    ~Algorithm() { _api.close(_handle, 0); }
    Algorithm(const Algorithm&) = delete;
    Algorithm& operator=(const Algorithm&) = delete;
    BCRYPT_ALG_HANDLE get() const { return _handle; }

private:
    const Bcrypt& _api;
    BCRYPT_ALG_HANDLE _handle = nullptr;
};

class Hash {
public:
    Hash(const Bcrypt& api, const Algorithm& algorithm) : _api(api) {
        // The hash object's memory is the system's to manage (Windows 7 and later).
        check(_api.create_hash(algorithm.get(), &_handle, nullptr, 0, nullptr, 0, 0),
              "BCryptCreateHash");
    }
    ~Hash() { _api.destroy_hash(_handle); }
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;
    BCRYPT_HASH_HANDLE get() const { return _handle; }

private:
    const Bcrypt& _api;
    BCRYPT_HASH_HANDLE _handle = nullptr;
};

}  // namespace

std::string _sha256_hex(std::span<const std::uint8_t> bytes) {
    const Bcrypt api;
    const Algorithm algorithm(api);
    const Hash hash(api, algorithm);
    // A call takes at most a ULONG's worth of bytes.
    constexpr std::size_t most = std::numeric_limits<ULONG>::max();
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min(bytes.size() - at, most);
        check(api.hash_data(hash.get(), const_cast<PUCHAR>(bytes.data() + at),
                            static_cast<ULONG>(n), 0),
              "BCryptHashData");
        at += n;
    }
    std::array<std::uint8_t, DIGEST_SIZE> digest{};
    check(api.finish_hash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0),
          "BCryptFinishHash");
    return _hex_digits(digest);
}

}  // namespace vqcli
