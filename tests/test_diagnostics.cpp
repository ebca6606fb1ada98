// When something goes wrong at the bench: the wire trace (VQCLI_TRACE, vqsim --trace) and
// the hint lines, end to end against virtual adapters.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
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
#include "core/port_facts.hpp"
#include "posix_support.hpp"
#include "virtual_adapter/package_builder.hpp"
#include "virtual_adapter/virtual_adapter.hpp"

using namespace testing_support;

namespace {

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
    std::string trace = r.err.substr(0, at) + r.err.substr(at + error.size());
    // And so do the hints after it.
    for (std::size_t hint; (hint = trace.find("提示：")) != std::string::npos;) {
        trace.erase(hint, trace.find('\n', hint) + 1 - hint);
    }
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
             // A line end first, its answer read and dropped.
             p + " write 2 bytes: 0d 0a \"\\r\\n\"", p + " read line 7 bytes: 45 52 52 4f 52 0d 0a",
             p + " write 11 bytes: 41 54 2b 42 4f 4f 54 3d 31 0d 0a \"AT+BOOT=1\\r\\n\"",
             p + " flush", "pause 200 ms, holding " + p,
             "bootloader port: " + p + " (not a USB device",
             // The port held through the pause is the session's.
             "session: on the port held since the trigger", p + " timeouts read 3000 ms",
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
              "提示：VQ HUB R3 正停留在 Bootloader 中（串口 " +
                  p + "）；继续升级请运行：" + resume + "\n");
    // The command given resumes the upgrade.
    r = run_vqcli({"upgrade", package.string(), "--bootloader", "--port", p});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("升级成功\n"));

    // No resume hint where nothing was triggered: the trigger failed, or --bootloader was
    // given; a --bootloader port silent to both protocols is said as that.
    r = run_vqcli({"upgrade", package.string(), "--port", "/dev/vq-missing"});
    EXPECT_TRUE(
        r.err.starts_with("错误：无法打开串口 /dev/vq-missing: No such file or directory\n"))
        << r.err;
    EXPECT_EQ(r.err.find("Bootloader 中（串口"), std::string::npos) << r.err;
    vqsim::VirtualAdapter quiet(in_bootloader(vqsim::BootFault::silent));
    r = run_vqcli(
        {"upgrade", package.string(), "--bootloader", "--port", quiet.port(), "--timeout", "200"});
    EXPECT_EQ(r.err, "错误：等待 Bootloader 响应超时\n提示：串口 " + quiet.port() +
                         " 既没有应答 HELLO，也没有响应 AT；确认适配器连着、串口没有选错后，用 "
                         "vqcli list 查看它现在的状态\n");
}

TEST(Hints, TheResumeCommandNamesADashedPackageAsAPath) {
    // `vqcli upgrade --port P -- -fw.vup`: the command printed has no "--".
    EXPECT_TRUE(vqcli::_resume_hint("-fw.vup", "/dev/ttyACM0")
                    .ends_with("继续升级请运行：vqcli upgrade ./-fw.vup --bootloader --port "
                               "/dev/ttyACM0"));
    EXPECT_TRUE(vqcli::_resume_hint("/tmp/-fw.vup", std::nullopt)
                    .ends_with("vqcli upgrade /tmp/-fw.vup --bootloader --port 串口"));
}

