// The error and hint lines the user's documents quote, held against the texts the program is
// built from: a quote that no longer matches what the program prints, or a message changed
// without its quotes, fails here.
//
// A quote is what a document writes as the program's own line: text beginning "错误：" or
// "提示：" in backticks, in double quotes ("…" or “…”), alone on a line (a code block's
// lines), in a man page's \fB…\fP or as the first argument of .B, .BR or .BI. Other text
// that begins so is not looked at, and neither is advice quoted without its "错误：" or
// "提示：" (a part of a line); a document may add rows and prose freely.
//
// Each quote must be the program's string literals (each a whole one, a line of it where it
// has several, as the compiler joins adjacent ones) one after another, with runs of printable
// ASCII between them standing for what the program fills in at run time: the ports, numbers,
// UIDs, package names and process names of the documents' examples. "…" (or "……") in a quote
// stands for text left out, so a literal may be cut there. Chinese text thus comes from the
// program's texts and is checked character for character; what a run fills in is not.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path SOURCE_DIR = VQCLI_SOURCE_DIR;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- The program's texts -------------------------------------------------------------------

// `s[i]` is '\\' in a literal: appends what the escape stands for, returns the index after it.
std::size_t unescape(std::string_view s, std::size_t i, std::string& out) {
    const char c = i + 1 < s.size() ? s[i + 1] : '\\';
    const auto hex = [](char h) { return std::isxdigit(static_cast<unsigned char>(h)) != 0; };
    switch (c) {
        case 'n': out += '\n'; return i + 2;
        case 't': out += '\t'; return i + 2;
        case 'r': out += '\r'; return i + 2;
        case 'x': {
            std::size_t j = i + 2;
            while (j < s.size() && hex(s[j]))
                ++j;
            if (j == i + 2) {
                out += 'x';
                return j;
            }
            out +=
                static_cast<char>(std::stoi(std::string(s.substr(i + 2, j - i - 2)), nullptr, 16));
            return j;
        }
        default:
            if (c >= '0' && c <= '7') {
                std::size_t j = i + 1;
                while (j < s.size() && j < i + 4 && s[j] >= '0' && s[j] <= '7')
                    ++j;
                out += static_cast<char>(
                    std::stoi(std::string(s.substr(i + 1, j - i - 1)), nullptr, 8));
                return j;
            }
            out += c;  // \" \' \\ \? and the like
            return i + 2;
    }
}

// The string literals of one C++ source, adjacent ones joined, each split at its line ends.
void collect_literals(std::string_view s, std::vector<std::string>& literals) {
    std::string current;
    bool open = false;  // a literal ended and only blanks or comments followed so far
    const auto finish = [&] {
        if (!open) return;
        std::size_t start = 0;
        for (std::size_t end; (end = current.find('\n', start)) != std::string::npos;
             start = end + 1) {
            if (end > start) literals.push_back(current.substr(start, end - start));
        }
        if (start < current.size()) literals.push_back(current.substr(start));
        current.clear();
        open = false;
    };
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (s.substr(i, 2) == "//") {
            i = std::min(s.find('\n', i), s.size());
        } else if (s.substr(i, 2) == "/*") {
            i = std::min(s.find("*/", i + 2), s.size()) + 2;
        } else if (c == 'R' && i + 1 < s.size() && s[i + 1] == '"') {
            const std::size_t paren = s.find('(', i + 2);
            const std::string close = ")" + std::string(s.substr(i + 2, paren - i - 2)) + "\"";
            const std::size_t end = std::min(s.find(close, paren), s.size());
            current += s.substr(paren + 1, end - paren - 1);
            open = true;
            i = end + close.size();
        } else if (c == '"') {
            for (++i; i < s.size() && s[i] != '"';) {
                if (s[i] == '\\') {
                    i = unescape(s, i, current);
                } else {
                    current += s[i++];
                }
            }
            ++i;
            open = true;
        } else if (c == '\'' &&
                   !(i > 0 && std::isxdigit(static_cast<unsigned char>(s[i - 1])) &&
                     i + 1 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])))) {
            // A character literal (a digit separator is left where it stands).
            for (++i; i < s.size() && s[i] != '\''; i += s[i] == '\\' ? 2 : 1) {
            }
            ++i;
            finish();
        } else {
            if (!std::isspace(static_cast<unsigned char>(c))) finish();
            ++i;
        }
    }
    finish();
}

