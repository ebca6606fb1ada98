// The parser's usage errors in the program's own words. CLI11 raises one exception type per
// kind of mistake; the type picks the text, and the option it concerns (CLI11 puts its name
// first in the message) or the app's own state fills it in.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <string>
#include <vector>

#include "usage_error.hpp"

#include "cli_output.hpp"
#include "error_codes.hpp"
#include "help_format.hpp"
#include "text.hpp"

namespace vqcli {

namespace {

// The option whose name the message begins with (after `prefix`), followed by `after`.
const CLI::Option* named_option(const CLI::App& app, const std::string& message,
                                const std::string& prefix, const std::string& after) {
    const CLI::Option* found = nullptr;
    for (const CLI::Option* opt : app.get_options()) {
        const std::string head = prefix + opt->get_name() + after;
        if (message.compare(0, head.size(), head) == 0 &&
            (found == nullptr || opt->get_name().size() > found->get_name().size())) {
            found = opt;
        }
    }
    return found;
}

// How CLI11 tells an option from a positional: "--x…", or "-x…" unless x is a digit that
// names no option.
bool looks_like_option(const CLI::App& app, const std::string& arg) {
    std::string name, rest;
    if (CLI::detail::split_long(arg, name, rest)) return true;
    if (!CLI::detail::split_short(arg, name, rest)) return false;
    return !(name[0] >= '0' && name[0] <= '9') ||
           app.get_option_no_throw(std::string{'-', name[0]}) != nullptr;
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items)
        out += (out.empty() ? "" : " ") + item;
    return out;
}

std::string extras_message(const CLI::App& app, const std::vector<std::string>& args) {
    // What comes after "--" is positional whatever it looks like.
    std::vector<std::string> before_mark;
    for (const std::string& arg : args) {
        if (arg == "--") break;
        before_mark.push_back(arg);
    }
    std::vector<std::string> unknown, extra;
    // CLI11 lists the mark itself once it has extras; a "--" after the mark is an argument.
    bool mark_seen = before_mark.size() == args.size();
    for (const std::string& arg : app.remaining()) {
        if (arg == "--" && !mark_seen) {
            mark_seen = true;
            continue;
        }
        const bool option =
            looks_like_option(app, arg) &&
            std::find(before_mark.begin(), before_mark.end(), arg) != before_mark.end();
        (option ? unknown : extra).push_back(arg);
    }
    std::string message;
    if (!unknown.empty()) message = "无法识别的选项：" + join(unknown);
    if (!extra.empty())
        message += (message.empty() ? "" : "；") + std::string("多余参数：") + join(extra);
    return message;
}

}  // namespace

std::string _usage_message(const CLI::App& app, const CLI::ParseError& error,
                           const std::vector<std::string>& args) {
    const std::string what = error.what();
    if (dynamic_cast<const UsageError*>(&error)) return what;
    if (dynamic_cast<const CLI::ExcludesError*>(&error)) {
        if (const CLI::Option* first = named_option(app, what, "", " excludes ")) {
            const std::string rest = what.substr(first->get_name().size() + 10);
            if (const CLI::Option* second = named_option(app, rest, "", "")) {
                return first->get_name() + " 与 " + second->get_name() + " 不能同时使用";
            }
        }
    } else if (dynamic_cast<const CLI::RequiredError*>(&error)) {
        if (const CLI::Option* opt = named_option(app, what, "", " is required")) {
            return "缺少参数 " + opt->get_name() + "（" + opt->get_description() + "）";
        }
    } else if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
        std::string message = extras_message(app, args);
        if (!message.empty()) return message;
    } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&error)) {
        // Too many values: the option was given twice; too few: its value is missing.
        if (const CLI::Option* opt = named_option(app, what, "", ":")) {
            return opt->count() > static_cast<std::size_t>(std::max(1, opt->get_expected_max()))
                       ? opt->get_name() + " 只能指定一次"
                       : opt->get_name() + " 缺少值";
        }
    } else if (dynamic_cast<const CLI::ConversionError*>(&error)) {
        // The integer options raise their own texts; what is left is a flag given a value.
        if (const CLI::Option* opt = named_option(app, what, "Could not convert: ", " = ")) {
            return opt->get_name() + " 是开关选项，不接受值：" +
                   what.substr(std::string("Could not convert: ").size() + opt->get_name().size() +
                               3);
        }
    }
    return USAGE_FALLBACK + "（" + what + "）";
}

int _usage_error(const CLI::App& app, const std::string& message, std::ostream& err) {
    const std::string line = text::printable(message);
    err << usage_line(app) << "\n" << app.get_name() << ": error: " << line << std::endl;
    _print_error_event(USAGE_CODE, line);
    return 2;
}

}  // namespace vqcli
