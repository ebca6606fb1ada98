/*
 * Reads an environment variable through the wide-character API and converts its value to UTF-8.
 */
#include <windows.h>

#include <cstring>

#include "environment.hpp"

namespace environment {

std::optional<std::string> utf8_variable(const char* name) {
    const std::wstring wide_name(name, name + std::strlen(name));
    // With no buffer, the call returns the size needed, including the terminating null; zero is
    // taken as unset.
    const DWORD needed = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (needed == 0) return std::nullopt;
    std::wstring value(needed, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
    // On success the second call returns the length without the null, which is less than needed;
    // any other result leaves the value empty.
    value.resize(length < needed ? length : 0);
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()),
                                           nullptr, 0, nullptr, nullptr);
    // A conversion that yields nothing gives an empty string.
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), out.data(),
                              size, nullptr, nullptr);
    }
    return out;
}

}  // namespace environment
