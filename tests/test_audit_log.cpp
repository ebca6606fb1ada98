// The audit log of --log / VQCLI_LOG: one record per adapter for every upgrade and every
// alias set, each line read back as JSON; the package's digest against sha256sum's; a log
// that cannot take records refuses the run before any byte reaches an adapter.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <regex>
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

const std::vector<std::string> KEYS = {"time", "host",   "vqcli",    "action", "port", "usb",
                                       "uid",  "alias",  "alias_to", "from",   "to",   "package",
                                       "size", "sha256", "result",   "code",   "ms"};

// Every line of the log, each checked for the keys every record has.
std::vector<json::Value> records(const std::filesystem::path& log) {
    std::error_code ignored;
    if (!std::filesystem::exists(log, ignored)) return {};
    const std::vector<json::Value> lines = json::parse_lines(read_file(log));
    for (const json::Value& r : lines) {
        EXPECT_EQ(r.keys(), KEYS);
    }
    return lines;
}

bool is_null(const json::Value& v) { return std::holds_alternative<std::nullptr_t>(v.data); }

// What sha256sum says of the file: the digest is checked against a program of its own.
std::string sha256sum(const std::filesystem::path& file) {
    const ProcessResult r = run_process("/usr/bin/sha256sum", {file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, 64);
}

std::string this_host() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

}  // namespace

