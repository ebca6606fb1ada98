// The program's JSON texts, all written here alike: ", " and ": " separators, no other
// white space, non-ASCII written as itself. The device list of `list --json`, and the
// objects of --jsonl, one a line.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vqcli_client.hpp"

namespace vqcli::json {

// `terminal`: the text goes to a terminal, where DEL and the C1 controls (U+0080 to U+009F,
// which a terminal may take as the start of an escape sequence) are written as \u escapes
// too; elsewhere they are written as themselves. The JSON means the same either way.
std::string quote(std::string_view text, bool terminal = false);
std::string number(long long value);
// The text quoted, or null where there is none.
std::string text_or_null(const std::optional<std::string>& text, bool terminal = false);
inline const std::string null = "null";

// One member of an object: its key, and its value as JSON text already.
struct Member {
    std::string_view key;
    std::string value;
};
// An object with its members in the order given.
std::string object(std::initializer_list<Member> members);

std::string device(const DeviceRecord& record, bool terminal = false);
std::string device_list(const std::vector<DeviceRecord>& records, bool terminal = false);

}  // namespace vqcli::json
