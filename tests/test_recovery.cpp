// Every state an upgrade can leave behind lets the next run succeed on its first try, and a
// failure's hint says the state this run measured the adapter in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include "attached_adapters.hpp"
#include "core/cli.hpp"
#include "core/waits.hpp"
#include "fake_sysfs.hpp"
#include "posix_support.hpp"
#include "virtual_adapter/virtual_adapter.hpp"

using namespace testing_support;

namespace {

std::string at_info(const std::string& port) {
    return run_vqcli_quick({"--port", port, "AT+INFO?"}).out;
}

std::vector<std::uint8_t> opcodes(const vqsim::VirtualAdapter& adapter) {
    std::vector<std::uint8_t> out;
    for (const auto& r : adapter.engine().boot_requests())
        out.push_back(r.opcode);
    return out;
}

const std::string HELLO_BYTES("VV\x01\x01\x00\x00\x00\x00", 8);

}  // namespace

// A HELLO that reached an adapter in its application (a mistaken --bootloader) is taken for
// the start of a line: the run ends that line, and says the adapter runs its application.
// The next AT command, and the upgrade the hint gives, succeed on their first try.
TEST(Recovery, AGreetingToAnApplicationLeavesNothingBehind) {
    TempDir dir;
    const auto package = make_package(dir, 2500, "1.3.0").string();
    vqsim::VirtualAdapter adapter;
    const std::string& p = adapter.port();
    auto r = run_vqcli_quick({"upgrade", package, "--bootloader", "--port", p, "--timeout", "500"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "[BOOT] HELLO\n");
    const std::string upgrade = "vqcli upgrade " + package + " --port " + p + " --timeout 500";
    EXPECT_EQ(r.err, "错误：等待 Bootloader 响应超时\n提示：串口 " + p +
                         " 上的 VQ HUB R3 在运行应用程序，不在 Bootloader 中：HELLO 没有应答，"
                         "随后的行结束得到了 AT 响应；升级请运行：" +
                         upgrade + "\n");
    EXPECT_EQ(at_info(p), "VQ HUB R3,1.1.0\n");
    // The same ended by Ctrl-C while HELLO waits: the line is ended on the way out.
    r = run_vqcli_quick({"upgrade", package, "--bootloader", "--port", p}, {}, {SIGINT, 0.3});
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(at_info(p), "VQ HUB R3,1.1.0\n");
    r = run_vqcli_quick({"upgrade", package, "--port", p, "--timeout", "500"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(at_info(p), "VQ HUB R3,1.3.0\n");
}

// Bytes a run left in the line buffer and did not end (it was killed while it waited): the
// trigger's line end takes them, so that the request itself is not refused with them.
TEST(Recovery, TheTriggerEndsALineAnEarlierRunLeft) {
    TempDir dir;
    const auto package = make_package(dir, 100, "1.3.0").string();
    vqsim::VirtualAdapter adapter;
    serial::open_serial_port(adapter.port(), {})->write(HELLO_BYTES);
    auto r = run_vqcli_quick({"upgrade", package, "--port", adapter.port()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(opcodes(adapter), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(at_info(adapter.port()), "VQ HUB R3,1.3.0\n");
}

// The same bytes before a discovery: the adapter refuses the line they began, and the
// second AT+INFO? finds it.
TEST(Recovery, DiscoveryAsksAgainAfterALineAnEarlierRunLeft) {
    TempDir dir;
    const auto package = make_package(dir, 100, "1.3.0").string();
    vqsim::VirtualAdapter adapter;
    FakeSysfs sys;
    sys.add_usb_acm("ttyACM0", "0483", "5740", adapter.port(), "VQ0001", "1-1");
    serial::set_default_enumeration_roots(sys.roots());
    serial::open_serial_port(adapter.port(), {})->write(HELLO_BYTES);
    std::ostringstream out, err;
    EXPECT_EQ(vqcli::run_cli({"list"}, out, err), 0);
    serial::set_default_enumeration_roots({});
    EXPECT_EQ(out.str(), "PORT\tUID\tNAME\tMODEL\tVERSION\n" +
                             (sys.roots().dev / "ttyACM0").string() +
                             "\t00112233445566778899AABB\t\tVQ HUB R3\t1.1.0\n");
    EXPECT_EQ(err.str(), "");
}

// An AT command sent to an adapter in its bootloader leaves its bytes in the packet buffer
// when they are fewer than a header: the resume's first HELLO is then refused as misframed,
// and the second is taken. A longer one was refused whole, and the first HELLO is taken.
TEST(Recovery, AResumeAfterAnAtCommandToTheBootloaderSucceeds) {
    TempDir dir;
    const auto package = make_package(dir, 100).string();
    const std::pair<std::string, std::size_t> cases[] = {{"AT", 2}, {"AT+INFO?", 1}};
    for (const auto& [command, hellos] : cases) {
        vqsim::VirtualAdapter adapter(in_bootloader());
        const std::string& p = adapter.port();
        EXPECT_EQ(run_vqcli_quick({"--port", p, "--timeout", "200", command}).status, 2);
        auto r = run_vqcli_quick({"upgrade", package, "--bootloader", "--port", p});
        EXPECT_EQ(r.status, 0) << command << ": " << r.err;
        EXPECT_EQ(opcodes(adapter), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6})) << command;
        const auto wire = adapter.engine().received();
        std::string expected = command + "\r\n";
        for (std::size_t i = 0; i < hellos; ++i)
            expected += HELLO_BYTES;
        EXPECT_EQ(std::string(wire.begin(), wire.end()).substr(0, expected.size()), expected)
            << command;
    }
}

// After the trigger, the hint names the state the session found: committed, silent to both
// protocols, still in its application, or gone from the bus.
TEST(Recovery, AFailureAfterTheTriggerSaysTheStateItMeasured) {
    TempDir dir;
    const auto package = make_package(dir, 100).string();
    struct Case {
        const char* what;
        vqsim::AdapterConfig config;
        std::string out, err;  // PORT and RESUME stand for the port and the resume command
    };
    vqsim::AdapterConfig reboot_lost, hello_lost, refuses, gone;
    gone.boot.fault = vqsim::BootFault::hang_up;
    gone.boot.at_request = 1;  // PREPARE
    reboot_lost.boot.fault = hello_lost.boot.fault = vqsim::BootFault::silent;
    reboot_lost.boot.at_request = 5;  // after HELLO, PREPARE, WRITE, VERIFY, COMMIT
    hello_lost.boot.at_request = 0;
    refuses.refuse_boot = true;
    const std::string entered = "请求进入 Bootloader：PORT\n";
    const Case cases[] = {
        {"REBOOT lost", reboot_lost,
         entered + "[BOOT] HELLO\n[BOOT] PREPARE\n[BOOT] WRITE 100/100\n[BOOT] VERIFY\n"
                   "[BOOT] COMMIT\n[BOOT] REBOOT\n",
         "错误：等待 Bootloader 响应超时\n提示：COMMIT 已被应答，新固件已写入串口 PORT 上的 VQ HUB "
         "R3，只是 REBOOT 没有完成；它若没有回到应用程序（vqcli list 中没有它），请拔下再插上它\n"},
        {"HELLO lost", hello_lost, entered + "[BOOT] HELLO\n",
         "错误：等待 Bootloader 响应超时\n提示：AT+BOOT=1 已发出，之后串口 PORT 既没有应答 "
         "HELLO，也没有响应 AT；确认它仍连着后，用 vqcli list 查看它现在的状态\n"},
        // Its refusal is not judged (an earlier command's late answer looks the same): HELLO
        // finds the application.
        {"request refused", refuses, entered + "[BOOT] HELLO\n",
         "错误：等待 Bootloader 响应超时\n提示：串口 PORT 上的 VQ HUB R3 在运行应用程序，不在 "
         "Bootloader 中：HELLO 没有应答，随后的行结束得到了 AT 响应；升级请运行：vqcli upgrade " +
             package + " --port PORT --timeout 300\n"},
        {"port gone", gone, entered + "[BOOT] HELLO\n[BOOT] PREPARE\n",
         "错误：串口 PORT 已断开（设备被拔出或重启）\n提示：串口 PORT 在升级中断开了，之后的状态"
         "本次运行没有看到；它重新连上后，用 vqcli list 查看它现在的状态\n"},
    };
    for (const Case& c : cases) {
        vqsim::VirtualAdapter adapter(c.config);
        const std::string& p = adapter.port();
        auto r = run_vqcli_quick({"upgrade", package, "--port", p, "--timeout", "300"});
        const auto with_port = [&](std::string s) {
            for (std::size_t at; (at = s.find("PORT")) != std::string::npos;)
                s.replace(at, 4, p);
            return s;
        };
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_EQ(r.out, with_port(c.out)) << c.what;
        EXPECT_EQ(r.err, with_port(c.err)) << c.what;
    }
}

// From the trigger to the end of the session the port is this run's: a command started in
// the pause fails as busy at once, and nothing of it reaches the adapter.
TEST(Recovery, ThePortIsHeldThroughThePause) {
    set_test_limit(10);
    TempDir dir;
    const auto package = make_package(dir, 2500).string();
    vqsim::VirtualAdapter adapter;
    const std::string& p = adapter.port();
    ProcessResult upgrade;
    std::thread first([&] { upgrade = run_vqcli({"upgrade", package, "--port", p}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // inside the 1.5 s pause
    auto r = run_vqcli({"--port", p, "AT"});
    first.join();
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("错误：串口 " + p + " 正被其他程序占用\n")) << r.err;
    EXPECT_LT(r.seconds, 0.5);
    EXPECT_EQ(upgrade.status, 0) << upgrade.err;
    EXPECT_EQ(adapter.engine().at_commands(), (std::vector<std::string>{"", "AT+BOOT=1"}));
    EXPECT_EQ(opcodes(adapter), (std::vector<std::uint8_t>{1, 2, 3, 3, 3, 4, 5, 6}));
}

// The package is read once, before the trigger: replaced during the pause, by another
// sound package or by junk, it is still the one checked that is written.
TEST(Recovery, TheBytesCheckedAreTheBytesWritten) {
    set_test_limit(10);
    TempDir dir;
    const auto other = make_package(dir, 3000, "1.4.0");
    for (const std::string& replacement : {read_file(other), std::string("not a package")}) {
        const auto package = dir.path() / "fw.vup";
        std::filesystem::copy_file(make_package(dir, 2500, "1.3.0"), package,
                                   std::filesystem::copy_options::overwrite_existing);
        vqsim::VirtualAdapter adapter;
        ProcessResult r;
        std::thread run([&] {
            r = run_vqcli({"upgrade", package.string(), "--port", adapter.port()});
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(700));  // inside the pause
        write_file(package, replacement);
        run.join();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(at_info(adapter.port()), "VQ HUB R3,1.3.0\n");
    }
}

// The last line of an upgrade reaches a reader that comes late, after the progress lines
// were given up; how many were lost is said after it.
TEST(Recovery, TheResultLineReachesAReaderThatComesLate) {
    set_test_limit(15);
    TempDir dir;
    const auto package = make_package(dir, 200 * 1024).string();
    vqsim::VirtualAdapter adapter(in_bootloader());
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);  // a few dozen progress lines fill it
    std::atomic<bool> done{false};
    std::string out;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        char chunk[4096];
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) {
                const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
                if (n > 0) out.append(chunk, static_cast<std::size_t>(n));
            } else if (done) {
                break;
            }
        }
    });
    auto r = run_process(VQCLI_EXE, {"upgrade", package, "--bootloader", "--port", adapter.port()},
                         12, {}, fds[1]);
    done = true;
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(out.ends_with("\n升级成功\n"))
        << out.substr(out.size() > 200 ? out.size() - 200 : 0);
    const std::string lost = "升级进度有 ";
    EXPECT_TRUE(r.err.starts_with(
        "无法显示升级进度（写入标准输出失败: 读取方 1000 ms 内没有收下），升级继续进行\n" + lost))
        << r.err;
    EXPECT_TRUE(r.err.ends_with(" 行未能显示\n")) << r.err;
    // Every line is whole: the given-up ones are missing, none is cut.
    std::istringstream lines(out);
    int shown = 0;
    for (std::string line; std::getline(lines, line); ++shown) {
        EXPECT_TRUE(line.starts_with("[BOOT] ") || line == "升级成功") << line;
    }
    const int dropped = std::stoi(r.err.substr(r.err.find(lost) + lost.size()));
    EXPECT_EQ(shown + dropped, 2 + 200 + 3 + 1);  // the progress lines and the result
}

class SideBySide : public AttachedAdapters {};

// Two runs at once, each a process of its own, find the other's probe holding a port for a
// moment: it is waited for, not dropped. Each pair of upgrades, one adapter each, succeeds
// whole.
TEST_F(SideBySide, TwoUpgradesByUidNeverDropEachOther) {
    set_test_limit(90);
    TempDir dir;
    const auto package = make_package(dir, 100).string();
    vqsim::AdapterConfig a, b;
    a.uid = "0000000000000000000000AA";
    b.uid = "0000000000000000000000BB";
    attach("ttyACM0", a);
    attach("ttyACM1", b);
    const auto upgrade = [&](const std::string& uid) {
        return run_vqcli_quick({"upgrade", package, "--uid", uid}, {sys.quick_root()}, {}, 20);
    };
    for (int round = 0; round < 25; ++round) {
        const auto [first, second] =
            side_by_side([&] { return upgrade(a.uid); }, [&] { return upgrade(b.uid); });
        ASSERT_EQ(first.status, 0) << round << ": " << first.err;
        ASSERT_EQ(second.status, 0) << round << ": " << second.err;
        // Each adapter restarts into its application after REBOOT, as a real one does.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    EXPECT_EQ(adapters[0]->engine().boot_requests().size(), 25u * 6);
    EXPECT_EQ(adapters[1]->engine().boot_requests().size(), 25u * 6);
}

// The busy wait, just inside and just outside: a port held a little less is listed, one
// held longer is named busy with the wait it was given.
TEST_F(SideBySide, ABusyPortIsWaitedForWithinTheBound) {
    vqcli::Waits w = QUICK_WAITS;
    w.busy_port_ms = 600;
    QuickWaits quick(w);
    attach("ttyACM0");
    for (const int held_ms : {400, 900}) {
        auto holder = serial::open_serial_port(port("ttyACM0"), {});
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(held_ms));
            holder->close();
        });
        std::ostringstream out, err;
        Stopwatch watch;
        const int status = vqcli::run_cli({"list"}, out, err);
        release.join();
        EXPECT_EQ(status, 0);
        if (held_ms < w.busy_port_ms) {
            EXPECT_EQ(out.str(), "PORT\tUID\tNAME\tMODEL\tVERSION\n" + port("ttyACM0") +
                                     "\t00112233445566778899AABB\t\tVQ HUB R3\t1.1.0\n");
            EXPECT_EQ(err.str(), "");
        } else {
            EXPECT_EQ(out.str(), "PORT\tUID\tNAME\tMODEL\tVERSION\n");
            EXPECT_NE(err.str().find("正被其他程序占用（已加锁，等待 600 ms 后仍是如此）"),
                      std::string::npos)
                << err.str();
            EXPECT_LT(watch.seconds(), 0.6 + 0.5);
        }
    }
}

