// The resume command as printed, run through real shells as the user pastes it: sh (dash),
// bash and zsh, each interactive, must hand the program exactly the words meant.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "core/hints.hpp"
#include "posix_support.hpp"
#include "virtual_adapter/package_builder.hpp"
#include "virtual_adapter/virtual_adapter.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Runs a line typed into a shell, from a folder of its own, with `bin` first on PATH.
class Shell {
public:
    explicit Shell(fs::path bin) : _bin(std::move(bin)) {}

    // `line` typed into `shell` (interactive: history expansion is on; no start-up files).
    ProcessResult run(const std::string& shell, const std::string& line,
                      double limit_s = 10) const {
        write_file(_dir.path() / "line", line + "\n");
        std::vector<std::string> args = {"-c", "exec \"$@\" < \"$0\"", _dir.path() / "line", shell};
        const std::string name = fs::path(shell).filename();
        if (name == "bash") args.insert(args.end(), {"--norc", "--noprofile"});
        if (name == "zsh") args.push_back("-f");
        args.push_back("-i");
        const char* path = std::getenv("PATH");
        return run_process(
            "/bin/sh", args, limit_s,
            {"PATH=" + _bin.string() + ":" + (path ? path : ""), "HOME=" + _dir.path().string(),
             "ENV=", "LANG=C.UTF-8", "VQCLI_ARGS=" + (_dir.path() / "args").string()});
    }

    // What the stand-in below got in the last run; forgets it.
    std::vector<std::string> arguments() const {
        const fs::path file = _dir.path() / "args";
        if (!fs::exists(file)) return {"(not run)"};
        const std::string bytes = read_file(file);
        fs::remove(file);
        std::vector<std::string> words;
        for (std::size_t at = 0, end; (end = bytes.find('\0', at)) != std::string::npos;
             at = end + 1) {
            words.push_back(bytes.substr(at, end - at));
        }
        return words;
    }

private:
    fs::path _bin;
    TempDir _dir;
};

// A folder whose `vqcli` stands in for the program: it writes its arguments to $VQCLI_ARGS,
// each ended by NUL. Made before any shell runs (a script open for writing while another
// thread forks cannot be run).
class StandIn {
public:
    StandIn() {
        write_file(
            _dir.path() / "vqcli",
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\000' \"$a\"; done > \"$VQCLI_ARGS\"\n");
        fs::permissions(_dir.path() / "vqcli", fs::perms::owner_all);
    }
    const fs::path& bin() const { return _dir.path(); }

private:
    TempDir _dir;
};

const char* const SHELLS[] = {"/bin/dash", "/bin/bash", "/usr/bin/zsh"};

// The command in a hint as printed on standard error, without its line end; "" if none.
std::string command_in(const std::string& printed) {
    const std::string lead = "继续升级请运行：";
    const auto at = printed.find(lead);
    if (at == std::string::npos || !printed.ends_with('\n')) return "";
    return printed.substr(at + lead.size(), printed.size() - at - lead.size() - 1);
}

}  // namespace

