// The program's JSON texts, all written here alike: ", " and ": " separators, no other
// white space, non-ASCII written as itself. The device list of `list --json`, and the
// objects of --jsonl, one a line.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "vqcli_client.hpp"

namespace vqcli::json {

std::string quote(std::string_view text);
std::string number(long value);

// One member of an object: its key, and its value as JSON text already.
struct Member {
    std::string_view key;
    std::string value;
};
// An object with its members in the order given.
std::string object(std::initializer_list<Member> members);

std::string device(const DeviceRecord& record);
std::string device_list(const std::vector<DeviceRecord>& records);

}  // namespace vqcli::json
