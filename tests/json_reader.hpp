// A strict JSON reader for the tests: the program's JSON is read back as JSON, not compared as
// text alone. Objects keep their members in order (a key given twice is refused, as a script's
// reader may take either); numbers are integers, which is all the program writes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace testing_support::json {

// Declared ahead so Object and Array can name Value before its definition.
struct Value;
using Object = std::vector<std::pair<std::string, Value>>;
using Array = std::vector<Value>;

// A parsed value. Arrays and objects sit behind shared_ptr because Value cannot hold itself
// directly, so copies of a Value share one array or object. The accessors throw
// std::bad_variant_access on a value of another kind.
struct Value {
    std::variant<std::nullptr_t, bool, long long, std::string, std::shared_ptr<Array>,
                 std::shared_ptr<Object>>
        data;

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
    bool is_object() const { return std::holds_alternative<std::shared_ptr<Object>>(data); }
    bool is_array() const { return std::holds_alternative<std::shared_ptr<Array>>(data); }
    bool is_string() const { return std::holds_alternative<std::string>(data); }
    bool is_number() const { return std::holds_alternative<long long>(data); }
    const Object& object() const { return *std::get<std::shared_ptr<Object>>(data); }
    const Array& array() const { return *std::get<std::shared_ptr<Array>>(data); }
    const std::string& string() const { return std::get<std::string>(data); }
    long long number() const { return std::get<long long>(data); }
    // The member `key` of an object; throws where there is none.
    const Value& operator[](std::string_view key) const {
        // Linear search in document order. Since the reader refuses duplicate keys, at most one
        // member matches.
        for (const auto& [k, v] : object())
            if (k == key) return v;
        throw std::runtime_error("no member " + std::string(key));
    }
    // Keys come in the order the document gave them, so tests can check member order.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& member : object())
            out.push_back(member.first);
        return out;
    }
};

// A recursive-descent parser over a string_view it does not own, so the text must outlive the
// Reader. _i is the one cursor every method advances, and each method leaves it just past what it
// read.
class Reader {
public:
    explicit Reader(std::string_view text) : _s(text) {}

    // Only whitespace may follow the single value, so "1 2" fails with text after the value.
    Value document() {
        Value v = value();
        space();
        if (_i != _s.size()) fail("text after the value");
        return v;
    }

private:
    // The message carries the offset and the whole text, so a failing test shows where parsing
    // stopped.
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("JSON: " + what + " at " + std::to_string(_i) + " in " +
                                 std::string(_s));
    }
    void space() {
        while (_i < _s.size() &&
               (_s[_i] == ' ' || _s[_i] == '\t' || _s[_i] == '\n' || _s[_i] == '\r'))
            ++_i;
    }
    // Skips whitespace first, so callers need not. On a mismatch the whitespace stays consumed but
    // the character does not.
    bool take(char c) {
        space();
        if (_i < _s.size() && _s[_i] == c) {
            ++_i;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!take(c)) fail(std::string("expected ") + c);
    }
    // Skips no whitespace and checks nothing after the word: "trueX" takes "true" and leaves "X"
    // for the caller to refuse.
    bool word(std::string_view w) {
        if (_s.substr(_i, w.size()) != w) return false;
        _i += w.size();
        return true;
    }
    // Chooses by the first character. Anything that is not a container, string or literal goes to
    // number, which fails unless a minus or digit starts it.
    Value value() {
        space();
        if (_i >= _s.size()) fail("end of text");
        const char c = _s[_i];
        if (c == '{') return {object()};
        if (c == '[') return {array()};
        if (c == '"') return {string()};
        if (word("true")) return {true};
        if (word("false")) return {false};
        if (word("null")) return {nullptr};
        return {number()};
    }
    std::shared_ptr<Object> object() {
        expect('{');
        auto out = std::make_shared<Object>();
        // {} is taken here because the member loop below requires at least one member.
        if (take('}')) return out;
        do {
            space();
            // string() does not skip whitespace itself, hence the space() first.
            std::string key = string();
            // Each new key is compared with every earlier one, and a repeat fails with the key
            // named.
            for (const auto& member : *out)
                if (member.first == key) fail("key given twice: " + key);
            expect(':');
            out->emplace_back(std::move(key), value());
        } while (take(','));
        expect('}');
        return out;
    }
    std::shared_ptr<Array> array() {
        expect('[');
        auto out = std::make_shared<Array>();
        if (take(']')) return out;
        do {
            // A trailing comma, as in [1,], sends the closing bracket to value(), which fails in
            // number.
            out->push_back(value());
        } while (take(','));
        expect(']');
        return out;
    }
    // Integers only: an optional minus, then digits with no leading zero. "0" and "-0" pass and
    // "01" fails; "1.5" yields 1 and leaves ".5" for the caller to refuse. A number too large for
    // long long makes stoll throw std::out_of_range rather than a JSON error.
    long long number() {
        const std::size_t start = _i;
        if (_i < _s.size() && _s[_i] == '-') ++_i;
        const std::size_t digits = _i;
        while (_i < _s.size() && _s[_i] >= '0' && _s[_i] <= '9')
            ++_i;
        if (_i == digits || (_s[digits] == '0' && _i - digits > 1)) fail("not a number");
        return std::stoll(std::string(_s.substr(start, _i - start)));
    }
    static void append_utf8(std::string& out, std::uint32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    std::string string() {
        if (_i >= _s.size() || _s[_i] != '"') fail("expected a string");
        ++_i;
        std::string out;
        for (;;) {
            if (_i >= _s.size()) fail("unterminated string");
            const unsigned char c = static_cast<unsigned char>(_s[_i++]);
            if (c == '"') return out;
            // Raw control characters are refused; JSON requires them to be escaped.
            if (c < 0x20) fail("control character in a string");
            // Bytes of 0x80 and above are copied as they stand, without any UTF-8 check.
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (_i >= _s.size()) fail("unterminated escape");
            const char e = _s[_i++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    if (_i + 4 > _s.size()) fail("short \\u escape");
                    append_utf8(out, std::stoul(std::string(_s.substr(_i, 4)), nullptr, 16));
                    _i += 4;
                    break;
                }
                default: fail("unknown escape");
            }
        }
    }

    std::string_view _s;
    std::size_t _i = 0;
};

// Parses a whole document, throwing std::runtime_error on malformed JSON.
inline Value parse(std::string_view text) { return Reader(text).document(); }

// Each line of `text` (which ends with a line end) as one JSON value.
inline std::vector<Value> parse_lines(const std::string& text) {
    // Empty text gives no values. Otherwise the last line must end with '\n': "{}\n[1]\n" gives
    // two values, and a blank line fails as an empty value.
    if (!text.empty() && text.back() != '\n')
        throw std::runtime_error("JSON Lines: no last line end");
    std::vector<Value> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        out.push_back(parse(std::string_view(text).substr(start, nl - start)));
    }
    return out;
}

}  // namespace testing_support::json
