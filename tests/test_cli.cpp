// The command line end to end: the built vqcli against virtual adapters, and run_cli in
// process where discovery must see a sysfs tree of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "attached_adapters.hpp"
#include "core/cli.hpp"
#include "core/cli_options.hpp"
#include "core/cli_upgrade.hpp"
#include "core/vqcli_client.hpp"
#include "posix_support.hpp"
#include "virtual_adapter/package_builder.hpp"
#include "virtual_adapter/virtual_adapter.hpp"

using namespace testing_support;

namespace {

const std::string USAGE =
    "usage: vqcli [-h] [--version] [--port PORT | --name NAME | --uid UID] [--baudrate BAUDRATE] "
    "[--timeout TIMEOUT] [--wait WAIT] [--json | --jsonl] [--log LOG] [at_command] [value]\n";

// The error line of a failure, without the hints that follow it.
std::string error_line(const std::string& err) { return err.substr(0, err.find('\n') + 1); }

// What the second look at a silent port sends: HELLO, and the line end after it unanswered.
const std::string HELLO_AND_LINE_END("VV\x01\x01\0\0\0\0\r\n", 10);

std::string sent(const vqsim::VirtualAdapter& adapter) {
    auto bytes = adapter.engine().received();
    return {bytes.begin(), bytes.end()};
}

}  // namespace

TEST(Cli, HelpGoesToStandardOutput) {
    TempDir home;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"-h"}, {"--help"}, {"--port", "COM5"}, {"--json", "--timeout", "5"}, {""}}) {
        auto r = run_vqcli(args, {"HOME=" + home.path().string(), "LANG=C"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.substr(0, USAGE.size()), USAGE);
    }
    // Nothing is created in the home directory.
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));

    auto r = run_vqcli({});
    const std::string expected_start =
        USAGE +
        "\n"
        "VQ HUB R3 命令行工具\n"
        "\n"
        "positional arguments:\n"
        "  at_command            原样发送的 AT 指令\n"
        "  value                 name 子命令设置的别名\n"
        "\n"
        "options:\n"
        "  -h, --help            显示帮助信息并退出\n"
        "  --version             显示版本并退出\n"
        "  --port PORT           串口名称，例如 COM5 或 /dev/ttyACM0\n"
        "  --name NAME           设备别名，必须唯一匹配\n"
        "  --uid UID             24 位芯片 UID\n"
        "  --baudrate BAUDRATE\n"
        "  --timeout TIMEOUT\n"
        "  --wait WAIT           最多等待 WAIT 毫秒，直到所选设备出现并应答\n"
        "  --json                list 输出 JSON\n"
        "  --jsonl               标准输出改为 JSON Lines：每行一个 JSON 对象，错误也是\n"
        "  --log LOG             向 LOG 追加升级和设置别名的记录，每个适配器一行 JSON（默认 "
        "VQCLI_LOG）\n"
        "\n"
        "常用示例：\n"
        "  多设备识别：\n"
        "    vqcli list\n";
    EXPECT_EQ(r.out.substr(0, expected_start.size()), expected_start);
    const std::string expected_end =
        "    vqcli upgrade firmware.vup --bootloader --port COM5\n"
        "\n"
        "说明：AT 指令会原样透传给 VQ HUB R3。多个串口同时连接时，可使用\n"
        "--port 指定串口，例如：vqcli --port COM5 AT+INFO?\n";
    ASSERT_GE(r.out.size(), expected_end.size());
    EXPECT_EQ(r.out.substr(r.out.size() - expected_end.size()), expected_end);
    EXPECT_NE(r.out.find("    vqcli --uid 00112233445566778899AABB AT+INFO?\n  基础检测：\n"),
              std::string::npos);
}

