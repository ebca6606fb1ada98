// A package file opened for reading: only a regular file (after following links), its size
// known before anything is read, read at any offset. One implementation per OS.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "common/errors.hpp"
#include "paths.hpp"

namespace vqcli {

class PackageFile {
public:
    // Throws FileNotFoundError when nothing is at the path, Error naming the path otherwise
    // (not a regular file, or the file system's own reason).
    explicit PackageFile(const std::filesystem::path& path);
    ~PackageFile();
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;

    std::uint64_t size() const { return _size; }
    // Fills `out` from `offset`; a file that ends early is an error.
    void read(std::uint64_t offset, std::span<std::uint8_t> out);

    // The two refusals, worded once for both implementations.
    [[noreturn]] static void _missing(const std::filesystem::path& path) {
        throw FileNotFoundError("固件不存在: " + utf8_from_path(path));
    }
    [[noreturn]] static void _unreadable(const std::filesystem::path& path,
                                         const std::string& reason) {
        throw Error("无法读取固件 " + utf8_from_path(path) + ": " + reason);
    }

private:
    struct Handle;
    std::unique_ptr<Handle> _handle;
    std::filesystem::path _path;
    std::uint64_t _size = 0;
};

}  // namespace vqcli
