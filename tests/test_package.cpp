// Loading, validating and describing .vup packages.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/errors.hpp"
#include "core/bootloader_client.hpp"
#include "host/paths.hpp"
#include "support.hpp"
#include "virtual_adapter/package_builder.hpp"

using namespace testing_support;
using vqcli::BootloaderClient;

namespace {

// Only the payload is set, so every other field keeps the builder's default; the tests depend on
// those defaults forming a package that is accepted. With the default 100-byte payload the file is
// 172 bytes (100 payload + 72 header), and the hint expectations below depend on that number.
vqsim::PackageFields valid(std::size_t payload = 100) {
    vqsim::PackageFields fields;
    fields.payload = vqsim::sample_payload(payload);
    return fields;
}

}  // namespace

// Each case breaks one header field, or two at once, starting from a valid package. The pairs pin
// the order of the checks: magic, product code, APP base, encryption, payload size, then header
// CRC. When two checks fail, only the earlier one's message is reported.
TEST(Package, EachHeaderCheckRefusesWithItsMessageAndTheFirstWins) {
    TempDir dir;
    struct Case {
        const char* what;
        // A lambda with no captures converts to a plain function pointer, so each case can hold
        // its field change in this member.
        void (*change)(vqsim::PackageFields&);
        std::string message;
    };
    const Case cases[] = {
        {"magic", [](vqsim::PackageFields& s) { s.magic = "VQM1PKG2"; }, ".vup 包 magic 不匹配"},
        {"product code", [](vqsim::PackageFields& s) { s.product_code = 0x5652; },
         ".vup 包 product code 不匹配"},
        {"base", [](vqsim::PackageFields& s) { s.app_base = 0x08000000; },
         ".vup 包 APP 基地址不匹配"},
        {"encryption", [](vqsim::PackageFields& s) { s.encryption = 0; },
         ".vup 包必须使用 XTEA-CTR 加密"},
        {"payload size", [](vqsim::PackageFields& s) { s.payload_size = 99; },
         ".vup 包 payload 长度不匹配"},
        {"header crc", [](vqsim::PackageFields& s) { s.header_crc = 0x12345678; },
         ".vup 包 header CRC 校验失败"},
        // Two checks failing together: the earlier one's message, for every adjacent pair.
        {"magic and product code",
         [](vqsim::PackageFields& s) {
             s.magic = "XXXXXXXX";
             s.product_code = 1;
         },
         ".vup 包 magic 不匹配"},
        {"product code and base",
         [](vqsim::PackageFields& s) {
             s.product_code = 1;
             s.app_base = 0;
         },
         ".vup 包 product code 不匹配"},
        {"base and encryption",
         [](vqsim::PackageFields& s) {
             s.app_base = 0;
             s.encryption = 2;
         },
         ".vup 包 APP 基地址不匹配"},
        {"encryption and size",
         [](vqsim::PackageFields& s) {
             s.encryption = 2;
             s.payload_size = 1;
         },
         ".vup 包必须使用 XTEA-CTR 加密"},
        {"size and crc",
         [](vqsim::PackageFields& s) {
             s.payload_size = 1;
             s.header_crc = 1;
         },
         ".vup 包 payload 长度不匹配"},
        {"magic and crc",
         [](vqsim::PackageFields& s) {
             s.magic = "XXXXXXXX";
             s.header_crc = 1;
         },
         ".vup 包 magic 不匹配"},
        {"base and size",
         [](vqsim::PackageFields& s) {
             s.app_base = 0;
             s.payload_size = 1;
         },
         ".vup 包 APP 基地址不匹配"},
        {"encryption and crc",
         [](vqsim::PackageFields& s) {
             s.encryption = 2;
             s.header_crc = 1;
         },
         ".vup 包必须使用 XTEA-CTR 加密"},
    };
    // Every case writes over the same fw.vup, so each check judges only the bytes written by that
    // case.
    for (const Case& c : cases) {
        // Each case starts from fresh valid fields, so a change made by one case never carries
        // into the next.
        vqsim::PackageFields fields = valid();
        c.change(fields);
        auto path = dir.path() / "fw.vup";
        vqsim::write_package(path, fields);
        EXPECT_EQ(package_refusal(path), c.message) << c.what;
    }
}