TEST(ResumeCommand, EveryShellHandsTheProgramTheWordsAsPrinted) {
    struct Case {
        std::string firmware, port;
        vqcli::SessionSettings session;
        std::string printed;  // after "vqcli upgrade "
    };
    const Case cases[] = {
        {"/home/用户/固件/fw-1.2.vup",
         "/dev/ttyACM0",
         {},
         "/home/用户/固件/fw-1.2.vup --bootloader --port /dev/ttyACM0"},
        {"固件 目录/测试 包.vup",
         "/tmp/vq link",
         {115200, 8000},
         "'固件 目录/测试 包.vup' --bootloader --port '/tmp/vq link' --timeout 8000"},
        {"share\\\\build01\\fw.vup",
         "/dev/ttyACM1",
         {9600, 3000},
         "'share\\\\build01\\fw.vup' --bootloader --port /dev/ttyACM1 --baudrate 9600"},
        {"fw!!.vup",
         "/dev/ttyACM0",
         {57600, 0},
         "'fw!!.vup' --bootloader --port /dev/ttyACM0 --baudrate 57600 --timeout 0"},
        {"$HOME/fw $(id) ${x}.vup",
         "/dev/ttyACM0",
         {},
         "'$HOME/fw $(id) ${x}.vup' --bootloader --port /dev/ttyACM0"},
        {"fw`id`.vup", "/dev/ttyACM0", {}, "'fw`id`.vup' --bootloader --port /dev/ttyACM0"},
        {"=fw.vup", "=ttyACM0", {}, "'=fw.vup' --bootloader --port '=ttyACM0'"},
        {"a=b,c@d:e+f%.vup",
         "/dev/ttyACM0",
         {},
         "a=b,c@d:e+f%.vup --bootloader --port /dev/ttyACM0"},
        {"-fw.vup", "-vq", {}, "./-fw.vup --bootloader --port -vq"},
        {"~/fw.vup", "~root/vq", {}, "'~/fw.vup' --bootloader --port '~root/vq'"},
        {"x=~/fw.vup", "/dev/ttyACM0", {}, "'x=~/fw.vup' --bootloader --port /dev/ttyACM0"},
        {"#fw.vup", "a#b", {}, "'#fw.vup' --bootloader --port 'a#b'"},
        {"it's.vup", "/dev/ttyACM0", {}, "'it'\\''s.vup' --bootloader --port /dev/ttyACM0"},
        {"*.vup", "fw[1]?^x", {}, "'*.vup' --bootloader --port 'fw[1]?^x'"},
        {"{a,b}.vup", "a;b|c&d<e>(f)", {}, "'{a,b}.vup' --bootloader --port 'a;b|c&d<e>(f)'"},
        {"a\nb.vup", "/dev/tty\nACM0", {}, "$'a\\nb.vup' --bootloader --port $'/dev/tty\\nACM0'"},
        {"a\nbc.vup", "/dev/ttyACM0", {}, "$'a\\nbc.vup' --bootloader --port /dev/ttyACM0"},
        {"fw.vup\n", "/dev/ttyACM0", {}, "$'fw.vup\\n' --bootloader --port /dev/ttyACM0"},
        {"fw\xff\xfe.vup",
         "/dev/ttyACM0",
         {},
         "$'fw\\xff\\xfe.vup' --bootloader --port /dev/ttyACM0"},
        {"固\xe4\xbb.vup",
         "/dev/ttyACM0",
         {},
         "$'固\\xe4\\xbb.vup' --bootloader --port /dev/ttyACM0"},
        {"it's\\\t\x1b[31m\x7f\xc2\x85!.vup",
         "/dev/ttyACM0",
         {},
         "$'it\\'s\\\\\\t\\x1b[31m\\x7f\\xc2\\x85!.vup' --bootloader --port /dev/ttyACM0"},
    };
    const StandIn stand_in;
    // Each case in a folder of its own, all at once.
    for_each_at_once(cases, [&stand_in](const Case& c) {
        SCOPED_TRACE(c.printed);
        const Shell shell(stand_in.bin());
        std::ostringstream err;
        vqcli::_print_hint(vqcli::_resume_hint(c.firmware, c.port, c.session), err);
        const std::string line = command_in(err.str());
        EXPECT_EQ(line, "vqcli upgrade " + c.printed);
        EXPECT_EQ(line.find('\n'), std::string::npos);

        std::vector<std::string> meant = {
            "upgrade", c.firmware.starts_with('-') ? "./" + c.firmware : c.firmware, "--bootloader",
            "--port", c.port};
        if (c.session.baudrate != 115200) {
            meant.insert(meant.end(), {"--baudrate", std::to_string(c.session.baudrate)});
        }
        if (c.session.timeout_ms != 3000) {
            meant.insert(meant.end(), {"--timeout", std::to_string(c.session.timeout_ms)});
        }
        for (const char* sh : SHELLS) {
            ASSERT_EQ(::access(sh, X_OK), 0) << sh << " is needed (scripts/setup installs it)";
            // dash has no $'…' yet (bash and zsh have, and POSIX now asks it of sh).
            if (std::string(sh) == "/bin/dash" && line.find("$'") != std::string::npos) continue;
            const ProcessResult r = shell.run(sh, line);
            EXPECT_EQ(shell.arguments(), meant) << sh << ": " << r.err;
        }
    });
}

// An upgrade that fails after the trigger prints a command that, run as printed, resumes
// with the session's settings: here a VERIFY that takes longer than the default timeout, in
// a folder whose name a shell would take apart.
TEST(ResumeCommand, ThePrintedCommandResumesWithTheSessionsTimeout) {
    TempDir dir;
    const fs::path folder = dir.path() / "固件 目录\\\\v2";
    fs::create_directory(folder);
    vqsim::PackageFields fields;
    fields.version_text = "1.3.0";
    fields.payload = vqsim::sample_payload(2500);
    const fs::path package = folder / "fw.vup";
    vqsim::write_package(package, fields);
    vqsim::AdapterConfig config;
    config.boot.fault = vqsim::BootFault::nack;
    config.boot.at_request = 3;  // the second WRITE
    config.boot.verify_ms = 3500;
    vqsim::VirtualAdapter adapter(config);
    const std::string& p = adapter.port();

    auto r = run_vqcli_quick({"upgrade", package, "--port", p, "--timeout", "8000"});
    EXPECT_EQ(r.status, 2);
    const std::string line = command_in(r.err);
    EXPECT_EQ(line, "vqcli upgrade '" + package.string() + "' --bootloader --port " + p +
                        " --timeout 8000")
        << r.err;
    ASSERT_TRUE(adapter.engine().in_bootloader());

    TempDir bin;
    fs::create_symlink(VQCLI_EXE, bin.path() / "vqcli");
    const Shell shell(bin.path());
    r = shell.run("/bin/bash", line, 20);
    EXPECT_TRUE(r.out.ends_with("[BOOT] VERIFY\n[BOOT] COMMIT\n[BOOT] REBOOT\n升级成功\n"))
        << r.out << r.err;
    EXPECT_FALSE(adapter.engine().in_bootloader());
    EXPECT_EQ(adapter.engine().version(), "1.3.0");
}
