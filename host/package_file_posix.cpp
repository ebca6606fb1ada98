#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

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

// Opens the regular file that `located` (a path-only descriptor) stands for, for reading.
// Through /proc the kernel reopens that very file, so the path is not looked up again and
// cannot have been swapped for a device since the check. Without /proc the path is opened
// once more; O_NOCTTY keeps a tty swapped in meanwhile from becoming the controlling
// terminal, and the check after the open refuses it.
serial::UniqueFd _open_for_reading(const std::filesystem::path& path, int located) {
    // O_NONBLOCK: a FIFO swapped in cannot make open() block.
    constexpr int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    const std::string reopen = "/proc/self/fd/" + std::to_string(located);
    serial::UniqueFd fd(::open(reopen.c_str(), flags));
    if (!fd && errno == ENOENT) fd = serial::UniqueFd(::open(path.c_str(), flags));
    if (!fd) PackageFile::_unreadable(path, std::strerror(errno));
    return fd;
}

}  // namespace

PackageFile::PackageFile(const std::filesystem::path& path)
    : _handle(std::make_unique<Handle>()), _path(path) {
    // A path-only descriptor reaches no driver: nothing but a regular file is ever opened.
    const serial::UniqueFd located(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!located) {
        if (errno == ENOENT || errno == ENOTDIR) _missing(path);
        _unreadable(path, std::strerror(errno));
    }
    struct stat checked {};
    if (::fstat(located.get(), &checked) != 0) _unreadable(path, std::strerror(errno));
    require_regular(path, checked);
    _handle->fd = _open_for_reading(path, located.get());
    struct stat st {};
    if (::fstat(_handle->fd.get(), &st) != 0) _unreadable(path, std::strerror(errno));
    require_regular(path, st);
    if (st.st_dev != checked.st_dev || st.st_ino != checked.st_ino) {
        _unreadable(path, "文件在打开时被替换");
    }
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
