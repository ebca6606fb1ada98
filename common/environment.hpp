// The process environment as UTF-8 text, one implementation per OS.
#pragma once

#include <optional>
#include <string>

namespace environment {

// The variable's value, or nothing when it is not set. Windows reads it wide, so that a path
// outside the ANSI code page arrives whole.
std::optional<std::string> utf8_variable(const char* name);

}  // namespace environment
