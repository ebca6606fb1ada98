#include "cli_output.hpp"

#include "common/errors.hpp"
#include "error_codes.hpp"
#include "hints.hpp"
#include "host/process.hpp"
#include "json.hpp"
#include "serial/interrupt.hpp"
#include "text.hpp"

namespace vqcli {

namespace {

std::ostream* json_lines = nullptr;

}  // namespace

JsonLinesScope::JsonLinesScope(std::ostream* out) : _previous(json_lines) { json_lines = out; }

JsonLinesScope::~JsonLinesScope() { json_lines = _previous; }

std::ostream* _json_lines() { return json_lines; }

void _print_json_line(const std::string& object, std::ostream& out) {
    out << object << '\n';
    _finish_output(out);
}

void _print_error_event(const std::string& code, const std::string& message) {
    if (json_lines == nullptr) return;
    // The error line on standard error has told the failure already: an event that standard
    // output does not take (the failure may be that very output) is not a second failure.
    try {
        _print_json_line(json::object({{"event", json::quote("error")},
                                       {"code", json::quote(code)},
                                       {"message", json::quote(message)}}),
                         *json_lines);
    } catch (const std::exception&) {
        json_lines->clear();
    }
}

int _report_error(const std::exception& e, std::ostream& err) {
    // Messages echo paths and port names as given: they need not be UTF-8, and may hold
    // line breaks or escape sequences, shown as \xNN.
    const std::string message = text::printable(e.what());
    err << "错误：" << message << std::endl;
    if (const auto* error = dynamic_cast<const Error*>(&e); error && !error->hint().empty()) {
        _print_hint(error->hint(), err);
    }
    _print_error_event(_error_code(e), message);
    return dynamic_cast<const serial::InterruptedError*>(&e) ? serial::INTERRUPTED_STATUS : 2;
}

std::string _output_failure_message() {
    const std::string reason = host::standard_output_failure();
    return reason.empty() ? "写入标准输出失败" : "写入标准输出失败: " + reason;
}

void _finish_output(std::ostream& out) {
    out.flush();
    if (!out) _throw_output_failure();
}

void _throw_output_failure() {
    // A write that Ctrl-C cut short is the interruption, not a broken output.
    serial::check_interrupt();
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

}  // namespace vqcli
