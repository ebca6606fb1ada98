// Every fault at every step ends the exchange with its message, within its timeout, with
// the port closed and nothing sent after the fault; every damaged package is refused.
#include <gtest/gtest.h>
#include <zlib.h>

#include "common/byte_order.hpp"
#include "common/errors.hpp"
#include "core/bootloader_client.hpp"
#include "core/vqcli_client.hpp"
#include "posix_support.hpp"
#include "virtual_adapter/package_builder.hpp"
#include "virtual_adapter/virtual_adapter.hpp"

using namespace testing_support;

namespace {

constexpr double TIMEOUT_S = 0.2;
constexpr double MARGIN_S = 0.4;

struct Fault {
    const char* name;
    vqsim::BootFault kind;
    int nack_payload = 4;
    int cut_bytes = 5;
};

std::string expected_message(const Fault& f, std::uint8_t opcode, const std::string& port) {
    char op[8];
    std::snprintf(op, sizeof op, "%02X", opcode);
    switch (f.kind) {
        case vqsim::BootFault::nack:
            return std::string("Bootloader NACK, opcode=0x") + op +
                   ", error=" + (f.nack_payload >= 4 ? "7" : "0");
        case vqsim::BootFault::bad_magic: return "Bootloader 响应 magic 错误: 0xA55A";
        case vqsim::BootFault::bad_version: return "Bootloader 协议版本不匹配: 2";
        case vqsim::BootFault::bad_opcode: return "Bootloader 返回了意外 opcode: 0x42";
        case vqsim::BootFault::hang_up: return "串口 " + port + " 已断开（设备被拔出或重启）";
        default: return "等待 Bootloader 响应超时";
    }
}

}  // namespace

TEST(FaultMatrix, UpgradeSession) {
    TempDir dir;
    const auto package = make_package(dir, 2500);

    // The session's requests with a three-block payload.
    const std::pair<const char*, std::uint8_t> requests[] = {
        {"HELLO", 1},      {"PREPARE", 2}, {"first WRITE", 3}, {"middle WRITE", 3},
        {"last WRITE", 3}, {"VERIFY", 4},  {"COMMIT", 5},      {"REBOOT", 6}};
    // How each reply is judged is the packet layer's (Packet.RepliesAreJudged); here, that
    // each way of ending (a refusal, a reply that stops, the device gone) stops the session
    // at the request it answers, within the timeout, with the port let go.
    const std::vector<Fault> faults = {
        {"nack", vqsim::BootFault::nack, 4},
        {"cut", vqsim::BootFault::cut, 4, 3},
        {"peer closes", vqsim::BootFault::hang_up},
    };
    // Each case on its own adapter, all at once: the table takes as long as its slowest case.
    struct Case {
        int request;
        Fault fault;
    };
    std::vector<Case> cases;
    for (int r = 0; r < 8; ++r) {
        for (const Fault& f : faults)
            cases.push_back({r, f});
    }
    set_test_limit(TIMEOUT_S + MARGIN_S + 5);
    for_each_at_once(cases, [&](const Case& c) {
        const int r = c.request;
        const Fault& f = c.fault;
        const std::string label =
            std::string(requests[r].first) + " / " + f.name + " " + std::to_string(f.cut_bytes);
        vqsim::AdapterConfig config = in_bootloader(f.kind, r);
        config.boot.nack_payload = f.nack_payload;
        config.boot.cut_bytes = f.cut_bytes;
        vqsim::VirtualAdapter adapter(config);
        std::string error;
        Stopwatch watch;
        try {
            vqcli::BootloaderClient(115200, TIMEOUT_S).upgrade(adapter.port(), package);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (r == 0 && f.kind == vqsim::BootFault::nack) {
            // A refused HELLO goes once more (a bootloader refuses it misframed when it held
            // bytes from before), and this one is acknowledged.
            EXPECT_EQ(error, "") << label;
            EXPECT_EQ(adapter.engine().boot_requests().size(), 9u) << label;
            return;
        }
        EXPECT_LT(watch.seconds(), TIMEOUT_S + MARGIN_S) << label;
        EXPECT_EQ(error, expected_message(f, requests[r].second, adapter.port())) << label;
        EXPECT_EQ(adapter.engine().boot_requests().size(), static_cast<std::size_t>(r + 1))
            << label;
        if (f.kind != vqsim::BootFault::hang_up) {
            EXPECT_NO_THROW(serial::open_serial_port(adapter.port(), {})) << label;  // closed
        }
    });
}

TEST(FaultMatrix, AtExchange) {
    struct Case {
        vqsim::AtFault fault;
        std::string result;  // the reply, or the error
    };
    const Case cases[] = {
        {vqsim::AtFault::silent, "等待 VQ HUB R3 响应超时"},
        {vqsim::AtFault::cut, "OK"},  // cut off without its LF: the whole reply
        {vqsim::AtFault::empty, "VQ HUB R3 返回空响应"},
        {vqsim::AtFault::invalid_utf8, "响应不是有效的 UTF-8：位置 1 的字节 0xC3 无法解码"},
        {vqsim::AtFault::endless, "串口 PORT 的响应已达 4096 字节仍无换行，不是 VQ HUB R3 的响应"},
        {vqsim::AtFault::hang_up, "串口 PORT 已断开（设备被拔出或重启）"},
    };
    for (const Case& c : cases) {
        vqsim::AdapterConfig config;
        config.at.fault = c.fault;
        vqsim::VirtualAdapter adapter(config);
        vqcli::VqcliClient client(115200, static_cast<long>(TIMEOUT_S * 1000));
        client.set_port(adapter.port());
        std::string result;
        set_test_limit(TIMEOUT_S + MARGIN_S + 2, c.result);
        Stopwatch watch;
        bool timeout_error = false;
        try {
            result = client.send_command("AT").response;
        } catch (const vqcli::TimeoutError& e) {
            result = e.what();
            timeout_error = true;
        } catch (const std::exception& e) {
            result = e.what();
        }
        // A reply that never came and an empty one are timeouts; nothing else is.
        EXPECT_EQ(timeout_error,
                  c.fault == vqsim::AtFault::silent || c.fault == vqsim::AtFault::empty)
            << c.result;
        EXPECT_LT(watch.seconds(), TIMEOUT_S + MARGIN_S) << c.result;
        EXPECT_EQ(result, with_port(c.result, adapter.port()));
        EXPECT_NO_THROW(client.close_port());
        EXPECT_FALSE(client.is_open());
        if (c.fault != vqsim::AtFault::hang_up) {
            EXPECT_NO_THROW(serial::open_serial_port(adapter.port(), {}));
        }
    }
}

TEST(TruncationSweep, EveryPrefixOfAPackageIsRefused) {
    TempDir dir;
    vqsim::PackageFields fields;
    fields.payload = vqsim::sample_payload(100);
    const auto bytes = vqsim::build_package(fields);
    const auto path = dir.path() / "fw.vup";
    for (std::size_t size = 0; size <= bytes.size(); ++size) {
        write_file(path,
                   std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size)));
        std::string error = "(accepted)";
        try {
            vqcli::BootloaderClient().inspect_firmware(path);
        } catch (const std::exception& e) {
            error = e.what();
        }
        const std::string expected = size < 72             ? ".vup 升级包长度非法"
                                     : size < bytes.size() ? ".vup 包 payload 长度不匹配"
                                                           : "(accepted)";
        EXPECT_EQ(error, expected) << size;
    }
}

