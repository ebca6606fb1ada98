#include "cli.hpp"

#include <chrono>

#include "audit_log.hpp"
#include "cli_options.hpp"
#include "cli_output.hpp"
#include "cli_upgrade.hpp"
#include "common/errors.hpp"
#include "hints.hpp"
#include "host/process.hpp"
#include "json.hpp"
#include "listing.hpp"
#include "port_choice.hpp"
#include "serial/interrupt.hpp"
#include "text.hpp"
#include "trace_setup.hpp"
#include "vqcli_client.hpp"

namespace vqcli {

namespace {

const std::string ALIAS_RULE = "别名最多 48 UTF-8 字节，不允许控制字符、双引号或反斜杠";

}  // namespace

void _check_alias(const std::string& alias) {
    // Bytes that are no text first: counted against the length, they would be told a rule
    // they may well keep.
    if (!text::is_valid_utf8(alias)) throw ValueError("别名不是有效的 UTF-8 文本");
    if (alias.size() > 48) throw ValueError(ALIAS_RULE);
    for (std::size_t i = 0; i < alias.size();) {
        std::size_t n = text::utf8_sequence_length(alias, i);
        char32_t c = text::utf8_code_point(alias, i, n);
        if (c < 32 || (c >= 127 && c <= 159) || c == '"' || c == '\\') throw ValueError(ALIAS_RULE);
        i += n;
    }
}

void configure_console_encoding() {
    try {
        host::set_console_utf8();
    } catch (...) {
        // A console that cannot be switched keeps working as it is.
    }
}

namespace {

// `list`: every adapter found, as the table, as JSON, or as JSON Lines (one object per adapter,
// the objects of the JSON list). `terminal`: standard output is a terminal, which is shown the
// fields' control characters rather than sent them.
void run_list(VqcliClient& client, const CliOptions& o, bool terminal, std::ostream& out,
              std::ostream& err) {
    std::vector<DeviceRecord> records = _discover(client, o.wait_ms);
    if (o.jsonl) {
        for (const DeviceRecord& r : records)
            out << json::device(r, terminal) << '\n';
    } else {
        out << (o.json ? json::device_list(records, terminal) + "\n"
                       : listing::device_table(records, terminal));
    }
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
    if (o.value_opt->count() > 0) {
        throw ValueError("多余参数；设置别名请使用 name 子命令",
                         o.at_command == "upgrade" ? _upgrade_after_options_hint() : "");
    }
    VqcliClient::_require_utf8(o.at_command);
    return o.at_command;
}

// The alias that `command` sets, if it sets one: `name VALUE`, or AT+NAME= sent as it is
// (the quotes around its value are the protocol's, not the alias's).
std::optional<std::string> alias_set_by(const std::string& command) {
    constexpr std::string_view SET = "AT+NAME=";
    if (text::to_upper_ascii(command.substr(0, SET.size())) != SET) return std::nullopt;
    std::string alias = command.substr(SET.size());
    if (alias.size() >= 2 && alias.front() == '"' && alias.back() == '"') {
        alias = alias.substr(1, alias.size() - 2);
    }
    return alias;
}

// Sends `command` on the chosen port and prints the reply: 1 when the adapter refused it.
// A reply is device text: on a terminal its control characters are shown as \xNN, so that
// an alias holding an escape sequence cannot drive the terminal; elsewhere it is written
// byte for byte. With --jsonl, the reply goes in an object with the port, the command and
// that status.
int send(VqcliClient& client, const std::string& command, bool jsonl, bool terminal,
         std::ostream& out) {
    CommandResult result = client.send_command(command);
    const int status = text::starts_with(result.response, "ERROR") ? 1 : 0;
    if (jsonl) {
        _print_json_line(json::object({{"port", json::quote(text::printable(*client.port_name))},
                                       {"command", json::quote(result.command)},
                                       {"reply", json::quote(result.response, terminal)},
                                       {"status", json::number(status)}}),
                         out);
    } else {
        out << (terminal ? text::printable(result.response) : result.response) << "\n";
        _finish_output(out);
    }
    return status;
}

}  // namespace

int run_cli(int argc, char** argv) {
    host::prepare_standard_streams();
    // The handler first: it puts back a code page switched here should Ctrl-C end the run.
    serial::install_interrupt_handler();
    configure_console_encoding();
    std::vector<std::string> args = host::process_arguments(argc, argv);
    _start_trace(host::environment_variable("VQCLI_TRACE"), args, host::standard_error());
    return run_cli(args, host::standard_output(), host::standard_error(),
                   host::standard_output_is_terminal());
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
    const JsonLinesScope events(o.jsonl ? &out : nullptr);

    VqcliClient client(o.baudrate, o.timeout);
    int status = 0;
    bool chosen = false;  // a port was chosen: failures from here on are the port's
    std::unique_ptr<AuditLog> log;
    std::optional<AuditLogScope> logging;
    std::optional<AuditRecord> record;  // an alias set, once its adapter is chosen
    auto started = std::chrono::steady_clock::now();
    try {
        if (o.at_command == "list") {
            run_list(client, o, interactive, out, err);
        } else {
            const std::string command =
                o.at_command == "name" ? name_command(o) : pass_through_command(o);
            const std::optional<std::string> alias = alias_set_by(command);
            // Only what changes an adapter is recorded; the log is opened before any port is.
            if (alias) {
                log = AuditLog::open(o.log.given(), host::environment_variable("VQCLI_LOG"));
                logging.emplace(log.get());
            }
            // A port named is chosen already: what befalls it while --wait waits is its own.
            chosen = !o.port.empty();
            _choose_port(client, o.port, o.by_name(), o.by_uid(), o.wait_ms);
            chosen = true;
            if (log) {
                // Asked as discovery asks where it was not found so (--wait may have it open).
                client.close_port();
                record = _audit_adapter("alias", *client.port_name, client.chosen_record, client);
                started = std::chrono::steady_clock::now();
                record->alias_to = alias;
                record->to = record->from;  // an alias set leaves the firmware as it is
            }
            status = send(client, command, o.jsonl, interactive, out);
            if (record) {
                _audit_result(*record, nullptr);
                // The adapter's ERROR: it kept the alias it had.
                if (status == 1) {
                    record->result = "failed";
                    record->code = "refused";
                }
            }
        }
    } catch (const std::exception& e) {
        // A port that stayed silent is looked at once more before anything is said of it:
        // what the look finds is the hint's cause. Ctrl-C meanwhile ends the run as ever.
        SecondLook look;
        bool interrupted = false;
        if (chosen && dynamic_cast<const NoReplyError*>(&e)) {
            try {
                look = client.second_look();
            } catch (const serial::InterruptedError& stop) {
                if (record) _audit_result(*record, &stop);
                status = _report_error(stop, err);
                interrupted = true;
            }
        }
        if (!interrupted) {
            if (record) _audit_result(*record, &e);
            status = _report_error(e, err);
            if (chosen && !o.port.empty()) {
                _print_hint(_named_port_hint(o.port, e, o.timeout, look), err);
            } else if (chosen) {
                _print_hint(_chosen_port_hint(*client.port_name, e, look), err);
            }
        }
        chosen = chosen && !interrupted;
    }
    if (chosen) _print_hint(_skipped_hint(*client.port_name, client.discovery_outcomes), err);
    try {
        client.close_port();
    } catch (const std::exception& e) {
        if (status != 2) status = _report_error(e, err);
    }
    if (record) {
        record->ms = _ms_since(started);
        log->write(*record);
    }
    return _finish_audit_log(status, err);
}

}  // namespace vqcli
