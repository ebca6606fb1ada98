// UTF-8 handling and the JSON writer, on fixed inputs.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

using namespace vqcli;

namespace {
// Views the string's own bytes without a copy, so the span is valid only while s lives; every
// caller passes a literal's temporary string, which lasts to the end of the full expression.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

TEST(Text, StrictDecodingRefusesEveryInvalidForm) {
    // The empty input must also decode without an error.
    for (const char* ok : {"", "OK", "台", "\xF0\x9F\x98\x80", "\x7F", "\xEF\xBF\xBD"}) {
        EXPECT_NO_THROW(text::decode_utf8_strict(bytes(ok))) << ok;
    }
    // Each entry breaks one UTF-8 rule: a lone continuation byte, an overlong form, a truncated
    // sequence, a surrogate, a code point past the Unicode range, a byte UTF-8 never uses, or a
    // sequence cut short after valid text.
    const char* bad[] = {"\x80",         "\xC0\xAF",         "\xC3", "\xE0\x80\x80",
                         "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "a\xE6\xB5"};
    for (const char* b : bad) {
        EXPECT_THROW(text::decode_utf8_strict(bytes(b)), Error) << b;
    }
    // The literal is split so that each hex escape does not swallow the digits after it; the lossy
    // decode drops the invalid byte and the unfinished lead byte and keeps the rest in order.
    EXPECT_EQ(text::decode_utf8_lossy(bytes("v\xFF"
                                            "1.\xC3"
                                            "2")),
              "v1.2");
}

TEST(Text, TrimRemovesWhiteSpaceOfEveryKind) {
    EXPECT_EQ(text::trim(" \t\r\n OK \r\n"), "OK");
    EXPECT_EQ(text::trim("\xE3\x80\x80台\xC2\xA0"), "台");  // U+3000 and U+00A0
    EXPECT_EQ(text::trim("a b"), "a b");
    EXPECT_EQ(text::trim("\r\n"), "");
    // The test expects the ASCII separator bytes, vertical tab and form feed to be trimmed as
    // well.
    EXPECT_EQ(text::trim("\x1C\x1D\x1E\x1Fx\x0B\x0C"), "x");
}

TEST(Text, ShellWordsAreQuotedOnlyWhenAShellWouldTakeThemApart) {
    // Plain words pass unchanged; a space or single quote gets double quotes; a dollar sign or
    // double quote gets single quotes, with an inner single quote written as '\''; the empty word
    // becomes "" so it stays one argument.
    const std::pair<const char*, const char*> cases[] = {
        {"/dev/ttyACM0", "/dev/ttyACM0"},
        {"COM5", "COM5"},
        {"固件-v1.2.vup", "固件-v1.2.vup"},
        {"fw 1.vup", "\"fw 1.vup\""},
        {"C:\\固件 目录\\fw.vup", "\"C:\\固件 目录\\fw.vup\""},
        {"it's.vup", "\"it's.vup\""},
        {"$HOME/fw.vup", "'$HOME/fw.vup'"},
        {"a\"b'c", "'a\"b'\\''c'"},
        {"", "\"\""},
    };
    for (const auto& [word, quoted] : cases) {
        EXPECT_EQ(text::shell_word(word), quoted) << word;
    }
}

// What a message shows of a path, a port name or a reply: its text, on one line, and no
// byte that a terminal would act on.
TEST(Text, PrintableKeepsTextAndEscapesWhatATerminalWouldActOn) {
    const std::pair<std::string, std::string> cases[] = {
        {"/dev/ttyACM0 固件.vup", "/dev/ttyACM0 固件.vup"},
        {"a\nb\rc\td", "a\\x0Ab\\x0Dc\\x09d"},
        {"\x1b[31mRED\x07\x7f", "\\x1B[31mRED\\x07\\x7F"},
        {"\xc2\x85 \xc2\xa0", "\\xC2\\x85 \xc2\xa0"},  // C1 NEL escaped, NBSP kept
        {"\xff\xfe", "\\xFF\\xFE"},
    };
    for (const auto& [in, shown] : cases) {
        EXPECT_EQ(text::printable(in), shown) << in;
    }
}

TEST(Json, EscapesAsJsonRequiresAndNothingMore) {
    EXPECT_EQ(json::quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(json::quote("\b\f\n\r\t"), "\"\\b\\f\\n\\r\\t\"");
    // The length is given so the leading NUL is kept rather than ending the string.
    EXPECT_EQ(json::quote(std::string("\x00\x01\x1b\x1f", 4)), "\"\\u0000\\u0001\\u001b\\u001f\"");
    // Without the terminal flag, DEL, the slash and non-ASCII text pass through unescaped.
    EXPECT_EQ(json::quote("台/\x7f"), "\"台/\x7f\"");
    // For a terminal DEL and C1 as well, U+0080 to U+009F and no further.
    EXPECT_EQ(json::quote("台/\x7f\xc2\x80\xc2\x9f\xc2\xa0\x1b", true),
              "\"台/\\u007f\\u0080\\u009f\xc2\xa0\\u001b\"");
    EXPECT_EQ(json::device_list({}), "[]");
    // Fields come in the order port, uid, name, model, version, and an empty uid still appears.
    EXPECT_EQ(json::device_list({{"p", "u", "n", "m", "v"}, {"q", "", "台", "M", "1"}}),
              "[{\"port\": \"p\", \"uid\": \"u\", \"name\": \"n\", \"model\": \"m\", \"version\": "
              "\"v\"}, {\"port\": \"q\", \"uid\": \"\", \"name\": \"台\", \"model\": \"M\", "
              "\"version\": \"1\"}]");
}
