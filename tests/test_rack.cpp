// vqcli upgrade for a rack: several virtual adapters behind the test's own USB tree.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "attached_adapters.hpp"
#include "core/cli.hpp"
#include "json_reader.hpp"
#include "posix_support.hpp"
#include "serial/interrupt.hpp"

using namespace testing_support;

namespace {

struct RackRun {
    int status;
    std::string out, err;
};

// The result lines and the summary, without the progress lines.
std::string results(const std::string& out) {
    std::istringstream lines(out);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("] [BOOT] ") == std::string::npos &&
            line.find("] 请求进入 Bootloader：") == std::string::npos) {
            kept += line + "\n";
        }
    }
    return kept;
}

std::vector<std::string> sent_lines(const vqsim::VirtualAdapter& a) {
    return a.engine().at_commands();
}

const std::vector<std::string> PROBE = {"AT+INFO?", "AT+UID?", "AT+NAME?"};

}  // namespace

class Rack : public AttachedAdapters {
protected:
    // Each adapter its own UID and alias: ttyACM<n>, UID ...0<n>, alias bench<n>.
    vqsim::VirtualAdapter& add(int n, vqsim::AdapterConfig config = {}) {
        config.uid = "00000000000000000000000" + std::to_string(n);
        config.alias = "bench" + std::to_string(n);
        return attach("ttyACM" + std::to_string(n), config);
    }
    static std::string uid(int n) { return "00000000000000000000000" + std::to_string(n); }
    RackRun run(std::vector<std::string> args) {
        std::ostringstream out, err;
        args.insert(args.begin(), {"upgrade", package.string()});
        const int status = vqcli::run_cli(args, out, err);
        return {status, out.str(), err.str()};
    }
    std::string ok(int n, const std::string& to = "1.2.0") const {
        return "[" + port("ttyACM" + std::to_string(n)) + "] 成功：UID " + uid(n) + "，别名 bench" +
               std::to_string(n) + "，1.1.0 → " + to + "\n";
    }

    QuickWaits quick;
    TempDir dir;
    std::filesystem::path package = make_package(dir, 2500);
};

