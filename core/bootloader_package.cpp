// Loading, validating and describing .vup packages.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "bootloader_client.hpp"
#include "common/byte_order.hpp"
#include "common/errors.hpp"
#include "host/package_file.hpp"
#include "host/paths.hpp"
#include "product.hpp"
#include "serial/interrupt.hpp"
#include "text.hpp"

namespace vqcli {

namespace fs = std::filesystem;
using byte_order::load_le16;
using byte_order::load_le32;

namespace {

constexpr std::size_t READ_CHUNK = std::size_t{1} << 20;

// Header fields: offset and size.
struct Field {
    std::size_t offset, size;
};
constexpr Field F_MAGIC{0, 8}, F_PRODUCT_CODE{10, 2}, F_PRODUCT_TEXT{12, 8}, F_VERSION_TEXT{20, 16},
    F_APP_BASE{36, 4}, F_PAYLOAD_SIZE{40, 4}, F_BLOCK_SIZE{44, 4}, F_ENCRYPTION{48, 1},
    F_PAYLOAD_CRC32{64, 4}, F_HEADER_CRC{68, 4};

std::span<const std::uint8_t> field(std::span<const std::uint8_t> header, Field f) {
    return header.subspan(f.offset, f.size);
}

// NUL-padded text: up to the first NUL, or the whole width.
std::string text_field(std::span<const std::uint8_t> bytes) {
    auto end = std::find(bytes.begin(), bytes.end(), 0);
    return text::decode_utf8_lossy(std::span(bytes.begin(), end));
}

// From the last dot of the last component as the file system opens it, where that dot is
// neither its first nor its last character; lower case. Empty when there is none.
std::string extension_of(const fs::path& path) {
    std::string name = utf8_from_path(file_name_as_opened(path));
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) {
        return "";
    }
    std::string ext = name.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return ext;
}

// The numbers behind each refusal, as the hint states them.
std::string hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

std::string bytes_shown(std::span<const std::uint8_t> bytes) {
    std::string hex, printable;
    for (std::uint8_t b : bytes) {
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02x", b);
        hex += (hex.empty() ? "" : " ") + std::string(digits);
        printable += b >= 0x20 && b < 0x7f ? static_cast<char>(b) : '.';
    }
    return hex + "（" + printable + "）";
}

std::string size_facts(std::uint64_t file_size, std::uint32_t declared_payload) {
    const std::uint64_t declared = std::uint64_t{declared_payload} + UPGRADE_HEADER_SIZE;
    const std::uint64_t off = file_size > declared ? file_size - declared : declared - file_size;
    return "文件大小为 " + std::to_string(file_size) + " 字节，header 声明 " +
           std::to_string(declared) + " 字节（payload " + std::to_string(declared_payload) +
           " + header " + std::to_string(UPGRADE_HEADER_SIZE) + "），" +
           (file_size > declared ? "多了 " : "少了 ") + std::to_string(off) + " 字节";
}

}  // namespace

FirmwarePackage BootloaderClient::_load_firmware_package(const fs::path& path) const {
    PackageFile file(path);
    // The header and the file's size decide everything; the payload is read only once the
    // header has passed every check, so that a huge or endless file is never read whole.
    const std::uint64_t size = file.size();
    std::vector<std::uint8_t> header(
        static_cast<std::size_t>(std::min<std::uint64_t>(size, UPGRADE_HEADER_SIZE)));
    file.read(0, header);
    if (extension_of(path) != ".vup") {
        throw Error("vqcli 只支持加密 .vup 升级包，请使用内部打包工具生成");
    }
    if (size < UPGRADE_HEADER_SIZE) {
        throw PackageRefusal(".vup 升级包长度非法",
                             "文件大小为 " + std::to_string(size) + " 字节，不足 header 的 " +
                                 std::to_string(UPGRADE_HEADER_SIZE) + " 字节");
    }
    _validate_header(header, size - UPGRADE_HEADER_SIZE);
    // The header as checked, then exactly the payload it describes.
    FirmwarePackage package{std::move(header)};
    try {
        package.bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        throw Error("内存不足，无法读取固件 " + utf8_from_path(path) + " (" + std::to_string(size) +
                    " 字节)");
    }
    // In pieces, with Ctrl-C seen between them: a large package on a slow disk or a network
    // share takes seconds to read.
    const std::span<std::uint8_t> payload = std::span(package.bytes).subspan(UPGRADE_HEADER_SIZE);
    for (std::size_t done = 0; done < payload.size(); done += READ_CHUNK) {
        serial::check_interrupt();
        file.read(UPGRADE_HEADER_SIZE + done,
                  payload.subspan(done, std::min(READ_CHUNK, payload.size() - done)));
    }
    return package;
}

