/*
 * Builds the CLI11 parser for every command but `upgrade` and parses its command line. Helpers
 * here add the shared adapter-selection options (either single or repeatable), strict decimal
 * integer options, and the --version, --jsonl, --log and --wait options. `_parse` first rewrites
 * each "--opt=" into the option and an explicitly empty value, then checks the switch forms and
 * runs CLI11. Help, version and parse errors become an exit status; otherwise it returns nothing
 * and the caller runs the command.
 */
#include "cli_options.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "cli_output.hpp"
#include "help_format.hpp"
#include "host/process.hpp"
#include "product.hpp"
#include "switch_forms.hpp"
#include "usage_error.hpp"

namespace vqcli {

namespace {

const std::string HELP_PORT = "串口名称，例如 COM5 或 /dev/ttyACM0";
const std::string HELP_NAME = "设备别名，必须唯一匹配";
const std::string HELP_UID = "24 位芯片 UID";
const std::string HELP_HELP = "显示帮助信息并退出";
const std::string HELP_VERSION = "显示版本并退出";
const std::string HELP_JSONL = "标准输出改为 JSON Lines：每行一个 JSON 对象，错误也是";
const std::string HELP_LOG =
    "向 LOG 追加升级和设置别名的记录，每个适配器一行 JSON（默认 VQCLI_LOG）";
const std::string HELP_WAIT = "最多等待 WAIT 毫秒，直到所选设备出现并应答";

const std::string EPILOG = R"(
常用示例：
  多设备识别：
    vqcli list
    vqcli list --json
    vqcli --port COM5 AT+UID?
    vqcli --port COM5 name "STM32测试台"
    vqcli --name "STM32测试台" AT+GPIO?
    vqcli --uid 00112233445566778899AABB AT+INFO?
  基础检测：
    vqcli AT
    vqcli --port COM5 AT

  查询设备：
    vqcli AT+INFO?
    vqcli AT+GPIO?

  读取 GPIO：
    vqcli AT+GPIO=GET,RELAY
    vqcli AT+GPIO=GET,BOOT
    vqcli AT+GPIO=GET,RST

  设置 GPIO：
    vqcli AT+GPIO=SET,RELAY,1
    vqcli AT+GPIO=SET,BOOT,0

  复位脉冲：
    vqcli AT+GPIO=PULSE,RST,0,80

  升级固件：
    vqcli upgrade VQ-HUB-R3-Application-v1.1.0.vup
    vqcli upgrade firmware.vup --bootloader --port COM5

说明：AT 指令会原样透传给 VQ HUB R3。多个串口同时连接时，可使用
--port 指定串口，例如：vqcli --port COM5 AT+INFO?
)";

}  // namespace

// Tests the option's count rather than the string, so `--name ""` still selects by an empty alias
// while an absent --name gives nothing; `name_opt` must already be set by add_selection_options.
std::optional<std::string> Selection::by_name() const {
    return name_opt->count() > 0 ? std::optional(name) : std::nullopt;
}

std::optional<std::string> Selection::by_uid() const {
    return uid_opt->count() > 0 ? std::optional(uid) : std::nullopt;
}

bool Selection::by_discovery() const {
    return port.empty() && name_opt->count() == 0 && uid_opt->count() == 0;
}

void add_selection_options(CLI::App& app, Selection& s, RepeatedSelection* repeated) {
    if (repeated == nullptr) {
        s.port_opt = app.add_option("--port", s.port, HELP_PORT);
        s.name_opt = app.add_option("--name", s.name, HELP_NAME);
        s.uid_opt = app.add_option("--uid", s.uid, HELP_UID);
    } else {
        // Each occurrence takes one value and TakeAll hands every occurrence to the callback, so
        // `--port COM5 --port COM6` leaves ports = {COM5, COM6} and `s.port` = "COM6".
        const auto each = [&app](const std::string& name, std::string& last,
                                 std::vector<std::string>& all, const std::string& help) {
            return app
                .add_option(
                    name,
                    [&last, &all](const CLI::results_t& values) {
                        all.insert(all.end(), values.begin(), values.end());
                        last = all.back();
                        return true;
                    },
                    help)
                ->type_size(1)
                ->expected(1)
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        };
        s.port_opt = each("--port", s.port, repeated->ports, HELP_PORT);
        s.name_opt = each("--name", s.name, repeated->names, HELP_NAME);
        s.uid_opt = each("--uid", s.uid, repeated->uids, HELP_UID);
    }
    // These two lines cover all three pairs, so giving any two of --port, --name and --uid
    // together is a parse error in either form.
    s.port_opt->excludes(s.name_opt)->excludes(s.uid_opt);
    s.name_opt->excludes(s.uid_opt);
}

