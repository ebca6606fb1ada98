// What a script reads: --version, the JSON Lines of --jsonl (every object read back as JSON)
// with the code of every kind of failure, and --wait on both sides of its bound.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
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

const std::vector<std::string> RESULT_KEYS = {"event", "port", "uid",  "alias",  "status",
                                              "from",  "to",   "code", "message"};
const std::vector<std::string> PROGRESS_KEYS = {"event", "port", "uid", "stage", "done", "total"};

bool has_key(const json::Value& object, const std::string& key) {
    const auto keys = object.keys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The failure that ends `out`: the error event of a run that reached no adapter, or the failed
// result of the upgrade that reached one, never both. Checked for its keys and for its message
// being the text of the error line on `err`; its code.
std::string error_code(const std::string& out, const std::string& err) {
    const std::vector<json::Value> lines = json::parse_lines(out);
    if (lines.empty()) return "(no JSON line)";
    const json::Value& event = lines.back();
    if (!has_key(event, "event")) return "(no event last)";
    if (event["event"].string() == "result") {
        EXPECT_EQ(event.keys(), RESULT_KEYS) << out;
        EXPECT_EQ(event["status"].string(), "failed");
        for (const json::Value& line : lines)
            EXPECT_NE(line["event"].string(), "error") << out;
    } else {
        EXPECT_EQ(event.keys(), (std::vector<std::string>{"event", "code", "message"})) << out;
        EXPECT_EQ(event["event"].string(), "error");
    }
    const std::string message = event["message"].string();
    const std::string usage_mark = ": error: ";
    const std::size_t usage_at = err.find(usage_mark);
    const std::string line = usage_at != std::string::npos
                                 ? err.substr(usage_at + usage_mark.size())
                                 : err.substr(std::string("错误：").size());
    EXPECT_EQ(line.substr(0, line.find('\n')), message) << err;
    return event["code"].string();
}

// The progress events of one adapter's upgrade, all of them before its result: their stages in
// order, each counting against `total`, `done` rising to it.
std::vector<std::string> stages(const std::vector<json::Value>& lines, const std::string& port,
                                long long total) {
    std::vector<std::string> seen;
    long long done = 0;
    for (const json::Value& line : lines) {
        if (line["event"].string() != "progress" || line["port"].string() != port) continue;
        EXPECT_EQ(line.keys(), PROGRESS_KEYS);
        EXPECT_EQ(line["total"].number(), total);
        EXPECT_GE(line["done"].number(), done) << line["stage"].string();
        done = line["done"].number();
        seen.push_back(line["stage"].string());
    }
    EXPECT_EQ(done, total) << port;
    return seen;
}

const std::vector<std::string> ALL_STAGES = {"trigger", "hello",  "prepare", "write", "write",
                                             "write",   "verify", "commit",  "reboot"};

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

// An upgrade with --jsonl: its steps as progress events, then one result; standard output
// holds nothing else.
TEST_F(ScriptingDiscovery, AnUpgradeIsItsStepsThenOneResult) {
    TempDir dir;
    const std::string pkg = make_package(dir, 2500).string();
    attach("ttyACM0", named("bench", "00112233445566778899AABB"));
    auto r = run({"upgrade", pkg, "--name", "bench", "--jsonl"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto lines = json::parse_lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(stages(lines, port("ttyACM0"), 2500), ALL_STAGES);
    for (const json::Value& line : lines) {
        if (line["event"].string() == "progress") {
            EXPECT_EQ(line["uid"].string(), "00112233445566778899AABB");
        }
    }
    ASSERT_EQ(lines.size(), ALL_STAGES.size() + 1);
    const json::Value& result = lines.back();
    EXPECT_EQ(result.keys(), RESULT_KEYS);
    EXPECT_EQ(result["event"].string(), "result");
    EXPECT_EQ(result["status"].string(), "ok");
    EXPECT_EQ(result["port"].string(), port("ttyACM0"));
    EXPECT_EQ(result["uid"].string(), "00112233445566778899AABB");
    EXPECT_EQ(result["alias"].string(), "bench");
    EXPECT_EQ(result["from"].string(), "1.1.0");
    EXPECT_EQ(result["to"].string(), "1.2.0");
    EXPECT_TRUE(result["code"].is_null());
    EXPECT_TRUE(result["message"].is_null());

    // A port named, or a bootloader, is not asked before the upgrade: what it is, is unknown.
    vqsim::VirtualAdapter booted(in_bootloader());
    r = run({"upgrade", pkg, "--bootloader", "--port", booted.port(), "--jsonl"});
    EXPECT_EQ(r.status, 0) << r.err;
    lines = json::parse_lines(r.out);
    EXPECT_EQ(stages(lines, booted.port(), 2500),
              std::vector<std::string>(ALL_STAGES.begin() + 1, ALL_STAGES.end()));
    ASSERT_EQ(lines.back().keys(), RESULT_KEYS);
    for (const char* unknown : {"uid", "alias", "from"})
        EXPECT_TRUE(lines.back()[unknown].is_null()) << unknown;
    EXPECT_EQ(lines.back()["to"].string(), "1.2.0");
}

// --dry-run: the package, and what an upgrade would do to each adapter; nothing is sent to them
// but discovery's questions, and without a selection no port is opened at all.
TEST_F(ScriptingDiscovery, ADryRunAsksOnlyDiscoverysQuestions) {
    TempDir dir;
    const std::string pkg = make_package(dir, 2500).string();
    auto& older = attach("ttyACM0", named("bench", "00112233445566778899AABB"));
    vqsim::AdapterConfig current = named("", "AABBCCDDEEFF001122334455");
    current.version = "1.2.0";
    auto& same = attach("ttyACM1", current);
    const std::vector<std::string> probe = {"AT+INFO?", "AT+UID?", "AT+NAME?"};

    auto r = run({"upgrade", pkg, "--all", "--skip-same", "--dry-run", "--jsonl"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = json::parse_lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    const json::Value& package = lines[0];
    EXPECT_EQ(package.keys(),
              (std::vector<std::string>{"event", "file_name", "file_type", "file_size",
                                        "product_text", "version_text", "app_base", "payload_size",
                                        "block_size", "blocks", "encryption", "payload_crc32"}));
    EXPECT_EQ(package["event"].string(), "package");
    EXPECT_EQ(package["file_size"].number(), 72 + 2500);
    EXPECT_EQ(package["version_text"].string(), "1.2.0");
    EXPECT_EQ(package["app_base"].number(), 0x08010000);
    EXPECT_EQ(package["blocks"].number(), 3);
    const std::vector<std::string> plan_keys = {"event", "port", "uid",   "alias",
                                                "from",  "to",   "action"};
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(lines[i].keys(), plan_keys);
        EXPECT_EQ(lines[i]["event"].string(), "plan");
        EXPECT_EQ(lines[i]["to"].string(), "1.2.0");
    }
    EXPECT_EQ(lines[1]["port"].string(), port("ttyACM0"));
    EXPECT_EQ(lines[1]["from"].string(), "1.1.0");
    EXPECT_EQ(lines[1]["action"].string(), "upgrade");
    EXPECT_EQ(lines[2]["uid"].string(), "AABBCCDDEEFF001122334455");
    EXPECT_EQ(lines[2]["action"].string(), "skip");
    for (const auto* a : {&older, &same}) {
        EXPECT_EQ(a->engine().at_commands(), probe);
        EXPECT_TRUE(a->engine().boot_requests().empty());
    }

    // As text; a named adapter alone, and without --skip-same, is an upgrade whatever it runs.
    r = run({"upgrade", pkg, "--uid", "AABBCCDDEEFF001122334455", "--dry-run"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("升级包：" + std::filesystem::path(pkg).filename().string() +
                                  "（.vup，2572 字节）\n型号：VQ HUB R3\n版本：1.2.0\n"
                                  "APP 基地址：0x08010000\n"
                                  "Payload：2500 字节，3 块（每块 1024 字节；包头块大小 1024）\n"))
        << r.out;
    EXPECT_TRUE(
        r.out.ends_with("[" + port("ttyACM1") +
                        "] 将升级：UID AABBCCDDEEFF001122334455，别名 （无），"
                        "1.2.0 → 1.2.0\n共 1 个适配器：将升级 1，将跳过 0；没有发送升级请求\n"))
        << r.out;

    // No selection: the package alone, no port opened.
    const std::size_t before = older.engine().received().size();
    r = run({"upgrade", pkg, "--dry-run", "--jsonl"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse_lines(r.out).size(), 1u);
    EXPECT_EQ(older.engine().received().size(), before);
    // An adapter asked for that is not there: the usual refusal.
    r = run({"upgrade", pkg, "--name", "other", "--dry-run", "--jsonl"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(error_code(r.out, r.err), "no-device") << r.err;
    EXPECT_TRUE(older.engine().boot_requests().empty());
}

// A package one byte short, or one byte long, of what its header says is refused before any
// port is opened; the package itself is described.
TEST(Scripting, ADryRunRefusesACutPackage) {
    vqsim::VirtualAdapter adapter;
    TempDir dir;
    const std::string sound = read_file(make_package(dir, 2500));
    struct Case {
        std::string name, bytes;
        int status;
    };
    const Case cases[] = {
        {"sound.vup", sound, 0},
        {"short.vup", sound.substr(0, sound.size() - 1), 2},
        {"long.vup", sound + "x", 2},
        {"header.vup", sound.substr(0, 71), 2},
    };
    for (const Case& c : cases) {
        const auto path = dir.path() / c.name;
        write_file(path, c.bytes);
        auto r =
            run_vqcli({"upgrade", path.string(), "--port", adapter.port(), "--dry-run", "--jsonl"});
        EXPECT_EQ(r.status, c.status) << c.name << r.err;
        const auto lines = json::parse_lines(r.out);
        if (c.status == 0) {
            ASSERT_EQ(lines.size(), 2u) << r.out;
            EXPECT_EQ(lines[0]["event"].string(), "package");
            EXPECT_EQ(lines[1]["action"].string(), "upgrade");
        } else {
            EXPECT_EQ(lines.size(), 1u) << r.out;
            EXPECT_EQ(error_code(r.out, r.err), "bad-package") << c.name;
        }
    }
    EXPECT_EQ(adapter.engine().at_commands(),
              (std::vector<std::string>{"AT+INFO?", "AT+UID?", "AT+NAME?"}));
    EXPECT_TRUE(adapter.engine().boot_requests().empty());
}

// upgrade --wait: an adapter attached 1.5 s late is upgraded within a wait of 3 s, not within
// one of 1 s; a rack's adapters are waited for alike.
TEST_F(ScriptingDiscovery, AnUpgradeWaitsForAnAdapterAttachedLate) {
    TempDir dir;
    const std::string pkg = make_package(dir, 2500).string();
    attach("ttyACM1", named("other", "AABBCCDDEEFF001122334455"));
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        attach("ttyACM0", named("bench", "00112233445566778899AABB"));
    });
    auto r = run({"upgrade", pkg, "--name", "bench", "--wait", "1000", "--jsonl"});
    EXPECT_EQ(r.status, 2);
    EXPECT_GE(r.seconds, 1.0);
    EXPECT_EQ(error_code(r.out, r.err), "no-device") << r.err;
    r = run({"upgrade", pkg, "--uid", "AABBCCDDEEFF001122334455", "--uid",
             "00112233445566778899AABB", "--dry-run", "--wait", "3000", "--jsonl"});
    late.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse_lines(r.out).size(), 3u) << r.out;
    r = run({"upgrade", pkg, "--name", "bench", "--wait", "3000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("升级成功\n")) << r.out;
}

// An upgrade's wait is bounded, and Ctrl-C ends it; no trigger goes out either way.
TEST(Scripting, AnUpgradesWaitIsBoundedAndEndsAtCtrlC) {
    TempDir dir;
    const std::string pkg = make_package(dir, 100).string();
    vqsim::AdapterConfig config;
    config.at.fault = vqsim::AtFault::silent;
    vqsim::VirtualAdapter silent(config);
    auto r = run_vqcli({"upgrade", pkg, "--wait", "800", "--port", silent.port(), "--jsonl"});
    EXPECT_EQ(r.status, 2);
    EXPECT_GE(r.seconds, 0.8);
    EXPECT_LT(r.seconds, 1.4);
    EXPECT_EQ(error_code(r.out, r.err), "no-reply") << r.err;
    EXPECT_TRUE(silent.engine().boot_requests().empty());
    r = run_vqcli({"upgrade", pkg, "--wait", "20000", "--port", "/dev/vq-missing", "--jsonl"}, {},
                  {SIGINT, 0.5});
    EXPECT_EQ(r.status, 130);
    EXPECT_LT(r.seconds_after_signal, 0.5);
    EXPECT_EQ(error_code(r.out, r.err), "interrupted");
}
