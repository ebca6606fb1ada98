/*
 * Provides the portable test helpers: a uniquely named temporary folder removed with its contents,
 * whole-file reads and writes, a check that runs a package through the bootloader client's
 * firmware inspection, a package maker and a bootloader adapter configuration. The package and
 * configuration helpers only fill vqsim fields, so what makes a package sound is decided in vqsim.
 */
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "support.hpp"

#include "core/bootloader_client.hpp"
#include "virtual_adapter/package_builder.hpp"

namespace testing_support {

// create_directory returns false when the name exists, so a clash just draws another number; after
// 100 clashes the constructor throws.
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

// The error_code form keeps the destructor from throwing when removal fails.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
}

// A file that cannot be opened yields an empty string, since the iterators meet at once.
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

std::filesystem::path make_package(const TempDir& dir, std::size_t payload_size,
                                   const std::string& version) {
    vqsim::PackageFields fields;
    fields.version_text = version;
    fields.payload = vqsim::sample_payload(payload_size);
    // Named only by payload size, so a second package of the same size in one folder overwrites
    // the first.
    auto path = dir.path() / ("fw-" + std::to_string(payload_size) + ".vup");
    vqsim::write_package(path, fields);
    return path;
}

vqsim::AdapterConfig in_bootloader(vqsim::BootFault fault, int at_request) {
    vqsim::AdapterConfig config;
    config.bootloader = true;
    config.boot.fault = fault;
    config.boot.at_request = at_request;
    return config;
}

std::string with_port(std::string expected, const std::string& port) {
    // Only the first "PORT" is replaced.
    if (auto at = expected.find("PORT"); at != std::string::npos) expected.replace(at, 4, port);
    return expected;
}

}  // namespace testing_support