// An earlier command's answer that comes late is not the request's refusal, and a slow
// application's answer to the line end is waited for as long as any reply, not left behind;
// Ctrl-C while it is waited for ends the run as Ctrl-C does.
TEST(Recovery, ALateAnswerIsNeitherARefusalNorLeftBehind) {
    TempDir dir;
    const auto package = make_package(dir, 100, "1.3.0").string();
    vqsim::AdapterConfig slow;
    slow.at.fault = vqsim::AtFault::delay;
    slow.at.delay_ms = 400;
    {
        vqsim::VirtualAdapter adapter(slow);
        const std::string& p = adapter.port();
        EXPECT_EQ(run_vqcli_quick({"--port", p, "--timeout", "300", "AT"}).status, 2);
        auto r = run_vqcli({"upgrade", package, "--port", p});  // the real pause outlasts both
        EXPECT_EQ(r.status, 0) << r.err;
    }
    {
        vqsim::VirtualAdapter adapter(slow);
        const std::string& p = adapter.port();
        auto r =
            run_vqcli_quick({"upgrade", package, "--bootloader", "--port", p, "--timeout", "500"});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("在运行应用程序，不在 Bootloader 中"), std::string::npos) << r.err;
        auto at = run_vqcli_quick({"--port", p, "AT"});
        EXPECT_EQ(at.out, "OK\n") << at.err;
    }
    {
        slow.at.delay_ms = 1000;
        vqsim::VirtualAdapter adapter(slow);
        auto r = run_vqcli_quick(
            {"upgrade", package, "--bootloader", "--port", adapter.port(), "--timeout", "300"}, {},
            {SIGINT, 0.5});  // HELLO has gone unanswered; the line end's answer is awaited
        EXPECT_EQ(r.status, 130) << r.err;
        EXPECT_EQ(r.err, "错误：操作已中断\n");
    }
}