TEST(TruncationSweep, EveryChangedHeaderByteIsRefusedUnlessUnchecked) {
    vqsim::PackageFields fields;
    fields.payload = vqsim::sample_payload(100);
    const auto good = vqsim::build_package(fields);
    auto checked_by = [](std::size_t offset) -> std::string {
        if (offset < 8) return ".vup 包 magic 不匹配";
        if (offset == 10 || offset == 11) return ".vup 包 product code 不匹配";
        if (offset >= 36 && offset < 40) return ".vup 包 APP 基地址不匹配";
        if (offset == 48) return ".vup 包必须使用 XTEA-CTR 加密";
        if (offset >= 40 && offset < 44) return ".vup 包 payload 长度不匹配";
        return "";
    };
    for (std::size_t offset = 0; offset < 72; ++offset) {
        for (bool fix_crc : {false, true}) {
            auto bytes = good;
            bytes[offset] ^= 0x5A;
            if (fix_crc && offset < 68) {
                byte_order::store_le32(std::span(bytes).subspan(68, 4),
                                       static_cast<std::uint32_t>(crc32(0, bytes.data(), 68)));
            }
            std::string error = "(accepted)";
            try {
                vqcli::BootloaderClient::_validate_header(std::span(bytes).first(72),
                                                          std::span(bytes).subspan(72));
            } catch (const std::exception& e) {
                error = e.what();
            }
            std::string expected = checked_by(offset);
            if (expected.empty()) {
                // Bytes the host does not read are covered by the header CRC alone.
                expected = fix_crc && offset < 68 ? "(accepted)" : ".vup 包 header CRC 校验失败";
            }
            EXPECT_EQ(error, expected) << "offset " << offset << (fix_crc ? " with CRC fixed" : "");
        }
    }
}