TEST(Cli, UsageAndValueErrorsOpenNothing) {
    vqsim::VirtualAdapter adapter;
    const std::string& p = adapter.port();
    OpenWatch watch(p);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string alias_rule = "错误：别名最多 48 UTF-8 字节，不允许控制字符、双引号或反斜杠\n";
    std::string three_byte_17;
    for (int i = 0; i < 17; ++i)
        three_byte_17 += "测";
    const Case cases[] = {
        {{"--port", p, "--name", "bench", "AT"},
         USAGE + "vqcli: error: --port 与 --name 不能同时使用\n"},
        {{"--uid", "x", "--name", "bench", "AT"},
         USAGE + "vqcli: error: --name 与 --uid 不能同时使用\n"},
        {{"--port", p, "--baudrate", "fast", "AT"},
         USAGE + "vqcli: error: --baudrate 的值必须是十进制整数：fast\n"},
        {{"--port", p, "--timeout", "0x7d0", "AT"},
         USAGE + "vqcli: error: --timeout 的值必须是十进制整数：0x7d0\n"},
        {{"--port", p, "--timeout", "", "AT"},
         USAGE + "vqcli: error: --timeout 的值必须是十进制整数，不能为空\n"},
        {{"--port", p, "--timeout=", "AT"},
         USAGE + "vqcli: error: --timeout 的值必须是十进制整数，不能为空\n"},
        {{"--port", p, "--timeout", "\xff", "AT"},
         USAGE + "vqcli: error: --timeout 的值必须是十进制整数：\\xFF\n"},
        {{"--port", p, "--timeout", "99999999999999999999", "AT"},
         USAGE + "vqcli: error: --timeout 的值必须在 0 到 2147483647 之间：99999999999999999999\n"},
        {{"--port", p, "--timeout", "-1", "AT"},
         USAGE + "vqcli: error: --timeout 的值必须在 0 到 2147483647 之间：-1\n"},
        {{"--port", p, "--baudrate", "0", "AT"},
         USAGE + "vqcli: error: --baudrate 的值必须在 1 到 2147483647 之间：0\n"},
        {{"--port", p, "AT", "--timeout"}, USAGE + "vqcli: error: --timeout 缺少值\n"},
        {{"AT", "--port", p, "--port"}, USAGE + "vqcli: error: --port 缺少值\n"},
        {{"--port", p, "--port", p, "AT"}, USAGE + "vqcli: error: --port 只能指定一次\n"},
        {{"--port", p, "--json=maybe", "list"},
         USAGE + "vqcli: error: --json 是开关选项，不接受值：maybe\n"},
        {{"--port", p, "--json=0", "list"},
         USAGE + "vqcli: error: --json 是开关选项，不接受值：0\n"},
        {{"--port", p, "AT", "b", "c"}, USAGE + "vqcli: error: 多余参数：c\n"},
        {{"--port", p, "AT", "b", "c", "d"}, USAGE + "vqcli: error: 多余参数：c d\n"},
        {{"--port", p, "AT", "--", "-x", "c"}, USAGE + "vqcli: error: 多余参数：c\n"},
        {{"--port", p, "AT", "b", "--", "--"}, USAGE + "vqcli: error: 多余参数：--\n"},
        {{"--port", p, "--bogus", "AT"}, USAGE + "vqcli: error: 无法识别的选项：--bogus\n"},
        {{"--port", p, "-x", "AT", "b", "c"},
         USAGE + "vqcli: error: 无法识别的选项：-x；多余参数：c\n"},
        {{"--port", p, "AT", "extra"}, "错误：多余参数；设置别名请使用 name 子命令\n"},
        {{"--port", p, "upgrade", "fw.vup"},
         "错误：多余参数；设置别名请使用 name 子命令\n提示：upgrade 写在了选项之后，被当作 AT "
         "指令；升级时它要写在最前面：vqcli upgrade 升级包 [选项]\n"},
        {{"--port", p, "name", three_byte_17}, alias_rule},
        {{"--port", p, "name", "a\tb"}, alias_rule},
        {{"--port", p, "name", "a\x7f"}, alias_rule},
        {{"--port", p, "name", "a\xc2\x85"}, alias_rule},
        {{"--port", p, "name", "a\xc2\x9f"}, alias_rule},  // the last C1 control character
        {{"--port", p, "name", "a\"b"}, alias_rule},
        {{"--port", p, "name", "a\\b"}, alias_rule},
        {{"--port", p, "name", std::string(49, 'x')}, alias_rule},
    };
    for (const Case& c : cases) {
        auto r = run_vqcli(c.args);
        EXPECT_EQ(r.status, 2) << c.args.back();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(watch.opens(), 0) << c.err;
    }
    EXPECT_EQ(sent(adapter), "");
    // The watch does see vqcli open the port.
    EXPECT_EQ(run_vqcli({"--port", p, "AT"}).status, 0);
    EXPECT_GE(watch.opens(), 1);
}