namespace {

// Another program with a port open: a child process (sleep) that holds it, with the lock
// that vqcli takes, or without one, as a terminal program that does not lock would.
class Holder {
public:
    Holder(const std::string& port, bool lock) {
        const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY);  // no O_CLOEXEC: for the child
        _pid = ::fork();
        if (_pid == 0) {
            if (lock && ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(126);
            ::dup2(fd, 0);
            ::execl("/bin/sleep", "sleep", "30", nullptr);
            ::_exit(127);
        }
        ::close(fd);
        // Until it runs as "sleep": the lock is taken by then, and the name is the one shown.
        for (Stopwatch watch; command() != "sleep\n" && watch.seconds() < 5;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~Holder() {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    // As a hint names it.
    std::string named() const { return std::to_string(_pid) + " (sleep)"; }
    pid_t pid() const { return _pid; }

private:
    std::string command() const {
        try {
            return read_file("/proc/" + std::to_string(_pid) + "/comm");
        } catch (const std::exception&) {
            return "";
        }
    }
    pid_t _pid;
};

// The lines of `err` from the second on: the hints after an error line.
std::string after_first_line(const std::string& err) { return err.substr(err.find('\n') + 1); }

std::string hints(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines)
        out += "提示：" + line + "\n";
    return out;
}

}  // namespace

// Discovery in process, with the ports in a sysfs tree of the test's own.
class DiscoveryDiagnostics : public AttachedAdapters {
protected:
    void TearDown() override {
        vqcli::_set_host_files_root("");
        AttachedAdapters::TearDown();
    }
    // The same as nobody, in a process of its own with no other group, and with `env`
    // ("NAME=value") set and the SSH variables unset unless given there.
    static Result run_as_nobody(const std::vector<std::string>& args,
                                const std::vector<std::string>& env = {}) {
        const std::string report =
            run_in_child([&](int channel) {
                if (!become_nobody()) return 3;
                ::unsetenv("SSH_CONNECTION");
                ::unsetenv("SSH_TTY");
                for (const std::string& e : env)
                    ::putenv(const_cast<char*>(e.c_str()));
                const Result r = run(args);
                return write_all(channel, std::to_string(r.status) + "\n" + r.out + '\0' + r.err)
                           ? 0
                           : 4;
            }).out;
        const std::size_t nl = report.find('\n'), nul = report.find('\0');
        if (nl == std::string::npos || nul == std::string::npos)
            return {-1, "", "(child failed)", 0};
        return {std::stoi(report.substr(0, nl)), report.substr(nl + 1, nul - nl - 1),
                report.substr(nul + 1), 0};
    }
    std::string who(const std::string& tty) const {
        return "串口 " + port(tty) + "（USB ID 0483:5740）";
    }
    static const std::string NOT_FOUND;
    // What the second look at a silent port says where it measured nothing.
    static std::string nothing_more(bool hello) {
        return "之后又等了 " + std::to_string(QUICK_WAITS.late_reply_ms) +
               " ms 仍没有收到任何字节" + (hello ? "，HELLO 也没有得到 Bootloader 的应答" : "") +
               "：没有测到原因";
    }
    QuickWaits quick;  // a silent port costs 200 ms, not a second
};

const std::string DiscoveryDiagnostics::NOT_FOUND =
    "错误：未找到 VQ HUB R3 设备，请使用 --port 指定串口\n";

TEST_F(DiscoveryDiagnostics, ThePermissionFixFollowsTheNodesOwnerGroupAndMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the node an owner";
    // The account files as the system has them, in a tree of the test's own, so that a user
    // who is listed in a group but has not logged in again can be shown.
    TempDir files;
    std::filesystem::create_directories(files.path() / "etc/udev/rules.d");
    // nobody's primary group in the file is bench, which this login (GID 65534) has not:
    // as after `usermod -g`, before logging in again.
    write_file(files.path() / "etc/passwd",
               "root:x:0:0:root:/root:/bin/bash\n"
               "nobody:x:65534:4343:nobody:/nonexistent:/usr/sbin/nologin\n");
    write_file(files.path() / "etc/group",
               "root:x:0:\ntty:x:5:\ndialout:x:20:\nplugdev:x:46:daemon,nobody\nbench:x:4343:\n");
    const auto rule = files.path() / "etc/udev/rules.d/60-vqcli.rules";
    vqcli::_set_host_files_root(files.path().string());
    auto& adapter = attach("ttyACM0");
    const std::string& node = adapter.port();
    const std::string p = port("ttyACM0");
    const std::string install =
        "：请安装 vqcli 的 udev 规则 60-vqcli.rules（它让 dialout 组和在本机登录的用户可以打开适配"
        "器的串口），然后重新插拔适配器";
    const std::string ssh_fix =
        " 已设置）：规则中的 uaccess 只给在本机登录的用户，SSH 登录还要"
        "加入 dialout 组：sudo usermod -aG dialout nobody，然后重新登录";
    struct Case {
        uid_t uid;
        gid_t gid;
        mode_t mode;
        bool rule;
        std::vector<std::string> env;
        std::string owner_group;  // as the facts line names them
        std::vector<std::string> fix;
    };
    const Case cases[] = {
        {0,
         0,
         0600,
         false,
         {},
         "用户 root、组 root，权限 0600；vqcli 以用户 nobody 运行，本次登录没有 root 组",
         {"只有 root 能打开它，加入哪个组都没有用" + install}},
        {0,
         0,
         0600,
         true,
         {"SSH_CONNECTION=192.0.2.1 50000 192.0.2.2 22"},
         "用户 root、组 root，权限 0600；vqcli 以用户 nobody 运行，本次登录没有 root 组",
         {"只有 root 能打开它，加入哪个组都没有用：vqcli 的 udev 规则已装在 " + rule.string() +
              "，但这个节点不是它设的样子：重新加载规则（sudo udevadm control --reload-rules && "
              "sudo udevadm trigger）或重新插拔适配器",
          "本次是 SSH 登录（SSH_CONNECTION" + ssh_fix}},
        {0,
         5,
         0620,
         false,
         {"SSH_TTY=/dev/pts/9"},
         "用户 root、组 tty，权限 0620；vqcli 以用户 nobody 运行，本次登录没有 tty 组",
         {"只有 root 能打开它，加入哪个组都没有用" + install,
          "本次是 SSH 登录（SSH_TTY" + ssh_fix}},
        {1000,
         0,
         0600,
         false,
         {},
         "用户 UID 1000、组 root，权限 0600；vqcli 以用户 nobody 运行，本次登录没有 root 组",
         {"只有 root 和 UID 1000 能打开它，加入哪个组都没有用" + install}},
        {0,
         20,
         0660,
         false,
         {"SSH_TTY=/dev/pts/9"},
         "用户 root、组 dialout，权限 0660；vqcli 以用户 nobody 运行，本次登录没有 dialout 组",
         {"加入 dialout 组即可打开它：sudo usermod -aG dialout "
          "nobody，然后注销并重新登录（系统服务要重启）"}},
        {0,
         46,
         0660,
         false,
         {},
         "用户 root、组 plugdev，权限 0660；vqcli 以用户 nobody 运行，本次登录没有 plugdev 组",
         {"用户 nobody 已列在 plugdev "
          "组中，但本次登录还没有这个组：注销并重新登录（系统服务要重启）后再试"}},
        {0,
         4343,
         0660,
         false,
         {},
         "用户 root、组 bench，权限 0660；vqcli 以用户 nobody 运行，本次登录没有 bench 组",
         {"用户 nobody 已列在 bench "
          "组中，但本次登录还没有这个组：注销并重新登录（系统服务要重启）后再试"}},
        {0,
         4242,
         0660,
         false,
         {},
         "用户 root、组 GID 4242，权限 0660；vqcli 以用户 nobody 运行，本次登录没有 GID 4242 组",
         {"加入 GID 4242 组即可打开它：sudo usermod -aG 4242 "
          "nobody，然后注销并重新登录（系统服务要重启）"}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(::chown(node.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(::chmod(node.c_str(), c.mode), 0);
        if (c.rule) {
            write_file(rule, "# vqcli\n");
        } else {
            std::filesystem::remove(rule);
        }
        std::vector<std::string> lines = {p + " 的设备节点 " + node + " 属于" + c.owner_group};
        lines.insert(lines.end(), c.fix.begin(), c.fix.end());
        auto r = run_as_nobody({"AT"}, c.env);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err,
                  NOT_FOUND + hints({who("ttyACM0") + "无法打开：没有访问权限"}) + hints(lines))
            << c.owner_group;
        // The port named: the same facts, and none about the USB identity, which is the
        // adapter's.
        r = run_as_nobody({"--port", p, "AT"}, c.env);
        EXPECT_EQ(r.err, "错误：无法打开串口 " + p + ": Permission denied\n" + hints(lines));
    }
    // The list is as it was, with its status; the hint comes on standard error.
    auto r = run_as_nobody({"list", "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[]\n");
    EXPECT_EQ(after_first_line(r.err).rfind("提示：" + p + " 的设备节点 ", 0), 0u) << r.err;
    r = run_as_nobody({"upgrade", "fw.vup"});  // the package is checked first
    EXPECT_EQ(r.err, "错误：固件不存在: fw.vup\n");
    EXPECT_TRUE(adapter.engine().received().empty());
}

TEST_F(DiscoveryDiagnostics, EachPortNotListedSaysWhatHappenedThere) {
    auto& locked = attach("ttyACM0");
    vqsim::AdapterConfig silent;
    silent.at.fault = vqsim::AtFault::silent;
    attach("ttyACM1", silent);
    auto& read = attach("ttyACM2", silent);
    attach("ttyACM3", in_bootloader());
    vqsim::AdapterConfig other;
    other.model = "OTHER";
    attach("ttyACM4", other);
    vqsim::AdapterConfig garbage;
    garbage.at.fault = vqsim::AtFault::invalid_utf8;
    attach("ttyACM5", garbage);
    vqsim::AdapterConfig no_uid;
    no_uid.at.fault = vqsim::AtFault::silent;
    no_uid.at.only_command = "AT+UID?";
    attach("ttyACM6", no_uid);
    attach("ttyUSB0", silent, "10c4", "ea60");  // another USB ID: never a candidate
    const Holder lock(locked.port(), true), reader(read.port(), false);

    // A silent port's second look measured nothing there: no possibilities offered. HELLO
    // only where AT+INFO? went unanswered.
    const auto nothing = [&](const std::string& tty, bool hello) {
        return port(tty) + "：" + nothing_more(hello);
    };
    const std::string unanswered = "已打开，发送 AT+INFO? 后 200 ms 内没有收到任何字节；";
    const std::string hint = hints({
        who("ttyACM0") +
            "正被其他程序占用（已加锁，等待 3000 ms 后仍是如此）；打开着它的其他进程：" +
            lock.named(),
        who("ttyACM1") + unanswered + "没有其他进程打开着它",
        nothing("ttyACM1", true),
        who("ttyACM2") + unanswered + "打开着它的其他进程：" + reader.named(),
        // The reader found is the cause: neither a slow adapter nor its bootloader is offered.
        port("ttyACM2") + " 的原因：" + reader.named() +
            " 打开着它而没有加锁，读走了响应；结束它后再试",
        who("ttyACM3") +
            "以 Bootloader 数据包响应 AT+INFO?，它正处于 Bootloader 中；继续升级：vqcli upgrade "
            "升级包 --bootloader --port " +
            port("ttyACM3"),
        who("ttyACM4") + "对 AT+INFO? 的响应是 \"OTHER,1.1.0\"：不是 VQ HUB R3 或 VQ-M1",
        who("ttyACM5") + "对 AT+INFO? 的响应无法使用：响应不是有效的 UTF-8：位置 1 的字节 0xC3 "
                         "无法解码；没有其他进程打开着它",
        who("ttyACM6") + "对 AT+INFO? 响应了 \"VQ HUB R3,1.1.0\"，但发送 AT+UID? 后 200 ms "
                         "内没有收到任何字节；没有其他进程打开着它",
        nothing("ttyACM6", false),
    });
    auto r = run({"AT"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, NOT_FOUND + hint);
    r = run({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "PORT\tUID\tNAME\tMODEL\tVERSION\n");
    EXPECT_EQ(r.err, hint);
}

TEST_F(DiscoveryDiagnostics, ProcessesThisUserMayNotLookAtLeaveAReaderPossible) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    vqsim::AdapterConfig silent;
    silent.at.fault = vqsim::AtFault::silent;
    ASSERT_EQ(::chmod(attach("ttyACM0", silent).port().c_str(), 0666), 0);
    // Everything root runs (this test among them) is hidden from nobody.
    const auto r = run_as_nobody({"list"});
    EXPECT_EQ(r.status, 0);
    const std::regex expected(
        "提示：串口 \\S+（USB ID 0483:5740）已打开，发送 AT\\+INFO\\? 后 200 ms "
        "内没有收到任何字节；本用户能查看的进程都没有打开它（另有 [1-9][0-9]* "
        "个进程无权查看）\n提示：.*（本用户看不到的进程中可能有读走响应的程序）\n");
    EXPECT_TRUE(std::regex_match(r.err, expected)) << r.err;
}

TEST_F(DiscoveryDiagnostics, OneAdapterFoundBesideAnUnaskedPortIsNoChoiceForAnUpgrade) {
    TempDir dir;
    const auto package = make_package(dir, 100);
    vqsim::AdapterConfig named;
    named.alias = "bench";
    auto& found = attach("ttyACM0", named);
    auto& stuck = attach("ttyACM1", in_bootloader());
    const std::string p0 = port("ttyACM0"), p1 = port("ttyACM1"), fw = package.string();
    const std::string stuck_line =
        who("ttyACM1") +
        "以 Bootloader 数据包响应 AT+INFO?，它正处于 Bootloader 中；继续升级：vqcli upgrade "
        "升级包 --bootloader --port " +
        p1;
    const std::string skipped = hints(
        {"已选择 " + p0 +
             "；USB ID 为 0483:5740 的其他串口没有选用，要用的若是其中之一，请用 --port 指定它：",
         stuck_line});

    // A command goes where it always went, and says what it passed by.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"AT"}, {"--name", "bench", "AT"}}) {
        auto r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "OK\n");
        EXPECT_EQ(r.err, skipped);
    }
    // An upgrade does not guess, and sends no request anywhere.
    const std::size_t asked = found.engine().at_commands().size();
    auto r = run({"upgrade", fw});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "错误：未自动选择要升级的适配器：找到了 " + p0 +
                  " 上的适配器，但另有 1 个 USB ID 为 0483:5740 的串口未能探测，要升级的可"
                  "能是它；没有向任何适配器发送升级请求\n" +
                  hints({stuck_line,
                         "升级 " + p0 + " 上找到的适配器：vqcli upgrade " + fw + " --port " + p0,
                         "若 " + p1 + " 正停在 Bootloader 中，继续升级：vqcli upgrade " + fw +
                             " --bootloader --port " + p1}));
    const std::vector<std::string> probes = {"AT+INFO?", "AT+UID?", "AT+NAME?"};
    const std::vector<std::string> sent = found.engine().at_commands();
    EXPECT_EQ(
        std::vector<std::string>(sent.begin() + static_cast<std::ptrdiff_t>(asked), sent.end()),
        probes);
    EXPECT_FALSE(found.engine().in_bootloader());
    for (const auto& request : stuck.engine().boot_requests())
        EXPECT_NE(request.opcode, 1) << "a HELLO";
    // Nothing passed by: nothing said.
    sys.remove("ttyACM1");
    r = run({"AT"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // A port that answered as another device was asked: the upgrade goes ahead, and names it.
    vqsim::AdapterConfig other;
    other.model = "OTHER";
    attach("ttyACM2", other);
    r = run({"upgrade", fw});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("升级成功\n")) << r.out;
    EXPECT_EQ(
        r.err,
        hints({"已选择 " + p0 +
                   "；USB ID 为 0483:5740 的其他串口没有选用，要用的若是其中之一，请用 "
                   "--port 指定它：",
               who("ttyACM2") + "对 AT+INFO? 的响应是 \"OTHER,1.1.0\"：不是 VQ HUB R3 或 VQ-M1"}));
    // The other way on, as the hint gives it (on the node: the name has gone with the tree).
    r = run({"upgrade", fw, "--bootloader", "--port", stuck.port()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// A reader on the port that stayed silent is why it did: the upgrade's refusal offers no
// bootloader to resume there, only the way to have that port asked again.
TEST_F(DiscoveryDiagnostics, AnUpgradeBesideAReadPortOffersNoBootloaderThere) {
    TempDir dir;
    const auto package = make_package(dir, 100);
    attach("ttyACM0");
    vqsim::AdapterConfig silent;
    silent.at.fault = vqsim::AtFault::silent;
    const Holder reader(attach("ttyACM1", silent).port(), false);
    const std::string p0 = port("ttyACM0"), p1 = port("ttyACM1"), fw = package.string();
    auto r = run({"upgrade", fw});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "错误：未自动选择要升级的适配器：找到了 " + p0 +
                  " 上的适配器，但另有 1 个 USB ID 为 0483:5740 的串口未能探测，要升级的可"
                  "能是它；没有向任何适配器发送升级请求\n" +
                  hints({who("ttyACM1") +
                             "已打开，发送 AT+INFO? 后 200 ms 内没有收到任何字节；打开着它的其他"
                             "进程：" +
                             reader.named(),
                         p1 + " 的原因：" + reader.named() +
                             " 打开着它而没有加锁，读走了响应；结束它后再试",
                         "升级 " + p0 + " 上找到的适配器：vqcli upgrade " + fw + " --port " + p0,
                         "要升级的若是 " + p1 + " 上的那个，结束读它的程序后再运行本命令"}));
}

TEST_F(DiscoveryDiagnostics, APortNamedWithPortIsDescribedAfterAFailure) {
    TempDir dir;
    const auto package = make_package(dir, 10);
    auto& adapter = attach("ttyACM0");
    vqsim::AdapterConfig silent;
    silent.at.fault = vqsim::AtFault::silent;
    attach("ttyUSB0", silent, "10c4", "ea60");                  // another vendor's converter
    vqsim::VirtualAdapter quiet(silent), read(silent), locked;  // no USB identity
    const Holder reader(read.port(), false), lock(locked.port(), true);
    const std::string u = port("ttyUSB0"),
                      adapters = "USB ID 为 0483:5740 的串口：" + port("ttyACM0");
    const std::string timed_out = "错误：等待 VQ HUB R3 响应超时\n";
    const auto sent = [](const std::string& p) {
        return "已打开串口 " + p + " 并发送 AT，200 ms 内（--timeout 200）没有收到任何字节";
    };
    const auto no_identity = [](const std::string& p) {
        return "串口 " + p + " 没有 USB 标识（系统没有把它列为 USB 设备）";
    };
    // Nothing measured by the second look, on a port that may hold another device.
    const std::string unmeasured = nothing_more(true) + "；这个串口上的设备可能不是 VQ HUB R3";
    struct Case {
        std::vector<std::string> args;
        std::string err;
        std::string out = "";
    };
    const Case cases[] = {
        // Another vendor's converter is no adapter: who holds it and a late reply do not
        // bear on it.
        {{"--port", u, "--timeout", "200", "AT"},
         timed_out +
             hints({sent(u),
                    "串口 " + u + " 是 USB 设备 10c4:ea60，不是 USB ID 为 0483:5740 的 VQ HUB R3",
                    adapters})},
        {{"--port", quiet.port(), "--timeout", "200", "AT"},
         timed_out + hints({sent(quiet.port()), no_identity(quiet.port()), adapters,
                            "串口 " + quiet.port() + "：没有其他进程打开着它", unmeasured})},
        // A reader found is the cause, and the one said: nothing came late from a slow
        // adapter.
        {{"--port", read.port(), "--timeout", "200", "AT"},
         timed_out +
             hints({sent(read.port()), no_identity(read.port()), adapters,
                    "串口 " + read.port() + "：打开着它的其他进程：" + reader.named(),
                    "原因：" + reader.named() + " 打开着它而没有加锁，读走了响应；结束它后再试"})},
        {{"--port", locked.port(), "AT"},
         "错误：串口 " + locked.port() + " 正被其他程序占用\n" +
             hints({"串口 " + locked.port() + " 已被其他进程加锁；打开着它的其他进程：" +
                        lock.named(),
                    no_identity(locked.port()), adapters})},
        // An upgrade waits for a held port before it gives up, and says how long.
        {{"upgrade", package.string(), "--port", locked.port()},
         "错误：串口 " + locked.port() + " 正被其他程序占用\n" +
             hints({"串口 " + locked.port() +
                        " 已被其他进程加锁，等待 3000 ms 后仍是如此；打开着它的其他进程：" +
                        lock.named(),
                    no_identity(locked.port()), adapters}),
         ""},
        {{"--port", "/dev/vq-missing", "AT"},
         "错误：无法打开串口 /dev/vq-missing: No such file or directory\n" + hints({adapters})},
        // The same before the trigger of an upgrade, which sent nothing and says nothing of it.
        {{"upgrade", package.string(), "--port", "/dev/vq-missing"},
         "错误：无法打开串口 /dev/vq-missing: No such file or directory\n" + hints({adapters}),
         ""},
    };
    for (const Case& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err) << c.args[1];
    }
    // Enumerated only: the adapter elsewhere was not asked anything.
    EXPECT_TRUE(adapter.engine().received().empty());
    // A port that answers: nothing more than the reply.
    auto r = run({"--port", port("ttyACM0"), "AT"});
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.err, "");
}

// A hint names at most eight holders, those with the lowest PIDs, and counts the rest.
TEST_F(DiscoveryDiagnostics, EightHoldersAreNamedLowestPidFirstAndTheRestCounted) {
    vqsim::AdapterConfig silent;
    silent.at.fault = vqsim::AtFault::silent;
    vqsim::VirtualAdapter quiet(silent);
    const std::string p = quiet.port();
    std::vector<std::unique_ptr<Holder>> holders;
    for (std::size_t count : {8u, 9u}) {
        while (holders.size() < count)
            holders.push_back(std::make_unique<Holder>(p, false));
        std::vector<const Holder*> by_pid;
        for (const auto& h : holders)
            by_pid.push_back(h.get());
        std::sort(by_pid.begin(), by_pid.end(),
                  [](const Holder* a, const Holder* b) { return a->pid() < b->pid(); });
        std::string named;
        for (std::size_t i = 0; i < 8; ++i)
            named += (i ? "、" : "") + by_pid[i]->named();
        if (count > 8) named += " 等，共 " + std::to_string(count) + " 个";
        const auto r = run({"--port", p, "--timeout", "200", "AT"});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("\n提示：串口 " + p + "：打开着它的其他进程：" + named + "\n"),
                  std::string::npos)
            << count << " holders: " << r.err;
    }
}

// A holder is found by the device it has open, not by the name it used: one that opened the
// port through another name in another mount namespace (a container, a bind mount) has that
// name under /proc, which a comparison of names would miss and then call the port free.
TEST_F(DiscoveryDiagnostics, AHolderOfThePortUnderAnotherNameIsNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
    vqsim::AdapterConfig silent;
    silent.at.fault = vqsim::AtFault::silent;
    vqsim::VirtualAdapter quiet(silent);
    TempDir dir;
    const std::string other_name = (dir.path() / "same-device").string();
    write_file(other_name, "");
    const pid_t holder = ::fork();
    if (holder == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(quiet.port().c_str(), other_name.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            ::_exit(126);
        }
        const int fd = ::open(other_name.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) ::_exit(125);
        ::dup2(fd, 0);
        ::execl("/bin/sleep", "sleep", "30", nullptr);
        ::_exit(127);
    }
    const auto comm = "/proc/" + std::to_string(holder) + "/comm";
    for (Stopwatch watch; watch.seconds() < 5;) {
        try {
            if (read_file(comm) == "sleep\n") break;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto r = run({"--port", quiet.port(), "--timeout", "200", "AT"});
    ::kill(holder, SIGKILL);
    int wait_status = 0;
    ::waitpid(holder, &wait_status, 0);
    ASSERT_TRUE(WIFSIGNALED(wait_status)) << "the holder could not open the port: " << wait_status;
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("串口 " + quiet.port() + "：打开着它的其他进程：" +
                         std::to_string(holder) + " (sleep)"),
              std::string::npos)
        << r.err;
}

TEST_F(DiscoveryDiagnostics, ANameOrUidMatchingNoneOrSeveralListsEveryAdapterFound) {
    TempDir dir;
    const auto package = make_package(dir, 10);
    vqsim::AdapterConfig first, second, third, fourth;
    first.alias = second.alias = "bench";
    second.uid = "0011223344556677889900BB";
    third.uid = "0011223344556677889900CC";
    third.model = "VQ-M1";
    fourth.uid = "0011223344556677889900DD";
    fourth.alias = "台\"1\"\x1b";  // from the device: shown as data
    attach("ttyACM0", first);
    attach("ttyACM1", second);
    attach("ttyACM2", third);
    attach("ttyACM3", fourth);
    vqsim::AdapterConfig silent;
    silent.at.fault = vqsim::AtFault::silent;
    attach("ttyACM4", silent);
    const std::string found = hints({
        "找到的适配器：" + port("ttyACM0") +
            "（VQ HUB R3），UID 00112233445566778899AABB，别名 \"bench\"",
        "找到的适配器：" + port("ttyACM1") +
            "（VQ HUB R3），UID 0011223344556677889900BB，别名 \"bench\"",
        "找到的适配器：" + port("ttyACM2") + "（VQ-M1），UID 0011223344556677889900CC，别名 （无）",
        "找到的适配器：" + port("ttyACM3") +
            "（VQ HUB R3），UID 0011223344556677889900DD，别名 \"台\\\"1\\\"\\x1B\"",
        who("ttyACM4") + "已打开，发送 AT+INFO? 后 200 ms 内没有收到任何字节；没有其他进程打开着它",
    });
    const std::string several = "错误：发现多个 VQ，请用 --port、--uid 或 --name 选择：" +
                                port("ttyACM0") + ", " + port("ttyACM1") + ", " + port("ttyACM2") +
                                ", " + port("ttyACM3");
    const std::string count = "错误：设备匹配数量为 ";
    const std::string choose = "，请用 vqcli list 查看，并用唯一 UID 或串口选择：";
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"--name", "bench", "AT"},
         count + "2" + choose + port("ttyACM0") + ", " + port("ttyACM1")},
        {{"--uid", "0011223344556677889900EE", "AT"}, count + "0" + choose},
        {{"upgrade", "--name", "nobody", package.string()}, count + "0" + choose},
        // Several found with nothing asked for: the same, after their ports.
        {{"AT"}, several},
        {{"upgrade", package.string()}, several},
    };
    for (const Case& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // The silent port's causes close the hint.
        EXPECT_EQ(r.err.substr(0, r.err.rfind("提示：")), c.error + "\n" + found)
            << c.args.front() << " " << c.args.back();
    }
}

// A UID copied from a label is often cut short or written in groups: the hint says what a
// UID is, and names the adapters whose UID begins or ends with the digits given.
TEST_F(DiscoveryDiagnostics, AUidThatIsNot24HexDigitsIsToldSoWithTheAdaptersItFits) {
    TempDir dir;
    const auto package = make_package(dir, 10);
    vqsim::AdapterConfig first, second;
    first.alias = "bench";  // UID 00112233445566778899AABB
    second.uid = "8899AABB0011223344556677";
    auto& a0 = attach("ttyACM0", first);
    auto& a1 = attach("ttyACM1", second);
    const std::string p0 = port("ttyACM0"), p1 = port("ttyACM1");
    const std::string on0 = p0 + " 上的适配器：--uid 00112233445566778899AABB",
                      on1 = p1 + " 上的适配器：--uid 8899AABB0011223344556677";
    const std::string found = hints({
        "找到的适配器：" + p0 + "（VQ HUB R3），UID 00112233445566778899AABB，别名 \"bench\"",
        "找到的适配器：" + p1 + "（VQ HUB R3），UID 8899AABB0011223344556677，别名 （无）",
    });
    const std::string none =
        "错误：设备匹配数量为 0，请用 vqcli list 查看，并用唯一 UID 或串口选择：\n";
    struct Case {
        std::string uid;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"00112233",
         {"--uid 00112233 是 8 位十六进制数字，芯片 UID 是 24 位",
          "UID 以 00112233 开头的是 " + on0}},
        // The end of one UID and the start of another, in lower case.
        {"8899aabb",
         {"--uid 8899aabb 是 8 位十六进制数字，芯片 UID 是 24 位",
          "UID 以 8899aabb 结尾的是 " + on0, "UID 以 8899aabb 开头的是 " + on1}},
        // One digit short of a UID, and one digit more.
        {"00112233445566778899AAB",
         {"--uid 00112233445566778899AAB 是 23 位十六进制数字，芯片 UID 是 24 位",
          "UID 以 00112233445566778899AAB 开头的是 " + on0}},
        {"00112233445566778899AABB0",
         {"--uid 00112233445566778899AABB0 是 25 位十六进制数字，芯片 UID 是 24 位",
          "--uid 的前 24 位是 " + p0 + " 上适配器的 UID：--uid 00112233445566778899AABB"}},
        {"FFEE",
         {"--uid FFEE 是 4 位十六进制数字，芯片 UID 是 24 位",
          "找到的适配器中没有 UID 以 FFEE 开头或结尾的"}},
        // A label's groups: the digits between them are what is looked for.
        {"0011 2233",
         {"--uid \"0011 2233\" 含有分隔符；芯片 UID 是连写的 24 位十六进制数字，这里给出的是 8 "
          "位：00112233",
          "UID 以 00112233 开头的是 " + on0}},
        {"0011-2233-4455-6677-8899-AABB",
         {"--uid \"0011-2233-4455-6677-8899-AABB\" 含有分隔符；芯片 UID 是连写的 24 "
          "位十六进制数字，这里给出的是 24 位：00112233445566778899AABB",
          "UID 为 00112233445566778899AABB 的是 " + on0}},
        {"0x00112233",
         {"--uid \"0x00112233\" 含有十六进制数字以外的字符；芯片 UID 是 24 "
          "位十六进制数字（0-9、A-F）"}},
        {" - ",
         {"--uid \" - \" 含有十六进制数字以外的字符；芯片 UID 是 24 位十六进制数字（0-9、A-F）"}},
        {"", {"--uid 为空，只匹配读不出 UID 的适配器；芯片 UID 是 24 位十六进制数字"}},
    };
    for (const Case& c : cases) {
        auto r = run({"--uid", c.uid, "AT"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, none + hints(c.lines) + found) << c.uid;
    }
    // The upgrade's selection says the same, and triggers nothing.
    auto r = run({"upgrade", "--uid", "00112233", package.string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, none +
                         hints({"--uid 00112233 是 8 位十六进制数字，芯片 UID 是 24 位",
                                "UID 以 00112233 开头的是 " + on0}) +
                         found);
    for (auto* adapter : {&a0, &a1}) {
        EXPECT_EQ(adapter->engine().at_commands().back(), "AT+NAME?");  // only probed
        EXPECT_FALSE(adapter->engine().in_bootloader());
    }
    // 24 digits: no word on their form, whether they match or not.
    r = run({"--uid", "8899aabb0011223344556677", "AT"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    r = run({"--uid", "8899AABB0011223344556678", "AT"});
    EXPECT_EQ(r.err, none + found);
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
