// Usage errors: the texts of what CLI11 refuses while parsing, in the program's own words.
#pragma once

#include <CLI/CLI.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace vqcli {

// A usage error raised with its final text (the integer options raise these).
class UsageError : public CLI::ParseError {
public:
    explicit UsageError(const std::string& message)
        : CLI::ParseError("UsageError", message, CLI::ExitCodes::ValidationError) {}
};
// The text of a usage error that CLI11 raised while parsing `args` with `app`. Kinds that
// these parsers cannot raise get USAGE_FALLBACK and CLI11's own text in brackets.
std::string _usage_message(const CLI::App& app, const CLI::ParseError& error,
                           const std::vector<std::string>& args);
inline const std::string USAGE_FALLBACK = "无法解析命令行参数";
// A usage error found after parsing: usage line, "<program>: error: <message>", status 2.
int _usage_error(const CLI::App& app, const std::string& message, std::ostream& err);

}  // namespace vqcli