// These rules are checked before the header is judged: the file must exist, its extension must be
// .vup in any letter case, and it must be at least the 72-byte header long.
TEST(Package, FileRules) {
    TempDir dir;
    auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
        auto path = dir.path() / name;
        write_file(path, std::string(bytes.begin(), bytes.end()));
        return path;
    };
    // The same good bytes are written under each name, so only the file name differs from one
    // check to the next.
    const auto good = vqsim::build_package(valid());
    const std::string wrong_type = "vqcli 只支持加密 .vup 升级包，请使用内部打包工具生成";
    EXPECT_EQ(package_refusal(dir.path() / "missing.vup"),
              "固件不存在: " + (dir.path() / "missing.vup").string());
    EXPECT_EQ(package_refusal(write("FW.VUP", good)), "(accepted)");
    EXPECT_EQ(package_refusal(write("fw.bin", good)), wrong_type);
    // std::filesystem treats ".vup" as a file name with no extension, so this name is refused as
    // the wrong type even though it is spelled like the extension.
    EXPECT_EQ(package_refusal(write(".vup", good)), wrong_type);
    // A name of its own on POSIX; Windows opens it as fw.vup (test_package_win32.cpp).
    const bool ends_dropped = vqcli::file_name_as_opened("fw.vup.") == "fw.vup";
    EXPECT_EQ(package_refusal(write("fw.vup.", good)), ends_dropped ? "(accepted)" : wrong_type);
    // 71 bytes is one byte short of the header, and the length message comes before any header
    // check.
    EXPECT_EQ(package_refusal(
                  write("short.vup", std::vector<std::uint8_t>(good.begin(), good.begin() + 71))),
              ".vup 升级包长度非法");
    // A zero-byte payload gives a 72-byte file that holds only the header, and it is accepted: an
    // empty payload is not a fault in itself.
    vqsim::PackageFields empty = valid(0);
    EXPECT_EQ(package_refusal(write("empty.vup", vqsim::build_package(empty))), "(accepted)");
}

// The hint of a refusal: the numbers behind the check, measured on the file.
TEST(Package, EachRefusalStatesWhatItFound) {
    TempDir dir;
    // The helper returns the PackageRefusal's hint, or "(accepted)" if nothing is thrown. Any
    // other exception is returned with a prefix, so a wrong kind of failure shows up in the
    // failing text instead of passing.
    const auto refusal_hint = [](const std::vector<std::uint8_t>& bytes, const TempDir& where) {
        const auto path = where.path() / "fw.vup";
        write_file(path, std::string(bytes.begin(), bytes.end()));
        try {
            BootloaderClient().inspect_firmware(path);
        } catch (const vqcli::PackageRefusal& e) {
            return e.hint();
        } catch (const std::exception& e) {
            return std::string("(other refusal) ") + e.what();
        }
        return std::string("(accepted)");
    };
    struct Case {
        const char* what;
        void (*change)(vqsim::PackageFields&);
        std::string hint;
    };
    // The size hints are computed from the 172-byte file. A declared payload of 99 gives 171
    // bytes, which is 1 byte more on disk. A declared payload of 0xFFFFFFFF plus 72 gives
    // 4294967367, which does not fit in 32 bits, so the sum must be kept wider; the shortfall is
    // 4294967367 − 172 = 4294967195.
    const Case cases[] = {
        {"magic", [](vqsim::PackageFields& s) { s.magic = "MZ\x90"; },
         "文件开头 8 字节为 4d 5a 90 00 00 00 00 00（MZ......），应为 VQM1PKG1"},
        {"product code", [](vqsim::PackageFields& s) { s.product_code = 0x5652; },
         "header 中的 product code 为 0x5652，应为 0x5651"},
        {"base", [](vqsim::PackageFields& s) { s.app_base = 0x08000000; },
         "header 中的 APP 基地址为 0x08000000，应为 0x08010000"},
        {"encryption", [](vqsim::PackageFields& s) { s.encryption = 0; },
         "header 中的加密方式为 0，应为 1（XTEA-CTR）"},
        {"one byte more", [](vqsim::PackageFields& s) { s.payload_size = 99; },
         "文件大小为 172 字节，header 声明 171 字节（payload 99 + header 72），多了 1 字节"},
        {"one byte less", [](vqsim::PackageFields& s) { s.payload_size = 101; },
         "文件大小为 172 字节，header 声明 173 字节（payload 101 + header 72），少了 1 字节"},
        {"the largest size", [](vqsim::PackageFields& s) { s.payload_size = 0xFFFFFFFF; },
         "文件大小为 172 字节，header 声明 4294967367 字节（payload 4294967295 + header 72），少了 "
         "4294967195 字节"},
        {"header crc", [](vqsim::PackageFields& s) { s.header_crc = 0x12345678; },
         "header 中记录的 CRC 为 0x12345678，按 header 前 68 字节计算为 CORRECT"},
    };
    for (const Case& c : cases) {
        vqsim::PackageFields fields = valid();
        c.change(fields);
        auto bytes = vqsim::build_package(fields);
        std::string expected = c.hint;
        // The correct CRC depends on the rest of the header, so the CORRECT placeholder is
        // replaced with the CRC computed for these same fields.
        if (auto at = expected.find("CORRECT"); at != std::string::npos) {
            // With header_crc cleared, the builder writes a consistent CRC at bytes 68 to 71,
            // right after the 68 bytes it covers.
            fields.header_crc.reset();
            const auto good = vqsim::build_package(fields);
            char crc[16];
            // The bytes are printed from 71 down to 68, which turns the little-endian stored value
            // into the hex the hint shows. The 16-byte buffer holds the 11 characters this needs,
            // the terminator included.
            std::snprintf(crc, sizeof crc, "0x%02x%02x%02x%02x", good[71], good[70], good[69],
                          good[68]);
            // 7 is the length of "CORRECT".
            expected.replace(at, 7, crc);
        }
        EXPECT_EQ(refusal_hint(bytes, dir), expected) << c.what;
    }
    // A download cut short, and files shorter than a header.
    auto whole = vqsim::build_package(valid(2500));
    EXPECT_EQ(
        refusal_hint({whole.begin(), whole.end() - 1}, dir),
        "文件大小为 2571 字节，header 声明 2572 字节（payload 2500 + header 72），少了 1 字节");
    EXPECT_EQ(refusal_hint({whole.begin(), whole.begin() + 71}, dir),
              "文件大小为 71 字节，不足 header 的 72 字节");
    // An empty file still gets the length hint rather than some other error.
    EXPECT_EQ(refusal_hint({}, dir), "文件大小为 0 字节，不足 header 的 72 字节");
}

