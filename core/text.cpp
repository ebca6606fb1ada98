/*
 * Validates, decodes and escapes UTF-8 byte strings, with helpers for trimming, ASCII upper case
 * and shell quoting. utf8_sequence_length is the one validator: each function here that walks its
 * input steps by the length it returns, and each handles a 0 as a byte that starts no valid
 * sequence. It rejects by stopping, throwing, escaping or dropping that byte. utf8_code_point
 * assumes its input already passed that check. No state is kept between calls.
 */
#include "text.hpp"

#include <algorithm>
#include <cstdio>

#include "common/errors.hpp"

namespace vqcli::text {

// Checks the lead byte's range, then the second byte against a narrowed [lo, hi], then the rest as
// continuation bytes; leads 0x80–0xC1 and 0xF5–0xFF reach the final else. Example: E2 82 AC gives
// 3, while E0 80 80 gives 0 because 0x80 is below lo = 0xA0. The caller must keep i < s.size().
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is invalid, so nothing past the end is read.
    if (i + n > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return n;
}

// No validation here: n must come from utf8_sequence_length at the same i, and any n other than 1,
// 2 or 3 is decoded as four bytes. The masks drop the lead's length bits and each continuation's
// 10 prefix: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
char32_t utf8_code_point(std::string_view s, std::size_t i, std::size_t n) {
    auto b = [&](std::size_t k) {
        return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]));
    };
    switch (n) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                   (b(3) & 0x3F);
    }
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_sequence_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Each bad byte grows from one character to four, so the result is never shorter than the input. A
// truncated E2 82 at the end becomes \xE2\x82, one byte per failure, because 0x82 cannot start a
// sequence either.
std::string escape_invalid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_sequence_length(s, i);
        if (n == 0) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X",
                          static_cast<unsigned>(static_cast<unsigned char>(s[i])));
            out += escaped;
            ++i;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

std::string printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto escape = [&out](unsigned char c) {
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(c));
        out += escaped;
    };
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_sequence_length(s, i);
        const auto c = static_cast<unsigned char>(s[i]);
        // The C1 controls U+0080–U+009F are valid UTF-8, encoded as C2 80 through C2 9F, and are
        // escaped anyway; n == 2 guarantees s[i + 1] exists.
        const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
        // Only the lead byte is tested for C0 and DEL, and bytes below 0x80 always give n == 1, so
        // those escape one byte. A C1 character escapes both its bytes, and an invalid byte
        // escapes alone.
        if (n == 0 || c < 0x20 || c == 0x7F || c1) {
            for (std::size_t k = 0; k < std::max<std::size_t>(n, 1); ++k) {
                escape(static_cast<unsigned char>(s[i + k]));
            }
            i += std::max<std::size_t>(n, 1);
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

// The bytes are copied into a string so the same validator can run; the message gives the byte
// offset from the start of the input.
std::string decode_utf8_strict(std::span<const std::uint8_t> bytes) {
    std::string s(bytes.begin(), bytes.end());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_sequence_length(s, i);
        if (n == 0) {
            char msg[96];
            std::snprintf(msg, sizeof msg, "响应不是有效的 UTF-8：位置 %zu 的字节 0x%02X 无法解码",
                          i, static_cast<unsigned>(static_cast<unsigned char>(s[i])));
            throw Error(msg);
        }
        i += n;
    }
    return s;
}

// Bad bytes are dropped one at a time, so valid text after a bad byte is kept; empty input gives
// an empty string.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string in(bytes.begin(), bytes.end());
    std::string out;
    for (std::size_t i = 0; i < in.size();) {
        std::size_t n = utf8_sequence_length(in, i);
        if (n == 0) {
            ++i;
            continue;
        }
        out.append(in, i, n);
        i += n;
    }
    return out;
}

namespace {
// ASCII 0x09–0x0D, the separators 0x1C–0x1F, space, NEL, no-break space, and Unicode's other
// space, line and paragraph separators.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}
}  // namespace

std::string trim(std::string_view s) {
    // Walk code points so that multi-byte spaces (U+3000 and friends) are trimmed too.
    std::size_t first = s.size();
    std::size_t last = 0;
    // first stays s.size() until a non-space is seen, and last is the end of the latest non-space;
    // an invalid byte counts as non-space and is kept. Example: E3 80 80 "ab " gives first 3, last
    // 5, and "ab".
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_sequence_length(s, i);
        bool space = n != 0 && is_space(utf8_code_point(s, i, n));
        if (n == 0) n = 1;
        if (!space) {
            if (first == s.size()) first = i;
            last = i + n;
        }
        i += n;
    }
    if (first == s.size()) return {};
    return std::string(s.substr(first, last - first));
}

// substr clamps to the string's length, so a prefix longer than s just compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

std::string to_upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Three forms, tried in order: bare, double-quoted, single-quoted. Bytes of 0x80 and above count
// as plain, so UTF-8 text can stay bare.
std::string shell_word(std::string_view s) {
    const auto plain = [](char c) {
        return static_cast<unsigned char>(c) >= 0x80 || (c >= 'a' && c <= 'z') ||
               (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_-./:=@%+,").find(c) != std::string_view::npos;
    };
    // An empty string is never bare; it falls through to a pair of double quotes.
    if (!s.empty() && std::all_of(s.begin(), s.end(), plain)) return std::string(s);
    if (s.find_first_of("\"$`!") == std::string_view::npos) return "\"" + std::string(s) + "\"";
    std::string out = "'";
    for (char c : s) {
        // Inside single quotes a quote is closed, escaped and reopened: it's$ becomes 'it'\''s$'.
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

}  // namespace vqcli::text
