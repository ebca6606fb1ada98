#include "cli.hpp"

#include <algorithm>
#include <charconv>

#include "common/errors.hpp"
#include "help_format.hpp"
#include "hints.hpp"
#include "host/platform.hpp"
#include "json.hpp"
#include "listing.hpp"
#include "product.hpp"
#include "switch_forms.hpp"
#include "text.hpp"

namespace vqcli {

namespace {

const std::string HELP_HELP = "显示帮助信息并退出";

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

const std::string ALIAS_RULE = "别名最多 48 UTF-8 字节，不允许控制字符、双引号或反斜杠";
constexpr int STATUS_INTERRUPTED = 130;

}  // namespace

void _check_alias(const std::string& alias) {
    if (alias.size() > 48) throw ValueError(ALIAS_RULE);
    for (std::size_t i = 0; i < alias.size();) {
        std::size_t n = text::utf8_sequence_length(alias, i);
        if (n == 0) throw ValueError(ALIAS_RULE);
        char32_t c = text::utf8_code_point(alias, i, n);
        if (c < 32 || (c >= 127 && c <= 159) || c == '"' || c == '\\') throw ValueError(ALIAS_RULE);
        i += n;
    }
}

void configure_console_encoding() {
    try {
        platform::set_console_utf8();
    } catch (...) {
        // A console that cannot be switched keeps working as it is.
    }
}

std::unique_ptr<CLI::App> build_parser(CliOptions& o) {
    auto app = std::make_unique<CLI::App>(product::PRODUCT_NAME + " 命令行工具", "vqcli");
    app->formatter(std::make_shared<HelpFormatter>());
    // The parser's Windows default reads "/port" as an option, and so would take a package
    // path or a value that begins with a slash for one ("/fw/a.vup", "//server/share/a.vup").
    app->allow_windows_style_options(false);
    app->set_help_flag("-h,--help", HELP_HELP);
    app->footer(EPILOG);
    add_selection_options(*app, o);
    _add_integer_option(*app, "--baudrate", o.baudrate, 1, MAX_BAUDRATE);
    _add_integer_option(*app, "--timeout", o.timeout, 0, MAX_TIMEOUT_MS);
    app->add_option("at_command", o.at_command, "原样发送的 AT 指令");
    o.value_opt = app->add_option("value", o.value, "name 子命令设置的别名");
    app->add_flag("--json", o.json, "list 输出 JSON");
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
        if (!options_ended && arg.size() > 3 && arg.compare(0, 2, "--") == 0 &&
            arg.find('=') == arg.size() - 1) {
            const std::string name = arg.substr(0, arg.size() - 1);
            const CLI::Option* option = app.get_option_no_throw(name);
            if (option != nullptr && option->get_expected_max() > 0) {
                out.push_back(name);
                out.emplace_back();
                continue;
            }
        }
        if (arg == "--") options_ended = true;
        out.push_back(arg);
    }
    return out;
}

}  // namespace

std::optional<int> _parse(CLI::App& app, const std::vector<std::string>& args, std::ostream& out,
                          std::ostream& err) {
    std::vector<std::string> expanded = empty_values_spelled_out(app, args);
    std::vector<std::string> reversed(expanded.rbegin(), expanded.rend());
    try {
        _check_switch_forms(app, expanded, platform::slash_switch_habit());
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return _print_help(app, out, err);
    } catch (const CLI::ParseError& e) {
        return _usage_error(app, _usage_message(app, e, expanded), err);
    }
    return std::nullopt;
}

int _usage_error(const CLI::App& app, const std::string& message, std::ostream& err) {
    err << usage_line(app) << "\n"
        << app.get_name() << ": error: " << text::escape_invalid_utf8(message) << std::endl;
    return 2;
}

int _report_error(const std::exception& e, std::ostream& err) {
    // Messages echo paths and port names as given, which need not be UTF-8.
    err << "错误：" << text::escape_invalid_utf8(e.what()) << std::endl;
    if (const auto* error = dynamic_cast<const Error*>(&e); error && !error->hint().empty()) {
        _print_hint(error->hint(), err);
    }
    return dynamic_cast<const serial::InterruptedError*>(&e) ? STATUS_INTERRUPTED : 2;
}

std::string _output_failure_message() {
    const std::string reason = platform::standard_output_failure();
    return reason.empty() ? "写入标准输出失败" : "写入标准输出失败: " + reason;
}

void _finish_output(std::ostream& out) {
    out.flush();
    if (!out) _throw_output_failure();
}