// --all: every adapter discovery lists, each with its own session, its lines named by its
// port; one result line each, then the summary.
TEST_F(Rack, AllUpgradesEveryAdapterFound) {
    add(0);
    add(1);
    add(2);
    const RackRun r = run({"--all"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(results(r.out), ok(0) + ok(1) + ok(2) + "共 3 个适配器：成功 3，跳过 0，失败 0\n");
    EXPECT_EQ(r.err, "");
    for (const auto& a : adapters) {
        EXPECT_EQ(a->engine().version(), "1.2.0");
    }
    EXPECT_NE(r.out.find("[" + port("ttyACM1") + "] [BOOT] WRITE 2500/2500\n"), std::string::npos);
}

// Repeated --uid: the adapters named, and no other; --jobs 1 takes them one at a time.
TEST_F(Rack, RepeatedUidsChooseThoseAdaptersOnly) {
    add(0);
    add(1);
    auto& untouched = add(2);
    const RackRun r = run({"--uid", uid(1), "--uid", uid(0), "--jobs", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(results(r.out), ok(1) + ok(0) + "共 2 个适配器：成功 2，跳过 0，失败 0\n");
    EXPECT_EQ(sent_lines(untouched), PROBE);  // discovery's questions only
    EXPECT_TRUE(untouched.engine().boot_requests().empty());
    // A value that does not select exactly one adapter refuses the run before any trigger.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // back from REBOOT
    const RackRun refused = run({"--uid", uid(0), "--uid", "0000000000000000000000FF"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(
        refused.err.starts_with("错误：--uid 0000000000000000000000FF 匹配到 0 个适配器；"
                                "没有向任何适配器发送升级请求\n"))
        << refused.err;
    EXPECT_EQ(adapters[0]->engine().boot_requests().size(), 8u);  // the first run's only
}

// --skip-same: an adapter already at the package's version is not triggered: it gets
// discovery's questions and nothing else.
TEST_F(Rack, SkipSameSendsNothingToAnAdapterAtThePackagesVersion) {
    add(0);
    vqsim::AdapterConfig current;
    current.version = "1.2.0";
    auto& same = add(1, current);
    const RackRun r = run({"--all", "--skip-same"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(results(r.out),
              ok(0) + "[" + port("ttyACM1") + "] 跳过：UID " + uid(1) +
                  "，别名 bench1，已是 1.2.0\n共 2 个适配器：成功 1，跳过 1，失败 0\n");
    EXPECT_EQ(sent_lines(same), PROBE);
    EXPECT_TRUE(same.engine().received().size() > 0);
    EXPECT_TRUE(same.engine().boot_requests().empty());
}

// --verify: the adapter is found again after REBOOT and its version read; one whose
// firmware did not take fails with what it runs.
TEST_F(Rack, VerifyReportsTheVersionFoundAfterTheReboot) {
    add(0);
    vqsim::AdapterConfig stuck;
    stuck.keep_version = true;
    add(1, stuck);
    const RackRun r = run({"--all", "--verify"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(results(r.out), ok(0) + "[" + port("ttyACM1") + "] 失败：UID " + uid(1) +
                                  "，别名 bench1，1.1.0：REBOOT 后它运行的是 1.1.0，不是升级包的 "
                                  "1.2.0\n共 2 个适配器：成功 1，跳过 0，失败 1\n");
    EXPECT_EQ(r.err,
              "错误：[" + port("ttyACM1") +
                  "] REBOOT 后它运行的是 1.1.0，不是升级包的 1.2.0\n"
                  "提示：新固件没有生效：再升级一次；仍是如此时，请检查升级包是否适用于它\n");
}

// --all with a port that has the adapter's USB ID and does not answer: it is named with what
// happened there, the others are upgraded, and the run cannot end as if the rack were done.
TEST_F(Rack, ASilentPortAmongThemIsNamedAndFailsTheRun) {
    add(0);
    vqsim::AdapterConfig silent;
    silent.at.fault = vqsim::AtFault::silent;
    add(1, silent);
    const RackRun r = run({"--all"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(results(r.out), ok(0) + "共 1 个适配器：成功 1，跳过 0，失败 0\n");
    EXPECT_TRUE(r.err.starts_with("提示：串口 " + port("ttyACM1") +
                                  "（USB ID 0483:5740）已打开，"
                                  "发送 AT+INFO? 后 200 ms 内没有收到任何字节"))
        << r.err;
}

// Ctrl-C stops every session; each adapter left in its bootloader gets its own resume command.
TEST_F(Rack, CtrlCStopsEverySessionAndNamesEachWayBack) {
    vqsim::AdapterConfig slow;
    slow.boot.verify_ms = 2000;  // each sits in VERIFY when Ctrl-C comes
    add(0, slow);
    add(1, slow);
    const ChildResult child = run_in_child([&](int channel) {
        std::thread ctrl_c([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            serial::request_interrupt();
        });
        const RackRun r = run({"--all"});
        ctrl_c.join();
        write_all(channel, r.out + '\0' + r.err);
        return r.status;
    });
    ASSERT_TRUE(WIFEXITED(child.wait_status));
    EXPECT_EQ(WEXITSTATUS(child.wait_status), 130);
    const std::string out = child.out.substr(0, child.out.find('\0'));
    const std::string err = child.out.substr(child.out.find('\0') + 1);
    EXPECT_NE(out.find("共 2 个适配器：成功 0，跳过 0，失败 2\n"), std::string::npos) << out;
    for (int n : {0, 1}) {
        const std::string p = port("ttyACM" + std::to_string(n));
        EXPECT_NE(
            err.find("错误：[" + p + "] 操作已中断\n提示：VQ HUB R3 正停留在 Bootloader 中（串口 " +
                     p + "）；继续升级请运行：vqcli upgrade " + package.string() +
                     " --bootloader --port " + p + "\n"),
            std::string::npos)
            << err;
    }
}

// Two racks upgraded side by side, each a process of its own: neither drops the other's
// adapters for the moments the other's discovery holds them.
TEST_F(Rack, TwoRacksSideBySide) {
    for (int n = 0; n < 4; ++n)
        add(n);
    const auto rack = [&](int first, int second) {
        return run_vqcli_quick(
            {"upgrade", package.string(), "--uid", uid(first), "--uid", uid(second)},
            {sys.quick_root()}, {}, 30);
    };
    const auto [a, b] = side_by_side([&] { return rack(0, 1); }, [&] { return rack(2, 3); });
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    for (const auto& adapter : adapters) {
        EXPECT_EQ(adapter->engine().version(), "1.2.0");
    }
}

// A --port that discovery does not list (no USB identity here) is asked itself, as a command
// on it would be; --verify then looks for it under its name.
TEST_F(Rack, APortDiscoveryDoesNotListIsAskedItself) {
    add(0);
    vqsim::AdapterConfig loose;
    loose.uid = "0000000000000000000000FF";
    vqsim::VirtualAdapter outside(loose);
    const RackRun r = run({"--port", outside.port(), "--port", port("ttyACM0"), "--verify"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(results(r.out), "[" + outside.port() +
                                  "] 成功：UID 0000000000000000000000FF，别名 （无）"
                                  "，1.1.0 → 1.2.0\n" +
                                  ok(0) + "共 2 个适配器：成功 2，跳过 0，失败 0\n");
    EXPECT_EQ(outside.engine().version(), "1.2.0");
}

// With --jsonl: each adapter's steps as progress events named by its port, a result event
// each in the order the adapters were chosen, then the summary; standard output holds nothing
// else, and the error lines stay on standard error.
TEST_F(Rack, JsonLinesGiveEachAdaptersResultAndTheSummary) {
    add(0);
    vqsim::AdapterConfig current;
    current.version = "1.2.0";
    add(1, current);
    vqsim::AdapterConfig stuck;
    stuck.keep_version = true;
    add(2, stuck);
    const RackRun r = run({"--all", "--skip-same", "--verify", "--jsonl"});
    EXPECT_EQ(r.status, 2);
    const auto lines = json::parse_lines(r.out);
    std::vector<json::Value> results;
    for (const json::Value& line : lines) {
        if (line["event"].string() == "result") results.push_back(line);
    }
    ASSERT_EQ(results.size(), 3u) << r.out;
    struct Expected {
        std::string status, from;
        bool to_known;
    };
    const Expected expected[] = {
        {"ok", "1.1.0", true}, {"skipped", "1.2.0", true}, {"failed", "1.1.0", false}};
    for (int n = 0; n < 3; ++n) {
        const json::Value& result = results[static_cast<std::size_t>(n)];
        EXPECT_EQ(result.keys(),
                  (std::vector<std::string>{"event", "port", "uid", "alias", "status", "from", "to",
                                            "code", "message"}));
        EXPECT_EQ(result["port"].string(), port("ttyACM" + std::to_string(n)));
        EXPECT_EQ(result["uid"].string(), uid(n));
        EXPECT_EQ(result["alias"].string(), "bench" + std::to_string(n));
        EXPECT_EQ(result["status"].string(), expected[n].status) << n;
        EXPECT_EQ(result["from"].string(), expected[n].from);
        if (expected[n].to_known) {
            EXPECT_EQ(result["to"].string(), "1.2.0");
        }
        EXPECT_EQ(result["to"].is_null(), !expected[n].to_known);
        EXPECT_EQ(result["code"].is_null(), n != 2);
    }
    EXPECT_EQ(results[2]["code"].string(), "failed");
    EXPECT_EQ(results[2]["message"].string(), "REBOOT 后它运行的是 1.1.0，不是升级包的 1.2.0");
    // Progress for the two that were written, none for the one skipped.
    std::map<std::string, std::vector<std::string>> stages;
    for (const json::Value& line : lines) {
        if (line["event"].string() == "progress") {
            stages[line["port"].string()].push_back(line["stage"].string());
            EXPECT_EQ(line["total"].number(), 2500);
        }
    }
    EXPECT_EQ(stages.size(), 2u);
    EXPECT_EQ(stages[port("ttyACM0")].front(), "trigger");
    EXPECT_EQ(stages[port("ttyACM2")].back(), "reboot");
    const json::Value& summary = lines.back();
    EXPECT_EQ(summary.keys(), (std::vector<std::string>{"event", "ok", "skipped", "failed"}));
    EXPECT_EQ(summary["event"].string(), "summary");
    EXPECT_EQ(summary["ok"].number(), 1);
    EXPECT_EQ(summary["skipped"].number(), 1);
    EXPECT_EQ(summary["failed"].number(), 1);
    EXPECT_TRUE(r.err.starts_with("错误：[" + port("ttyACM2") + "] REBOOT 后")) << r.err;
}

// A reader that takes nothing for a while (a script busy elsewhere): progress events are lost
// whole, never a part of one, and every result and the summary still reach it.
TEST_F(Rack, ASlowReaderStillGetsEveryResult) {
    set_test_limit(60);
    for (int n = 0; n < 3; ++n)
        add(n);
    const std::string big = make_package(dir, 100 * 1024).string();
    SmallPipe pipe;
    std::string out;
    std::thread reader([&] {
        pipe.wait_full(20, 256);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        out = read_to_end(pipe.read_end);
        pipe.read_end = -1;
    });
    const ProcessResult r = run_process(VQCLI_QUICK_EXE, {"upgrade", big, "--all", "--jsonl"}, 40,
                                        {sys.quick_root()}, pipe.write_end);
    ::close(pipe.write_end);
    pipe.write_end = -1;
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("无法显示升级进度"), std::string::npos) << r.err;
    const auto lines = json::parse_lines(out);  // every line whole
    std::size_t results = 0;
    for (const json::Value& line : lines)
        results += line["event"].string() == "result" && line["status"].string() == "ok";
    EXPECT_EQ(results, 3u) << out;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["event"].string(), "summary");
    EXPECT_EQ(lines.back()["ok"].number(), 3);
    EXPECT_LT(lines.size(), 3u * (100 + 8) + 1);  // some progress was given up
}
