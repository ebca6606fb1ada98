// Switches written in forms the parser would misread: a switch given a value, and the
// Windows habit of switches that begin with a slash. No port is involved: runs on every OS.
#include <gtest/gtest.h>

#include <sstream>

#include "core/cli.hpp"
#include "core/cli_options.hpp"
#include "core/cli_upgrade.hpp"
#include "core/switch_forms.hpp"
#include "core/usage_error.hpp"
#include "host/process.hpp"

namespace {

struct Parsers {
    vqcli::CliOptions top;
    vqcli::UpgradeOptions up;
    std::unique_ptr<CLI::App> app(bool upgrade) {
        return upgrade ? vqcli::build_upgrade_parser(up) : vqcli::build_parser(top);
    }
};

const char* const ACCEPTED = "";
const char* const HELP = "(help)";

// What _check_switch_forms makes of `args`: ACCEPTED, HELP, or the usage error's text.
std::string verdict(bool upgrade, const std::vector<std::string>& args, bool slash_switches) {
    Parsers parsers;
    auto app = parsers.app(upgrade);
    try {
        vqcli::_check_switch_forms(*app, args, slash_switches);
    } catch (const CLI::CallForHelp&) {
        return HELP;
    } catch (const vqcli::UsageError& e) {
        return e.what();
    }
    return ACCEPTED;
}

struct Case {
    bool upgrade;
    std::vector<std::string> args;
    std::string windows;  // with the Windows habit; without it, only a switch's value counts
};

}  // namespace

TEST(SwitchForms, ASwitchTakesNoValueNotEvenAnEmptyOne) {
    const Case cases[] = {
        {false, {"--json=0", "list"}, "--json 是开关选项，不接受值：0"},
        {false, {"--json=true", "list"}, "--json 是开关选项，不接受值：true"},
        {false, {"list", "--json=x,y"}, "--json 是开关选项，不接受值：x,y"},
        {false, {"--json=", "list"}, "--json 是开关选项，不接受值：（空）"},
        {false, {"--help=1"}, "--help 是开关选项，不接受值：1"},
        {false, {"-h=1"}, "-h 是开关选项，不接受值：1"},
        {false, {"-h="}, "-h 是开关选项，不接受值：（空）"},
        {false, {"-hx"}, "-h 是开关选项，不接受值：x"},
        {true, {"-h1"}, "-h 是开关选项，不接受值：1"},
        {true, {"fw.vup", "-h=x"}, "-h 是开关选项，不接受值：x"},
        {true, {"fw.vup", "--bootloader=0", "--port", "p"}, "--bootloader 是开关选项，不接受值：0"},
        {true,
         {"fw.vup", "--bootloader=", "--port", "p"},
         "--bootloader 是开关选项，不接受值：（空）"},
        // Values and arguments that only look like one.
        {false, {"--json", "list"}, ACCEPTED},
        {false, {"-h"}, ACCEPTED},
        {true, {"fw.vup", "-h"}, ACCEPTED},
        {false, {"--port", "-h1", "AT"}, ACCEPTED},
        {false, {"--name", "--json=0", "AT"}, ACCEPTED},
        {false, {"--port", "p", "--", "--json=0"}, ACCEPTED},
        // Where an alias stands, an option is still an option.
        {false, {"--port", "p", "name", "--json=0"}, "--json 是开关选项，不接受值：0"},
    };
    for (const Case& c : cases) {
        for (bool windows : {false, true}) {
            EXPECT_EQ(verdict(c.upgrade, c.args, windows), c.windows) << c.args[0];
        }
    }
    // Through the parser as the program runs it: the usage line, the error, status 2.
    Parsers parsers;
    auto app = parsers.app(true);
    std::ostringstream out, err;
    EXPECT_EQ(vqcli::_parse(*app, {"fw.vup", "--bootloader=0", "--port", "p"}, out, err), 2);
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(
        err.str().ends_with("\nvqcli upgrade: error: --bootloader 是开关选项，不接受值：0\n"))
        << err.str();
    EXPECT_FALSE(parsers.up.bootloader);
    // Only -h and --help alone print the help; given a value, -h is refused likewise.
    for (bool upgrade : {false, true}) {
        for (const std::string form : {"-h", "--help", "-h1", "-hx", "-h=1"}) {
            auto parser = parsers.app(upgrade);
            std::ostringstream help_out, help_err;
            const bool help = form == "-h" || form == "--help";
            EXPECT_EQ(vqcli::_parse(*parser, {form}, help_out, help_err), help ? 0 : 2) << form;
            EXPECT_EQ(help_out.str(), help ? parser->help() : "") << form;
            const bool refused =
                help_err.str().find(": error: -h 是开关选项，不接受值：") != std::string::npos;
            EXPECT_EQ(refused, !help) << form << help_err.str();
        }
    }
}

