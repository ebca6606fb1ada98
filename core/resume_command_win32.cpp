// Words for cmd and PowerShell alike: in double quotes, which both take as they are, with two
// exceptions. cmd replaces %NAME% by the value of a variable that is set, quotes or not; and
// PowerShell expands $name and backtick escapes in them (and ends them at a typographic
// double quote). Where the two cannot agree, the word is written for cmd (README): when cmd
// would expand a % pair, each % sign stands outside the quotes, so that every name between
// two of them holds a double quote, which no variable's name does; the program drops the
// quotes as it splits its command line.
#include <windows.h>

#include <algorithm>
#include <array>

#include "resume_command.hpp"
#include "serial/win32_text.hpp"
#include "text.hpp"

namespace vqcli {

namespace {

bool plain_ascii(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-.:\\/+").find(c) != std::string_view::npos;
}

// Characters beyond ASCII except those PowerShell reads as white space, quotes or dashes.
bool plain_beyond_ascii(char32_t c) {
    const bool space = c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200B) || c == 0x2028 ||
                       c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
    const bool dash_or_quote = c >= 0x2013 && c <= 0x201E;
    return c >= 0xA0 && !space && !dash_or_quote;
}

bool plain(std::string_view s) {
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = text::utf8_sequence_length(s, i);
        if (n == 1 ? !plain_ascii(s[i])
                   : n == 0 || !plain_beyond_ascii(text::utf8_code_point(s, i, n))) {
            return false;
        }
        i += n;
    }
    return true;
}

// Whether cmd at its prompt could replace a part of `s` between two % signs: the name before
// any ":" (cmd's substring and replace forms) is set here, in the environment that the shell
// the user types into gave this program, or is one that cmd makes up itself.
bool cmd_would_expand(std::string_view s) {
    static constexpr std::array<std::string_view, 8> made_up = {
        "CD",         "DATE",          "TIME",       "RANDOM",
        "ERRORLEVEL", "CMDEXTVERSION", "CMDCMDLINE", "HIGHESTNUMANODENUMBER"};
    for (std::size_t at = s.find('%'), next; at != std::string_view::npos; at = next) {
        next = s.find('%', at + 1);
        if (next == std::string_view::npos) break;
        const std::string name(s.substr(at + 1, std::min(s.find(':', at + 1), next) - at - 1));
        if (name.empty()) continue;
        const std::string upper = text::to_upper_ascii(name);
        if (std::find(made_up.begin(), made_up.end(), upper) != made_up.end()) return true;
        if (::GetEnvironmentVariableW(serial::widen(name).c_str(), nullptr, 0) != 0) return true;
    }
    return false;
}

}  // namespace

std::string command_word(std::string_view s) {
    if (plain(s)) return std::string(s);
    const bool escape_percents = cmd_would_expand(s);
    // The program splits its command line as CommandLineToArgvW does: backslashes are
    // themselves except in a run before a double quote, where each pair gives one.
    std::string out;
    bool quoted = false;
    std::size_t backslashes = 0;
    for (char c : s) {
        if (c == '\\') {
            ++backslashes;
        } else if (c == '%' && escape_percents) {
            out.append(quoted ? 2 * backslashes : backslashes, '\\');
            if (quoted) out += '"';
            quoted = false;
            backslashes = 0;
            out += '%';
        } else {
            // Opened only before a character: "" inside quotes would be a literal quote.
            if (!quoted) out += '"';
            quoted = true;
            out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
            backslashes = 0;
            out += c;
        }
    }
    if (quoted) {
        out.append(2 * backslashes, '\\');
        out += '"';
    } else {
        out.append(backslashes, '\\');  // after a %, outside the quotes: as they are
    }
    return out.empty() ? "\"\"" : out;
}

}  // namespace vqcli
