// Words for cmd and PowerShell alike. Both take a word in double quotes as it is, with two
// exceptions no quoting avoids: cmd still replaces %NAME% by a set variable's value, and
// PowerShell still expands $name and backtick escapes (and ends the word at a typographic
// double quote). Where the two differ the word is written for cmd (README).
#include <algorithm>

#include "resume_command.hpp"
#include "text.hpp"

namespace vqcli {

namespace {

bool plain_ascii(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-.:\\/+").find(c) != std::string_view::npos;
}

// Characters beyond ASCII that PowerShell reads as white space, quotes or dashes.
bool plain_beyond_ascii(char32_t c) {
    const bool space = c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200B) ||
                       c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 ||
                       c == 0xFEFF;
    const bool dash_or_quote = c >= 0x2013 && c <= 0x201E;
    return c >= 0xA0 && !space && !dash_or_quote;
}

}  // namespace

std::string command_word(std::string_view s) {
    bool plain = !s.empty();
    for (std::size_t i = 0; plain && i < s.size();) {
        const std::size_t n = text::utf8_sequence_length(s, i);
        plain = n == 1 ? plain_ascii(s[i])
                       : n != 0 && plain_beyond_ascii(text::utf8_code_point(s, i, n));
        i += std::max<std::size_t>(n, 1);
    }
    if (plain) return std::string(s);
    // The program splits its command line as CommandLineToArgvW does: backslashes are
    // themselves except in a run before a double quote, where each pair gives one.
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : s) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');
    return out + "\"";
}

}  // namespace vqcli
