// Words for sh, bash and zsh alike. In single quotes every byte is itself in all three, but
// a newline there would break the printed line, and a byte that is not UTF-8 cannot be
// printed as itself at all: such words are written as $'…', where both are escapes.
#include <cstdio>

#include "resume_command.hpp"
#include "text.hpp"

namespace vqcli {

namespace {

bool plain_ascii(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-./:=@%+,").find(c) != std::string_view::npos;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

std::string dollar_quoted(std::string_view s) {
    std::string out = "$'";
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = text::utf8_sequence_length(s, i);
        if (n != 0 && !is_control(text::utf8_code_point(s, i, n))) {
            if (s[i] == '\\' || s[i] == '\'') out += '\\';
            out.append(s, i, n);
            i += n;
            continue;
        }
        // Always two hex digits, so that a hex digit after the escape stays itself.
        const std::size_t bytes = n == 0 ? 1 : n;
        for (std::size_t k = i; k < i + bytes; ++k) {
            const char c = s[k];
            if (c == '\n') {
                out += "\\n";
            } else if (c == '\t') {
                out += "\\t";
            } else {
                char escaped[5];
                std::snprintf(escaped, sizeof escaped, "\\x%02x",
                              static_cast<unsigned>(static_cast<unsigned char>(c)));
                out += escaped;
            }
        }
        i += bytes;
    }
    return out + "'";
}

}  // namespace

std::string command_word(std::string_view s) {
    // zsh replaces a word that begins with "=" by the path of the command so named.
    bool plain = !s.empty() && s.front() != '=';
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = text::utf8_sequence_length(s, i);
        if (n == 0 || is_control(text::utf8_code_point(s, i, n))) return dollar_quoted(s);
        if (n == 1 && !plain_ascii(s[i])) plain = false;
        i += n;
    }
    if (plain) return std::string(s);
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

}  // namespace vqcli
