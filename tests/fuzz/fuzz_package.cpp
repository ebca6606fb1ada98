// Any bytes as a .vup file: loading, validation and the description.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "common/errors.hpp"
#include "core/bootloader_client.hpp"
#include "core/text.hpp"

namespace {

// The full set of messages the loader may refuse a package with; a vqcli::Error whose text is not
// listed aborts the run.
const std::set<std::string> REFUSALS = {
    ".vup 升级包长度非法",         ".vup 包 magic 不匹配",          ".vup 包 product code 不匹配",
    ".vup 包 APP 基地址不匹配",    ".vup 包必须使用 XTEA-CTR 加密", ".vup 包 payload 长度不匹配",
    ".vup 包 header CRC 校验失败",
};

// One file per process, named by its pid, so parallel fuzzing processes don't overwrite each
// other's input. The static path is built once and reused for every input.
const std::filesystem::path& package_path() {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("fuzz-" + std::to_string(::getpid()) + ".vup");
    return path;
}

bool valid_utf8(const std::string& s) {
    try {
        vqcli::text::decode_utf8_strict(
            std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        // "wb" truncates, so an empty input leaves an empty file rather than the previous input's
        // bytes.
        std::FILE* f = std::fopen(package_path().c_str(), "wb");
        if (f == nullptr) std::abort();
        if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
        std::fclose(f);
    }
    vqcli::BootloaderClient client;
    try {
        // Loading throws vqcli::Error on refusal, and the catch below checks the message. Any
        // other exception reaches the fuzzer as a crash.
        auto package = client._load_firmware_package(package_path());
        // Accepted: the header and payload are the file's bytes, unchanged, and it checks again.
        if (size < 72 || package.bytes.size() != size ||
            std::memcmp(package.bytes.data(), data, size) != 0)
            std::abort();
        // The first 72 bytes are not payload: an accepted file of 100 bytes must report a 28-byte
        // payload.
        if (package.payload().size() != size - 72) std::abort();
        // Validating the loaded header and payload again must not throw.
        vqcli::BootloaderClient::_validate_header(package.header(), package.payload());
        auto info = client.inspect_firmware(package_path());
        if (info.payload_size != size - 72 || info.file_size != size || info.file_type != ".vup")
            std::abort();
        // The descriptions must be valid UTF-8 whatever bytes the header held, and the version
        // text may not be empty.
        if (!valid_utf8(info.product_text) || !valid_utf8(info.version_text) ||
            info.version_text.empty())
            std::abort();
    } catch (const vqcli::Error& e) {
        if (!REFUSALS.count(e.what())) std::abort();
    }
    return 0;
}
