/*
 * Builds help and usage text from a CLI11 app's options. usage_line walks the options once: each
 * option is bracketed alone, or together with every option it excludes as one group, and the
 * positionals follow. make_help adds the description, then lists positionals and then options,
 * each laid out in two columns by entry, and ends with the footer unchanged.
 */
#include "help_format.hpp"

#include <algorithm>
#include <set>

namespace vqcli {

namespace {

// An option that accepts at most zero values is a flag and shows no metavar.
bool is_flag(const CLI::Option* opt) { return opt->get_expected_max() == 0; }

std::string metavar(const CLI::Option* opt) {
    std::string name = opt->get_name(false, false);
    // Leading dashes are removed and the rest is upper-cased, so an option named --port shows
    // PORT.
    name.erase(0, name.find_first_not_of('-'));
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
    return name;
}

// "--port PORT", "-h" for the usage line; "-h, --help" and "--port PORT" for the list.
std::string usage_name(const CLI::Option* opt) {
    // A short name is preferred when there is one, so a help option with -h shows "-h"; otherwise
    // the first long name is used.
    std::string shortest = opt->get_snames().empty() ? "--" + opt->get_lnames().front()
                                                     : "-" + opt->get_snames().front();
    return is_flag(opt) ? shortest : shortest + " " + metavar(opt);
}

std::string list_name(const CLI::Option* opt) {
    if (opt->get_positional()) return opt->get_name();
    std::string names;
    for (const auto& s : opt->get_snames())
        names += (names.empty() ? "-" : ", -") + s;
    for (const auto& l : opt->get_lnames())
        names += (names.empty() ? "--" : ", --") + l;
    return is_flag(opt) ? names : names + " " + metavar(opt);
}

std::string entry(const std::string& name, const std::string& help) {
    constexpr std::size_t column = 24;
    std::string line = "  " + name;
    if (help.empty()) return line + "\n";
    // A name too wide for the column gets its own line, and its help starts on the next line at
    // column 24. For example, "  --baudrate BAUDRATE" is 21 characters; 21 + 2 = 23 fits, so 3
    // spaces pad it to column 24.
    if (line.size() + 2 > column) return line + "\n" + std::string(column, ' ') + help + "\n";
    return line + std::string(column - line.size(), ' ') + help + "\n";
}

}  // namespace

std::string usage_line(const CLI::App& app) {
    std::string usage = "usage: " + app.get_name();
    std::set<const CLI::Option*> done;
    auto options = app.get_options();
    for (const CLI::Option* opt : options) {
        // done holds options already printed inside an earlier group, so each option appears in
        // the usage line once.
        if (opt->get_positional() || done.count(opt)) continue;
        auto excludes = opt->get_excludes();
        if (excludes.empty()) {
            usage += " [" + usage_name(opt) + "]";
            continue;
        }
        // The option and everything it excludes, in declaration order, as one group.
        std::string group;
        for (const CLI::Option* member : options) {
            // get_excludes holds non-const pointers, hence the const_cast to look up this one.
            if (member == opt || excludes.count(const_cast<CLI::Option*>(member))) {
                group += (group.empty() ? "" : " | ") + usage_name(member);
                done.insert(member);
            }
        }
        usage += " [" + group + "]";
    }
    for (const CLI::Option* opt : options) {
        if (!opt->get_positional()) continue;
        // Positionals come after all options: required ones bare, optional ones in brackets.
        usage += opt->get_required() ? " " + opt->get_name() : " [" + opt->get_name() + "]";
    }
    return usage;
}

std::string HelpFormatter::make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const {
    std::string out = usage_line(*app) + "\n\n" + app->get_description() + "\n\n";
    out += "positional arguments:\n";
    for (const CLI::Option* opt : app->get_options()) {
        if (opt->get_positional()) out += entry(list_name(opt), opt->get_description());
    }
    out += "\noptions:\n";
    for (const CLI::Option* opt : app->get_options()) {
        if (!opt->get_positional()) out += entry(list_name(opt), opt->get_description());
    }
    out += app->get_footer();
    return out;
}

}  // namespace vqcli
