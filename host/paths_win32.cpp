#include "paths.hpp"

#include "serial/win32_text.hpp"

namespace vqcli {

std::filesystem::path path_from_utf8(const std::string& utf8) {
    return std::filesystem::path(serial::widen(utf8));
}

std::string utf8_from_path(const std::filesystem::path& path) {
    return serial::narrow(path.native());
}

}  // namespace vqcli