void _throw_output_failure() {
    // A write that Ctrl-C cut short is the interruption, not a broken output.
    if (serial::interrupt_requested()) throw serial::InterruptedError();
    throw Error(_output_failure_message());
}

int _print_help(const CLI::App& app, std::ostream& out, std::ostream& err) {
    out << app.help();
    try {
        _finish_output(out);
    } catch (const std::exception& e) {
        return _report_error(e, err);
    }
    return 0;
}

void _choose_port(VqcliClient& client, const std::string& port,
                  const std::optional<std::string>& name, const std::optional<std::string>& uid) {
    if (!port.empty()) {
        client.set_port(port);
    } else if (name || uid) {
        client.select_device(name, uid);
    } else if (!client.auto_detect()) {
        throw Error("未找到 " + product::PRODUCT_NAME + " 设备，请使用 --port 指定串口",
                    _discovery_hint(client.discovery_outcomes));
    }
}

VqcliClient _port_client(const std::string& port, long baudrate, long timeout,
                         const std::optional<std::string>& name,
                         const std::optional<std::string>& uid) {
    VqcliClient client(baudrate, timeout);
    _choose_port(client, port, name, uid);
    return client;
}

namespace {

// `list`: every adapter found, as the table or as JSON.
void run_list(VqcliClient& client, bool as_json, std::ostream& out, std::ostream& err) {
    std::vector<DeviceRecord> records = client.discover();
    out << (as_json ? json::device_list(records) + "\n" : listing::device_table(records));
    _finish_output(out);
    // An empty or short table says nothing of the ports that could not be asked.
    if (const std::string hint = _discovery_hint(client.discovery_outcomes); !hint.empty()) {
        _print_hint(hint, err);
    }
}

// `name` asks for the alias, `name VALUE` sets it.
std::string name_command(const CliOptions& o) {
    if (o.value_opt->count() == 0) return "AT+NAME?";
    _check_alias(o.value);
    return "AT+NAME=\"" + o.value + "\"";
}

// Any other command word is an AT command, sent as given.
std::string pass_through_command(const CliOptions& o) {
    if (o.value_opt->count() > 0) throw ValueError("多余参数；设置别名请使用 name 子命令");
    VqcliClient::_require_utf8(o.at_command);
    return o.at_command;
}

// Sends `command` on the chosen port and prints the reply: 1 when the adapter refused it.
int send(VqcliClient& client, const std::string& command, std::ostream& out) {
    CommandResult result = client.send_command(command);
    out << result.response << "\n";
    _finish_output(out);
    return text::starts_with(result.response, "ERROR") ? 1 : 0;
}

}  // namespace

int run_cli(int argc, char** argv) {
    platform::prepare_standard_streams();
    // The handler first: it puts back a code page switched here should Ctrl-C end the run.
    platform::install_interrupt_handler();
    configure_console_encoding();
    std::vector<std::string> args = platform::process_arguments(argc, argv);
    _start_trace(platform::environment_variable("VQCLI_TRACE"), args, platform::standard_error());
    return run_cli(args, platform::standard_output(), platform::standard_error(),
                   platform::standard_output_is_terminal());
}

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            bool interactive) {
    if (!args.empty() && args.front() == "upgrade") {
        return _run_upgrade(std::vector<std::string>(args.begin() + 1, args.end()), out, err,
                            interactive);
    }
    CliOptions o;
    auto app = build_parser(o);
    if (args.empty()) {
        return _print_help(*app, out, err);
    }
    if (auto status = _parse(*app, args, out, err)) {
        return *status;
    }
    if (o.at_command.empty()) {
        return _print_help(*app, out, err);
    }

    VqcliClient client(o.baudrate, o.timeout);
    int status = 0;
    bool chosen = false;  // a port was chosen: failures from here on are the port's
    try {
        if (o.at_command == "list") {
            run_list(client, o.json, out, err);
        } else {
            const std::string command =
                o.at_command == "name" ? name_command(o) : pass_through_command(o);
            _choose_port(client, o.port, o.by_name(), o.by_uid());
            chosen = true;
            status = send(client, command, out);
        }
    } catch (const std::exception& e) {
        status = _report_error(e, err);
        if (chosen && !o.port.empty()) _print_hint(_named_port_hint(o.port, e, o.timeout), err);
    }
    if (chosen) _print_hint(_skipped_hint(*client.port_name, client.discovery_outcomes), err);
    try {
        client.close_port();
    } catch (const std::exception& e) {
        if (status != 2) status = _report_error(e, err);
    }
    return status;
}

}  // namespace vqcli
