// When something goes wrong at the bench: the wire trace (VQCLI_TRACE, vqsim --trace) and
// the hint lines, end to end against virtual adapters.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>

#include "attached_adapters.hpp"
#include "common/trace.hpp"
#include "core/cli.hpp"
#include "core/hints.hpp"
#include "posix_support.hpp"
#include "virtual_adapter/package_builder.hpp"
#include "virtual_adapter/virtual_adapter.hpp"

using namespace testing_support;

namespace {

ProcessResult run_vqcli(const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {}) {
    return run_process(VQCLI_EXE, args, 30, env);
}
// With the short waits, where the pause after the trigger is not what is looked at.
ProcessResult run_vqcli_quick(const std::vector<std::string>& args,
                              const std::vector<std::string>& env = {}) {
    return run_process(VQCLI_QUICK_EXE, args, 30, env);
}

// The events of a trace, without the program and time in front. Every line must have both.
std::vector<std::string> events(const std::string& trace, const std::string& program = "vqcli") {
    const std::regex stamp(program + " +[0-9]+ ms (.*)");
    std::vector<std::string> out;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, stamp)) << line;
        out.push_back(m.size() > 1 ? m[1].str() : line);
    }
    return out;
}

// Each expected text begins an event, in this order (others may come between): "" when
// so, else the first one missing.
std::string missing_in_order(const std::vector<std::string>& got,
                             const std::vector<std::string>& expected) {
    auto at = got.begin();
    for (const std::string& e : expected) {
        at = std::find_if(at, got.end(), [&](const std::string& g) { return g.rfind(e, 0) == 0; });
        if (at == got.end()) return e;
        ++at;
    }
    return "";
}

std::filesystem::path make_package(const TempDir& dir, std::size_t payload_size) {
    vqsim::PackageFields fields;
    fields.payload = vqsim::sample_payload(payload_size);
    auto path = dir.path() / "fw.vup";
    vqsim::write_package(path, fields);
    return path;
}

}  // namespace