TEST(SwitchForms, OnWindowsASlashSwitchIsKnownForWhatItMeans) {
    const Case cases[] = {
        {false, {"/?"}, HELP},
        {true, {"/?"}, HELP},
        {false, {"--port", "COM5", "/?"}, HELP},
        {false, {"name", "/?"}, HELP},
        {false, {"/port", "COM5", "AT"}, "不支持 Windows 风格的选项：/port，请使用 --port"},
        {false, {"/PORT:COM5", "AT"}, "不支持 Windows 风格的选项：/PORT:COM5，请使用 --port"},
        {false, {"AT", "/timeout", "500"}, "不支持 Windows 风格的选项：/timeout，请使用 --timeout"},
        {false, {"list", "/Json"}, "不支持 Windows 风格的选项：/Json，请使用 --json"},
        {false, {"/h"}, "不支持 Windows 风格的选项：/h，请使用 -h"},
        {true,
         {"fw.vup", "/bootloader", "--port", "COM5"},
         "不支持 Windows 风格的选项：/bootloader，请使用 --bootloader"},
        {true,
         {"/uid=00112233445566778899AABB", "fw.vup"},
         "不支持 Windows 风格的选项：/uid=00112233445566778899AABB，请使用 --uid"},
        // Where the command stands: a command or a switch that is no AT command.
        {false, {"--port", "COM5", "/list"}, "不支持 Windows 风格的命令：/list，请使用 list"},
        {false, {"/LIST", "--json"}, "不支持 Windows 风格的命令：/LIST，请使用 list"},
        {false, {"--port", "COM5", "LIST"}, "命令区分大小写：LIST，请使用 list"},
        {false, {"Name", "bench"}, "命令区分大小写：Name，请使用 name"},
        {false, {"/upgrade", "fw.vup"}, "不支持 Windows 风格的命令：/upgrade，请使用 upgrade"},
        {false,
         {"--port", "COM5", "/bootloader"},
         "不支持 Windows 风格的选项：/bootloader，"
         "请使用 vqcli upgrade 升级包 --bootloader --port 串口"},
        {false, {"/version"}, "不支持 Windows 风格的选项：/version，请使用 --version"},
        // Real AT commands, and the same words as a value or an alias, are what they are.
        {false, {"--port", "COM5", "AT+INFO?"}, ACCEPTED},
        {false, {"--port", "COM5", "at"}, ACCEPTED},
        {false, {"--port", "COM5", "list"}, ACCEPTED},
        {false, {"--port", "COM5", "name", "LIST"}, ACCEPTED},
        {false, {"--port", "COM5", "name", "/list"}, ACCEPTED},
        {false, {"--name", "LIST", "AT"}, ACCEPTED},
        {false, {"--port", "/list", "AT"}, ACCEPTED},
        {true, {"/list", "--port", "COM5"}, ACCEPTED},
        // Paths, values, an alias and what follows "--" stay what they are.
        {true, {"/fw/a.vup", "--port", "COM5"}, ACCEPTED},
        {true, {"//server/share/a.vup", "--port", "COM5"}, ACCEPTED},
        {true, {"/port.vup", "--port", "COM5"}, ACCEPTED},
        {true, {"fw.vup", "--port", "/port"}, ACCEPTED},
        {false, {"--name", "/json", "AT"}, ACCEPTED},
        {false, {"--port=/?", "AT"}, ACCEPTED},
        {false, {"--port", "COM5", "name", "/port"}, ACCEPTED},
        {false, {"--port", "COM5", "--", "/json"}, ACCEPTED},
        {false, {"/p", "x"}, ACCEPTED},
        {false, {"/"}, ACCEPTED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verdict(c.upgrade, c.args, true), c.windows) << c.args[0] << " " << c.args.back();
        // Elsewhere a slash begins a path or an AT command, "/?" included.
        EXPECT_EQ(verdict(c.upgrade, c.args, false), ACCEPTED) << c.args[0];
    }
}

TEST(SwitchForms, TheProgramFollowsTheHabitOfItsOs) {
    Parsers parsers;
    auto app = parsers.app(false);
    std::ostringstream out, err;
    const auto status = vqcli::_parse(*app, {"/?"}, out, err);
    if (vqcli::host::slash_switch_habit()) {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out.str(), app->help());
    } else {
        EXPECT_EQ(status, std::nullopt);
        EXPECT_EQ(parsers.top.at_command, "/?");
    }
    EXPECT_EQ(err.str(), "");
}
