// What the front end prints besides the replies: the help, errors, and the check that
// standard output took everything written to it.
#pragma once

#include <CLI/CLI.hpp>
#include <exception>
#include <ostream>
#include <string>

namespace vqcli {

// Prints the help; output that cannot be written is reported as a failure (status 2).
int _print_help(const CLI::App& app, std::ostream& out, std::ostream& err);
// Flushes `out` and throws when anything written to it was lost.
void _finish_output(std::ostream& out);
std::string _output_failure_message();
// Throws the interrupted error after Ctrl-C, the output failure otherwise.
[[noreturn]] void _throw_output_failure();

// The one place where errors become "错误：" + message and an exit status; with --jsonl, also
// the error event on standard output.
int _report_error(const std::exception& e, std::ostream& err);

// While a run given --jsonl lives (from its parse to its end): standard output takes JSON
// Lines, and every failure reported, by whichever command, adds its error event there. One
// per run, as the trace is; a scope with no stream is a run without --jsonl.
class JsonLinesScope {
public:
    explicit JsonLinesScope(std::ostream* out);
    ~JsonLinesScope();
    JsonLinesScope(const JsonLinesScope&) = delete;
    JsonLinesScope& operator=(const JsonLinesScope&) = delete;

private:
    std::ostream* _previous;
};
// The stream of the scope in force; null without --jsonl.
std::ostream* _json_lines();
// One object as one line of the JSON Lines output, flushed: a script reads it as it comes.
void _print_json_line(const std::string& object, std::ostream& out);
// The error event: the code of the failure's kind and the text of its error line.
void _print_error_event(const std::string& code, const std::string& message);

}  // namespace vqcli