TEST(Cli, IntegerOptionsAreDecimalWithinTheirRange) {
    struct Case {
        std::string option, text;
        long value;  // NOT_INTEGER or OUT_OF_RANGE: refused so
    };
    constexpr long NOT_INTEGER = -1000, OUT_OF_RANGE = -1001;
    const Case cases[] = {
        {"--baudrate", "115200", 115200},
        {"--baudrate", "0115200", 115200},
        {"--timeout", "010", 10},
        {"--timeout", "03000", 3000},
        {"--timeout", "+50", 50},
        {"--timeout", "0", 0},
        {"--timeout", "-0", 0},
        {"--timeout", "2147483647", 2147483647},
        {"--timeout", "99", 99},
        {"--timeout", "100", 100},
        {"--timeout", "0x7d0", NOT_INTEGER},
        {"--timeout", "0o17", NOT_INTEGER},
        {"--timeout", "0b11", NOT_INTEGER},
        {"--timeout", "1.5", NOT_INTEGER},
        {"--timeout", "1e3", NOT_INTEGER},
        {"--timeout", "", NOT_INTEGER},
        {"--timeout", " 5", NOT_INTEGER},
        {"--timeout", "5 ", NOT_INTEGER},
        {"--timeout", "+-5", NOT_INTEGER},
        {"--timeout", "-+5", NOT_INTEGER},
        {"--timeout", "++5", NOT_INTEGER},
        {"--timeout", "-", NOT_INTEGER},
        {"--timeout", "-1", OUT_OF_RANGE},
        {"--timeout", "2147483648", OUT_OF_RANGE},
        {"--timeout", "99999999999999999999", OUT_OF_RANGE},
        {"--baudrate", "0", OUT_OF_RANGE},
        {"--baudrate", "-9600", OUT_OF_RANGE},
    };
    for (const Case& c : cases) {
        for (bool upgrade : {false, true}) {
            // A session's reply wait below the least an upgrade takes is refused there.
            const long value = upgrade && c.option == "--timeout" && c.value >= 0 &&
                                       c.value < vqcli::MIN_SESSION_TIMEOUT_MS
                                   ? OUT_OF_RANGE
                                   : c.value;
            vqcli::CliOptions top;
            vqcli::UpgradeOptions up;
            auto app = upgrade ? vqcli::build_upgrade_parser(up) : vqcli::build_parser(top);
            std::vector<std::string> args = {upgrade ? "fw.vup" : "AT", c.option, c.text};
            std::ostringstream out, err;
            auto status = vqcli::_parse(*app, args, out, err);
            const long parsed = c.option == "--timeout" ? (upgrade ? up.timeout : top.timeout)
                                                        : (upgrade ? up.baudrate : top.baudrate);
            if (value == NOT_INTEGER || value == OUT_OF_RANGE) {
                EXPECT_EQ(status, 2) << c.option << " " << c.text;
                const std::string program = upgrade ? "vqcli upgrade" : "vqcli";
                const std::string why =
                    c.option + (value == OUT_OF_RANGE ? " 的值必须在 " : " 的值必须是十进制整数");
                EXPECT_NE(err.str().find("\n" + program + ": error: " + why), std::string::npos)
                    << err.str();
            } else {
                EXPECT_EQ(status, std::nullopt) << c.option << " " << c.text << err.str();
                EXPECT_EQ(parsed, value) << c.option << " " << c.text;
            }
        }
    }
}

TEST(Cli, ClosedOrFullStandardStreams) {
    vqsim::AdapterConfig silent;
    silent.at.fault = vqsim::AtFault::silent;
    vqsim::VirtualAdapter adapter, quiet(silent);
    auto shell = [](const std::string& redirect, std::vector<std::string> args) {
        args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" " + redirect, VQCLI_EXE});
        return run_process("/bin/sh", args);
    };
    // A closed stdout or stderr must not become the port: the adapter gets the command alone.
    auto r = shell(">&-", {"--port", adapter.port(), "AT+GPIO?"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sent(adapter), "AT+GPIO?\r\n");
    r = shell("2>&-", {"--port", quiet.port(), "--timeout", "100", "AT"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The command, then the second look's HELLO and the line end after it.
    EXPECT_EQ(sent(quiet), "AT\r\n" + HELLO_AND_LINE_END);

    // Output that is lost is a failure.
    const std::string full = "错误：写入标准输出失败: No space left on device\n";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--port", adapter.port(), "AT"}, {"--help"}, {}, {"--port", adapter.port()}}) {
        r = shell(">/dev/full", args);
        EXPECT_EQ(r.status, 2) << args.size();
        EXPECT_EQ(r.err, full);
    }
    // A reader that went away: an error too, not a silent death by SIGPIPE.
    int broken[2];
    ASSERT_EQ(::pipe(broken), 0);
    ::close(broken[0]);
    r = run_process(VQCLI_EXE, {"--help"}, 30, {}, broken[1]);
    ::close(broken[1]);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "错误：写入标准输出失败: Broken pipe\n");
}

