// Any bytes as a command or an alias: the UTF-8 rule and the alias rule against a decoder
// written the other way round (leading bits first, then shortest form and range).
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "core/cli.hpp"
#include "core/text.hpp"
#include "core/vqcli_client.hpp"

namespace {

// The code points of `s`, or nothing when it is not UTF-8.
std::optional<std::vector<char32_t>> decode(const std::string& s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t n;
        char32_t cp, min;
        if (b0 < 0x80) {
            n = 1, cp = b0, min = 0;
        } else if ((b0 & 0xE0) == 0xC0) {
            n = 2, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            n = 3, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            n = 4, cp = b0 & 0x07, min = 0x10000;
        } else {
            return std::nullopt;
        }
        if (i + n > s.size()) return std::nullopt;
        for (std::size_t k = 1; k < n; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        out.push_back(cp);
        i += n;
    }
    return out;
}

bool refuses(auto check) {
    try {
        check();
        return false;
    } catch (const vqcli::ValueError&) {
        return true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string s(reinterpret_cast<const char*>(data), size);
    const auto code_points = decode(s);
    namespace text = vqcli::text;

    if (text::is_valid_utf8(s) != code_points.has_value()) std::abort();
    if (code_points) {
        std::size_t i = 0, k = 0;
        for (; i < s.size(); ++k) {
            const std::size_t n = text::utf8_sequence_length(s, i);
            if (n == 0 || text::utf8_code_point(s, i, n) != (*code_points)[k]) std::abort();
            i += n;
        }
        if (k != code_points->size()) std::abort();
    }
    // Echoed text is always UTF-8, and text that was UTF-8 already is echoed unchanged.
    const std::string escaped = text::escape_invalid_utf8(s);
    if (!decode(escaped) || (code_points && escaped != s)) std::abort();

    // The command: refused exactly when it is not UTF-8.
    if (refuses([&] { vqcli::VqcliClient::_require_utf8(s); }) == code_points.has_value()) {
        std::abort();
    }
    // The alias: at most 48 bytes of UTF-8, no control character (C0, DEL, C1), no double
    // quote, no backslash.
    bool allowed = code_points && s.size() <= 48;
    if (code_points) {
        for (char32_t c : *code_points) {
            if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '\\') allowed = false;
        }
    }
    if (refuses([&] { vqcli::_check_alias(s); }) == allowed) std::abort();
    return 0;
}
