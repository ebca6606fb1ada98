// The upgrade session and `vqcli upgrade`, end to end against virtual adapters.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/wait.h>
#include <csignal>

#include <poll.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <thread>

#include "core/bootloader_client.hpp"
#include "core/cli.hpp"
#include "core/cli_upgrade.hpp"
#include "fake_sysfs.hpp"
#include "host/process.hpp"
#include "posix_support.hpp"
#include "recording_port.hpp"
#include "serial/interrupt.hpp"
#include "virtual_adapter/package_builder.hpp"
#include "virtual_adapter/virtual_adapter.hpp"

using namespace testing_support;
using vqcli::BootloaderClient;

namespace {

struct Session {
    std::vector<std::string> log;
    std::string error;
};

Session run_session(const vqsim::VirtualAdapter& adapter, const std::filesystem::path& package,
                    double timeout_s = 0.5) {
    Session s;
    try {
        BootloaderClient(115200, timeout_s)
            .upgrade(adapter.port(), package,
                     [&](const std::string& line) { s.log.push_back(line); });
    } catch (const std::exception& e) {
        s.error = e.what();
    }
    return s;
}

std::vector<std::uint8_t> opcodes(const vqsim::VirtualAdapter& adapter) {
    std::vector<std::uint8_t> out;
    for (const auto& r : adapter.engine().boot_requests())
        out.push_back(r.opcode);
    return out;
}

const std::vector<std::string> FULL_LOG_2500 = {
    "[BOOT] HELLO",           "[BOOT] PREPARE", "[BOOT] WRITE 1024/2500", "[BOOT] WRITE 2048/2500",
    "[BOOT] WRITE 2500/2500", "[BOOT] VERIFY",  "[BOOT] COMMIT",          "[BOOT] REBOOT"};

// The lines of a whole upgrade of `payload_size` bytes with --bootloader.
std::string full_output(std::size_t payload_size) {
    std::string out = "[BOOT] HELLO\n[BOOT] PREPARE\n";
    for (std::size_t done = 0; done < payload_size;) {
        done = std::min(done + 1024, payload_size);
        out += "[BOOT] WRITE " + std::to_string(done) + "/" + std::to_string(payload_size) + "\n";
    }
    return out + "[BOOT] VERIFY\n[BOOT] COMMIT\n[BOOT] REBOOT\n升级成功\n";
}

}  // namespace

TEST(Session, WritesThePackageInOrder) {
    TempDir dir;
    auto package = make_package(dir, 2500);
    vqsim::VirtualAdapter adapter(in_bootloader());
    Session s = run_session(adapter, package);
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.log, FULL_LOG_2500);
    auto requests = adapter.engine().boot_requests();
    ASSERT_EQ(requests.size(), 8u);
    const std::string file = read_file(package);
    const std::vector<std::uint8_t> bytes(file.begin(), file.end());
    struct Expected {
        std::uint8_t opcode;
        std::uint16_t sequence;
        std::size_t payload;
    };
    const Expected expected[] = {{1, 0, 0},   {2, 1, 72}, {3, 0, 1028}, {3, 1, 1028},
                                 {3, 2, 456}, {4, 0, 0},  {5, 0, 0},    {6, 0, 0}};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(requests[i].opcode, expected[i].opcode) << i;
        EXPECT_EQ(requests[i].sequence, expected[i].sequence) << i;
        EXPECT_EQ(requests[i].payload.size(), expected[i].payload) << i;
    }
    EXPECT_TRUE(std::equal(requests[1].payload.begin(), requests[1].payload.end(), bytes.begin()));
    EXPECT_EQ(requests[4].payload[0], 0x00);  // offset 2048, little-endian
    EXPECT_EQ(requests[4].payload[1], 0x08);
    EXPECT_TRUE(std::equal(requests[4].payload.begin() + 4, requests[4].payload.end(),
                           bytes.begin() + 72 + 2048));
    EXPECT_FALSE(adapter.engine().in_bootloader());
    EXPECT_EQ(adapter.engine().version(), "1.2.0");
    EXPECT_NO_THROW(serial::open_serial_port(adapter.port(), {}));  // closed afterwards
}

// The emulated slow link: every bootloader reply waits reply_ms, VERIFY's on top of its own
// check, and the session still ends as on a fast one.
TEST(Session, EveryReplyOfASlowAdapterWaitsItsDelay) {
    TempDir dir;
    vqsim::AdapterConfig slow = in_bootloader();
    slow.boot.reply_ms = 60;
    slow.boot.verify_ms = 100;
    vqsim::VirtualAdapter adapter(slow);
    Stopwatch watch;
    Session s = run_session(adapter, make_package(dir, 2500));
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.log, FULL_LOG_2500);
    EXPECT_GE(watch.seconds(), 8 * 0.06 + 0.1);  // eight replies, one of them VERIFY's
}

TEST(Session, BlockBoundaries) {
    TempDir dir;
    struct Case {
        std::size_t payload;
        std::vector<std::string> writes;
        std::vector<std::size_t> sizes;
    };
    const Case cases[] = {
        {0, {}, {}},
        {1, {"[BOOT] WRITE 1/1"}, {5}},
        {1024, {"[BOOT] WRITE 1024/1024"}, {1028}},
        {1025, {"[BOOT] WRITE 1024/1025", "[BOOT] WRITE 1025/1025"}, {1028, 5}},
    };
    for (const Case& c : cases) {
        vqsim::VirtualAdapter adapter(in_bootloader());
        Session s = run_session(adapter, make_package(dir, c.payload));
        EXPECT_EQ(s.error, "") << c.payload;
        std::vector<std::string> writes;
        for (const auto& line : s.log) {
            if (line.rfind("[BOOT] WRITE", 0) == 0) writes.push_back(line);
        }
        EXPECT_EQ(writes, c.writes);
        std::vector<std::size_t> sizes;
        std::uint16_t sequence = 0;
        for (const auto& r : adapter.engine().boot_requests()) {
            if (r.opcode == vqcli::OP_WRITE) {
                sizes.push_back(r.payload.size());
                EXPECT_EQ(r.sequence, sequence++);
            }
        }
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(s.log.size(), 5 + c.writes.size());
    }
}