const std::vector<std::string>& program_literals() {
    static const std::vector<std::string> literals = [] {
        std::vector<std::string> out;
        for (const char* dir : {"core", "serial", "host", "common"}) {
            for (const auto& entry : fs::recursive_directory_iterator(SOURCE_DIR / dir)) {
                const auto ext = entry.path().extension();
                if (ext == ".cpp" || ext == ".hpp") collect_literals(read_text(entry.path()), out);
            }
        }
        collect_literals(read_text(SOURCE_DIR / "cli_main.cpp"), out);
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }();
    return literals;
}

// ---- Matching a quote ----------------------------------------------------------------------

bool printable_ascii(char c) { return c >= 0x20 && c < 0x7F; }

// Whether `segment` is literals with ASCII runs between them; `cut_before` / `cut_after`: the
// document left text out there, so the first literal may be cut at its start, the last at its
// end. `reached`: how far it got.
bool segment_matches(std::string_view segment, bool cut_before, bool cut_after,
                     const std::vector<std::string>& literals, std::size_t& reached) {
    const std::size_t n = segment.size();
    std::vector<bool> at(n + 1, false);
    at[0] = true;
    reached = 0;
    if (cut_before) {
        for (const std::string& l : literals) {
            for (std::size_t k = 1; k < l.size(); ++k) {
                const std::string_view tail = std::string_view(l).substr(k);
                if (segment.starts_with(tail)) at[tail.size()] = true;
                if (cut_after && segment.size() > 0 && tail.find(segment) != std::string::npos)
                    at[n] = true;
            }
        }
    }
    for (std::size_t i = 0; i <= n; ++i) {
        if (!at[i]) continue;
        reached = i;
        if (i == n) return true;
        const std::string_view rest = segment.substr(i);
        for (std::size_t j = i; j < n && printable_ascii(segment[j]); ++j)
            at[j + 1] = true;
        for (const std::string& l : literals) {
            if (rest.starts_with(l)) at[i + l.size()] = true;
            if (cut_after && std::string_view(l).starts_with(rest)) at[n] = true;
        }
    }
    return at[n];
}

// Empty when `quote` matches; otherwise where it stops matching.
std::string mismatch(const std::string& quote, const std::vector<std::string>& literals) {
    std::vector<std::string_view> segments;
    std::vector<bool> cut;  // before each segment
    std::string_view rest = quote;
    bool cut_before = false;
    for (;;) {
        const std::size_t at = rest.find("…");
        segments.push_back(rest.substr(0, at));
        cut.push_back(cut_before);
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at);
        while (rest.starts_with("…"))
            rest.remove_prefix(std::string_view("…").size());
        cut_before = true;
    }
    for (std::size_t k = 0; k < segments.size(); ++k) {
        std::size_t reached = 0;
        const bool last = k + 1 == segments.size();
        if (segments[k].empty()) continue;
        if (!segment_matches(segments[k], cut[k], !last, literals, reached)) {
            return "matches up to \"" + std::string(segments[k].substr(0, reached)) +
                   "\", not from \"" + std::string(segments[k].substr(reached)) + "\"";
        }
    }
    return "";
}

// ---- The documents' quotes -----------------------------------------------------------------

struct Quote {
    int line;
    std::string text;
};

bool is_quote(std::string_view s) { return s.starts_with("错误：") || s.starts_with("提示："); }

std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return std::string(s);
}

// Every span of `line` between `open` and `close` that is a quote; the spans taken out of it.
void take_spans(std::string& line, std::string_view open, std::string_view close, int number,
                std::vector<Quote>& out) {
    std::string rest;
    std::size_t i = 0;
    for (std::size_t start; (start = line.find(open, i)) != std::string::npos;) {
        const std::size_t end = line.find(close, start + open.size());
        if (end == std::string::npos) break;
        const std::string inner = line.substr(start + open.size(), end - start - open.size());
        if (is_quote(inner)) out.push_back({number, inner});
        rest += line.substr(i, start - i) + " ";
        i = end + close.size();
    }
    line = rest + line.substr(i);
}

std::vector<Quote> markdown_quotes(const std::string& text) {
    std::vector<Quote> out;
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        take_spans(line, "`", "`", number, out);
        // A line that is a quote is one whole (an alias in it is in double quotes).
        if (is_quote(trimmed(line))) {
            out.push_back({number, trimmed(line)});
            continue;
        }
        take_spans(line, "\"", "\"", number, out);
        take_spans(line, "“", "”", number, out);
    }
    return out;
}

