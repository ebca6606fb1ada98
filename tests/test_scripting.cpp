// What a script reads: --version, the JSON Lines of --jsonl (every object read back as JSON)
// with the code of every kind of failure, and --wait on both sides of its bound.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "attached_adapters.hpp"
#include "core/cli.hpp"
#include "json_reader.hpp"
#include "posix_support.hpp"
#include "support.hpp"
#include "virtual_adapter/virtual_adapter.hpp"

using namespace testing_support;

namespace {

// The objects among the lines of `out`: an upgrade's progress lines are text as ever.
std::vector<json::Value> objects(const std::string& out) {
    std::string json_lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("{")) json_lines += line + "\n";
    return json::parse_lines(json_lines);
}

// The error event that ends `out`, checked for its keys and for its message being the text
// of the error line on `err`; its code.
std::string error_code(const std::string& out, const std::string& err) {
    const std::vector<json::Value> lines = out.starts_with("[BOOT]") || out.starts_with("请求")
                                               ? objects(out)
                                               : json::parse_lines(out);
    if (lines.empty()) return "(no JSON line)";
    const json::Value& event = lines.back();
    EXPECT_EQ(event.keys(), (std::vector<std::string>{"event", "code", "message"})) << out;
    EXPECT_EQ(event["event"].string(), "error");
    const std::string message = event["message"].string();
    const std::string usage_mark = ": error: ";
    const std::size_t usage_at = err.find(usage_mark);
    const std::string line = usage_at != std::string::npos
                                 ? err.substr(usage_at + usage_mark.size())
                                 : err.substr(std::string("错误：").size());
    EXPECT_EQ(line.substr(0, line.find('\n')), message) << err;
    return event["code"].string();
}

// Brings `target` into being as a name for `port`, `after_ms` from now, from a thread of its
// own: a port that appears late.
class LatePort {
public:
    LatePort(const std::filesystem::path& link, const std::string& port, int after_ms)
        : _thread([=] {
              std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
              std::filesystem::create_symlink(port, link);
          }) {}
    ~LatePort() { _thread.join(); }
    LatePort(const LatePort&) = delete;
    LatePort& operator=(const LatePort&) = delete;

private:
    std::thread _thread;
};

}  // namespace

TEST(Scripting, VersionOnBothParsers) {
    vqsim::VirtualAdapter adapter;
    const std::string version = std::string("vqcli ") + VQCLI_VERSION + "\n";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--version"},
             {"upgrade", "--version"},
             {"--port", adapter.port(), "AT", "--version"},
             {"--jsonl", "--version"},
             {"upgrade", "fw.vup", "--port", adapter.port(), "--version"}}) {
        auto r = run_vqcli(args);
        EXPECT_EQ(r.status, 0) << args.front();
        EXPECT_EQ(r.out, version);
        EXPECT_EQ(r.err, "");
    }
    auto bytes = adapter.engine().received();
    EXPECT_TRUE(bytes.empty());
}

TEST(Scripting, AnAtCommandIsOneObject) {
    vqsim::VirtualAdapter adapter;
    const std::string& p = adapter.port();
    struct Case {
        std::vector<std::string> args;
        std::string command;
        int status;
    };
    const Case cases[] = {
        {{"--jsonl", "--port", p, "AT+INFO?"}, "AT+INFO?", 0},
        {{"--port", p, "AT+NOPE", "--jsonl"}, "AT+NOPE", 1},
        {{"--jsonl", "--port", p, "name", "台架 1"}, "AT+NAME=\"台架 1\"", 0},
        {{"--jsonl", "--port", p, "name"}, "AT+NAME?", 0},
    };
    for (const Case& c : cases) {
        auto r = run_vqcli(c.args);
        EXPECT_EQ(r.status, c.status) << c.command << r.err;
        const auto lines = json::parse_lines(r.out);
        ASSERT_EQ(lines.size(), 1u) << r.out;
        const json::Value& o = lines.front();
        EXPECT_EQ(o.keys(), (std::vector<std::string>{"port", "command", "reply", "status"}));
        EXPECT_EQ(o["port"].string(), p);
        EXPECT_EQ(o["command"].string(), c.command);
        EXPECT_EQ(o["status"].number(), c.status);
        // The reply is what the same command prints without --jsonl.
        std::vector<std::string> plain;
        for (const std::string& a : c.args)
            if (a != "--jsonl") plain.push_back(a);
        EXPECT_EQ(o["reply"].string() + "\n", run_vqcli(plain).out);
    }
    EXPECT_EQ(json::parse_lines(run_vqcli({"--jsonl", "--port", p, "name"}).out)
                  .front()["reply"]
                  .string(),
              "\"台架 1\"");
}

