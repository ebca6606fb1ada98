#include "cli_options.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "usage_error.hpp"

namespace vqcli {

namespace {

const std::string HELP_PORT = "串口名称，例如 COM5 或 /dev/ttyACM0";
const std::string HELP_NAME = "设备别名，必须唯一匹配";
const std::string HELP_UID = "24 位芯片 UID";

}  // namespace

std::optional<std::string> Selection::by_name() const {
    return name_opt->count() > 0 ? std::optional(name) : std::nullopt;
}

std::optional<std::string> Selection::by_uid() const {
    return uid_opt->count() > 0 ? std::optional(uid) : std::nullopt;
}

bool Selection::by_discovery() const {
    return port.empty() && name_opt->count() == 0 && uid_opt->count() == 0;
}

void add_selection_options(CLI::App& app, Selection& s) {
    s.port_opt = app.add_option("--port", s.port, HELP_PORT);
    s.name_opt = app.add_option("--name", s.name, HELP_NAME);
    s.uid_opt = app.add_option("--uid", s.uid, HELP_UID);
    s.port_opt->excludes(s.name_opt)->excludes(s.uid_opt);
    s.name_opt->excludes(s.uid_opt);
}

CLI::Option* _add_integer_option(CLI::App& app, const std::string& name, long& target, long min,
                                 long max) {
    auto convert = [&target, name, min, max](const CLI::results_t& results) {
        const std::string& text = results.front();
        // An optional sign, then decimal digits and nothing else. from_chars takes the '-'
        // itself but no '+'.
        std::string_view number = text;
        if (!number.empty() && number.front() == '+') number.remove_prefix(1);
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
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (end != number.data() + number.size()) throw UsageError(not_integer);
        if (ec == std::errc::result_out_of_range || value < min || value > max) {
            throw UsageError(name + " 的值必须在 " + std::to_string(min) + " 到 " +
                             std::to_string(max) + " 之间：" + text);
        }
        if (ec != std::errc()) throw UsageError(not_integer);
        target = value;
        return true;
    };
    CLI::Option* option = app.add_option(name, CLI::callback_t(convert));
    option->type_size(1);
    option->expected(1);
    return option;
}

}  // namespace vqcli