TEST(Session, TheFirstFaultEndsIt) {
    set_test_limit(8);  // its waits are bounded well inside this
    TempDir dir;
    auto package = make_package(dir, 2500);
    // Requests: 0 HELLO, 1 PREPARE, 2..4 WRITE, 5 VERIFY, 6 COMMIT, 7 REBOOT.
    vqsim::VirtualAdapter nack_verify(in_bootloader(vqsim::BootFault::nack, 5));
    Session s = run_session(nack_verify, package);
    EXPECT_EQ(s.error, "Bootloader NACK, opcode=0x04, error=7");
    EXPECT_EQ(s.log.back(), "[BOOT] VERIFY");
    EXPECT_EQ(opcodes(nack_verify), (std::vector<std::uint8_t>{1, 2, 3, 3, 3, 4}));

    vqsim::VirtualAdapter silent(in_bootloader(vqsim::BootFault::silent, 0));
    Stopwatch watch;
    s = run_session(silent, package, 0.3);
    EXPECT_EQ(s.error, "等待 Bootloader 响应超时");
    EXPECT_EQ(s.log, (std::vector<std::string>{"[BOOT] HELLO"}));
    EXPECT_GE(watch.seconds(), 0.3);
    EXPECT_LT(watch.seconds(), 0.8);
    EXPECT_NO_THROW(serial::open_serial_port(silent.port(), {}));  // closed on failure too

    // A bootloader that refuses the header on its own.
    vqsim::PackageFields fields;
    fields.payload = vqsim::sample_payload(10);
    vqsim::write_package(dir.path() / "ok.vup", fields);
    vqsim::AdapterConfig wrong_crc = in_bootloader();
    wrong_crc.boot.fault = vqsim::BootFault::none;
    vqsim::VirtualAdapter adapter(wrong_crc);
    fields.payload_crc32 = 1;  // the host does not check it; the bootloader's VERIFY does
    vqsim::write_package(dir.path() / "crc.vup", fields);
    s = run_session(adapter, dir.path() / "crc.vup");
    EXPECT_EQ(s.error, "Bootloader NACK, opcode=0x04, error=48");
}