class ScriptingDiscovery : public AttachedAdapters {
protected:
    struct Result {
        int status;
        std::string out, err;
        double seconds;
    };
    static Result run(const std::vector<std::string>& args) {
        std::ostringstream out, err;
        Stopwatch watch;
        int status = vqcli::run_cli(args, out, err);
        return {status, out.str(), err.str(), watch.seconds()};
    }
    static vqsim::AdapterConfig named(const std::string& alias, const std::string& uid) {
        vqsim::AdapterConfig config;
        config.alias = alias;
        config.uid = uid;
        return config;
    }
    QuickWaits quick;
};

TEST_F(ScriptingDiscovery, ListIsOneObjectPerAdapterWithTheKeysOfTheJsonList) {
    EXPECT_EQ(run({"list", "--jsonl"}).out, "");
    attach("ttyACM0", named("台架", "00112233445566778899AABB"));
    attach("ttyACM1", named("", "AABBCCDDEEFF001122334455"));
    const auto r = run({"list", "--jsonl"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = json::parse_lines(r.out);
    const json::Value list = json::parse(run({"list", "--json"}).out);
    ASSERT_EQ(lines.size(), 2u);
    ASSERT_EQ(list.array().size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(lines[i].keys(),
                  (std::vector<std::string>{"port", "uid", "name", "model", "version"}));
        EXPECT_EQ(lines[i].keys(), list.array()[i].keys());
        for (const std::string& key : lines[i].keys())
            EXPECT_EQ(lines[i][key].string(), list.array()[i][key].string()) << key;
    }
    EXPECT_EQ(lines[0]["port"].string(), port("ttyACM0"));
    EXPECT_EQ(lines[0]["name"].string(), "台架");
    // --json is as it was: one line, the list.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
}

// Every code of the table, each from a failing run of its own.
TEST_F(ScriptingDiscovery, EveryCodeFromAFailingRun) {
    set_test_limit(60);
    TempDir dir;
    const auto package = make_package(dir, 100);
    write_file(dir.path() / "short.vup", "VQM1");
    write_file(dir.path() / "fw.bin", read_file(package));
    auto config = [](vqsim::AtFault fault) {
        vqsim::AdapterConfig c;
        c.at.fault = fault;
        return c;
    };
    vqsim::VirtualAdapter good, silent(config(vqsim::AtFault::silent)),
        stuck(config(vqsim::AtFault::silent)), garbled(config(vqsim::AtFault::invalid_utf8)),
        leaving(config(vqsim::AtFault::hang_up)), booted(in_bootloader()),
        nacking(in_bootloader(vqsim::BootFault::nack, 1)),
        bad_magic(in_bootloader(vqsim::BootFault::bad_magic)),
        mute_bootloader(in_bootloader(vqsim::BootFault::silent));
    const std::string pkg = package.string();
    struct Case {
        std::string code;
        std::vector<std::string> args;
        int status = 2;
        SignalAt signal = {};
    };
    const std::vector<Case> cases = {
        {"usage", {"--jsonl", "--bogus", "AT"}},
        {"usage", {"upgrade", pkg, "--bootloader", "--jsonl"}},
        {"bad-argument", {"--jsonl", "--port", good.port(), "name", "a\"b"}},
        {"bad-argument", {"--jsonl", "--port", good.port(), "AT", "extra"}},
        {"no-device", {"--jsonl", "--port", "/dev/vq-missing", "AT"}},
        {"serial", {"--jsonl", "--port", "/dev/null", "AT"}},
        {"no-reply", {"--jsonl", "--port", silent.port(), "--timeout", "200", "AT"}},
        {"bad-reply", {"--jsonl", "--port", garbled.port(), "AT"}},
        {"disconnected", {"--jsonl", "--port", leaving.port(), "AT"}},
        {"no-package", {"upgrade", (dir.path() / "none.vup").string(), "--jsonl"}},
        {"bad-package", {"upgrade", (dir.path() / "short.vup").string(), "--jsonl"}},
        {"failed", {"upgrade", (dir.path() / "fw.bin").string(), "--jsonl"}},
        {"bootloader-nack", {"upgrade", pkg, "--bootloader", "--port", nacking.port(), "--jsonl"}},
        {"bad-reply", {"upgrade", pkg, "--bootloader", "--port", bad_magic.port(), "--jsonl"}},
        {"no-reply",
         {"upgrade", pkg, "--bootloader", "--port", mute_bootloader.port(), "--timeout", "200",
          "--jsonl"}},
        {"interrupted",
         {"--jsonl", "--port", stuck.port(), "--timeout", "10000", "AT"},
         130,
         {SIGINT, 3.0}},  // well inside the wait, and after a slow (sanitized, loaded) start
    };
    for_each_at_once(cases, [](const Case& c) {
        auto r = run_vqcli(c.args, {}, c.signal);
        EXPECT_EQ(r.status, c.status) << c.code << ": " << r.err;
        EXPECT_EQ(error_code(r.out, r.err), c.code) << r.out << r.err;
    });

    // An adapter left in its bootloader: AT is half a packet header to it, which the second
    // look's HELLO completes (and the bootloader drops); AT+INFO? is a whole header and is
    // answered with a packet.
    run_vqcli({"--port", booted.port(), "--timeout", "300", "AT"});
    {
        auto r = run_vqcli({"--jsonl", "--port", booted.port(), "--timeout", "300", "AT+INFO?"});
        EXPECT_EQ(error_code(r.out, r.err), "in-bootloader") << r.err;
    }
    // A port that another program holds.
    {
        const int fd = ::open(good.port().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        auto r = run_vqcli({"--jsonl", "--port", good.port(), "AT"});
        ::close(fd);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(error_code(r.out, r.err), "busy") << r.err;
    }
    // A port this user may not open, as an unprivileged user.
    {
        const std::string report = run_in_child([&](int channel) {
                                       if (!become_nobody()) return 3;
                                       const auto r = run({"--jsonl", "--port", good.port(), "AT"});
                                       return write_all(channel, r.out + '\0' + r.err) ? 0 : 4;
                                   }).out;
        const std::size_t nul = report.find('\0');
        ASSERT_NE(nul, std::string::npos) << report;
        EXPECT_EQ(error_code(report.substr(0, nul), report.substr(nul + 1)), "permission")
            << report;
    }
    // Discovery: none, two where one is asked for, none that the alias matches.
    auto r = run({"--jsonl", "AT"});
    EXPECT_EQ(error_code(r.out, r.err), "no-device");
    attach("ttyACM0", named("bench", "00112233445566778899AABB"));
    attach("ttyACM1", named("bench", "AABBCCDDEEFF001122334455"));
    r = run({"--jsonl", "AT"});
    EXPECT_EQ(error_code(r.out, r.err), "ambiguous");
    r = run({"--jsonl", "--name", "bench", "AT"});
    EXPECT_EQ(error_code(r.out, r.err), "ambiguous");
    r = run({"--jsonl", "--name", "other", "AT"});
    EXPECT_EQ(error_code(r.out, r.err), "no-device");
    // Without --jsonl standard output has no event.
    EXPECT_EQ(run({"--name", "other", "AT"}).out, "");
    EXPECT_EQ(run_vqcli({"--port", "/dev/vq-missing", "AT"}).out, "");
}

// A port that appears 1.5 s after the start: found within a wait of 2 s, not within one of 1 s.
TEST(Scripting, WaitForAPortThatAppearsLate) {
    vqsim::VirtualAdapter adapter;
    TempDir dir;
    {
        const auto link = dir.path() / "late";
        LatePort late(link, adapter.port(), 1500);
        auto r = run_vqcli({"--jsonl", "--wait", "2000", "--port", link.string(), "AT"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_GE(r.seconds, 1.5);
        EXPECT_LT(r.seconds, 2.0);
        const auto lines = json::parse_lines(r.out);
        ASSERT_EQ(lines.size(), 1u) << r.out;
        EXPECT_EQ(lines.front()["reply"].string(), "OK");
    }
    {
        const auto link = dir.path() / "later";
        LatePort late(link, adapter.port(), 1500);
        auto r = run_vqcli({"--jsonl", "--wait", "1000", "--port", link.string(), "AT"});
        EXPECT_EQ(r.status, 2);
        EXPECT_GE(r.seconds, 1.0);
        EXPECT_LT(r.seconds, 1.5);
        EXPECT_EQ(error_code(r.out, r.err), "no-device") << r.err;
        EXPECT_TRUE(r.err.starts_with("错误：无法打开串口 " + link.string())) << r.err;
    }
}

TEST(Scripting, AWaitIsBoundedAndEndsAtCtrlC) {
    vqsim::AdapterConfig config;
    config.at.fault = vqsim::AtFault::silent;
    vqsim::VirtualAdapter silent(config);
    // An adapter that never answers: the wait's bound, not the read timeout's, ends the wait;
    // the second look at the silent port (2.5 s at most) follows, as it does without --wait.
    auto r = run_vqcli({"--wait", "800", "--timeout", "3000", "--port", silent.port(), "AT"});
    EXPECT_EQ(r.status, 2);
    EXPECT_GE(r.seconds, 0.8 + 2.5);
    EXPECT_LT(r.seconds, 1.4 + 2.5);
    EXPECT_TRUE(r.err.starts_with("错误：等待 VQ HUB R3 响应超时\n")) << r.err;
    // Without --wait a missing port fails at once, as ever.
    r = run_vqcli({"--port", "/dev/vq-missing", "AT"});
    EXPECT_LT(r.seconds, 0.5);
    // Ctrl-C ends a long wait.
    r = run_vqcli({"--jsonl", "--wait", "20000", "--port", "/dev/vq-missing", "AT"}, {},
                  {SIGINT, 0.5});
    EXPECT_EQ(r.status, 130);
    EXPECT_LT(r.seconds_after_signal, 0.5);
    EXPECT_EQ(error_code(r.out, r.err), "interrupted");
}

// Discovery by alias, and list, wait for an adapter that is attached 1.5 s late.
TEST_F(ScriptingDiscovery, WaitForAnAdapterAttachedLate) {
    // list waits for an adapter; none by the bound is the empty list.
    auto r = run({"list", "--wait", "600"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "PORT\tUID\tNAME\tMODEL\tVERSION\n");
    EXPECT_GE(r.seconds, 0.6);
    EXPECT_LT(r.seconds, 1.2);

    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        attach("ttyACM0", named("bench", "00112233445566778899AABB"));
    });
    r = run({"--jsonl", "--wait", "1000", "--name", "bench", "AT"});
    EXPECT_EQ(r.status, 2);
    EXPECT_GE(r.seconds, 1.0);
    EXPECT_EQ(error_code(r.out, r.err), "no-device");
    r = run({"--wait", "3000", "--name", "bench", "AT"});
    late.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_LT(r.seconds, 2.5);
}
