/*
 * Reads an environment variable through getenv and copies its bytes unchanged.
 */
#include <cstdlib>

#include "environment.hpp"

namespace environment {

std::optional<std::string> utf8_variable(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable is nothing, while a set but empty one is an empty string.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace environment
