// The second look at a port that stayed silent: a late reply measured and read away, a
// bootloader found by its answer to HELLO, a reader named without a byte sent; its bound,
// Ctrl-C during it, and none of it on a run that went well. Over real pseudo-terminals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>

#include "attached_adapters.hpp"
#include "core/cli.hpp"
#include "posix_support.hpp"
#include "virtual_adapter/virtual_adapter.hpp"

using namespace testing_support;

namespace {

std::string sent(const vqsim::VirtualAdapter& adapter) {
    auto bytes = adapter.engine().received();
    return {bytes.begin(), bytes.end()};
}

const std::string HELLO("VV\x01\x01\0\0\0\0", 8);
const std::string TIMED_OUT = "错误：等待 VQ HUB R3 响应超时\n";

// A reply to `command` alone that comes `delay_ms` after it.
vqsim::AdapterConfig late(const std::string& command, int delay_ms) {
    vqsim::AdapterConfig config;
    config.at.fault = vqsim::AtFault::delay;
    config.at.only_command = command;
    config.at.delay_ms = delay_ms;
    return config;
}

vqsim::AdapterConfig silent() {
    vqsim::AdapterConfig config;
    config.at.fault = vqsim::AtFault::silent;
    return config;
}

// A program that has the port open without a lock (as `cat` would), and reads nothing.
class Reader {
public:
    explicit Reader(const std::string& port) {
        const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY);  // no O_CLOEXEC: for the child
        _pid = ::fork();
        if (_pid == 0) {
            ::dup2(fd, 0);
            ::execl("/bin/sleep", "sleep", "30", nullptr);
            ::_exit(127);
        }
        ::close(fd);
        for (Stopwatch watch; comm() != "sleep\n" && watch.seconds() < 5;)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~Reader() {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    std::string named() const { return std::to_string(_pid) + " (sleep)"; }

private:
    std::string comm() const {
        try {
            return read_file("/proc/" + std::to_string(_pid) + "/comm");
        } catch (const std::exception&) {
            return "";
        }
    }
    pid_t _pid;
};

// The last hint line of `err`, without "提示：".
std::string last_hint(const std::string& err) {
    const std::size_t at = err.rfind("提示：");
    return at == std::string::npos ? "" : err.substr(at + 9, err.size() - at - 10);
}

}  // namespace

// An adapter in its bootloader, one whose reply comes 1.5 s after a 1 s wait, and one whose
// replies another program reads away: each told as what it is, and only that.
TEST(SecondLook, TheThreeSilentCausesAreToldApart) {
    vqsim::VirtualAdapter booted(in_bootloader()), slow(late("AT+UID?", 1500)), read(silent());
    const Reader reader(read.port());
    const std::vector<std::function<void()>> checks = {
        [&] {
            const auto r = run_vqcli({"--port", booted.port(), "--timeout", "300", "AT"});
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(r.err.starts_with(TIMED_OUT)) << r.err;
            EXPECT_EQ(last_hint(r.err),
                      "原因：适配器正处于 Bootloader 中（它应答了 Bootloader 的 HELLO）；继续升级："
                      "vqcli upgrade 升级包 --bootloader --port " +
                          booted.port());
            EXPECT_EQ(r.err.find("可能的原因"), std::string::npos) << r.err;
            EXPECT_EQ(sent(booted), "AT\r\n" + HELLO);
        },
        [&] {
            const auto r = run_vqcli({"--port", slow.port(), "--timeout", "1000", "AT+UID?"});
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            std::smatch m;
            const std::string hint = last_hint(r.err);
            ASSERT_TRUE(std::regex_match(
                hint, m,
                std::regex("原因：适配器响应慢，AT\\+UID\\? 发出 ([0-9]+) ms "
                           "后才响应（这个迟到的响应已读走，不会被下一条命令读到）；用 --timeout "
                           "3000 再试")))
                << r.err;
            EXPECT_GE(std::stol(m[1]), 1500);
            EXPECT_LT(std::stol(m[1]), 1800);
            // The look ends with the reply: no HELLO after it, and no wait to its bound (the
            // late wait alone would end 3.0 s after the command; a slow start is allowed for).
            EXPECT_LT(r.seconds, 2.9);
            // The next command gets its own answer, not the late one.
            const auto next = run_vqcli({"--port", slow.port(), "AT+INFO?"});
            EXPECT_EQ(next.status, 0);
            EXPECT_EQ(next.out, "VQ HUB R3,1.1.0\n");
            EXPECT_EQ(sent(slow), "AT+UID?\r\nAT+INFO?\r\n");
        },
        [&] {
            const auto r = run_vqcli({"--port", read.port(), "--timeout", "300", "AT"});
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(last_hint(r.err),
                      "原因：" + reader.named() + " 打开着它而没有加锁，读走了响应；结束它后再试");
            EXPECT_EQ(r.err.find("Bootloader"), std::string::npos) << r.err;
            // No byte of a second look, and none of its waits.
            EXPECT_EQ(sent(read), "AT\r\n");
            EXPECT_LT(r.seconds, 0.3 + 1.0);
        },
    };
    run_at_once(checks);
    // The resume command given works.
    TempDir dir;
    const auto r = run_vqcli(
        {"upgrade", "--bootloader", "--port", booted.port(), make_package(dir, 100).string()});
    EXPECT_EQ(r.status, 0) << r.err;
}

// A reply late for --wait, which ran out long before --timeout: the wait is what the hint
// asks to be longer; with a --timeout below the delay too, both.
TEST(SecondLook, AReplyLateForTheWaitAsksForALongerWait) {
    const std::pair<const char*, const char*> cases[] = {{"5000", "--wait 2000"},
                                                         {"700", "--timeout 2000 --wait 2000"}};
    for_each_at_once(cases, [](const std::pair<const char*, const char*>& c) {
        vqsim::VirtualAdapter adapter(late("AT", 800));
        const auto r = run_vqcli_quick(
            {"--port", adapter.port(), "--wait", "500", "--timeout", c.first, "AT+INFO?"});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(std::regex_match(
            last_hint(r.err),
            std::regex(
                std::string("原因：适配器响应慢，AT 发出 (8[0-9][0-9]) ms 后才响应（.*）；用 ") +
                c.second + " 再试")))
            << r.err;
    });
}

// The late wait's bound (600 ms in vqcli_quick, after a 300 ms wait): a reply that begins
// just inside it is measured; one that begins just outside, during HELLO, is not, and is read
// away all the same, with the line end after HELLO. Either way the next command on the port
// gets its own answer.
TEST(SecondLook, AReplyJustInsideTheLateWaitIsMeasuredOneJustOutsideIsNot) {
    ASSERT_EQ(QUICK_WAITS.late_reply_ms, 600);
    struct Case {
        int delay_ms;
        std::string last_hint;  // a regex
    };
    const Case cases[] = {
        {300 + 600 - 200,
         "原因：适配器响应慢，AT\\+UID\\? 发出 (7[0-9][0-9]|8[0-9][0-9]) ms "
         "后才响应（.*）；用 --timeout 2000 再试"},
        {300 + 600 + 150,
         "之后又等了 600 ms 仍没有响应；HELLO 没有应答，随后的行结束得到了 AT "
         "响应：适配器在运行应用程序，不在 Bootloader 中，只是没有响应 AT\\+UID\\?"},
    };
    for_each_at_once(cases, [](const Case& c) {
        vqsim::VirtualAdapter adapter(late("AT+UID?", c.delay_ms));
        const auto r = run_vqcli_quick({"--port", adapter.port(), "--timeout", "300", "AT+UID?"});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(std::regex_match(last_hint(r.err), std::regex(c.last_hint)))
            << c.delay_ms << ": " << r.err;
        const auto next = run_vqcli({"--port", adapter.port(), "AT+INFO?"});
        EXPECT_EQ(next.out, "VQ HUB R3,1.1.0\n") << c.delay_ms;
    });
}

// Ctrl-C during the late wait ends the run at once, as during any wait; during HELLO's, the
// line it began is ended first.
TEST(SecondLook, CtrlCEndsItAtOnce) {
    struct Case {
        double signal_s;
        std::string sent;
    };
    // The real waits after a 1000 ms one, from the command's arrival: the late wait to 3.0 s,
    // HELLO's to 3.4 s.
    const Case cases[] = {{2.0, "AT\r\n"}, {3.2, "AT\r\n" + HELLO + "\r\n"}};
    for_each_at_once(cases, [](const Case& c) {
        vqsim::VirtualAdapter adapter(silent());
        const auto arrived = [&adapter] { return sent(adapter).starts_with("AT\r\n"); };
        const auto r = run_vqcli({"--port", adapter.port(), "--timeout", "1000", "AT"}, {},
                                 {SIGINT, c.signal_s, arrived});
        EXPECT_EQ(r.status, 130) << c.signal_s << " " << r.seconds;
        EXPECT_EQ(r.err, "错误：操作已中断\n") << c.signal_s;
        EXPECT_LT(r.seconds_after_signal, 0.3) << c.signal_s;
        for (Stopwatch watch; sent(adapter) != c.sent && watch.seconds() < 1;)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(sent(adapter), c.sent) << c.signal_s;
    });
}

// A run that goes well takes no second look: one open, the command alone on the wire, and
// nothing else said.
TEST(SecondLook, NoneOnASuccess) {
    vqsim::VirtualAdapter adapter;
    OpenWatch opens(adapter.port());
    const auto r = run_vqcli({"--port", adapter.port(), "AT"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(opens.opens(), 1);
    EXPECT_EQ(sent(adapter), "AT\r\n");
    EXPECT_TRUE(adapter.engine().boot_requests().empty());
}

// Discovery in process, with the ports in a sysfs tree of the test's own.
class SecondLookDiscovery : public AttachedAdapters {
protected:
    QuickWaits quick;
};

// Silent ports among a good one: each skipped port says what its look found, the list and
// the command on the good adapter are as they were.
TEST_F(SecondLookDiscovery, ASilentPortAmongGoodOnesSaysWhatItsLookFound) {
    vqsim::AdapterConfig bench;
    bench.alias = "bench";
    auto& good = attach("ttyACM0", bench);
    // Both answer 600 ms after AT+INFO?: after its wait of 200 ms, inside the late one of 600.
    attach("ttyACM1", late("AT+INFO?", 600));
    vqsim::AdapterConfig slow_bootloader = in_bootloader();
    slow_bootloader.boot.reply_ms = 600;  // its refusal of AT+INFO? comes late too
    attach("ttyACM2", slow_bootloader);
    const std::string p0 = port("ttyACM0"), p1 = port("ttyACM1"), p2 = port("ttyACM2");
    const std::regex slow("提示：" + p1 +
                          " 的原因：适配器响应慢，AT\\+INFO\\? 发出 [67][0-9][0-9] ms "
                          "后才响应（发现设备时每个查询只等 "
                          "200 ms，--timeout 不延长它）；直接访问它：vqcli --port " +
                          p1 + " --timeout 2000 AT\\+INFO\\?\n");
    const std::string booted =
        "提示：" + p2 + " 的原因：适配器正处于 Bootloader 中（AT+INFO? 发出 ";
    const std::string resume =
        " ms 后它以 Bootloader 数据包响应）；继续升级：vqcli upgrade 升级包 "
        "--bootloader --port " +
        p2 + "\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, {"AT"}, {"--name", "bench", "AT"}}) {
        const auto r = run(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out, args[0] == "list"
                             ? "PORT\tUID\tNAME\tMODEL\tVERSION\n" + p0 +
                                   "\t00112233445566778899AABB\tbench\tVQ HUB R3\t1.1.0\n"
                             : "OK\n");
        std::smatch m;
        EXPECT_TRUE(std::regex_search(r.err, m, slow)) << r.err;
        const std::size_t at = r.err.find(booted);
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_NE(r.err.find(resume, at), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("可能的原因"), std::string::npos) << r.err;
    }
    EXPECT_EQ(good.engine().at_commands().back(), "AT");
}

// Several silent ports are looked at side by side: the run costs one look more, not one a port.
TEST_F(SecondLookDiscovery, SilentPortsAreLookedAtSideBySide) {
    attach("ttyACM0");
    for (const char* tty : {"ttyACM1", "ttyACM2", "ttyACM3"})
        attach(tty, silent());
    const long look_ms =
        QUICK_WAITS.late_reply_ms + QUICK_WAITS.hello_probe_ms + QUICK_WAITS.line_end_ms;
    const auto r = run({"list"});
    EXPECT_EQ(r.status, 0);
    for (const char* tty : {"ttyACM1", "ttyACM2", "ttyACM3"}) {
        EXPECT_NE(r.err.find("提示：" + port(tty) +
                             "：之后又等了 600 ms 仍没有收到任何字节，HELLO "
                             "也没有得到 Bootloader 的应答：没有测到原因\n"),
                  std::string::npos)
            << r.err;
    }
    // Three probes of 200 ms one after another, and the looks beside them.
    EXPECT_GE(r.seconds, 3 * 0.2 + look_ms / 1000.0 - 0.25);
    EXPECT_LT(r.seconds, 3 * 0.2 + look_ms / 1000.0 + 0.5);
}

// The adapter discovery chose answers its probes, then not the command in time: its late reply
// is measured and read away as on a port named with --port.
TEST_F(SecondLookDiscovery, TheChosenAdaptersLateReplyIsMeasured) {
    auto& adapter = attach("ttyACM0", late("AT+GPIO?", 600));
    const auto r = run({"--timeout", "300", "AT+GPIO?"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(TIMED_OUT)) << r.err;
    EXPECT_TRUE(std::regex_match(
        last_hint(r.err),
        std::regex("串口 " + port("ttyACM0") +
                   " 的原因：适配器响应慢，AT\\+GPIO\\? 发出 [67][0-9][0-9] ms "
                   "后才响应（这个迟到的响应已读走，不会被下一条命令读到）；用 --timeout 2000 "
                   "再试")))
        << r.err;
    EXPECT_EQ(adapter.engine().at_commands().back(), "AT+GPIO?");  // and no HELLO line after it
}