// A standard stream closed at start must not become the port when the port is opened: the
// reply meant for standard output or the error text meant for standard error would go into
// the adapter. What the adapter received is read once it has answered a question of the
// test's own, sent after the run: every byte before it has reached the adapter by then.
TEST(Cli, AStreamClosedAtStartNeverBecomesThePort) {
    struct Case {
        std::string redirect;
        std::vector<std::string> args;  // after --port PORT
        int status;
        std::string out;
    };
    std::vector<Case> cases;
    for (const char* redirect : {"<&-", ">&-", "2>&-"}) {
        const std::string r = redirect;
        cases.push_back({r, {"AT+GPIO?"}, 0, r == ">&-" ? "" : "RELAY=0,BOOT=0,RST=1\n"});
        cases.push_back({r, {"--timeout", "100", "AT"}, 2, ""});  // a reply that never comes
    }
    for_each_at_once(cases, [](const Case& c) {
        vqsim::AdapterConfig config;
        config.at.fault = vqsim::AtFault::silent;
        config.at.only_command = "AT";
        vqsim::VirtualAdapter adapter(config);
        std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" " + c.redirect, VQCLI_EXE,
                                         "--port", adapter.port()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_process("/bin/sh", args);
        const std::string row = c.redirect + " " + c.args.back();
        EXPECT_EQ(r.status, c.status) << row;
        EXPECT_EQ(r.out, c.out) << row;
        vqcli::VqcliClient after;
        after.set_port(adapter.port());
        EXPECT_EQ(after.send_command("AT+INFO?", 2000).response, "VQ HUB R3,1.1.0") << row;
        // A reply that never came: the second look's HELLO and line end follow the command.
        EXPECT_EQ(sent(adapter), c.args.back() + "\r\n" +
                                     (c.status == 2 ? HELLO_AND_LINE_END : "") + "AT+INFO?\r\n")
            << row;
    });
}

TEST(Cli, ArgumentsThatAreNotUtf8AreRefusedBeforeThePortIsOpened) {
    vqsim::VirtualAdapter adapter;
    OpenWatch watch(adapter.port());
    auto r = run_vqcli({"--port", adapter.port(), "AT\xff"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "错误：AT 指令不是有效的 UTF-8 文本\n");
    // Not the alias rule, whatever the length: the bytes are no text at all.
    for (const std::string& alias : {std::string("\xff"), std::string("a\xff"),
                                     std::string("\xe6\xb5"), std::string(49, 'x') + "\xff"}) {
        r = run_vqcli({"--port", adapter.port(), "name", alias});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "错误：别名不是有效的 UTF-8 文本\n") << alias.size();
    }
    EXPECT_EQ(sent(adapter), "");
    EXPECT_EQ(watch.opens(), 0);
    // Echoed names keep stderr valid UTF-8.
    r = run_vqcli({"--port", "/dev/vq-\xff-测", "AT"});
    EXPECT_EQ(error_line(r.err),
              "错误：无法打开串口 /dev/vq-\\xFF-测: No such file or directory\n");
}

TEST(Cli, CommandsReachTheAdapterAndTheReplySetsTheStatus) {
    vqsim::VirtualAdapter adapter;
    const std::string& p = adapter.port();
    std::string three_byte_16;
    for (int i = 0; i < 16; ++i)
        three_byte_16 += "测";
    struct Case {
        std::vector<std::string> args;
        std::string wire;  // what the adapter receives
        std::string out;
        int status;
    };
    const Case cases[] = {
        {{"--port", p, "AT"}, "AT\r\n", "OK\n", 0},
        {{"AT+INFO?", "--port", p, "--json"}, "AT+INFO?\r\n", "VQ HUB R3,1.1.0\n", 0},
        {{"--port", p, "name"}, "AT+NAME?\r\n", "\"\"\n", 0},
        {{"--port", p, "name", ""}, "AT+NAME=\"\"\r\n", "OK\n", 0},
        {{"--port", p, "name", "STM32测试台"}, "AT+NAME=\"STM32测试台\"\r\n", "OK\n", 0},
        {{"--port", p, "name", three_byte_16}, "AT+NAME=\"" + three_byte_16 + "\"\r\n", "OK\n", 0},
        {{"--port", p, "name"}, "AT+NAME?\r\n", "\"" + three_byte_16 + "\"\n", 0},
        // The first character past the C1 controls.
        {{"--port", p, "name", "a\u00a0b"}, "AT+NAME=\"a\u00a0b\"\r\n", "OK\n", 0},
        {{"--port", p, "AT+NOPE"}, "AT+NOPE\r\n", "ERROR\n", 1},
        {{"--port", p, "--baudrate", "0115200", "--timeout", "03000", "AT"}, "AT\r\n", "OK\n", 0},
        {{"--port", p, "--baudrate", "9600", "--timeout", "500", "AT+GPIO=SET,RELAY,1"},
         "AT+GPIO=SET,RELAY,1\r\n",
         "OK\n",
         0},
    };
    for (const Case& c : cases) {
        std::string before = sent(adapter);
        auto r = run_vqcli(c.args, {"LANG=C", "LC_ALL=C"});
        EXPECT_EQ(r.status, c.status) << c.wire;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(sent(adapter).substr(before.size()), c.wire);
    }
}