TEST(Session, WithoutACallbackNothingIsLogged) {
    TempDir dir;
    vqsim::VirtualAdapter adapter(in_bootloader());
    EXPECT_NO_THROW(BootloaderClient(115200, 0.5).upgrade(adapter.port(), make_package(dir, 100)));
    EXPECT_EQ(opcodes(adapter), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST(Session, ABadPackageIsRefusedBeforeThePortIsOpened) {
    TempDir dir;
    vqsim::VirtualAdapter adapter(in_bootloader());
    Session s = run_session(adapter, dir.path() / "missing.vup");
    EXPECT_EQ(s.error, "固件不存在: " + (dir.path() / "missing.vup").string());
    EXPECT_TRUE(adapter.engine().received().empty());
}

// Opens every port through a RecordingPort; `before_open` runs first, as whatever happens on
// the bus between the caller's look at a port and the open.
class RecordingBootloader : public BootloaderClient {
public:
    using BootloaderClient::BootloaderClient;
    std::vector<std::string> calls;
    std::vector<bool> missing_name_waits;  // each open's PortSettings::wait_for_missing_name
    bool disconnect_on_flush = false;
    std::function<void()> before_open;

protected:
    std::unique_ptr<serial::SerialPort> _open_serial_port(
        const std::string& name, const serial::PortSettings& settings) override {
        if (before_open) before_open();
        calls.push_back("open");
        missing_name_waits.push_back(settings.wait_for_missing_name);
        auto port =
            std::make_unique<RecordingPort>(serial::open_serial_port(name, settings), calls);
        port->disconnect_on_flush = disconnect_on_flush;
        return port;
    }
};

// The request comes after a line end whose answer is read and dropped: whatever an earlier
// run left in the adapter's line buffer ends there, not in the request.
TEST(Session, TriggerSendsTheBootCommandToAnyPort) {
    RawPty pty;
    {
        const vqcli::TriggeredPort t = BootloaderClient().trigger_bootloader(pty.port());
        EXPECT_EQ(t.device, std::nullopt);  // no USB device
        ASSERT_TRUE(t.held);                // still there: held until the session
        EXPECT_THROW(serial::open_serial_port(pty.port(), {}), serial::PortBusyError);
    }
    EXPECT_EQ(pty.read_available(), "\r\nAT+BOOT=1\r\n");
    EXPECT_NO_THROW(serial::open_serial_port(pty.port(), {}));

    // An adapter that restarts as soon as it has the bytes: the flush sees it leave.
    RecordingBootloader trigger;
    trigger.disconnect_on_flush = true;
    EXPECT_FALSE(trigger.trigger_bootloader(pty.port()).held);
    EXPECT_EQ(trigger.calls, (std::vector<std::string>{
                                 "open", "dtr off", "rts off", "discard input", "discard output",
                                 "timeouts 0.2 1", "write \r\n", "read line", "discard input",
                                 "timeouts 0.5 1", "write AT+BOOT=1\r\n", "flush"}));
    EXPECT_EQ(pty.read_available(), "\r\nAT+BOOT=1\r\n");
    EXPECT_NO_THROW(serial::open_serial_port(pty.port(), {}));  // closed all the same
}

// `vqcli list` beside an upgrade holds each port for the time of one probe (1 s): the
// trigger and the session each wait for it. Both at once, on ports of their own.
TEST(Session, APortHeldForAMomentIsWaitedFor) {
    TempDir dir;
    const auto package = make_package(dir, 100);
    RawPty pty;
    vqsim::VirtualAdapter adapter(in_bootloader());
    auto held_pty = serial::open_serial_port(pty.port(), {});
    auto held_adapter = serial::open_serial_port(adapter.port(), {});
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        held_pty->close();
        held_adapter->close();
    });
    Stopwatch watch;
    double trigger_s = 0;
    std::thread trigger([&] {
        EXPECT_NO_THROW(BootloaderClient().trigger_bootloader(pty.port()));
        trigger_s = watch.seconds() - 0.2;  // the line end's answer is waited for
    });
    EXPECT_EQ(run_session(adapter, package).error, "");
    const double session_s = watch.seconds();
    trigger.join();
    release.join();
    EXPECT_EQ(pty.read_available(), "\r\nAT+BOOT=1\r\n");
    for (double took : {trigger_s, session_s}) {
        EXPECT_GE(took, 1.0);
        EXPECT_LT(took, 2.0);
    }
    EXPECT_EQ(opcodes(adapter), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
}

// A name that is missing for a moment is the bootloader's being bound (Windows), once the
// trigger went: only the session after it waits for one. The trigger's open and a session
// without a trigger (--bootloader) fail at once on a name that does not exist.
TEST(Session, OnlyTheSessionAfterATriggerWaitsForAMissingName) {
    TempDir dir;
    const auto package = make_package(dir, 100);
    vqsim::VirtualAdapter adapter;
    RecordingBootloader client;
    client.trigger_bootloader(adapter.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pause, shortened
    client.upgrade(adapter.port(), package);
    EXPECT_EQ(client.missing_name_waits, (std::vector<bool>{false, true}));
    EXPECT_EQ(opcodes(adapter), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));

    vqsim::VirtualAdapter in_its_bootloader(in_bootloader());
    RecordingBootloader resumed;
    resumed.upgrade(in_its_bootloader.port(), package);
    EXPECT_EQ(resumed.missing_name_waits, (std::vector<bool>{false}));
}

TEST(UpgradeCommand, InterruptWhileWaitingForABusyPortEndsWith130) {
    TempDir dir;
    vqsim::VirtualAdapter adapter(in_bootloader());
    auto holder = serial::open_serial_port(adapter.port(), {});
    auto r = run_vqcli(
        {"upgrade", make_package(dir, 100).string(), "--bootloader", "--port", adapter.port()}, {},
        {SIGINT, 0.3}, 5);
    EXPECT_LT(r.seconds_after_signal, 0.5);
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(r.err, "错误：操作已中断\n");
    EXPECT_TRUE(adapter.engine().received().empty());
}

TEST(Session, TheOpenPortMustBeAtTheTriggeredPlace) {
    TempDir dir;
    const auto package = make_package(dir, 100);
    // The name is looked at, then passes to another device before the session opens it.
    enum class Then { stays, another_adapter, no_usb_device };
    struct Case {
        Then then;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {Then::stays, ""},
             {Then::another_adapter,
              "串口 DEV/ttyACM0 已不是 USB 1-1 上的该 VQ HUB R3（现在属于 "
              "USB 1-2 上的设备），未向其发送任何数据"},
             {Then::no_usb_device,
              "串口 DEV/ttyACM0 已不是 USB 1-1 上的该 VQ HUB R3（现在不是 "
              "USB 设备），未向其发送任何数据"},
         }) {
        FakeSysfs sys;
        vqsim::VirtualAdapter a(in_bootloader()), b(in_bootloader()), plain(in_bootloader());
        sys.add_usb_acm("ttyACM0", "0483", "5740", a.port(), "VQ0001");
        sys.add_usb_acm("ttyACM1", "0483", "5740", b.port(), "VQ0002");
        serial::set_default_enumeration_roots(sys.roots());
        const std::string dev = sys.roots().dev.string(), name = dev + "/ttyACM0";
        const auto device = serial::usb_device_of(name);
        ASSERT_TRUE(device);
        ASSERT_EQ(vqcli::_bootloader_port(name, device), name);

        RecordingBootloader session(115200, 0.5);
        session.before_open = [&] {
            if (c.then == Then::stays) return;
            sys.remove("ttyACM0");
            sys.remove("ttyACM1");
            if (c.then == Then::another_adapter) {
                sys.add_usb_acm("ttyACM0", "0483", "5740", b.port(), "VQ0002", "1-2");
                sys.add_usb_acm("ttyACM1", "0483", "5740", a.port(), "VQ0001", "1-1");
            } else {
                std::filesystem::create_symlink(plain.port(), name);
            }
        };
        std::vector<std::string> log;
        std::string error;
        try {
            session.upgrade(
                name, package, [&](const std::string& line) { log.push_back(line); }, device);
        } catch (const std::exception& e) {
            error = e.what();
        }
        serial::set_default_enumeration_roots({});
        std::string expected = c.error;
        if (auto at = expected.find("DEV"); at != std::string::npos) expected.replace(at, 3, dev);
        EXPECT_EQ(error, expected);
        EXPECT_TRUE(b.engine().received().empty());
        EXPECT_TRUE(plain.engine().received().empty());
        if (c.then == Then::stays) {
            EXPECT_EQ(opcodes(a), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
        } else {
            EXPECT_TRUE(log.empty());
            EXPECT_TRUE(a.engine().received().empty());
            // Refused before the lines or the buffers were touched.
            EXPECT_EQ(session.calls, (std::vector<std::string>{"open"}));
        }
    }
}

// The request sequence is 16 bits wide: a package of more blocks could be written only in
// part, so it is refused whole, before any port. Exactly 65536 blocks still go.
TEST(Session, MoreThan65536BlocksAreRefusedBeforeAnyPort) {
    TempDir dir;
    EXPECT_EQ(package_refusal(make_package(dir, 65536 * 1024)), "(accepted)");
    const auto too_big = make_package(dir, 65536 * 1024 + 1);
    EXPECT_EQ(package_refusal(too_big), ".vup 包 payload 超出 Bootloader 可接收的长度");
    vqsim::VirtualAdapter adapter;
    auto r = run_vqcli({"upgrade", too_big.string(), "--port", adapter.port()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "错误：.vup 包 payload 超出 Bootloader 可接收的长度\n"
              "提示：payload 为 67108865 字节，共 65537 块；请求序号为 16 位，最多 65536 块"
              "（67108864 字节）；未向 VQ HUB R3 发送任何数据\n");
    EXPECT_TRUE(adapter.engine().received().empty());
}

TEST(UpgradeCommand, FullUpgradeThroughTheApplication) {
    set_test_limit(10);  // its waits are bounded well inside this
    TempDir dir;
    auto package = make_package(dir, 2500, "1.3.0");
    vqsim::VirtualAdapter adapter;
    auto r = run_vqcli({"upgrade", package.string(), "--port", adapter.port()});
    EXPECT_EQ(r.status, 0);
    std::string expected = "请求进入 Bootloader：" + adapter.port() + "\n";
    for (const auto& line : FULL_LOG_2500)
        expected += line + "\n";
    EXPECT_EQ(r.out, expected + "升级成功\n");
    EXPECT_EQ(r.err, "");
    EXPECT_GE(r.seconds, 1.5);  // the pause between the trigger and HELLO
    EXPECT_LT(r.seconds, 3.0);
    auto wire = adapter.engine().received();
    const std::string boot = "\r\nAT+BOOT=1\r\n";
    ASSERT_GE(wire.size(), boot.size() + 8);
    EXPECT_EQ(std::string(wire.begin(), wire.begin() + 13), boot);
    EXPECT_EQ(wire[13 + 3], vqcli::OP_HELLO);

    auto info = run_vqcli({"--port", adapter.port(), "AT+INFO?"});
    EXPECT_EQ(info.out, "VQ HUB R3,1.3.0\n");
}

TEST(UpgradeCommand, BootloaderModeStartsWithHello) {
    TempDir dir;
    vqsim::VirtualAdapter adapter(in_bootloader());
    auto r = run_vqcli({"upgrade", make_package(dir, 100).string(), "--bootloader", "--port",
                        adapter.port(), "--timeout", "500"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, 13), "[BOOT] HELLO\n");
    EXPECT_LT(r.seconds, 1.0);
    EXPECT_EQ(adapter.engine().received()[3], vqcli::OP_HELLO);
}

TEST(UpgradeCommand, ANackDuringWriteKeepsTheEarlierLines) {
    TempDir dir;
    vqsim::VirtualAdapter adapter(in_bootloader(vqsim::BootFault::nack, 3));  // the second WRITE
    auto r = run_vqcli(
        {"upgrade", make_package(dir, 2500).string(), "--bootloader", "--port", adapter.port()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "[BOOT] HELLO\n[BOOT] PREPARE\n[BOOT] WRITE 1024/2500\n");
    EXPECT_EQ(r.err, "错误：Bootloader NACK, opcode=0x03, error=7\n");
    EXPECT_EQ(opcodes(adapter), (std::vector<std::uint8_t>{1, 2, 3, 3}));
}

TEST(UpgradeCommand, RefusalsBeforeAnyPortIsTouched) {
    TempDir dir;
    vqsim::VirtualAdapter adapter;
    const std::string usage =
        "usage: vqcli upgrade [-h] [--version] [--bootloader] [--port PORT | --name NAME | --uid "
        "UID | --all] "
        "[--baudrate BAUDRATE] [--timeout TIMEOUT] [--wait WAIT] [--jobs JOBS] [--skip-same] "
        "[--verify] [--dry-run] [--jsonl] [--log LOG] firmware\n";
    auto good = make_package(dir, 10);
    std::filesystem::copy_file(good, dir.path() / "fw.bin");
    // A FIFO with no writer would block in open(); /dev/zero would never end.
    const auto fifo = dir.path() / "fifo.vup", zero = dir.path() / "zero.vup";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", zero);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"upgrade"}, usage + "vqcli upgrade: error: 缺少参数 firmware（加密 .vup 升级包）\n"},
        {{"upgrade", "never-read.vup", "--bootloader"},
         usage + "vqcli upgrade: error: --bootloader 需要 --port 指定 Bootloader 串口\n"},
        {{"upgrade", "never-read.vup", "--bootloader", "--port", ""},
         usage + "vqcli upgrade: error: --bootloader 需要 --port 指定 Bootloader 串口\n"},
        {{"upgrade", good.string(), "extra"}, usage + "vqcli upgrade: error: 多余参数：extra\n"},
        {{"upgrade", good.string(), "--port"}, usage + "vqcli upgrade: error: --port 缺少值\n"},
        {{"upgrade", good.string(), "--json"},
         usage + "vqcli upgrade: error: 无法识别的选项：--json\n"},
        {{"upgrade", good.string(), "--port", adapter.port(), "--uid", "x"},
         usage + "vqcli upgrade: error: --port 与 --uid 不能同时使用\n"},
        // A bootloader answers no AT: no version to read, nothing to wait for.
        {{"upgrade", "never-read.vup", "--bootloader", "--port", adapter.port(), "--dry-run"},
         usage + "vqcli upgrade: error: --bootloader 不能与 --wait 或 --dry-run 同用\n"},
        {{"upgrade", "never-read.vup", "--bootloader", "--port", adapter.port(), "--wait", "0"},
         usage + "vqcli upgrade: error: --bootloader 不能与 --wait 或 --dry-run 同用\n"},
        {{"upgrade", good.string(), "--wait", "-1"},
         usage + "vqcli upgrade: error: --wait 的值必须在 0 到 2147483647 之间：-1\n"},
        {{"upgrade", "never-read.vup", "--bootloader", "--port="},
         usage + "vqcli upgrade: error: --bootloader 需要 --port 指定 Bootloader 串口\n"},
        // Values the serial layer would refuse only after AT+BOOT=1 had been sent.
        {{"upgrade", good.string(), "--port", adapter.port(), "--timeout", "-1"},
         usage + "vqcli upgrade: error: --timeout 的值必须在 100 到 2147483647 之间：-1\n"},
        // A reply wait no bootloader answers within: the session would end at HELLO.
        {{"upgrade", good.string(), "--port", adapter.port(), "--timeout", "0"},
         usage + "vqcli upgrade: error: --timeout 的值必须在 100 到 2147483647 之间：0\n"},
        {{"upgrade", good.string(), "--port", adapter.port(), "--timeout", "99"},
         usage + "vqcli upgrade: error: --timeout 的值必须在 100 到 2147483647 之间：99\n"},
        {{"upgrade", good.string(), "--port", adapter.port(), "--baudrate", "0"},
         usage + "vqcli upgrade: error: --baudrate 的值必须在 1 到 2147483647 之间：0\n"},
        {{"upgrade", good.string(), "--port", adapter.port(), "--timeout", "0x10"},
         usage + "vqcli upgrade: error: --timeout 的值必须是十进制整数：0x10\n"},
        {{"upgrade", "missing.vup", "--port", adapter.port()}, "错误：固件不存在: missing.vup\n"},
        {{"upgrade", fifo.string(), "--port", adapter.port()},
         "错误：无法读取固件 " + fifo.string() + ": 不是普通文件\n"},
        {{"upgrade", zero.string(), "--port", adapter.port()},
         "错误：无法读取固件 " + zero.string() + ": 不是普通文件\n"},
        {{"upgrade", (dir.path() / "fw.bin").string(), "--port", adapter.port()},
         "错误：vqcli 只支持加密 .vup 升级包，请使用内部打包工具生成\n"},
    };
    for (const Case& c : cases) {
        auto r = run_vqcli(c.args);
        EXPECT_EQ(r.status, 2) << c.args.back();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_LT(r.seconds, 1.0);
    }
    EXPECT_TRUE(adapter.engine().received().empty());
}

// A refused package is said with what the check found, and that no adapter was touched.
TEST(UpgradeCommand, APackageRefusalNamesWhatItFoundAndThatNothingWasSent) {
    TempDir dir;
    const auto good = make_package(dir, 2500);
    const std::string bytes = read_file(good);
    const auto cut = dir.path() / "cut.vup";
    write_file(cut, bytes.substr(0, bytes.size() - 1));
    vqsim::VirtualAdapter adapter(in_bootloader());
    OpenWatch watch(adapter.port());
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"upgrade", cut.string(), "--port", adapter.port()},
             {"upgrade", cut.string(), "--bootloader", "--port", adapter.port()}}) {
        auto r = run_vqcli(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "错误：.vup 包 payload 长度不匹配\n"
                  "提示：文件大小为 2571 字节，header 声明 2572 字节（payload 2500 + header "
                  "72），少了 1 字节；未向 VQ HUB R3 发送任何数据\n");
    }
    EXPECT_EQ(watch.opens(), 0);
    EXPECT_TRUE(adapter.engine().received().empty());
}