std::string version_text() { return std::string("vqcli ") + VQCLI_VERSION; }

void add_version_option(CLI::App& app) {
    app.set_version_flag("--version", version_text(), HELP_VERSION);
}

CLI::Option* add_jsonl_option(CLI::App& app, bool& jsonl) {
    return app.add_flag("--jsonl", jsonl, HELP_JSONL);
}

std::optional<std::string> LogOption::given() const {
    return opt->count() > 0 ? std::optional(file) : std::nullopt;
}

void add_log_option(CLI::App& app, LogOption& log) {
    log.opt = app.add_option("--log", log.file, HELP_LOG);
}

CLI::Option* add_wait_option(CLI::App& app, long& wait_ms) {
    return _add_integer_option(app, "--wait", wait_ms, 0, MAX_TIMEOUT_MS)->description(HELP_WAIT);
}

CLI::Option* _add_integer_option(CLI::App& app, const std::string& name, long& target, long min,
                                 long max) {
    // `name` is captured by copy because the callback runs during parsing, after this function has
    // returned and its reference parameter is gone.
    auto convert = [&target, name, min, max](const CLI::results_t& results) {
        const std::string& text = results.front();
        // An optional sign, then decimal digits and nothing else. from_chars takes the '-'
        // itself but no '+'.
        std::string_view number = text;
        if (!number.empty() && number.front() == '+') number.remove_prefix(1);
        // A '-' counts as the sign only when no '+' was stripped before it. For "-5" the digits
        // are "5" and `number` stays "-5"; for "+-5" the digits are "-5", which fails the digit
        // test below.
        const std::string_view digits =
            !number.empty() && number.front() == '-' && number.data() == text.data()
                ? number.substr(1)
                : number;
        const std::string not_integer = text.empty() ? name + " 的值必须是十进制整数，不能为空"
                                                     : name + " 的值必须是十进制整数：" + text;
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                           [](char c) { return c >= '0' && c <= '9'; })) {
            throw UsageError(not_integer);
        }
        long value = 0;
        // Parses `number`, including any '-', so negative values reach the range check with their
        // sign.
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (end != number.data() + number.size()) throw UsageError(not_integer);
        // The range error comes before the generic error, so a value too large for `long` (for
        // example twenty nines) is reported with the bounds. On that error `value` is left
        // unchanged, which is why `ec` is tested first. `--baudrate 0` fails here against
        // 1..MAX_BAUDRATE.
        if (ec == std::errc::result_out_of_range || value < min || value > max) {
            throw UsageError(name + " 的值必须在 " + std::to_string(min) + " 到 " +
                             std::to_string(max) + " 之间：" + text);
        }
        if (ec != std::errc()) throw UsageError(not_integer);
        target = value;
        return true;
    };
    // With type_size and expected both 1, each occurrence passes exactly one string, which is the
    // only one `results.front()` reads.
    CLI::Option* option = app.add_option(name, CLI::callback_t(convert));
    option->type_size(1);
    option->expected(1);
    return option;
}

std::unique_ptr<CLI::App> _new_parser(const std::string& description, const std::string& name) {
    auto app = std::make_unique<CLI::App>(description, name);
    app->formatter(std::make_shared<HelpFormatter>());
    // The parser's Windows default reads "/port" as an option, and so would take a package
    // path or a value that begins with a slash for one ("/fw/a.vup", "//server/share/a.vup").
    app->allow_windows_style_options(false);
    app->set_help_flag("-h,--help", HELP_HELP);
    add_version_option(*app);
    return app;
}