// A man page's text as it reads: the escapes the pages use replaced, font changes dropped.
std::string roff_text(std::string s) {
    static const std::vector<std::pair<std::string, std::string>> escapes = {
        {"\\-", "-"}, {"\\(lq", "\""}, {"\\(rq", "\""}, {"\\(dq", "\""}, {"\\(em", "—"},
        {"\\&", ""},  {"\\fB", ""},    {"\\fI", ""},    {"\\fR", ""},    {"\\fP", ""},
        {"\\ ", " "}, {"\\~", " "},    {"\\e", "\\"},   {"\\c", ""},
    };
    for (const auto& [from, to] : escapes) {
        for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
            s.replace(at, from.size(), to);
    }
    return s;
}

// The first argument of a macro line: quoted, or up to the next blank (all of it for .B).
std::string first_argument(std::string_view args, bool whole) {
    if (args.starts_with('"')) {
        const std::size_t end = args.find('"', 1);
        return std::string(args.substr(1, end == std::string_view::npos ? end : end - 1));
    }
    return whole ? trimmed(args) : std::string(args.substr(0, args.find(' ')));
}

std::vector<Quote> man_quotes(const std::string& text) {
    std::vector<Quote> out;
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        for (const std::string macro : {".B ", ".BR ", ".BI "}) {
            if (line.starts_with(macro)) {
                const std::string arg = roff_text(
                    first_argument(std::string_view(line).substr(macro.size()), macro == ".B "));
                if (is_quote(arg)) out.push_back({number, arg});
                line.clear();
            }
        }
        if (line.starts_with('.')) continue;
        std::string spans = line;
        std::vector<Quote> bold;
        take_spans(spans, "\\fB", "\\f", number, bold);
        for (Quote& q : bold)
            out.push_back({q.line, roff_text(q.text)});
        std::string plain = roff_text(spans);
        if (is_quote(trimmed(plain))) {
            out.push_back({number, trimmed(plain)});
            continue;
        }
        take_spans(plain, "\"", "\"", number, out);
        take_spans(plain, "“", "”", number, out);
    }
    return out;
}

TEST(DocQuotes, MatchingTakesWholeLiteralsAndRunTimeAsciiBetweenThem) {
    const std::vector<std::string> literals = {"提示：", "串口 ", " 已被其他进程加锁", "，等待 ",
                                               " ms 后仍是如此"};
    struct Case {
        std::string quote;
        bool matches;
    } cases[] = {
        {"提示：串口 /dev/ttyACM0 已被其他进程加锁，等待 3000 ms 后仍是如此", true},
        {"提示：串口 COM5 已被其他进程加锁", true},
        // One character of the program's text changed, or the end of a literal left out.
        {"提示：串口 /dev/ttyACM0 已被其它进程加锁", false},
        {"提示：串口 /dev/ttyACM0 已被其他进程", false},
        // Chinese text is never taken for a value filled in at run time.
        {"提示：串口 端口 已被其他进程加锁", false},
        // Left out: a literal may be cut where "…" stands, and nowhere else.
        {"提示：串口 /dev/ttyACM0 已被其他进程…", true},
        {"…其他进程加锁，等待 3000 ms 后…", true},
        {"…其他进程加锁，等待 3000 ms 后仍是", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mismatch(c.quote, literals).empty(), c.matches) << c.quote;
    }
}

TEST(DocQuotes, EveryQuotedErrorAndHintIsOneTheProgramPrints) {
    const std::vector<std::string>& literals = program_literals();
    const std::map<std::string, std::vector<Quote> (*)(const std::string&)> documents = {
        {"README.md", markdown_quotes},
        {"README.zh-CN.md", markdown_quotes},
        {"docs/vqcli.1.in", man_quotes},
        {"docs/vqcli.zh_CN.1.in", man_quotes},
    };
    for (const auto& [name, quotes_of] : documents) {
        const std::vector<Quote> quotes = quotes_of(read_text(SOURCE_DIR / name));
        // A document whose quotes are all written some other way would pass unread.
        EXPECT_FALSE(quotes.empty()) << name << ": no quote found";
        for (const Quote& q : quotes) {
            const std::string why = mismatch(q.text, literals);
            EXPECT_EQ(why, "") << name << ":" << q.line << ": " << q.text;
        }
    }
}

}  // namespace
