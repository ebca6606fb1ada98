// Paths cross between the command line's UTF-8 text and the file system here, in one place:
// a narrow string given to std::filesystem::path is read in the ANSI code page on Windows.
#pragma once

#include <filesystem>
#include <string>

namespace vqcli {

inline std::filesystem::path path_from_utf8(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string utf8_from_path(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace vqcli
