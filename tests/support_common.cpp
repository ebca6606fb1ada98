#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "support.hpp"

#include "core/bootloader_client.hpp"

namespace testing_support {

TempDir::TempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate =
            std::filesystem::temp_directory_path() / ("vqcli-test-" + std::to_string(random()));
        if (std::filesystem::create_directory(candidate)) {
            _path = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string package_refusal(const std::filesystem::path& path) {
    try {
        vqcli::BootloaderClient().inspect_firmware(path);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(accepted)";
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

}  // namespace testing_support
