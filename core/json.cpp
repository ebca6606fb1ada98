// Written by hand: the device list needs an exact separator style (", " and ": ") that the
// common JSON libraries do not offer, and it is a dozen lines.
#include "json.hpp"

#include <cstdio>

namespace vqcli::json {

// Walks byte by byte, so multibyte UTF-8 is copied unchanged apart from two-byte C1 sequences; the
// escapes JSON requires apply in both modes, DEL and C1 ones only when terminal is set.
std::string quote(std::string_view text, bool terminal) {
    std::string out = "\"";
    char buf[8];
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (terminal && byte == 0x7F) {
            out += "\\u007f";
            continue;
        }
        if (terminal && byte == 0xC2 && i + 1 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            std::snprintf(buf, sizeof buf, "\\u%04x",
                          static_cast<unsigned>(static_cast<unsigned char>(text[++i])));
            out += buf;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20) {
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(byte));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string number(long long value) { return std::to_string(value); }

std::string text_or_null(const std::optional<std::string>& text, bool terminal) {
    return text ? quote(*text, terminal) : null;
}

// The brace alone has size 1, so a separator precedes every member but the first; an empty list
// yields {}. Keys are quoted without terminal escaping, and values are copied verbatim.
std::string object(std::initializer_list<Member> members) {
    std::string out = "{";
    for (const Member& m : members) {
        if (out.size() > 1) out += ", ";
        out += quote(m.key) + ": " + m.value;
    }
    out += "}";
    return out;
}

std::string device(const DeviceRecord& r, bool terminal) {
    const auto q = [terminal](const std::string& s) { return quote(s, terminal); };
    return object({{"port", q(r.port)},
                   {"uid", q(r.uid)},
                   {"name", q(r.name)},
                   {"model", q(r.model)},
                   {"version", q(r.version)}});
}

// An empty list yields [].
std::string device_list(const std::vector<DeviceRecord>& records, bool terminal) {
    std::string out = "[";
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0) out += ", ";
        out += device(records[i], terminal);
    }
    out += "]";
    return out;
}

}  // namespace vqcli::json
