/*
 * Converts between UTF-8 and UTF-16 by hand, and turns a Win32 error code into readable text.
 * widen decodes UTF-8 one sequence at a time into one UTF-16 unit, or a surrogate pair above
 * U+FFFF. narrow encodes each UTF-16 unit, first joining a well-formed high and low surrogate into
 * one code point. system_message gets the system's wording for a code and passes it through
 * narrow.
 */
#include "win32_text.hpp"

namespace serial {

// Windows names (files, and anything typed on the command line) are UTF-16 that need not be
// well formed: NTFS accepts a surrogate without its partner. Such a unit is carried as the
// three-byte form of its code point, so that widen(narrow(s)) == s for every s; the system's
// converters would replace it with U+FFFD and the name would no longer open what was typed.
std::wstring widen(const std::string& utf8) {
    std::wstring out;
    // Each output unit uses up at least one input byte, so this reserve is never exceeded.
    out.reserve(utf8.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(utf8[i]); };
    const auto continuation = [&](std::size_t i) {
        return i < utf8.size() && (byte(i) & 0xC0) == 0x80;
    };
    for (std::size_t i = 0; i < utf8.size();) {
        const unsigned char lead = byte(i);
        // Leads C0 and C1 (always overlong), F5 and above, and stray continuation bytes get length
        // 0 and so are invalid.
        const std::size_t length = lead < 0x80                   ? 1
                                   : lead >= 0xC2 && lead < 0xE0 ? 2
                                   : lead >= 0xE0 && lead < 0xF0 ? 3
                                   : lead >= 0xF0 && lead < 0xF5 ? 4
                                                                 : 0;
        char32_t c = length == 1   ? lead
                     : length == 2 ? lead & 0x1F
                     : length == 3 ? lead & 0x0F
                                   : lead & 0x07;
        bool valid = length != 0;
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = continuation(i + k);
            if (valid) c = (c << 6) | (byte(i + k) & 0x3F);
        }
        // Overlong forms and values beyond U+10FFFF are not characters.
        valid =
            valid && !(length == 3 && c < 0x800) && !(length == 4 && (c < 0x10000 || c > 0x10FFFF));
        // A bad sequence yields one U+FFFD and skips only its lead byte, so the bytes after it are
        // decoded afresh: "\xC3A" gives U+FFFD then "A".
        if (!valid) {
            out.push_back(L'\xFFFD');
            ++i;
            continue;
        }
        // Example: U+1F600 minus 0x10000 is 0xF600, giving the high unit 0xD800+0x3D=0xD83D and
        // the low unit 0xDC00+0x200=0xDE00.
        if (c >= 0x10000) {
            out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
        i += length;
    }
    return out;
}

std::string narrow(const std::wstring& utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t c = static_cast<char16_t>(utf16[i]);
        // A high surrogate with no low one after it, or a lone low one, falls through as a value
        // below 0x10000 and takes the three-byte form.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < utf16.size() &&
            static_cast<char16_t>(utf16[i + 1]) >= 0xDC00 &&
            static_cast<char16_t>(utf16[i + 1]) < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(utf16[++i]) - 0xDC00);
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // through the pointer, hence the cast, and the caller must free it with LocalFree.
    DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
    if (buffer != nullptr) ::LocalFree(buffer);
    // Trailing line breaks, spaces and full stops are stripped so the code can follow the text, as
    // in "Access is denied (5)".
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                             text.back() == L'.')) {
        text.pop_back();
    }
    std::string message = narrow(text);
    // A code the system has no text for gives just "error" and the number.
    return message.empty() ? "error " + std::to_string(code)
                           : message + " (" + std::to_string(code) + ")";
}

}  // namespace serial