// header() is the first 72 file bytes as stored and payload() is everything after them. Loading
// succeeds even though payload_crc32 does not match the payload.
TEST(Package, LoadReturnsTheHeaderAndPayloadAsTheyAre) {
    TempDir dir;
    vqsim::PackageFields fields = valid(2500);
    fields.payload_crc32 = 0xDEADBEEF;  // not checked by the host
    auto path = dir.path() / "fw.vup";
    vqsim::write_package(path, fields);
    auto package = BootloaderClient()._load_firmware_package(path);
    // The fields are built again to get the expected bytes, which relies on build_package
    // producing the same bytes for the same fields.
    auto bytes = vqsim::build_package(fields);
    EXPECT_TRUE(std::equal(package.header().begin(), package.header().end(), bytes.begin()));
    EXPECT_EQ(package.header().size(), 72u);
    EXPECT_TRUE(std::equal(package.payload().begin(), package.payload().end(),
                           fields.payload.begin(), fields.payload.end()));
}

TEST(Package, Description) {
    TempDir dir;
    struct Case {
        std::string product, version;
        std::uint32_t block_size;
        std::string shown_product, shown_version;
    };
    // The literal "v\xff" "2\xc3" is split because \xff2 would otherwise be read as one hex
    // escape. Its invalid bytes are dropped from the shown version, and an empty version is shown
    // as the unlabelled placeholder. The 8- and 16-byte texts fill their fields with no terminator
    // and are still shown whole.
    const Case cases[] = {
        {"VQHR3", "1.2.0", 1024, "VQ HUB R3", "1.2.0"},
        {std::string("VQHR3\0\0\0", 8), "1.2.0", 2048, "VQ HUB R3", "1.2.0"},
        {"VQ-M1", "", 1024, "VQ HUB R3", "未标注"},
        {"",
         "v\xff"
         "2\xc3",
         1024, "VQ HUB R3", "v2"},
        {"ABC", "2.0.0-rc1+build7", 1024, "ABC", "2.0.0-rc1+build7"},
        {"8BYTESXX", "16-BYTES-VERSION", 1024, "8BYTESXX", "16-BYTES-VERSION"},
    };
    for (const Case& c : cases) {
        vqsim::PackageFields fields = valid(300);
        fields.product_text = c.product;
        fields.version_text = c.version;
        fields.block_size = c.block_size;
        fields.payload_crc32 = 0x01020304;
        // The mixed-case name checks that file_name keeps the spelling given while file_type is
        // reported in lower case.
        auto path = dir.path() / "Fw.Vup";
        vqsim::write_package(path, fields);
        auto info = BootloaderClient().inspect_firmware(path);
        EXPECT_EQ(info.file_name, "Fw.Vup");
        EXPECT_EQ(info.file_type, ".vup");
        // 372 = 300 payload + 72 header.
        EXPECT_EQ(info.file_size, 372u);
        EXPECT_EQ(info.product_text, c.shown_product);
        EXPECT_EQ(info.version_text, c.shown_version);
        EXPECT_EQ(info.app_base, 0x08010000u);
        EXPECT_EQ(info.payload_size, 300u);
        EXPECT_EQ(info.block_size, c.block_size);
        EXPECT_EQ(info.encryption, "XTEA-CTR");
        EXPECT_EQ(info.payload_crc32, 0x01020304u);
    }
}