TEST(Trace, OffUnlessAskedFor) {
    vqsim::VirtualAdapter adapter;
    for (const std::vector<std::string>& env :
         {std::vector<std::string>{}, {"VQCLI_TRACE="}, {"VQCLI_TRACE=0"}}) {
        auto r = run_vqcli({"--port", adapter.port(), "AT"}, env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "OK\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Trace, AnAtCommandShowsEveryCallAndItsBytes) {
    TempDir dir;
    const auto link = dir.path() / "vq0";
    vqsim::VirtualAdapter adapter({}, link);
    for (const char* value : {"VQCLI_TRACE=1", "VQCLI_TRACE=stderr"}) {
        auto r = run_vqcli({"--port", link.string(), "AT"}, {value});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "OK\n");
        const std::string p = link.string();
        EXPECT_EQ(
            missing_in_order(events(r.err),
                             {"start: vqcli --port " + p + " AT",
                              "open " + p + " (device " + adapter.port() +
                                  "): 115200 baud 8N1, read timeout 3000 ms, write "
                                  "timeout 2000 ms",
                              p + " dtr off", p + " rts off", p + " discard input",
                              p + " discard output", p + " timeouts read 3000 ms, write 2000 ms",
                              p + " write 4 bytes: 41 54 0d 0a \"AT\\r\\n\"",
                              p + " read line 4 bytes: 4f 4b 0d 0a \"OK\\r\\n\"", p + " close"}),
            "")
            << r.err;
    }

    vqsim::AdapterConfig silent;
    silent.at.fault = vqsim::AtFault::silent;
    vqsim::VirtualAdapter quiet(silent);
    auto r = run_vqcli({"--port", quiet.port(), "--timeout", "200", "AT"}, {"VQCLI_TRACE=1"});
    EXPECT_EQ(r.status, 2);
    // The error line stands between the trace's lines, as it is printed before the close.
    const std::string error = "错误：等待 VQ HUB R3 响应超时\n";
    const std::size_t at = r.err.find(error);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string trace = r.err.substr(0, at) + r.err.substr(at + error.size());
    EXPECT_EQ(missing_in_order(events(trace), {quiet.port() + " read line: no byte within 200 ms",
                                               quiet.port() + " close"}),
              "");
}

TEST(Trace, GoesToAFileWhenTheValueIsAPath) {
    TempDir dir;
    vqsim::VirtualAdapter adapter;
    const auto file = dir.path() / "trace.log";
    for (int run = 0; run < 2; ++run) {
        auto r = run_vqcli({"--port", adapter.port(), "AT"}, {"VQCLI_TRACE=" + file.string()});
        EXPECT_EQ(r.out, "OK\n");
        EXPECT_EQ(r.err, "");
    }
    const auto got = events(read_file(file));
    EXPECT_EQ(std::count_if(got.begin(), got.end(),
                            [](const std::string& e) { return e.rfind("start: ", 0) == 0; }),
              2);  // appended, not replaced
    // A file that cannot be opened is said once, and the run goes on untraced.
    const auto nowhere = dir.path() / "missing" / "trace.log";
    auto r = run_vqcli({"--port", adapter.port(), "AT"}, {"VQCLI_TRACE=" + nowhere.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.err, "vqcli: 无法打开跟踪文件 " + nowhere.string() +
                         ": No such file or directory，本次不记录跟踪\n");
    // A named pipe nobody reads would hold the open without end.
    const auto fifo = dir.path() / "trace.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Stopwatch watch;
    r = run_vqcli({"--port", adapter.port(), "AT"}, {"VQCLI_TRACE=" + fifo.string()});
    EXPECT_LT(watch.seconds(), 5.0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.err, "vqcli: 无法打开跟踪文件 " + fifo.string() +
                         ": 命名管道没有读取方，本次不记录跟踪\n");
}

TEST(Trace, AnUpgradeShowsTriggerPauseChoiceAndPackets) {
    TempDir dir;
    const auto package = make_package(dir, 2500);
    vqsim::VirtualAdapter adapter;
    const std::string& p = adapter.port();
    auto r = run_vqcli_quick({"upgrade", package.string(), "--port", p}, {"VQCLI_TRACE=1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("请求进入 Bootloader：" + p + "\n[BOOT] HELLO\n")) << r.out;
    const auto got = events(r.err);
    EXPECT_EQ(
        missing_in_order(
            got,
            {"trigger: AT+BOOT=1 on " + p,
             "open " + p + " (device " + p +
                 "): 115200 baud 8N1, read timeout 500 ms, write timeout 1000 ms",
             p + " write 11 bytes: 41 54 2b 42 4f 4f 54 3d 31 0d 0a \"AT+BOOT=1\\r\\n\"",
             p + " flush", p + " close", "pause 200 ms",
             "bootloader port: " + p + " (not a USB device",
             "open " + p + " (device " + p + "): 115200 baud 8N1, read timeout 3000 ms",
             "packet sent HELLO seq 0, payload 0 bytes",
             p + " write 8 bytes: 56 56 01 01 00 00 00 00 \"VV\\x01\\x01\\x00\\x00\\x00\\x00\"",
             p + " read 8 bytes: 56 56 01 79 00 00 00 00",
             "packet received ACK seq 0, payload 0 bytes",
             "packet sent PREPARE seq 1, payload 72 bytes",
             p + " write 80 bytes: 56 56 01 02 01 00 48 00 56 51 4d 31",
             "packet sent WRITE seq 0, payload 1028 bytes, offset 0",
             // A long write: its first 64 bytes and its length.
             p + " write 1036 bytes: 56 56 01 03 00 00 04 04 00 00 00 00",
             "packet sent WRITE seq 2, payload 456 bytes, offset 2048", "packet sent VERIFY seq 0",
             "packet sent COMMIT seq 0", "packet sent REBOOT seq 0", "packet received ACK seq 0",
             p + " close"}),
        "")
        << r.err;
    for (const std::string& e : got) {
        if (e.rfind(p + " write 1036 bytes:", 0) == 0) {
            EXPECT_EQ(std::count(e.begin(), e.end(), ' '), 3 + 64 + 2 + 1) << e;  // 64 shown
            EXPECT_TRUE(e.ends_with("\" …")) << e;
        }
    }
}

TEST(Trace, VqsimShowsTheAdaptersSideInTheSameFormat) {
    TempDir dir;
    const auto package = make_package(dir, 100);
    const auto link = dir.path() / "vq";
    int err_pipe[2];
    ASSERT_EQ(::pipe(err_pipe), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err_pipe[1], 2);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(err_pipe[0]);
        ::execl(VQSIM_EXE, VQSIM_EXE, "--trace", "--link", link.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(err_pipe[1]);
    for (int i = 0; i < 200 && !std::filesystem::is_symlink(link); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string pts = std::filesystem::read_symlink(link).string();
    auto r = run_vqcli_quick({"upgrade", package.string(), "--port", link.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // vqsim traces its restart after the REBOOT's ACK has gone out, so vqcli may have ended
    // before that line is written: it is waited for (2 s at most) before vqsim is stopped.
    std::string trace;
    const std::string last = pts + " restart into the application";
    for (Stopwatch watch; trace.find(last) == std::string::npos && watch.seconds() < 2;) {
        pollfd ready{err_pipe[0], POLLIN, 0};
        char buf[4096];
        if (::poll(&ready, 1, 50) <= 0) continue;
        const ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
        if (n <= 0) break;
        trace.append(buf, static_cast<std::size_t>(n));
    }
    ::kill(pid, SIGTERM);
    trace += read_to_end(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(missing_in_order(
                  events(trace, "vqsim"),
                  {pts + " read 11 bytes: 41 54 2b 42 4f 4f 54 3d 31 0d 0a \"AT+BOOT=1\\r\\n\"",
                   pts + " restart into the bootloader", pts + " read 8 bytes: 56 56 01 01",
                   "packet received HELLO seq 0, payload 0 bytes",
                   pts + " write 8 bytes: 56 56 01 79 00 00 00 00",
                   "packet received WRITE seq 0, payload 104 bytes, offset 0",
                   "packet received REBOOT seq 0", pts + " restart into the application"}),
              "")
        << trace;
}

TEST(Hints, AFailureAfterTheTriggerNamesThePortAndTheWayBack) {
    TempDir dir;
    const auto package = make_package(dir, 2500);
    vqsim::AdapterConfig config;
    config.boot.fault = vqsim::BootFault::nack;
    config.boot.at_request = 3;  // the second WRITE
    vqsim::VirtualAdapter adapter(config);
    const std::string& p = adapter.port();
    auto r = run_vqcli_quick({"upgrade", package.string(), "--port", p});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "请求进入 Bootloader：" + p +
                         "\n[BOOT] HELLO\n[BOOT] PREPARE\n[BOOT] WRITE 1024/2500\n");
    const std::string resume = "vqcli upgrade " + package.string() + " --bootloader --port " + p;
    EXPECT_EQ(r.err,
              "错误：Bootloader NACK, opcode=0x03, error=7\n"
              "提示：VQ HUB R3 可能正停留在 Bootloader 中（串口 " +
                  p + "）；继续升级请运行：" + resume + "\n");
    // The command given resumes the upgrade.
    r = run_vqcli({"upgrade", package.string(), "--bootloader", "--port", p});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("升级成功\n"));

    // No hint where nothing was triggered: the trigger failed, or --bootloader
    // was given.
    r = run_vqcli({"upgrade", package.string(), "--port", "/dev/vq-missing"});
    EXPECT_EQ(r.err, "错误：无法打开串口 /dev/vq-missing: No such file or directory\n");
    vqsim::AdapterConfig silent;
    silent.bootloader = true;
    silent.boot.fault = vqsim::BootFault::silent;
    vqsim::VirtualAdapter quiet(silent);
    r = run_vqcli(
        {"upgrade", package.string(), "--bootloader", "--port", quiet.port(), "--timeout", "200"});
    EXPECT_EQ(r.err, "错误：等待 Bootloader 响应超时\n");
}

TEST(Hints, TheResumeCommandNamesADashedPackageAsAPath) {
    // `vqcli upgrade --port P -- -fw.vup`: the command printed has no "--".
    EXPECT_TRUE(vqcli::_resume_hint("-fw.vup", "/dev/ttyACM0")
                    .ends_with("继续升级请运行：vqcli upgrade ./-fw.vup --bootloader --port "
                               "/dev/ttyACM0"));
    EXPECT_TRUE(vqcli::_resume_hint("/tmp/-fw.vup", std::nullopt)
                    .ends_with("vqcli upgrade /tmp/-fw.vup --bootloader --port 串口"));
}

// Discovery in process, with the ports in a sysfs tree of the test's own.
class DiscoveryDiagnostics : public AttachedAdapters {
protected:
    struct Result {
        int status;
        std::string out, err;
    };
    static Result run(const std::vector<std::string>& args) {
        std::ostringstream out, err;
        int status = vqcli::run_cli(args, out, err);
        return {status, out.str(), err.str()};
    }
    // The same as a user who may not open the adapters' ports (as nobody, when run as root).
    static Result run_unprivileged(const std::vector<std::string>& args) {
        int channel[2];
        if (::pipe(channel) != 0) return {-1, "", "(pipe failed)"};
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(channel[0]);
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
            const Result r = run(args);
            const std::string report = std::to_string(r.status) + "\n" + r.out + '\0' + r.err;
            ssize_t n = ::write(channel[1], report.data(), report.size());
            ::_exit(n == static_cast<ssize_t>(report.size()) ? 0 : 4);
        }
        ::close(channel[1]);
        const std::string report = read_to_end(channel[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        const std::size_t nl = report.find('\n'), nul = report.find('\0');
        if (nl == std::string::npos || nul == std::string::npos) return {-1, "", "(child failed)"};
        return {std::stoi(report.substr(0, nl)), report.substr(nl + 1, nul - nl - 1),
                report.substr(nul + 1)};
    }
    static const std::string NOT_FOUND;
    static const std::string NO_ACCESS;
    QuickWaits quick;  // a silent port costs 200 ms, not a second
};

const std::string DiscoveryDiagnostics::NOT_FOUND =
    "错误：未找到 VQ HUB R3 设备，请使用 --port 指定串口\n";
const std::string DiscoveryDiagnostics::NO_ACCESS =
    "（没有访问权限：请把用户加入 dialout 组后重新登录，或安装 vqcli 的 udev 规则 60-vqcli.rules）";

TEST_F(DiscoveryDiagnostics, APortThatMayNotBeOpenedIsNamedWithTheFix) {
    auto& adapter = attach("ttyACM0");
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(adapter.port().c_str(), 0), 0);
    }
    const std::string hint =
        "提示：USB ID 为 0483:5740 的串口未能探测：" + port("ttyACM0") + NO_ACCESS + "\n";
    auto r = run_unprivileged({"AT"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, NOT_FOUND + hint);
    r = run_unprivileged({"--uid", "00112233445566778899AABB", "AT"});
    EXPECT_EQ(r.err,
              "错误：设备匹配数量为 0，请用 vqcli list 查看，并用唯一 UID "
              "或串口选择：\n" +
                  hint);
    r = run_unprivileged({"upgrade", "fw.vup"});  // the package is checked first
    EXPECT_EQ(r.err, "错误：固件不存在: fw.vup\n");
    // The list is as it was, with its status; the hint comes on standard error.
    r = run_unprivileged({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "PORT\tUID\tNAME\tMODEL\tVERSION\n");
    EXPECT_EQ(r.err, hint);
    r = run_unprivileged({"list", "--json"});
    EXPECT_EQ(r.out, "[]\n");
    EXPECT_EQ(r.err, hint);
    EXPECT_TRUE(adapter.engine().received().empty());
}

TEST_F(DiscoveryDiagnostics, BusySilentAndBootloaderPortsEachSayWhy) {
    auto& held = attach("ttyACM0");
    vqsim::AdapterConfig silent;
    silent.at.fault = vqsim::AtFault::silent;
    attach("ttyACM1", silent);
    vqsim::AdapterConfig in_bootloader;
    in_bootloader.bootloader = true;
    attach("ttyACM2", in_bootloader);
    vqsim::AdapterConfig other;
    other.model = "OTHER";  // answers, but is no adapter: nothing to hint
    attach("ttyACM3", other);
    auto holder = serial::open_serial_port(held.port(), {});  // another program has it

    const std::string hint = "提示：USB ID 为 0483:5740 的串口未能探测：" + port("ttyACM0") +
                             "（正被其他程序占用）；" + port("ttyACM1") +
                             "（无响应，可能正处于 Bootloader 中）；" + port("ttyACM2") +
                             "（以 Bootloader 数据包响应，正处于 Bootloader 中：vqcli upgrade "
                             "升级包 --bootloader --port " +
                             port("ttyACM2") + "）\n";
    auto r = run({"AT"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, NOT_FOUND + hint);
    r = run({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, hint);

    // Reachable again: no hint.
    holder.reset();
    r = run({"--name", "", "AT"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST_F(DiscoveryDiagnostics, TheTraceNamesEveryPortAndWhatBecameOfIt) {
    attach("ttyACM0");
    attach("ttyUSB0", {}, "10c4", "ea60");
    sys.add_virtual("tty1");
    auto& held = attach("ttyACM1");
    auto holder = serial::open_serial_port(held.port(), {});
    std::ostringstream trace_out;
    trace::start(trace_out, "vqcli");
    vqcli::VqcliClient client;
    const auto records = client.discover();
    trace::stop();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(missing_in_order(
                  events(trace_out.str()),
                  {"discover: ", "discover " + port("ttyACM0") + ": USB 0483:5740, candidate",
                   "open " + port("ttyACM0"),
                   port("ttyACM0") + " write 10 bytes: 41 54 2b 49 4e 46 4f 3f 0d 0a",
                   "discover " + port("ttyACM0") +
                       ": adapter VQ HUB R3 1.1.0, UID 00112233445566778899AABB",
                   "discover " + port("ttyACM1") + ": USB 0483:5740, candidate",
                   port("ttyACM1") + " open failed: 串口 " + port("ttyACM1") + " 正被其他程序占用",
                   "discover " + port("ttyACM1") + ": cannot open (busy), skipped"}),
              "")
        << trace_out.str();
    const std::string all = trace_out.str();
    EXPECT_NE(all.find("discover " + port("ttyUSB0") + ": USB 10c4:ea60, other USB ID, skipped"),
              std::string::npos)
        << all;
}

// Other products of the adapter's vendor (a debug probe's virtual COM port, 0483:374b) are no
// candidates: never opened, never asked, never named in a hint, whatever answers behind them.
TEST_F(DiscoveryDiagnostics, OtherProductsOfTheVendorAreNeverOpened) {
    vqsim::AdapterConfig named;
    named.alias = "bench";
    auto& adapter = attach("ttyACM0", named);
    // One that would answer as an adapter, with the same alias and UID, and a silent one.
    auto& lookalike = attach("ttyACM1", named, "0483", "374b");
    RawPty quiet;
    sys.add_usb_acm("ttyACM2", "0483", "3748", quiet.port());
    OpenWatch lookalike_opens(lookalike.port()), quiet_opens(quiet.port());
    const std::string row =
        port("ttyACM0") + "\t00112233445566778899AABB\tbench\tVQ HUB R3\t1.1.0\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"list"}, "PORT\tUID\tNAME\tMODEL\tVERSION\n" + row},
        {{"list", "--json"},
         "[{\"port\": \"" + port("ttyACM0") +
             "\", \"uid\": \"00112233445566778899AABB\", \"name\": \"bench\", \"model\": \"VQ HUB "
             "R3\", \"version\": \"1.1.0\"}]\n"},
        {{"--name", "bench", "AT"}, "OK\n"},
        {{"--uid", "00112233445566778899AABB", "AT"}, "OK\n"},
        {{"AT+GPIO?"}, "RELAY=0,BOOT=0,RST=1\n"},
    };
    for (const Case& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
    }
    EXPECT_EQ(adapter.engine().at_commands().back(), "AT+GPIO?");
    EXPECT_EQ(lookalike_opens.opens() + quiet_opens.opens(), 0);
    EXPECT_TRUE(lookalike.engine().received().empty());
    EXPECT_EQ(quiet.read_available(), "");
}
