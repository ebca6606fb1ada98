#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "package_file.hpp"
#include "serial/unique_fd.hpp"

namespace vqcli {

struct PackageFile::Handle {
    serial::UniqueFd fd;
};

namespace {

void require_regular(const std::filesystem::path& path, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) PackageFile::_unreadable(path, std::strerror(EISDIR));
    // A FIFO would block in open() or read(), a device would never end (/dev/zero) or be
    // a serial port whose lines open() would raise.
    if (!S_ISREG(st.st_mode)) PackageFile::_unreadable(path, "不是普通文件");
}

}  // namespace

PackageFile::PackageFile(const std::filesystem::path& path)
    : _handle(std::make_unique<Handle>()), _path(path) {
    struct stat st {};
    // Checked before open() so that nothing but a regular file is ever opened.
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) _missing(path);
        _unreadable(path, std::strerror(errno));
    }
    require_regular(path, st);
    // O_NONBLOCK: should the path be swapped for a FIFO in between, open() cannot block.
    _handle->fd = serial::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!_handle->fd) _unreadable(path, std::strerror(errno));
    if (::fstat(_handle->fd.get(), &st) != 0) _unreadable(path, std::strerror(errno));
    require_regular(path, st);
    _size = static_cast<std::uint64_t>(st.st_size);
}

PackageFile::~PackageFile() = default;

void PackageFile::read(std::uint64_t offset, std::span<std::uint8_t> out) {
    while (!out.empty()) {
        ssize_t n = ::pread(_handle->fd.get(), out.data(), out.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            _unreadable(_path, std::strerror(errno));
        }
        if (n == 0) _unreadable(_path, "文件在读取时变短");
        out = out.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
}

}  // namespace vqcli
