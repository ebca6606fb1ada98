#include "cli_output.hpp"

#include "common/errors.hpp"
#include "hints.hpp"
#include "host/process.hpp"
#include "serial/interrupt.hpp"
#include "text.hpp"

namespace vqcli {

int _report_error(const std::exception& e, std::ostream& err) {
    // Messages echo paths and port names as given: they need not be UTF-8, and may hold
    // line breaks or escape sequences, shown as \xNN.
    err << "错误：" << text::printable(e.what()) << std::endl;
    if (const auto* error = dynamic_cast<const Error*>(&e); error && !error->hint().empty()) {
        _print_hint(error->hint(), err);
    }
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