// A bootloader slower than --timeout: its answer to HELLO comes while the line end after it
// is drained, and is measured. The hint says so, with a --timeout above the delay, and the
// command it gives then succeeds.
TEST(Recovery, ABootloaderSlowerThanTheTimeoutIsMeasured) {
    set_test_limit(20);
    TempDir dir;
    const std::string package = make_package(dir, 100).string();
    vqsim::AdapterConfig slow = in_bootloader();
    slow.boot.reply_ms = 700;
    vqsim::VirtualAdapter adapter(slow);
    const std::string& p = adapter.port();
    const auto r = run_vqcli({"upgrade", package, "--bootloader", "--port", p, "--timeout", "400"});
    EXPECT_EQ(r.status, 2);
    std::smatch m;
    const std::string prefix = "提示：串口 " + p + " 上的 Bootloader 在 HELLO 发出 ";
    const std::size_t at = r.err.find(prefix);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string hint = r.err.substr(at + prefix.size());
    ASSERT_TRUE(
        std::regex_search(hint, m, std::regex("^([0-9]+) ms 后才应答，晚于 --timeout 400；")))
        << r.err;
    EXPECT_GE(std::stol(m[1]), 700);
    EXPECT_LT(std::stol(m[1]), 800);
    EXPECT_NE(hint.find("--bootloader --port " + p + " --timeout 2000\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("既没有应答 HELLO"), std::string::npos) << r.err;
    const auto again =
        run_vqcli({"upgrade", package, "--bootloader", "--port", p, "--timeout", "2000"});
    EXPECT_EQ(again.status, 0) << again.err;
}
