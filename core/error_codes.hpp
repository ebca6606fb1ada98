// The stable English token that names each kind of failure for a script: the "code" of the
// error event that --jsonl writes. The message says what happened in the user's words; the
// token is what a script compares, so a token keeps its meaning once it is out, and a kind
// of failure that needs telling apart gets a token of its own.
#pragma once

#include <exception>
#include <string>

namespace vqcli {

// The token of a failure reported through _report_error.
std::string _error_code(const std::exception& e);
// The token of a command line the parser refused (usage line and "vqcli: error:").
inline const std::string USAGE_CODE = "usage";

}  // namespace vqcli
