// The bootloader's framing, against the virtual adapter in bootloader mode over a pty.
#include <gtest/gtest.h>

#include <thread>

#include "common/errors.hpp"
#include "core/bootloader_client.hpp"
#include "posix_support.hpp"
#include "virtual_adapter/virtual_adapter.hpp"

using namespace testing_support;
using vqcli::BootloaderClient;

namespace {

// The adapter's pty is opened at 115200 baud with timeout_s as the first time setting. Its 0.3 s
// default keeps the timeout cases short.
std::unique_ptr<serial::SerialPort> open(const vqsim::VirtualAdapter& adapter,
                                         double timeout_s = 0.3) {
    return serial::open_serial_port(adapter.port(),
                                    {115200, serial::Seconds(timeout_s), serial::Seconds(1.0)});
}

// One request and its reply judged; the error text, or "ACK".
std::string exchange(serial::SerialPort& port, std::uint8_t opcode,
                     std::span<const std::uint8_t> payload = {}) {
    // Every request is sent with sequence 0. The single reply packet must be an ACK for this
    // opcode, and the text of any exception is returned, so the cases compare plain strings.
    try {
        BootloaderClient::_send_packet(port, opcode, 0, payload);
        BootloaderClient::_expect_ack(BootloaderClient::_read_packet(port), opcode);
        return "ACK";
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace

TEST(Packet, HelloIsEightBytesAndItsAckIsAccepted) {
    vqsim::VirtualAdapter adapter(in_bootloader());
    auto port = open(adapter);
    // With sequence 0 and no payload, the frame is just the 8-byte header shown below.
    BootloaderClient::_send_packet(*port, vqcli::OP_HELLO, 0, {});
    auto reply = BootloaderClient::_read_packet(*port);
    // clang-format off
    const std::vector<std::uint8_t> hello = {
        0x56, 0x56,  // magic 0x5656
        0x01,        // protocol version
        0x01,        // opcode HELLO
        0x00, 0x00,  // sequence 0
        0x00, 0x00,  // payload length 0
    };
    // clang-format on
    EXPECT_EQ(adapter.engine().received(), hello);
    // The ACK carries no payload, and _expect_ack accepts it for the HELLO it answers.
    EXPECT_EQ(reply.opcode, vqcli::OP_ACK);
    EXPECT_TRUE(reply.payload.empty());
    EXPECT_NO_THROW(BootloaderClient::_expect_ack(reply, vqcli::OP_HELLO));
}

TEST(Packet, WriteRequestCarriesHeaderOffsetAndBlock) {
    vqsim::VirtualAdapter adapter(in_bootloader());
    auto port = open(adapter);
    // 2048 is 0x00000800; its second byte, 0x08, shows the offset is sent low byte first.
    std::vector<std::uint8_t> payload = {0x00, 0x08, 0x00, 0x00};  // byte offset 2048
    // A last block of 1000 bytes: its length 1004 = 0x03EC shows the byte order, which
    // 1028 = 0x0404 would not.
    for (int i = 0; i < 1000; ++i)
        payload.push_back(static_cast<std::uint8_t>(i * 7));
    BootloaderClient::_send_packet(*port, vqcli::OP_WRITE, 2, payload);
    auto reply = BootloaderClient::_read_packet(*port);
    // received() holds every byte the adapter got, so the frame can be checked in full: 8 header
    // bytes plus 1004 payload bytes.
    auto wire = adapter.engine().received();
    // clang-format off
    const std::vector<std::uint8_t> head = {
        0x56, 0x56, 0x01,
        0x03,                    // opcode WRITE
        0x02, 0x00,              // sequence 2
        0xEC, 0x03,              // payload length 1004
        0x00, 0x08, 0x00, 0x00,  // offset 2048
    };
    // clang-format on
    ASSERT_EQ(wire.size(), 8u + 1004u);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), wire.begin()));
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), wire.begin() + 8));
    // Nothing was prepared, so this adapter refuses the block.
    try {
        BootloaderClient::_expect_ack(reply, vqcli::OP_WRITE);
        FAIL();
    } catch (const std::exception& e) {
        // The NACK's opcode and error code from the reply appear in the exception text.
        EXPECT_EQ(std::string(e.what()), "Bootloader NACK, opcode=0x03, error=32");
    }
}

