// VQCLI_TRACE: where the wire trace goes, if anywhere.
#include "trace_setup.hpp"

#include "common/trace.hpp"
#include "host/paths.hpp"
#include "host/process.hpp"
#include "host/trace_output.hpp"
#include "text.hpp"

namespace vqcli {

namespace {

// cmd's `set VQCLI_TRACE=0 && vqcli …` stores "0 ".
std::string trimmed(const std::string& value) {
    const char* blanks = " \t\r\n\v\f";
    const std::size_t first = value.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return value.substr(first, value.find_last_not_of(blanks) - first + 1);
}

// The line that says the trace was given up: on `file` (as shown; none for standard error),
// after `last`.
std::string loss_message(const std::optional<std::string>& file, const trace::Output::Result& last,
                         bool cut_mid_line) {
    using Outcome = trace::Output::Outcome;
    const std::string where = file ? "跟踪文件 " + *file : "标准错误";
    const std::string gap = file ? " " : "";
    std::string message = "vqcli: ";
    switch (last.outcome) {
        case Outcome::failed: message += "无法写入" + where + ": " + last.reason; break;
        case Outcome::interrupted: message += where + gap + "没有接收跟踪时收到中断请求"; break;
        default:
            message += where + gap + "停止接收：一行跟踪在 " +
                       std::to_string(host::TRACE_LINE_BOUND_MS / 1000) + " 秒内未能写完";
    }
    message += "，此后不记录跟踪";
    if (cut_mid_line) message += "（最后一行不完整）";
    // After a cut line on the same output, the message begins a line of its own.
    if (cut_mid_line && !file) message.insert(0, "\n");
    return message + "\n";
}

}  // namespace

void _start_trace(const std::optional<std::string>& setting, const std::vector<std::string>& args,
                  std::ostream& err) {
    if (!setting) return;
    const std::string value = trimmed(*setting);
    if (value.empty() || value == "0") return;
    const std::string shown = text::printable(*setting);
    // cmd keeps the quotes of `set VQCLI_TRACE="C:\logs\vq.log"` in the value, where they
    // would name no file, or turn "0" into a request for a trace.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        err << "vqcli: VQCLI_TRACE 的值两端带有引号：" << shown
            << "，引号会被当作值的一部分（cmd 中请写 set \"VQCLI_TRACE=…\"），本次不记录跟踪"
            << std::endl;
        return;
    }
    std::unique_ptr<trace::Output> output;
    std::optional<std::string> file;
    // A value with a path separator in it names a file; any other asks for standard error.
    // A trace file is appended to, so that several runs can go into one. Its name is the
    // value without the white space around it too: `VQCLI_TRACE="$(cat where)"` or cmd's
    // `set VQCLI_TRACE=C:\vq.log && …` would otherwise create "vq.log\n" or "vq.log ".
    if (value.find_first_of("/\\") != std::string::npos) {
        const std::string path_shown = text::printable(value);
        host::TraceFile opened = host::open_trace_file(path_from_utf8(value));
        if (!opened.output) {
            // Said once; the run itself goes on as it would without a trace.
            err << "vqcli: 无法打开跟踪文件 " << path_shown << ": " << opened.refusal
                << "，本次不记录跟踪" << std::endl;
            return;
        }
        output = std::move(opened.output);
        file = path_shown;
    } else {
        output = host::trace_to_standard_error();
    }
    trace::start(std::move(output), "vqcli", [file](const trace::Output::Result& last, bool cut) {
        host::say_on_standard_error(loss_message(file, last, cut));
    });
    std::string command = "start: vqcli";
    for (const std::string& arg : args) {
        command += " " + text::printable(text::shell_word(arg));
    }
    trace::line(command);
}

}  // namespace vqcli