std::unique_ptr<CLI::App> build_parser(CliOptions& o) {
    auto app = _new_parser(product::PRODUCT_NAME + " 命令行工具", "vqcli");
    app->footer(EPILOG);
    add_selection_options(*app, o);
    _add_integer_option(*app, "--baudrate", o.baudrate, 1, MAX_BAUDRATE);
    _add_integer_option(*app, "--timeout", o.timeout, 0, MAX_TIMEOUT_MS);
    add_wait_option(*app, o.wait_ms);
    // Positionals fill in order: the first word becomes `at_command` and the second becomes
    // `value`. name_command and pass_through_command read `value_opt`'s count to tell whether a
    // second word was given.
    app->add_option("at_command", o.at_command, "原样发送的 AT 指令");
    o.value_opt = app->add_option("value", o.value, "name 子命令设置的别名");
    CLI::Option* json = app->add_flag("--json", o.json, "list 输出 JSON");
    // --jsonl and --json cannot both be given; --jsonl writes one object per line where --json
    // writes a single list.
    add_jsonl_option(*app, o.jsonl)->excludes(json);
    add_log_option(*app, o.log);
    return app;
}

namespace {

// CLI11 takes "--port=" as "--port" without its value and then takes the next argument as
// the value; a user who writes "--port=" means the empty text.
std::vector<std::string> empty_values_spelled_out(const CLI::App& app,
                                                  const std::vector<std::string>& args) {
    std::vector<std::string> out;
    bool options_ended = false;
    for (const std::string& arg : args) {
        // The length check leaves at least one name character in "--x=". Because `find` returns
        // the first '=', the test holds only when the lone '=' is the last character. Anything
        // after a "--" is left as written.
        if (!options_ended && arg.size() > 3 && arg.compare(0, 2, "--") == 0 &&
            arg.find('=') == arg.size() - 1) {
            const std::string name = arg.substr(0, arg.size() - 1);
            const CLI::Option* option = app.get_option_no_throw(name);
            // Only options that take a value are rewritten, into "--port" plus an empty argument.
            // Flags and unknown names pass through unchanged, so CLI11 reports them itself.
            if (option != nullptr && option->get_expected_max() > 0) {
                out.push_back(name);
                out.emplace_back();
                continue;
            }
        }
        // The "--" itself is still passed on, so CLI11 also treats everything after it as
        // positional.
        if (arg == "--") options_ended = true;
        out.push_back(arg);
    }
    return out;
}

// --jsonl among the options, before any "--" (after it, it is an AT command or an alias).
bool asks_for_json_lines(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "--") return false;
        if (arg == "--jsonl") return true;
    }
    return false;
}

}  // namespace

std::optional<int> _parse(CLI::App& app, const std::vector<std::string>& args, std::ostream& out,
                          std::ostream& err) {
    std::vector<std::string> expanded = empty_values_spelled_out(app, args);
    // CLI11's vector overload of `parse` consumes its arguments from the back, so it is given them
    // in reverse order.
    std::vector<std::string> reversed(expanded.rbegin(), expanded.rend());
    try {
        // The switch-form check reads `expanded` in its forward order, before CLI11 sees any
        // argument.
        _check_switch_forms(app, expanded, host::slash_switch_habit());
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return _print_help(app, out, err);
    } catch (const CLI::CallForVersion& e) {
        // The version goes to standard output with status 0. Only a failure to write it turns the
        // result into an error status.
        out << e.what() << '\n';
        try {
            _finish_output(out);
        } catch (const std::exception& failure) {
            return _report_error(failure, err);
        }
        return 0;
    } catch (const CLI::ParseError& e) {
        // A refused command line that asked for --jsonl gets its error event all the same.
        const JsonLinesScope events(asks_for_json_lines(expanded) ? &out : _json_lines());
        return _usage_error(app, _usage_message(app, e, expanded), err);
    }
    return std::nullopt;
}

}  // namespace vqcli
