// Written by hand: the device list needs an exact separator style (", " and ": ") that the
// common JSON libraries do not offer, and it is a dozen lines.
#include "json.hpp"

#include <cstdio>

namespace vqcli::json {

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string number(long value) { return std::to_string(value); }

std::string object(std::initializer_list<Member> members) {
    std::string out = "{";
    for (const Member& m : members) {
        if (out.size() > 1) out += ", ";
        out += quote(m.key) + ": " + m.value;
    }
    out += "}";
    return out;
}

std::string device(const DeviceRecord& r) {
    return object({{"port", quote(r.port)},
                   {"uid", quote(r.uid)},
                   {"name", quote(r.name)},
                   {"model", quote(r.model)},
                   {"version", quote(r.version)}});
}

std::string device_list(const std::vector<DeviceRecord>& records) {
    std::string out = "[";
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0) out += ", ";
        out += device(records[i]);
    }
    out += "]";
    return out;
}

}  // namespace vqcli::json