// One upgrade, one record: the adapter as it was asked before the trigger, the package as
// read, the result. A second run appends; VQCLI_LOG names the log where --log is not given,
// and --log wins over it.
TEST(AuditLog, AnUpgradeIsOneRecordAppended) {
    TempDir dir;
    const auto package = make_package(dir, 3000);
    const auto log = dir.path() / "audit.log";
    vqsim::AdapterConfig config;
    config.uid = "00112233445566778899AABB";
    config.alias = "台架\x1b[2J";  // device text: kept, never interpreted
    vqsim::VirtualAdapter adapter(config);
    const auto before = std::chrono::system_clock::now();
    auto r = run_vqcli_quick(
        {"upgrade", package.string(), "--port", adapter.port(), "--log", log.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = records(log);
    ASSERT_EQ(lines.size(), 1u);
    const json::Value& rec = lines.front();
    EXPECT_EQ(rec["action"].string(), "upgrade");
    EXPECT_EQ(rec["port"].string(), adapter.port());
    EXPECT_TRUE(is_null(rec["usb"]));  // a pseudo-terminal is no USB device
    EXPECT_EQ(rec["uid"].string(), "00112233445566778899AABB");
    EXPECT_EQ(rec["alias"].string(), "台架\x1b[2J");
    EXPECT_TRUE(is_null(rec["alias_to"]));
    EXPECT_EQ(rec["from"].string(), "1.1.0");
    EXPECT_EQ(rec["to"].string(), "1.2.0");
    EXPECT_EQ(rec["package"].string(), package.filename().string());
    EXPECT_EQ(rec["size"].number(), static_cast<long long>(std::filesystem::file_size(package)));
    EXPECT_EQ(rec["sha256"].string(), sha256sum(package));
    EXPECT_EQ(rec["result"].string(), "ok");
    EXPECT_TRUE(is_null(rec["code"]));
    EXPECT_GE(rec["ms"].number(), 0);
    EXPECT_LT(rec["ms"].number(), static_cast<long long>(r.seconds * 1000) + 1);
    EXPECT_EQ(rec["host"].string(), this_host());
    EXPECT_EQ(rec["vqcli"].string(), VQCLI_VERSION);
    const std::string time = rec["time"].string();
    EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << time;
    std::tm tm{};
    ASSERT_NE(::strptime(time.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
    const auto at = std::chrono::system_clock::from_time_t(::timegm(&tm));
    EXPECT_GE(at, std::chrono::floor<std::chrono::seconds>(before));
    EXPECT_LE(at, std::chrono::system_clock::now());
    EXPECT_EQ(adapter.engine().version(), "1.2.0");

    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // back from REBOOT
    r = run_vqcli_quick({"upgrade", package.string(), "--port", adapter.port()},
                        {"VQCLI_LOG=" + log.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    lines = records(log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["from"].string(), "1.2.0");
    EXPECT_EQ(lines[1]["sha256"].string(), sha256sum(package));

    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const auto other = dir.path() / "other.log";
    r = run_vqcli_quick(
        {"upgrade", package.string(), "--port", adapter.port(), "--log", log.string()},
        {"VQCLI_LOG=" + other.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(records(log).size(), 3u);
    EXPECT_FALSE(std::filesystem::exists(other));
}

// A failed upgrade is recorded as failed, with the code of its failure; one that stopped
// before any adapter was chosen (a package refused) changed none and writes nothing.
TEST(AuditLog, AFailedUpgradeRecordsItsCode) {
    TempDir dir;
    const auto package = make_package(dir, 3000);
    write_file(dir.path() / "short.vup", "VQM1");
    vqsim::VirtualAdapter nacking(in_bootloader(vqsim::BootFault::nack, 1)),
        bad_magic(in_bootloader(vqsim::BootFault::bad_magic));
    const struct {
        std::string code;
        std::vector<std::string> args;
    } cases[] = {
        {"bootloader-nack", {"--bootloader", "--port", nacking.port()}},
        {"bad-reply", {"--bootloader", "--port", bad_magic.port()}},
        {"no-device", {"--port", "/dev/vq-missing"}},
    };
    for (const auto& c : cases) {
        const auto log = dir.path() / (c.code + ".log");
        std::vector<std::string> args = {"upgrade", package.string(), "--log", log.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_vqcli_quick(args);
        EXPECT_EQ(r.status, 2) << c.code << r.out << r.err;
        const auto lines = records(log);
        ASSERT_EQ(lines.size(), 1u) << c.code;
        EXPECT_EQ(lines[0]["result"].string(), "failed");
        EXPECT_EQ(lines[0]["code"].string(), c.code);
        EXPECT_EQ(lines[0]["sha256"].string(), sha256sum(package));
        EXPECT_EQ(lines[0]["to"].string(), "1.2.0");
    }
    // In its bootloader the adapter is not asked as the application: nothing known of it.
    const auto nacked = records(dir.path() / "bootloader-nack.log");
    EXPECT_TRUE(is_null(nacked[0]["uid"]));
    EXPECT_TRUE(is_null(nacked[0]["from"]));

    const auto log = dir.path() / "refused.log";
    const auto r = run_vqcli_quick({"upgrade", (dir.path() / "short.vup").string(), "--port",
                                    nacking.port(), "--log", log.string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(log), "");
}

// An alias set, as `name VALUE` or as AT+NAME= sent itself, is one record: the alias before
// and the one sent. Asking for the alias changes nothing and opens no log.
TEST(AuditLog, AnAliasSetIsOneRecord) {
    TempDir dir;
    const auto log = dir.path() / "audit.log";
    vqsim::AdapterConfig config;
    config.uid = "00112233445566778899AABB";
    config.alias = "old";
    vqsim::VirtualAdapter adapter(config);
    auto r = run_vqcli({"--port", adapter.port(), "--log", log.string(), "name", "台架 1"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_vqcli({"--port", adapter.port(), "AT+NAME=\"bench 2\""}, {"VQCLI_LOG=" + log.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = records(log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["action"].string(), "alias");
    EXPECT_EQ(lines[0]["uid"].string(), "00112233445566778899AABB");
    EXPECT_EQ(lines[0]["alias"].string(), "old");
    EXPECT_EQ(lines[0]["alias_to"].string(), "台架 1");
    EXPECT_EQ(lines[0]["from"].string(), "1.1.0");
    EXPECT_EQ(lines[0]["to"].string(), "1.1.0");
    for (const char* key : {"package", "size", "sha256", "code"})
        EXPECT_TRUE(is_null(lines[0][key])) << key;
    EXPECT_EQ(lines[0]["result"].string(), "ok");
    EXPECT_EQ(lines[1]["alias"].string(), "台架 1");
    EXPECT_EQ(lines[1]["alias_to"].string(), "bench 2");
    EXPECT_EQ(adapter.engine().alias(), "bench 2");

    const auto unused = dir.path() / "unused.log";
    EXPECT_EQ(run_vqcli({"--port", adapter.port(), "--log", unused.string(), "name"}).status, 0);
    EXPECT_EQ(run_vqcli({"--port", adapter.port(), "--log", unused.string(), "AT+NAME?"}).status,
              0);
    EXPECT_FALSE(std::filesystem::exists(unused));
}

// A log that cannot take records, by --log or VQCLI_LOG, for an upgrade or an alias set:
// status 2 and the reason, and not a byte to the adapter.
TEST(AuditLog, ALogThatCannotBeWrittenRefusesBeforeAnyByte) {
    TempDir dir;
    const auto package = make_package(dir, 100);
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    vqsim::VirtualAdapter adapter, other;
    const struct {
        std::string path, reason;
    } cases[] = {
        {dir.path().string(), "是文件夹，不是文件"},
        {(dir.path() / "missing" / "a.log").string(), "No such file or directory"},
        {"/dev/null", "是设备（串口、终端、空设备或其他），不是文件"},
        {other.port(), "是设备（串口、终端、空设备或其他），不是文件"},
        {fifo.string(), "是命名管道，不是文件"},
    };
    for (const auto& c : cases) {
        const std::string refusal = "错误：无法打开日志文件 " + c.path + ": " + c.reason + "\n";
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"upgrade", package.string(), "--port", adapter.port(), "--log", c.path},
                 {"--port", adapter.port(), "--log", c.path, "name", "x"},
                 {"upgrade", package.string(), "--port", adapter.port(), "--log=" + c.path,
                  "--jsonl"}}) {
            const auto r = run_vqcli(args);
            EXPECT_EQ(r.status, 2) << c.path;
            EXPECT_TRUE(r.err.starts_with(refusal)) << r.err;
            if (args.back() == "--jsonl") {
                const auto events = json::parse_lines(r.out);
                ASSERT_EQ(events.size(), 1u) << r.out;
                EXPECT_EQ(events[0]["code"].string(), "log");
            }
        }
        const auto r = run_vqcli({"--port", adapter.port(), "name", "x"}, {"VQCLI_LOG=" + c.path});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.err.starts_with(refusal)) << r.err;
    }
    // A folder that this user may not write in, as an unprivileged user.
    const ChildResult child = run_in_child([&](int channel) {
        if (!become_nobody()) return 3;
        std::ostringstream out, err;
        const int status = vqcli::run_cli(
            {"--port", adapter.port(), "--log", (dir.path() / "a.log").string(), "name", "x"}, out,
            err);
        return write_all(channel, err.str()) ? status : 4;
    });
    ASSERT_TRUE(WIFEXITED(child.wait_status));
    EXPECT_EQ(WEXITSTATUS(child.wait_status), 2) << child.out;
    EXPECT_TRUE(child.out.starts_with("错误：无法打开日志文件 " + (dir.path() / "a.log").string() +
                                      ": Permission denied\n"))
        << child.out;
    EXPECT_TRUE(adapter.engine().received().empty());
    EXPECT_TRUE(other.engine().received().empty());
}

// A record the file does not take after the upgrade happened (here: over the file size
// limit) is an error with the record itself on standard error, and fails the run.
TEST(AuditLog, ARecordNotWrittenIsReportedWithTheRecord) {
    TempDir dir;
    const auto package = make_package(dir, 100);
    const auto log = dir.path() / "audit.log";
    write_file(log, std::string(4096, '\n'));
    vqsim::VirtualAdapter adapter;
    // The program as a shell starts it under a file size limit of 4096 bytes (8 blocks of
    // 512), which the log has reached: its write fails, and the run must say so.
    const auto r = run_process(
        "/bin/sh", {"-c", "ulimit -f 8 && exec \"$0\" \"$@\"", VQCLI_QUICK_EXE, "upgrade",
                    package.string(), "--port", adapter.port(), "--log", log.string()});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(adapter.engine().version(), "1.2.0");
    const std::string mark =
        "错误：无法写入日志文件 " + log.string() + ": File too large；未写入的记录：";
    ASSERT_TRUE(r.err.starts_with(mark)) << r.err;
    const std::string line = r.err.substr(mark.size(), r.err.find('\n') - mark.size());
    const json::Value rec = json::parse(line);
    EXPECT_EQ(rec.keys(), KEYS);
    EXPECT_EQ(rec["result"].string(), "ok");
    EXPECT_EQ(read_file(log), std::string(4096, '\n'));
}

// A rack: one record per adapter, each with its USB place and what discovery found of it,
// a skipped one too.
class AuditRack : public AttachedAdapters {
protected:
    QuickWaits quick;
    TempDir dir;
};

TEST_F(AuditRack, EachAdapterOfARackIsOneRecord) {
    for (int n = 0; n < 3; ++n) {
        vqsim::AdapterConfig config;
        config.uid = "00000000000000000000000" + std::to_string(n);
        config.alias = "bench" + std::to_string(n);
        if (n == 2) config.version = "1.2.0";
        attach("ttyACM" + std::to_string(n), config);
    }
    const auto package = make_package(dir, 2500);
    const auto log = dir.path() / "audit.log";
    std::ostringstream out, err;
    const int status = vqcli::run_cli(
        {"upgrade", package.string(), "--all", "--skip-same", "--log", log.string()}, out, err);
    ASSERT_EQ(status, 0) << err.str();
    auto lines = records(log);
    ASSERT_EQ(lines.size(), 3u);
    // Written as each adapter ends: in any order.
    std::sort(lines.begin(), lines.end(), [](const json::Value& a, const json::Value& b) {
        return a["port"].string() < b["port"].string();
    });
    const std::string digest = sha256sum(package);
    for (int n = 0; n < 3; ++n) {
        const json::Value& rec = lines[n];
        EXPECT_EQ(rec["port"].string(), port("ttyACM" + std::to_string(n)));
        EXPECT_TRUE(rec["usb"].is_string());
        EXPECT_EQ(rec["uid"].string(), "00000000000000000000000" + std::to_string(n));
        EXPECT_EQ(rec["alias"].string(), "bench" + std::to_string(n));
        EXPECT_EQ(rec["from"].string(), n == 2 ? "1.2.0" : "1.1.0");
        EXPECT_EQ(rec["to"].string(), "1.2.0");
        EXPECT_EQ(rec["sha256"].string(), digest);
        EXPECT_EQ(rec["result"].string(), n == 2 ? "skipped" : "ok");
    }
    EXPECT_NE(lines[0]["usb"].string(), lines[1]["usb"].string());
}

// Two racks side by side, two programs appending to one log: every line whole, one per adapter.
TEST_F(AuditRack, TwoRunsSideBySideShareOneLog) {
    for (int n = 0; n < 4; ++n) {
        vqsim::AdapterConfig config;
        config.uid = "00000000000000000000000" + std::to_string(n);
        attach("ttyACM" + std::to_string(n), config);
    }
    const auto package = make_package(dir, 2500);
    const auto log = dir.path() / "audit.log";
    const auto rack = [&](int first, int second) {
        return run_vqcli_quick(
            {"upgrade", package.string(), "--uid",
             "00000000000000000000000" + std::to_string(first), "--uid",
             "00000000000000000000000" + std::to_string(second), "--log", log.string()},
            {sys.quick_root()}, {}, 30);
    };
    const auto [a, b] = side_by_side([&] { return rack(0, 1); }, [&] { return rack(2, 3); });
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    std::vector<std::string> uids;
    for (const json::Value& rec : records(log)) {
        EXPECT_EQ(rec["result"].string(), "ok");
        uids.push_back(rec["uid"].string());
    }
    std::sort(uids.begin(), uids.end());
    EXPECT_EQ(uids,
              (std::vector<std::string>{"000000000000000000000000", "000000000000000000000001",
                                        "000000000000000000000002", "000000000000000000000003"}));
}
