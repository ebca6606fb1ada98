// Any bytes as adapter replies: decoding, trimming, discovery's field split, the JSON line.
#include <cstdlib>
#include <string>

#include "common/errors.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/vqcli_client.hpp"

namespace {

// A strict reader for the JSON the device list is made of: an array of objects whose
// values are strings. Returns the decoded strings in order; aborts on anything else.
struct JsonReader {
    // s is held by reference, so the string must outlive the reader. i is the read position, and
    // the caller compares it with s.size() once reading is done.
    const std::string& s;
    std::size_t i = 0;

    // Each expect matches exactly and skips no whitespace, so the ", " and ": " separators the
    // caller passes pin the list's exact layout as well as its content.
    void expect(char c) {
        if (i >= s.size() || s[i] != c) std::abort();
        ++i;
    }
    void expect(const char* text) {
        for (; *text; ++text)
            expect(*text);
    }
    // Returns the unescaped contents. A raw control byte, an unknown escape or a missing closing
    // quote aborts, so the fuzzer reports the input.
    std::string string() {
        expect('"');
        std::string out;
        while (true) {
            if (i >= s.size()) std::abort();
            unsigned char c = static_cast<unsigned char>(s[i++]);
            if (c == '"') return out;
            if (c < 0x20) std::abort();  // control characters must be escaped
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (i >= s.size()) std::abort();
            char e = s[i++];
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
                    if (i + 4 > s.size()) std::abort();
                    unsigned v = static_cast<unsigned>(std::stoul(s.substr(i, 4), nullptr, 16));
                    i += 4;
                    if (v >= 0x20) std::abort();  // only control characters are escaped this way
                    out += static_cast<char>(v);
                    break;
                }
                default: std::abort();
            }
        }
    }
};

// Reads up to the next NUL or the end and steps past the NUL. So "a\0b" yields "a", then "b", then
// "" once p reaches end; missing fields come out empty.
std::string field(const std::uint8_t*& p, const std::uint8_t* end) {
    const std::uint8_t* start = p;
    while (p < end && *p != 0)
        ++p;
    std::string out(start, p);
    if (p < end) ++p;
    return out;
}

// A reply the decoder refuses with vqcli::Error counts as empty; any other exception escapes to
// the fuzzer as a crash.
std::string reply(const std::string& raw) {
    try {
        std::vector<std::uint8_t> bytes(raw.begin(), raw.end());
        return vqcli::VqcliClient::_decode_reply(bytes, "port");
    } catch (const vqcli::Error&) {
        return "";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* p = data;
    const std::uint8_t* end = data + size;
    // NUL separates the three replies of one adapter.
    const std::string info = reply(field(p, end));
    const std::string uid = reply(field(p, end));
    const std::string name = reply(field(p, end));
    // Every decoded reply must already be trimmed, i.e. trimming it must leave it unchanged.
    for (const std::string* r : {&info, &uid, &name}) {
        if (!r->empty() && vqcli::text::trim(*r) != *r) std::abort();
    }
    // Only replies that pass the adapter-info test go on to become a record.
    if (!vqcli::VqcliClient::_is_adapter_info(info)) return 0;
    vqcli::DeviceRecord record =
        vqcli::VqcliClient::_device_record("/dev/ttyACM0", info, uid, name);
    // The model and version must be the first two comma-separated fields of info, verbatim. With
    // info "A,1.0,x", a model "A" and version "1.0" compare "A,1.0" against the first five bytes.
    if (record.model + "," + record.version !=
        info.substr(0, record.model.size() + 1 + record.version.size()))
        std::abort();

    // Two copies of the record test the separator between objects as well as each object's keys,
    // their order, and values that read back unchanged.
    const std::string json = vqcli::json::device_list({record, record});
    JsonReader r{json};
    r.expect('[');
    for (int k = 0; k < 2; ++k) {
        if (k > 0) r.expect(", ");
        r.expect('{');
        const char* keys[] = {"port", "uid", "name", "model", "version"};
        const std::string* values[] = {&record.port, &record.uid, &record.name, &record.model,
                                       &record.version};
        for (int j = 0; j < 5; ++j) {
            if (j > 0) r.expect(", ");
            if (r.string() != keys[j]) std::abort();
            r.expect(": ");
            if (r.string() != *values[j]) std::abort();
        }
        r.expect('}');
    }
    r.expect(']');
    // Nothing may follow the closing bracket, not even a line end.
    if (r.i != json.size()) std::abort();
    return 0;
}