// The NACK cases show that a payload shorter than 4 bytes is reported as error=0, while one of 4
// or more bytes gives the adapter's code. Magic is judged before version and printed as four
// zero-padded hex digits read low byte first (0x34 0x12 gives 0x1234). Any reply cut inside its
// 8-byte header, or whose payload stops short of its declared length, ends in a timeout.
TEST(Packet, RepliesAreJudged) {
    struct Case {
        const char* what;
        vqsim::BootFault fault;
        int nack_payload;
        std::vector<std::uint8_t> raw;
        std::string result;
        // Only the cut cases read this member; the others leave it at 5.
        int cut_bytes = 5;
    };
    const Case cases[] = {
        {"nack 4", vqsim::BootFault::nack, 4, {}, "Bootloader NACK, opcode=0x03, error=7"},
        {"nack 0", vqsim::BootFault::nack, 0, {}, "Bootloader NACK, opcode=0x03, error=0"},
        {"nack 2", vqsim::BootFault::nack, 2, {}, "Bootloader NACK, opcode=0x03, error=0"},
        {"nack 6", vqsim::BootFault::nack, 6, {}, "Bootloader NACK, opcode=0x03, error=7"},
        {"magic", vqsim::BootFault::bad_magic, 0, {}, "Bootloader 响应 magic 错误: 0xA55A"},
        {"version", vqsim::BootFault::bad_version, 0, {}, "Bootloader 协议版本不匹配: 2"},
        {"version 0",
         vqsim::BootFault::raw,
         0,
         {0x56, 0x56, 0x00, 0x79, 0, 0, 0, 0},
         "Bootloader 协议版本不匹配: 0"},
        {"magic and version",
         vqsim::BootFault::raw,
         0,
         {0x34, 0x12, 0x09, 0x79, 0, 0, 0, 0},
         "Bootloader 响应 magic 错误: 0x1234"},
        {"small magic",
         vqsim::BootFault::raw,
         0,
         {0x0A, 0x00, 0x01, 0x79, 0, 0, 0, 0},
         "Bootloader 响应 magic 错误: 0x000A"},
        {"opcode", vqsim::BootFault::bad_opcode, 0, {}, "Bootloader 返回了意外 opcode: 0x42"},
        {"request opcode echoed",
         vqsim::BootFault::raw,
         0,
         {0x56, 0x56, 0x01, 0x03, 0, 0, 0, 0},
         "Bootloader 返回了意外 opcode: 0x03"},
        {"cut after 1", vqsim::BootFault::cut, 0, {}, "等待 Bootloader 响应超时", 1},
        {"cut after 2", vqsim::BootFault::cut, 0, {}, "等待 Bootloader 响应超时", 2},
        {"cut after 3", vqsim::BootFault::cut, 0, {}, "等待 Bootloader 响应超时", 3},
        {"cut after 4", vqsim::BootFault::cut, 0, {}, "等待 Bootloader 响应超时", 4},
        {"cut after 5", vqsim::BootFault::cut, 0, {}, "等待 Bootloader 响应超时", 5},
        {"cut after 6", vqsim::BootFault::cut, 0, {}, "等待 Bootloader 响应超时", 6},
        {"cut after 7", vqsim::BootFault::cut, 0, {}, "等待 Bootloader 响应超时", 7},
        {"peer closes", vqsim::BootFault::hang_up, 0, {}, "串口 PORT 已断开（设备被拔出或重启）"},
        {"silent", vqsim::BootFault::silent, 0, {}, "等待 Bootloader 响应超时"},
        {"payload cut",
         vqsim::BootFault::raw,
         0,
         {0x56, 0x56, 0x01, 0x79, 0, 0, 4, 0, 1, 2},
         "等待 Bootloader 响应超时"},
        {"pieces", vqsim::BootFault::pieces, 0, {}, "ACK"},
        {"ack with payload", vqsim::BootFault::ack_payload, 0, {}, "ACK"},
    };
    // Each case has its own adapter, and the nine that time out wait 0.3 s each: all at once.
    for_each_at_once(cases, [](const Case& c) {
        vqsim::AdapterConfig config = in_bootloader(c.fault);
        config.boot.nack_payload = c.nack_payload;
        config.boot.raw_reply = c.raw;
        config.boot.cut_bytes = c.cut_bytes;
        vqsim::VirtualAdapter adapter(config);
        auto port = open(adapter);
        // The block is a 4-byte offset of 0 followed by one data byte.
        const std::uint8_t block[] = {0, 0, 0, 0, 0xAA};
        EXPECT_EQ(exchange(*port, vqcli::OP_WRITE, block), with_port(c.result, adapter.port()))
            << c.what;
        // For the ack_payload case this also shows the reply's payload was consumed along with its
        // header.
        if (c.result == "ACK") {
            // The whole reply was taken: the next one is read cleanly.
            EXPECT_EQ(exchange(*port, vqcli::OP_HELLO), "ACK") << c.what;
        }
    });
}

// Each 60 ms gap is below the 0.2 s timeout while the whole reply takes longer than it. The
// timeout therefore bounds each wait for bytes, not the whole reply.
TEST(Packet, AReplyInPiecesIsCollectedBeyondOneTimeout) {
    set_test_limit(5);  // its waits are bounded well inside this
    vqsim::AdapterConfig config = in_bootloader(vqsim::BootFault::pieces);
    config.boot.piece_size = 1;
    config.boot.piece_pause_ms = 60;  // 18 bytes over about 1 s, each gap below the timeout
    vqsim::VirtualAdapter adapter(config);
    auto port = open(adapter, 0.2);
    Stopwatch watch;
    EXPECT_EQ(exchange(*port, vqcli::OP_HELLO), "ACK");
    // More than 0.9 s shows the bytes really did arrive spread out rather than all at once.
    EXPECT_GT(watch.seconds(), 0.9);
}

// The sequence number and payload length each have 16 bits on the wire, so 65536 is refused and
// 65535 is the largest value accepted.
TEST(Packet, OutOfRangeFieldsAreRefusedBeforeAnythingIsWritten) {
    vqsim::VirtualAdapter adapter(in_bootloader());
    auto port = open(adapter);
    std::vector<std::uint8_t> big(65536);
    EXPECT_THROW(BootloaderClient::_send_packet(*port, vqcli::OP_WRITE, 65536, {}), vqcli::Error);
    EXPECT_THROW(BootloaderClient::_send_packet(*port, vqcli::OP_WRITE, 0, big), vqcli::Error);
    EXPECT_NO_THROW(
        BootloaderClient::_send_packet(*port, vqcli::OP_WRITE, 65535, std::span(big).first(65535)));
    // The pause gives the adapter time to collect the frame before its bytes are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Exactly one frame arrived, so the two refused calls wrote nothing.
    EXPECT_EQ(adapter.engine().received().size(), 8u + 65535u);
}
