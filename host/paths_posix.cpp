/*
 * On POSIX, paths and UTF-8 text convert both ways as the same bytes, and a name opens exactly as
 * written.
 */
#include "paths.hpp"

namespace vqcli {

std::filesystem::path path_from_utf8(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8_from_path(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path file_name_as_opened(const std::filesystem::path& path) {
    // Trailing dots and spaces stay, unlike on Windows: "fw.vup." gives "fw.vup.".
    return path.filename();
}

}  // namespace vqcli