TEST(UpgradeCommand, LostProgressNeverStopsTheSession) {
    TempDir dir;
    auto package = make_package(dir, 2500, "1.3.0");
    {
        // stdout closed: the progress lines must not reach the bootloader.
        vqsim::VirtualAdapter adapter(in_bootloader());
        auto r =
            run_process("/bin/sh", {"-c", "exec \"$0\" \"$@\" >&-", VQCLI_EXE, "upgrade",
                                    package.string(), "--bootloader", "--port", adapter.port()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(opcodes(adapter), (std::vector<std::uint8_t>{1, 2, 3, 3, 3, 4, 5, 6}));
        EXPECT_EQ(adapter.engine().received()[3], vqcli::OP_HELLO);
    }
    // A reader that stops after the first line: the session still runs to its end.
    vqsim::VirtualAdapter adapter;
    auto r = run_process(
        "/bin/bash", {"-c", "set -o pipefail; \"$0\" \"$@\" | head -n1", VQCLI_QUICK_EXE, "upgrade",
                      package.string(), "--port", adapter.port()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "请求进入 Bootloader：" + adapter.port() + "\n");
    EXPECT_EQ(r.err, "无法显示升级进度（写入标准输出失败: Broken pipe），升级继续进行\n");
    EXPECT_EQ(opcodes(adapter), (std::vector<std::uint8_t>{1, 2, 3, 3, 3, 4, 5, 6}));
    EXPECT_EQ(run_vqcli({"--port", adapter.port(), "AT+INFO?"}).out, "VQ HUB R3,1.3.0\n");
}

// A reader that stopped (a pager left open): Ctrl-C or SIGTERM still ends a write that waits
// for it at once. (An upgrade does not wait: see the next test.)
TEST(UpgradeCommand, AnInterruptEndsAWriteThatNobodyReads) {
    struct Case {
        std::vector<std::string> args;
        int signal;
        bool full_before;
        // Inherited non-blocking: the program waits for the pipe in ppoll(), which must let
        // the signal in.
        bool nonblocking = false;
    };
    const std::vector<Case> cases = {
        {{"--help"}, SIGTERM, true},
        {{"--help"}, SIGINT, true, true},
    };
    for (const Case& c : cases) {
        const int flags = c.nonblocking ? O_NONBLOCK : 0;
        SmallPipe out(flags);
        if (c.full_before) {
            ::fcntl(out.write_end, F_SETFL, O_NONBLOCK);
            while (::write(out.write_end, "x", 1) == 1) {
            }
            ::fcntl(out.write_end, F_SETFL, flags);
        }
        int err_pipe[2];
        ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
        std::vector<char*> argv{const_cast<char*>(VQCLI_EXE)};
        for (const auto& a : c.args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out.write_end, 1);
            ::dup2(err_pipe[1], 2);
            ::execv(VQCLI_EXE, argv.data());
            ::_exit(127);
        }
        ::close(err_pipe[1]);
        EXPECT_TRUE(out.wait_full());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // blocked in write()
        Stopwatch watch;
        ::kill(pid, c.signal);
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0 && watch.seconds() < 5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const double seconds = watch.seconds();
        if (seconds >= 5) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        EXPECT_LT(seconds, 1.0) << c.args[0];
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << c.args[0] << " " << status;
        EXPECT_EQ(read_to_end(err_pipe[0]), "错误：操作已中断\n");
    }
}

// A closed terminal or SSH session (SIGHUP) in the middle of WRITE ends the run as Ctrl-C
// does: status 130, the port closed, and the error line and the resume command on standard
// error where that still takes them. The terminal is a real one, the run's controlling
// terminal; the hangup is its master side closing, as when the window or the session goes.
TEST(UpgradeCommand, AClosedTerminalEndsAnUpgradeAsCtrlCDoes) {
    set_test_limit(60);
    enum class Run {
        leader,         // the run is the terminal's session leader: one SIGHUP, the kernel's
        shell_job,      // a foreground job of an interactive shell: the shell's SIGHUP, often
                        // the kernel's again as the shell goes
        on_terminal,    // standard error is the closed terminal itself
        hangup_ignored  // started under nohup: the hangup is not an interrupt
    };
    struct Case {
        Run run;
        const char* what;
    };
    const std::vector<Case> cases = {{Run::leader, "session leader"},
                                     {Run::shell_job, "job of bash -i"},
                                     {Run::on_terminal, "stderr on the terminal"},
                                     {Run::hangup_ignored, "nohup"}};
    for (const Case& c : cases) {
        TempDir dir;
        const auto package = make_package(dir, 2500);
        vqsim::AdapterConfig config;
        config.boot.fault = vqsim::BootFault::silent;
        config.boot.at_request = 3;  // the second WRITE
        vqsim::VirtualAdapter adapter(config);
        const std::string& p = adapter.port();
        RawPty terminal;
        const std::string log = (dir.path() / "err.log").string();
        const std::string status_file = (dir.path() / "status").string();
        const std::vector<std::string> upgrade = {
            VQCLI_QUICK_EXE, "upgrade", package.string(), "--port", p, "--timeout", "1500"};
        std::vector<std::string> args = upgrade;
        if (c.run == Run::shell_job) args = {"/bin/bash", "--norc", "--noprofile", "-i"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string home = "HOME=" + dir.path().string();
        char histfile[] = "HISTFILE=", path[] = "PATH=/usr/bin:/bin", term[] = "TERM=dumb";
        char* envp[] = {home.data(), histfile, path, term, nullptr};
        const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(log_fd, 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            // The first terminal a session leader opens becomes its controlling terminal.
            const int tty = ::open(terminal.port().c_str(), O_RDWR);
            if (tty < 0) ::_exit(127);
            ::dup2(tty, 0);
            ::dup2(tty, 1);
            ::dup2(c.run == Run::leader || c.run == Run::hangup_ignored ? log_fd : tty, 2);
            ::signal(SIGHUP, c.run == Run::hangup_ignored ? SIG_IGN : SIG_DFL);
            ::execve(argv[0], argv.data(), envp);
            ::_exit(127);
        }
        ::close(log_fd);
        if (c.run == Run::shell_job) {
            // The job's own shell outlives the hangup to tell vqcli's status: a trapped signal
            // is back to its default in the program it starts (an ignored one would stay
            // ignored there, as under nohup).
            terminal.write("sh -c 'trap : HUP; \"$0\" \"$@\" 2>" + log + "; echo $? >" +
                           status_file + "'");
            for (const std::string& a : upgrade)
                terminal.write(" " + a);
            terminal.write("\n");
        }
        // Until vqcli waits for the bootloader's answer to the second WRITE.
        Stopwatch started;
        while (adapter.engine().boot_requests().size() < 4 && started.seconds() < 10) {
            terminal.read_available(5);
        }
        ASSERT_EQ(adapter.engine().boot_requests().size(), 4u) << c.what;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Stopwatch watch;
        terminal.close_master();
        int wait_status = 0;
        while (::waitpid(pid, &wait_status, WNOHANG) == 0 && watch.seconds() < 5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (watch.seconds() >= 5) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wait_status, 0);
        }
        // As a shell tells it: 128 + the signal for a run that a signal ended.
        int status =
            WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
        if (c.run == Run::shell_job) {
            // The interactive shell ends on the hangup; the job's own shell writes the status.
            std::string told;
            while (!told.ends_with("\n") && watch.seconds() < 5) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (std::filesystem::exists(status_file)) told = read_file(status_file);
            }
            status = told.ends_with("\n") ? std::stoi(told) : -1;
        }
        const double seconds = watch.seconds();
        const std::string err = read_file(log);
        const std::string resume =
            "vqcli upgrade " + package.string() + " --bootloader --port " + p + " --timeout 1500";
        if (c.run == Run::hangup_ignored) {
            // Only the wait for the silent bootloader's answer ends it.
            EXPECT_EQ(status, 2) << c.what;
            EXPECT_NE(err.find("错误：等待 Bootloader 响应超时\n"), std::string::npos) << err;
        } else {
            EXPECT_LT(seconds, 1.0) << c.what;
            EXPECT_EQ(status, 130) << c.what;
            if (c.run != Run::on_terminal) {
                EXPECT_NE(err.find("错误：操作已中断\n"), std::string::npos) << c.what << err;
                EXPECT_NE(err.find("继续升级请运行：" + resume + "\n"), std::string::npos)
                    << c.what << err;
            }
        }
        // The adapter waits in its bootloader; the resume command finishes the upgrade.
        auto r = run_vqcli_quick(
            {"upgrade", package.string(), "--bootloader", "--port", p, "--timeout", "1500"});
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        EXPECT_TRUE(r.out.ends_with("升级成功\n")) << c.what;
    }
}

// Standard output inherited non-blocking, its reader late: the lines wait for it, none is lost
// and none doubled.
TEST(UpgradeCommand, ANonBlockingOutputWaitsForItsReader) {
    TempDir dir;
    auto package = make_package(dir, 400 * 1024);
    vqsim::VirtualAdapter adapter(in_bootloader());
    SmallPipe out(O_NONBLOCK);
    std::string got;
    std::thread reader([&] {
        if (out.wait_full()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        char buf[4096];
        for (ssize_t n; (n = ::read(out.read_end, buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<std::size_t>(n));
    });
    auto r = run_process(VQCLI_EXE,
                         {"upgrade", package.string(), "--bootloader", "--port", adapter.port()},
                         60, {}, out.write_end);
    ::close(std::exchange(out.write_end, -1));
    reader.join();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(got == full_output(400 * 1024)) << got.size();
}

TEST(UpgradeCommand, TwoAdaptersAttachedAndNoneChosen) {
    TempDir dir;
    FakeSysfs sys;
    vqsim::VirtualAdapter first, second;
    sys.add_usb_acm("ttyACM0", "0483", "5740", first.port());
    sys.add_usb_acm("ttyACM1", "0483", "5740", second.port());
    serial::set_default_enumeration_roots(sys.roots());
    std::ostringstream out, err;
    int status = vqcli::run_cli({"upgrade", make_package(dir, 10).string()}, out, err);
    serial::set_default_enumeration_roots({});
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out.str(), "");
    const std::string dev = sys.roots().dev.string();
    const std::string found = "（VQ HUB R3），UID 00112233445566778899AABB，别名 （无）\n";
    EXPECT_EQ(err.str(), "错误：发现多个 VQ，请用 --port、--uid 或 --name 选择：" + dev +
                             "/ttyACM0, " + dev + "/ttyACM1\n提示：找到的适配器：" + dev +
                             "/ttyACM0" + found + "提示：找到的适配器：" + dev + "/ttyACM1" +
                             found);
    const std::vector<std::string> probes = {"AT+INFO?", "AT+UID?", "AT+NAME?"};
    EXPECT_EQ(first.engine().at_commands(), probes);
    EXPECT_EQ(second.engine().at_commands(), probes);
}

namespace {

// What happens to the ports during the pause; "a" was triggered on ttyACM0 at USB 1-1, "b"
// is on ttyACM1 at USB 1-2. a_late: as names_swap, but "a" enumerates 0.3 s after the pause.
enum class During { both_restart, names_swap, a_late, a_vanishes };
struct PlaceCase {
    During during;
    std::string a_serial, bootloader_serial;  // "a" before and after (empty: none)
    std::string extra_line;                   // after the bootloader-entry line
    std::string error;
    double seconds = 0;  // how long a failed run takes, when it matters
};

// Until the adapter has been sent into its bootloader; false after `limit_s`.
bool wait_for_trigger(const vqsim::VirtualAdapter& adapter, double limit_s = 5) {
    Stopwatch watch;
    while (watch.seconds() < limit_s) {
        const auto commands = adapter.engine().at_commands();
        if (std::find(commands.begin(), commands.end(), "AT+BOOT=1") != commands.end()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

void expect_upgrade_follows_place(const PlaceCase& c) {
    QuickWaits quick;  // the pause 200 ms, the wait for a late bootloader 600 ms
    TempDir dir;
    const auto package = make_package(dir, 1500, "1.4.0");
    const std::string row = c.a_serial + "->" + c.bootloader_serial;
    FakeSysfs sys;
    vqsim::VirtualAdapter a, b;
    sys.add_usb_acm("ttyACM0", "0483", "5740", a.port(), c.a_serial);
    sys.add_usb_acm("ttyACM1", "0483", "5740", b.port(), "VQ0002");
    serial::set_default_enumeration_roots(sys.roots());
    const std::string dev = sys.roots().dev.string();
    // Both leave the bus once the trigger is out, and b enumerates first when the names
    // swap: Linux gives it the lowest free name.
    std::thread bus([&] {
        if (!wait_for_trigger(a)) return;
        sys.remove("ttyACM0");
        sys.remove("ttyACM1");
        if (c.during == During::both_restart) {
            sys.add_usb_acm("ttyACM0", "0483", "5740", a.port(), c.bootloader_serial, "1-1");
            sys.add_usb_acm("ttyACM1", "0483", "5740", b.port(), "VQ0002", "1-2");
            return;
        }
        sys.add_usb_acm("ttyACM0", "0483", "5740", b.port(), "VQ0002", "1-2");
        if (c.during == During::a_late) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(vqcli::waits().bootloader_pause_ms + 300));
            sys.add_usb_acm("ttyACM1", "0483", "5740", a.port(), c.bootloader_serial, "1-1");
        }
        if (c.during == During::names_swap) {
            sys.add_usb_acm("ttyACM1", "0483", "5740", a.port(), c.bootloader_serial, "1-1");
        }
    });
    std::ostringstream out, err;
    Stopwatch watch;
    int status =
        vqcli::run_cli({"upgrade", package.string(), "--port", dev + "/ttyACM0"}, out, err);
    const double took = watch.seconds();
    bus.join();
    serial::set_default_enumeration_roots({});
    auto with_dev = [&](std::string text) {
        for (std::size_t at; (at = text.find("DEV")) != std::string::npos;)
            text.replace(at, 3, dev);
        if (std::size_t at = text.find("PACKAGE"); at != std::string::npos)
            text.replace(at, 7, package.string());
        return text;
    };
    const std::string head = "请求进入 Bootloader：" + dev + "/ttyACM0\n" + with_dev(c.extra_line);
    EXPECT_EQ(err.str(), with_dev(c.error)) << row;
    EXPECT_TRUE(b.engine().received().empty()) << row;  // never a byte into the other one
    if (c.error.empty()) {
        EXPECT_EQ(status, 0) << row;
        EXPECT_EQ(out.str().substr(0, head.size() + 13), head + "[BOOT] HELLO\n") << row;
        EXPECT_EQ(opcodes(a), (std::vector<std::uint8_t>{1, 2, 3, 3, 4, 5, 6})) << row;
    } else {
        EXPECT_EQ(status, 2);
        EXPECT_EQ(out.str(), head);
        EXPECT_TRUE(opcodes(a).empty());
        if (c.seconds > 0) {
            EXPECT_GT(took, c.seconds - 0.1) << row;
            EXPECT_LT(took, c.seconds + 1.0) << row;
        }
    }
}

}  // namespace

// Many bootloaders report a serial number of their own, or none: the place decides.
TEST(UpgradeCommand, TheNameAtTheTriggeredPlaceIsUsedWhateverItsSerialNumber) {
    for (const PlaceCase& c : std::vector<PlaceCase>{
             {During::both_restart, "VQ0001", "BOOT-1", "", ""},
             {During::both_restart, "", "BOOT-1", "", ""},
             {During::both_restart, "VQ0001", "", "", ""},
         }) {
        expect_upgrade_follows_place(c);
    }
}

TEST(UpgradeCommand, ANameThatLeftThePlaceIsNotFollowed) {
    for (const PlaceCase& c : std::vector<PlaceCase>{
             {During::names_swap, "VQ0001", "BOOT-1", "Bootloader 串口：DEV/ttyACM1\n", ""},
             {During::names_swap, "", "", "Bootloader 串口：DEV/ttyACM1\n", ""},
             {During::a_late, "VQ0001", "BOOT-1", "Bootloader 串口：DEV/ttyACM1\n", ""},
             // The pause (0.2 s) and the wait for a late bootloader (0.6 s).
             {During::a_vanishes, "VQ0001", "", "",
              "错误：未找到该 VQ HUB R3 的 Bootloader：USB 1-1 上没有串口，串口 DEV/ttyACM0 "
              "现在属于 USB 1-2 上的设备\n"
              "提示：AT+BOOT=1 已发出，本次运行没有等到 Bootloader 的应答；找到它现在的串口后"
              "继续升级：vqcli upgrade PACKAGE --bootloader --port 串口\n",
              0.8},
         }) {
        expect_upgrade_follows_place(c);
    }
}

// Ctrl-C while the run waits for a bootloader that has not enumerated yet.
TEST(UpgradeCommand, InterruptWhileWaitingForALateBootloaderEndsWith130) {
    // The pause 200 ms, then the real wait for the bootloader (3 s): a wait that let Ctrl-C
    // through only at its end would still be running long after the 0.5 s allowed below.
    vqcli::Waits waits = QUICK_WAITS;
    waits.late_bootloader_ms = vqcli::Waits{}.late_bootloader_ms;
    QuickWaits quick(waits);
    TempDir dir;
    const auto package = make_package(dir, 100);
    FakeSysfs sys;
    vqsim::VirtualAdapter a;
    sys.add_usb_acm("ttyACM0", "0483", "5740", a.port(), "VQ0001");
    const std::string port = sys.roots().dev.string() + "/ttyACM0";
    int err_pipe[2];
    ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        serial::set_default_enumeration_roots(sys.roots());
        serial::install_interrupt_handler();
        std::ostringstream out, err;
        const int status = vqcli::run_cli({"upgrade", package.string(), "--port", port}, out, err);
        const std::string text = err.str();
        (void)!::write(err_pipe[1], text.data(), text.size());
        ::_exit(status);
    }
    ::close(err_pipe[1]);
    EXPECT_TRUE(wait_for_trigger(a));
    sys.remove("ttyACM0");  // into its bootloader, which does not come back
    // 500 ms into the wait for it, after the pause
    std::this_thread::sleep_for(
        std::chrono::milliseconds(vqcli::waits().bootloader_pause_ms + 500));
    Stopwatch watch;
    ::kill(pid, SIGINT);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0 && watch.seconds() < 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LT(watch.seconds(), 0.5);
    if (watch.seconds() >= 5) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
    EXPECT_EQ(read_to_end(err_pipe[0]).substr(0, 25), "错误：操作已中断\n");
}

// A reader that stopped taking both streams (`2>&1 | less` on its first page) costs the
// progress lines, never the upgrade: each line has 1 s from the start of its write, and the
// session goes on to its own end and status.
TEST(UpgradeCommand, AReaderThatStopsCostsProgressLinesNotTheUpgrade) {
    TempDir dir;
    auto package = make_package(dir, 200 * 1024);
    vqsim::VirtualAdapter adapter(in_bootloader());
    SmallPipe out(0);
    std::vector<char*> argv{const_cast<char*>(VQCLI_EXE)};
    const std::vector<std::string> args = {"upgrade", package.string(), "--bootloader", "--port",
                                           adapter.port()};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Stopwatch watch;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out.write_end, 1);
        ::dup2(out.write_end, 2);
        ::execv(VQCLI_EXE, argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0 && watch.seconds() < 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (watch.seconds() >= 10) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // One bound for the first line that stalls, the lines after it not waited for; then the
    // result line's own bound (5 s), and no count of the lost lines after a result not taken.
    EXPECT_LT(watch.seconds(), 8.0);
    const auto ops = opcodes(adapter);
    EXPECT_EQ(ops.size(), 5u + 200u);
    EXPECT_EQ(ops.back(), 6);
}
