#include "switch_forms.hpp"

#include <optional>

#include "usage_error.hpp"

namespace vqcli {

namespace {

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The option that a Windows-style "/word" or "/word:value" names, in this program's form
// ("--port", "-h"); Windows switches are not case-sensitive.
std::optional<std::string> option_meant(const CLI::App& app, const std::string& arg) {
    if (arg.size() < 2 || arg[0] != '/') return std::nullopt;
    const std::string word = lower_ascii(arg.substr(1, arg.find_first_of(":=") - 1));
    for (const CLI::Option* opt : app.get_options()) {
        for (const std::string& name : opt->get_lnames()) {
            if (lower_ascii(name) == word) return "--" + name;
        }
        for (const std::string& name : opt->get_snames()) {
            if (lower_ascii(name) == word) return "-" + name;
        }
    }
    return std::nullopt;
}

// The program's own commands, which stand where an AT command would.
constexpr const char* COMMANDS[] = {"list", "name", "upgrade"};

std::optional<std::string> command_meant(const std::string& word) {
    for (const char* command : COMMANDS) {
        if (lower_ascii(word) == command) return std::string(command);
    }
    return std::nullopt;
}

// Where the command stands, Windows' habit reads more into a word than the parser does: it
// takes "LIST" for list, and "/list", "/bootloader" or "/version" for a switch. None is an AT
// command (an AT command begins with AT), and the adapter would only answer ERROR to it: such
// a word is named with the form that works, before any port is opened. Any other word that
// begins with a slash is sent as typed.
void check_command_word(const std::string& arg) {
    if (arg.size() >= 2 && arg[0] == '/') {
        const std::string word = lower_ascii(arg.substr(1, arg.find_first_of(":=") - 1));
        if (const auto command = command_meant(word)) {
            throw UsageError("不支持 Windows 风格的命令：" + arg + "，请使用 " + *command);
        }
        if (word == "bootloader") {
            throw UsageError("不支持 Windows 风格的选项：" + arg +
                             "，请使用 vqcli upgrade 升级包 --bootloader --port 串口");
        }
        return;
    }
    if (const auto command = command_meant(arg); command && *command != arg) {
        throw UsageError("命令区分大小写：" + arg + "，请使用 " + *command);
    }
}

}  // namespace

void _check_switch_forms(const CLI::App& app, const std::vector<std::string>& args,
                         bool slash_switches) {
    // The top-level parser's second argument after "name" is the alias: text of the user's.
    const bool has_alias = app.get_option_no_throw("value") != nullptr;
    std::size_t positionals = 0;
    bool alias_next = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") return;  // what follows is an argument whatever it looks like
        std::string name, value;
        if (CLI::detail::split_long(arg, name, value)) {
            const CLI::Option* opt = app.get_option_no_throw("--" + name);
            if (opt == nullptr) continue;  // the parser names an unknown option itself
            const bool with_value = arg.find('=') != std::string::npos;
            if (opt->get_expected_max() == 0 && with_value) {
                throw UsageError(opt->get_name() + " 是开关选项，不接受值：" +
                                 (value.empty() ? "（空）" : value));
            }
            // The parser takes the next argument as the value, whatever it looks like.
            if (opt->get_expected_max() > 0 && !with_value) ++i;
            continue;
        }
        if (CLI::detail::split_short(arg, name, value)) {
            const CLI::Option* opt = app.get_option_no_throw("-" + name);
            if (opt == nullptr) continue;
            // The parser reads "-h1" and "-hx" as -h followed by more switches and "-h=1" as
            // -h with a value it drops; no short switch here combines with another.
            if (opt->get_expected_max() == 0 && !value.empty()) {
                if (value.front() == '=') value.erase(0, 1);
                throw UsageError("-" + name + " 是开关选项，不接受值：" +
                                 (value.empty() ? "（空）" : value));
            }
            if (opt->get_expected_max() > 0 && value.empty()) ++i;
            continue;
        }
        const bool is_alias = alias_next;
        alias_next = has_alias && positionals == 0 && arg == "name";
        ++positionals;
        if (!slash_switches) continue;
        // "?" cannot be in a Windows file name: "/?" is never a path there.
        if (arg == "/?") throw CLI::CallForHelp();
        if (is_alias) continue;
        if (const auto meant = option_meant(app, arg)) {
            throw UsageError("不支持 Windows 风格的选项：" + arg + "，请使用 " + *meant);
        }
        if (has_alias && positionals == 1) check_command_word(arg);
    }
}

}  // namespace vqcli