TEST(Cli, OnlyAReplyBeginningWithErrorGivesStatusOne) {
    struct Case {
        std::string model;  // the INFO reply begins with it
        int status;
    };
    const Case cases[] = {{"ERROR: busy", 1}, {"ERROR", 1}, {"error: busy", 0}, {"VQ ERROR", 0}};
    for (const Case& c : cases) {
        vqsim::AdapterConfig config;
        config.model = c.model;
        vqsim::VirtualAdapter adapter(config);
        auto r = run_vqcli({"--port", adapter.port(), "AT+INFO?"});
        EXPECT_EQ(r.status, c.status) << c.model;
        EXPECT_EQ(r.out, c.model + ",1.1.0\n");
    }
}

TEST(Cli, FailuresAreOneErrorLineAndStatusTwo) {
    set_test_limit(5);  // its waits are bounded well inside this
    vqsim::AdapterConfig silent;
    silent.at.fault = vqsim::AtFault::silent;
    vqsim::VirtualAdapter adapter(silent);
    auto r = run_vqcli({"--port", adapter.port(), "--timeout", "200", "AT"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(error_line(r.err), "错误：等待 VQ HUB R3 响应超时\n");

    auto missing = run_vqcli({"--port", "/dev/vq-missing", "AT"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(error_line(missing.err),
              "错误：无法打开串口 /dev/vq-missing: No such file or directory\n");
}

TEST(Cli, ABootloaderPacketIsNoReply) {
    vqsim::VirtualAdapter adapter(in_bootloader());  // as one left there by a failed upgrade
    const std::string bootloader_reply =
        "错误：串口 " + adapter.port() +
        " 上的 VQ HUB R3 以 Bootloader 数据包响应，它正处于 Bootloader 中；继续升级请运行：vqcli "
        "upgrade 升级包 --bootloader --port " +
        adapter.port() + "\n";
    // "AT\r\n" is half a packet header to the bootloader: no answer. The second look's
    // HELLO completes the header and is refused with a packet, which says where the adapter
    // is; the refusal empties the bootloader's buffer, so the next AT is half a header again.
    const std::string in_bootloader =
        "提示：原因：适配器正处于 Bootloader 中（它应答了 Bootloader 的 HELLO）；继续升级：vqcli "
        "upgrade 升级包 --bootloader --port " +
        adapter.port() + "\n";
    for (int run = 0; run < 2; ++run) {
        auto r = run_vqcli({"--port", adapter.port(), "--timeout", "300", "AT"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(error_line(r.err), "错误：等待 VQ HUB R3 响应超时\n");
        EXPECT_TRUE(r.err.ends_with(in_bootloader)) << r.err;
    }
    // A whole header's worth of AT is refused with a packet at once.
    auto r = run_vqcli({"--port", adapter.port(), "--timeout", "300", "AT+INFO?"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, bootloader_reply);
}

TEST(Cli, AReplyTakesItsBoundFromItsFirstByte) {
    set_test_limit(5);  // its waits are bounded well inside this
    // Begins 0.6 s after the command, inside its 0.7 s, and ends 0.6 s later: 144 ms after
    // a bound counted from the call (0.7 + 0.356 s) would have ended it.
    vqsim::AdapterConfig late;
    late.at.fault = vqsim::AtFault::slow;
    late.at.delay_ms = 600;
    vqsim::AdapterConfig trickle;  // a byte every 200 ms, without end
    trickle.at.fault = vqsim::AtFault::trickle;
    trickle.at.byte_ms = 200;
    vqsim::VirtualAdapter refusing(late), dripping(trickle);
    struct Case {
        const vqsim::VirtualAdapter& adapter;
        std::string timeout_ms, command;
        int status;
        std::string out, err;
        double max_s;
    };
    const Case cases[] = {
        {refusing, "700", "AT+NOPE", 1, "ERROR\n", "", 1.9},
        {dripping, "300", "AT", 2, "",
         "错误：串口 " + dripping.port() + " 的响应在 0.66 秒内没有结束\n", 1.3},
    };
    for_each_at_once(cases, [](const Case& c) {
        auto r = run_vqcli({"--port", c.adapter.port(), "--timeout", c.timeout_ms, c.command});
        EXPECT_EQ(r.status, c.status) << c.command;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(error_line(r.err), c.err);
        EXPECT_LT(r.seconds, c.max_s) << c.command;
    });
}

// Ctrl-C, SIGTERM and a closed terminal (SIGHUP) alike.
TEST(Cli, InterruptClosesThePortAndEndsWith130) {
    set_test_limit(10);  // its waits are bounded well inside this
    vqsim::AdapterConfig silent;
    silent.at.fault = vqsim::AtFault::silent;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        vqsim::VirtualAdapter adapter(silent);
        auto r =
            run_vqcli({"--port", adapter.port(), "--timeout", "10000", "AT"}, {}, {signal, 0.3}, 5);
        EXPECT_LT(r.seconds_after_signal, 0.5) << signal;
        EXPECT_EQ(r.status, 130) << signal;
        EXPECT_EQ(r.err, "错误：操作已中断\n") << signal;
        EXPECT_NO_THROW(serial::open_serial_port(adapter.port(), {}));
    }
}

// run_cli in process, with discovery pointed at a tree of the test's own.
class CliDiscovery : public AttachedAdapters {
protected:
};

TEST_F(CliDiscovery, NoAdapter) {
    EXPECT_EQ(run({"list"}).out, "PORT\tUID\tNAME\tMODEL\tVERSION\n");
    EXPECT_EQ(run({"list", "--json"}).out, "[]\n");
    auto r = run({"AT"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "错误：未找到 VQ HUB R3 设备，请使用 --port 指定串口\n");
    EXPECT_EQ(run({"--port", "", "AT"}).err, r.err);  // an empty port falls through
    EXPECT_EQ(run({"--port=", "AT"}).err, r.err);     // and so does one written with '='
}

TEST_F(CliDiscovery, ACommandThatIsNotUtf8OpensNoAdapter) {
    OpenWatch first(attach("ttyACM0").port()), second(attach("ttyACM1").port());
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"AT\xff"}, {"--name", "bench", "AT\xff"}, {"--uid", "", "AT\xff"}}) {
        auto r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "错误：AT 指令不是有效的 UTF-8 文本\n");
    }
    EXPECT_EQ(first.opens() + second.opens(), 0);
}

TEST_F(CliDiscovery, AnEqualsSignWithNothingAfterItIsTheEmptyText) {
    vqsim::AdapterConfig named;
    named.alias = "bench";
    attach("ttyACM0", named);
    auto& unnamed = attach("ttyACM1");
    auto r = run({"--name=", "AT"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(unnamed.engine().at_commands().back(), "AT");
    r = run({"--timeout=", "AT"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, USAGE + "vqcli: error: --timeout 的值必须是十进制整数，不能为空\n");
    // After "--" it is an argument like any other.
    r = run({"--port", port("ttyACM0"), "--", "--port="});
    EXPECT_EQ(r.out, "ERROR\n");
}

// Device text is data. On a terminal its control characters are shown, not obeyed: an ESC or
// C1 sequence in an alias would clear or recolour the screen, a CR overwrite the line, a TAB
// shift the table's columns. A pipe or a file gets the bytes as they came.
TEST_F(CliDiscovery, OnATerminalTheControlCharactersOfDeviceTextAreShown) {
    vqsim::AdapterConfig marked;
    marked.alias = "台\x1b[2J\xc2\x9b\r\t\x7f!";
    auto& adapter = attach("ttyACM0", marked);
    const std::string header = "PORT\tUID\tNAME\tMODEL\tVERSION\n",
                      row = port("ttyACM0") + "\t00112233445566778899AABB\t",
                      rest = "\tVQ HUB R3\t1.1.0\n", shown = "台\\x1B[2J\\xC2\\x9B\\x0D\\x09\\x7F!";
    const std::string json = "[{\"port\": \"" + port("ttyACM0") +
                             "\", \"uid\": \"00112233445566778899AABB\", \"name\": \"台\\u001b[2J";
    const std::string json_rest = "!\", \"model\": \"VQ HUB R3\", \"version\": \"1.1.0\"}]\n";
    struct Case {
        std::vector<std::string> args;
        std::string piped, on_terminal;
    };
    const Case cases[] = {
        {{"list"}, header + row + marked.alias + rest, header + row + shown + rest},
        // JSON escapes C0 everywhere; on a terminal DEL and C1 too, as JSON escapes.
        {{"list", "--json"},
         json + "\xc2\x9b\\r\\t\x7f" + json_rest,
         json + "\\u009b\\r\\t\\u007f" + json_rest},
        {{"--port", port("ttyACM0"), "name"}, "\"" + marked.alias + "\"\n", "\"" + shown + "\"\n"},
        // A reply that is plain text is the same either way.
        {{"--port", port("ttyACM0"), "AT+GPIO?"},
         "RELAY=0,BOOT=0,RST=1\n",
         "RELAY=0,BOOT=0,RST=1\n"},
    };
    for (const Case& c : cases) {
        const auto piped = run(c.args);
        EXPECT_EQ(piped.status, 0);
        EXPECT_EQ(piped.out, c.piped) << c.args.back();
        // The whole program with a terminal as its standard output, as main runs it.
        RawPty terminal;  // raw: the bytes arrive as written
        const ChildResult child = run_in_child([&](int) {
            const int fd = ::open(terminal.port().c_str(), O_RDWR | O_NOCTTY);
            if (fd < 0 || ::dup2(fd, 1) < 0) return 126;
            std::vector<std::string> words = {"vqcli"};
            words.insert(words.end(), c.args.begin(), c.args.end());
            std::vector<char*> argv;
            for (std::string& w : words)
                argv.push_back(w.data());
            argv.push_back(nullptr);
            return vqcli::run_cli(static_cast<int>(words.size()), argv.data());
        });
        EXPECT_TRUE(child.succeeded()) << child.wait_status;
        EXPECT_EQ(terminal.read_available(100), c.on_terminal) << c.args.back();
    }
    // The built program likewise, on a port named directly.
    RawPty terminal;
    const int fd = ::open(terminal.port().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto r = run_vqcli({"--port", adapter.port(), "name"}, {}, {}, RUN_LIMIT_S);
    EXPECT_EQ(r.out, "\"" + marked.alias + "\"\n");
    r = run_process(VQCLI_EXE, {"--port", adapter.port(), "name"}, RUN_LIMIT_S, {}, fd);
    ::close(fd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(terminal.read_available(100), "\"" + shown + "\"\n");
}

TEST_F(CliDiscovery, ListsTwoAdaptersAsTableAndJson) {
    vqsim::AdapterConfig first;
    first.alias = "台\"1\"\t\\";
    attach("ttyACM0", first);
    vqsim::AdapterConfig second;
    second.uid = "0011223344556677889900CC";
    second.model = "VQ-M1";
    attach("ttyACM1", second);

    auto table = run({"list", "extra", "--port", "COM5"});
    EXPECT_EQ(table.status, 0);
    EXPECT_EQ(table.out, "PORT\tUID\tNAME\tMODEL\tVERSION\n" + port("ttyACM0") +
                             "\t00112233445566778899AABB\t台\"1\"\t\\\tVQ HUB R3\t1.1.0\n" +
                             port("ttyACM1") + "\t0011223344556677889900CC\t\tVQ-M1\t1.1.0\n");
    auto json = run({"--json", "list"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out,
              "[{\"port\": \"" + port("ttyACM0") +
                  "\", \"uid\": \"00112233445566778899AABB\", \"name\": \"台\\\"1\\\"\\t\\\\\", "
                  "\"model\": \"VQ HUB R3\", \"version\": \"1.1.0\"}, {\"port\": \"" +
                  port("ttyACM1") +
                  "\", \"uid\": \"0011223344556677889900CC\", \"name\": \"\", \"model\": "
                  "\"VQ-M1\", \"version\": \"1.1.0\"}]\n");

    auto several = run({"AT"});
    EXPECT_EQ(several.status, 2);
    // Each adapter found, with what tells them apart; the alias as data, on one line.
    EXPECT_EQ(several.err,
              "错误：发现多个 VQ，请用 --port、--uid 或 --name 选择：" + port("ttyACM0") + ", " +
                  port("ttyACM1") + "\n提示：找到的适配器：" + port("ttyACM0") +
                  "（VQ HUB R3），UID 00112233445566778899AABB，别名 "
                  "\"台\\\"1\\\"\\x09\\\\\"\n提示：找到的适配器：" +
                  port("ttyACM1") + "（VQ-M1），UID 0011223344556677889900CC，别名 （无）\n");
    auto by_uid = run({"--uid", "0011223344556677889900cc", "AT+INFO?"});
    EXPECT_EQ(by_uid.out, "VQ-M1,1.1.0\n");
    auto by_name = run({"--name", "", "AT"});
    EXPECT_EQ(by_name.out, "OK\n");
    EXPECT_EQ(adapters[1]->engine().at_commands().back(), "AT");
}

TEST_F(CliDiscovery, TheOnlyAdapterIsFoundAutomatically) {
    auto& adapter = attach("ttyACM0");
    auto r = run({"--port", "", "AT+GPIO?"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "RELAY=0,BOOT=0,RST=1\n");
    EXPECT_EQ(adapter.engine().at_commands().back(), "AT+GPIO?");
}

// Discovery found the adapter at USB 1-1 on ttyACM0; before the command's own open, the name
// passes to another device (a re-plug, a udev rename). Whatever opens the name then (the AT
// command, the alias, the upgrade's trigger) gets nothing.
TEST(CliAfterDiscovery, APortThatNoLongerLeadsToTheChosenAdapterGetsNothing) {
    QuickWaits quick;  // the probe's wait 200 ms, the pause after a trigger 200 ms
    TempDir dir;
    vqsim::PackageFields fields;
    fields.payload = vqsim::sample_payload(100);
    const auto package = dir.path() / "fw.vup";
    vqsim::write_package(package, fields);
    enum class Then { stays, another_device, no_usb_device };
    struct Case {
        std::vector<std::string> args;
        Then then;
        // The lines the chosen adapter receives after discovery, if any (an upgrade's trigger
        // ends whatever line an earlier run left before its request).
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases = {
        {{"--name", "bench", "AT+GPIO?"}, Then::stays, {"AT+GPIO?"}},
        {{"--name", "bench", "AT+GPIO?"}, Then::another_device, {}},
        {{"--name", "bench", "AT+GPIO?"}, Then::no_usb_device, {}},
        {{"--uid", "00112233445566778899aabb", "name", "new"}, Then::stays, {"AT+NAME=\"new\""}},
        {{"--uid", "00112233445566778899aabb", "name", "new"}, Then::another_device, {}},
        {{"AT"}, Then::stays, {"AT"}},
        {{"AT"}, Then::no_usb_device, {}},
        {{"upgrade", package.string(), "--name", "bench"}, Then::stays, {"", "AT+BOOT=1"}},
        {{"upgrade", package.string(), "--name", "bench"}, Then::another_device, {}},
        {{"upgrade", package.string(), "--uid", "00112233445566778899AABB"},
         Then::no_usb_device,
         {}},
    };
    const std::vector<std::string> probes = {"AT+INFO?", "AT+UID?", "AT+NAME?"};
    for (const Case& c : cases) {
        const char* const then[] = {"stays", "another device", "no USB device"};
        const std::string row =
            c.args[0] + " … " + c.args.back() + ", then " + then[static_cast<int>(c.then)];
        FakeSysfs sys;
        vqsim::AdapterConfig chosen;
        chosen.alias = "bench";
        // Discovery's last question to it is answered late, which leaves the time to change
        // the tree before the command's open.
        chosen.at.fault = vqsim::AtFault::delay;
        chosen.at.only_command = "AT+NAME?";
        chosen.at.delay_ms = 100;
        vqsim::VirtualAdapter a(chosen), other;
        sys.add_usb_acm("ttyACM0", "0483", "5740", a.port(), "VQ0001", "1-1");
        const std::string name = (sys.roots().dev / "ttyACM0").string();
        serial::set_default_enumeration_roots(sys.roots());
        std::thread bus([&] {
            for (Stopwatch watch; watch.seconds() < 5;
                 std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
                if (a.engine().at_commands().size() == probes.size()) break;
            }
            if (c.then == Then::stays) return;
            sys.remove("ttyACM0");
            if (c.then == Then::another_device) {
                sys.add_usb_acm("ttyACM0", "0483", "5740", other.port(), "VQ0002", "1-2");
            } else {
                std::filesystem::create_symlink(other.port(), name);
            }
        });
        std::ostringstream out, err;
        const int status = vqcli::run_cli(c.args, out, err);
        bus.join();
        serial::set_default_enumeration_roots({});
        EXPECT_EQ(sent(other), "") << row;
        std::vector<std::string> expected = probes;
        expected.insert(expected.end(), c.sent.begin(), c.sent.end());
        const auto got = a.engine().at_commands();
        EXPECT_EQ(std::vector<std::string>(got.begin(),
                                           got.begin() + std::min(got.size(), expected.size())),
                  expected)
            << row;
        if (c.then == Then::stays) {
            EXPECT_EQ(status, 0) << row << err.str();
            continue;
        }
        EXPECT_EQ(got.size(), probes.size()) << row;
        EXPECT_EQ(status, 2) << row;
        EXPECT_EQ(out.str(), "") << row;  // no request went out: none is announced
        EXPECT_EQ(err.str(),
                  "错误：串口 " + name + " 已不是 USB 1-1 上的该 VQ HUB R3（现在" +
                      (c.then == Then::another_device ? "属于 USB 1-2 上的设备" : "不是 USB 设备") +
                      "），未向其发送任何数据\n")
            << row;
    }
}

// A path or port name is shown as data wherever the program shows it: a line break in it
// cannot start a line that looks like the program's own, in the error line or in the trace,
// and an escape sequence does not reach the terminal.
TEST(CliOutput, PathsAndPortsWithControlCharactersStayOnTheirLine) {
    TempDir dir;
    const std::string trace = (dir.path() / "trace.log").string();
    auto r = run_vqcli({"upgrade", "no\x1b[31mRED\nvqcli  9 ms forged.vup"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "错误：固件不存在: no\\x1B[31mRED\\x0Avqcli  9 ms forged.vup\n");
    r = run_vqcli({"--port", "/tmp/no-such\nvqcli      1 ms FORGED", "AT"},
                  {"VQCLI_TRACE=" + trace});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    std::istringstream lines(read_file(trace));
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(line.starts_with("vqcli      1 ms FORGED")) << line;
    }
    EXPECT_EQ(
        r.err.substr(0, r.err.find('\n')),
        "错误：无法打开串口 /tmp/no-such\\x0Avqcli      1 ms FORGED: No such file or directory");
}