void BootloaderClient::_validate_header(std::span<const std::uint8_t> header,
                                        std::span<const std::uint8_t> payload) {
    _validate_header(header, payload.size());
}

void BootloaderClient::_validate_header(std::span<const std::uint8_t> header,
                                        std::uint64_t payload_length) {
    if (!std::equal(header.begin(), header.begin() + 8, PACKAGE_MAGIC)) {
        throw PackageRefusal(".vup 包 magic 不匹配", "文件开头 8 字节为 " +
                                                         bytes_shown(field(header, F_MAGIC)) +
                                                         "，应为 " + std::string(PACKAGE_MAGIC));
    }
    if (const auto code = load_le16(field(header, F_PRODUCT_CODE)); code != PRODUCT_CODE) {
        char text[64];
        std::snprintf(text, sizeof text, "header 中的 product code 为 0x%04x，应为 0x%04x", code,
                      PRODUCT_CODE);
        throw PackageRefusal(".vup 包 product code 不匹配", text);
    }
    if (const auto base = load_le32(field(header, F_APP_BASE)); base != APP_BASE_ADDRESS) {
        throw PackageRefusal(".vup 包 APP 基地址不匹配", "header 中的 APP 基地址为 " + hex32(base) +
                                                             "，应为 " + hex32(APP_BASE_ADDRESS));
    }
    if (const auto method = field(header, F_ENCRYPTION)[0]; method != ENCRYPTION_XTEA_CTR) {
        throw PackageRefusal(".vup 包必须使用 XTEA-CTR 加密",
                             "header 中的加密方式为 " + std::to_string(method) + "，应为 " +
                                 std::to_string(ENCRYPTION_XTEA_CTR) + "（XTEA-CTR）");
    }
    if (const auto declared = load_le32(field(header, F_PAYLOAD_SIZE));
        declared != payload_length) {
        throw PackageRefusal(".vup 包 payload 长度不匹配",
                             size_facts(payload_length + UPGRADE_HEADER_SIZE, declared));
    }
    const std::uint32_t computed = crc32(0, header.data(), F_HEADER_CRC.offset);
    if (const auto stored = load_le32(field(header, F_HEADER_CRC)); computed != stored) {
        throw PackageRefusal(".vup 包 header CRC 校验失败",
                             "header 中记录的 CRC 为 " + hex32(stored) + "，按 header 前 " +
                                 std::to_string(F_HEADER_CRC.offset) + " 字节计算为 " +
                                 hex32(computed));
    }
    // A package the session could write only in part is refused whole, before any port.
    if (payload_length > MAX_PAYLOAD_BYTES) {
        const std::uint64_t blocks = (payload_length + BLOCK_SIZE - 1) / BLOCK_SIZE;
        throw PackageRefusal(".vup 包 payload 超出 Bootloader 可接收的长度",
                             "payload 为 " + std::to_string(payload_length) + " 字节，共 " +
                                 std::to_string(blocks) + " 块；请求序号为 16 位，最多 " +
                                 std::to_string(MAX_PAYLOAD_BYTES / BLOCK_SIZE) + " 块（" +
                                 std::to_string(MAX_PAYLOAD_BYTES) + " 字节）");
    }
}

FirmwareInfo BootloaderClient::inspect_firmware(const fs::path& path) const {
    // The package is released when this returns; an upgrade keeps the one it loads.
    return _describe(_load_firmware_package(path), path);
}

FirmwareInfo BootloaderClient::_describe(const FirmwarePackage& package, const fs::path& path) {
    const auto header = package.header();
    FirmwareInfo info;
    info.file_name = utf8_from_path(path.filename());
    info.file_type = extension_of(path);
    info.file_size = package.bytes.size();
    info.product_text = text_field(field(header, F_PRODUCT_TEXT));
    if (info.product_text.empty() || info.product_text == "VQ-M1" || info.product_text == "VQHR3") {
        info.product_text = product::PRODUCT_NAME;
    }
    info.version_text = text_field(field(header, F_VERSION_TEXT));
    if (info.version_text.empty()) {
        info.version_text = "未标注";
    }
    info.app_base = load_le32(field(header, F_APP_BASE));
    info.payload_size = load_le32(field(header, F_PAYLOAD_SIZE));
    info.block_size = load_le32(field(header, F_BLOCK_SIZE));
    info.encryption = "XTEA-CTR";
    info.payload_crc32 = load_le32(field(header, F_PAYLOAD_CRC32));
    return info;
}

}  // namespace vqcli
