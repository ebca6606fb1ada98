#include <windows.h>

#include <algorithm>

#include "package_file.hpp"
#include "serial/unique_handle.hpp"
#include "serial/win32_text.hpp"

namespace vqcli {

struct PackageFile::Handle {
    serial::UniqueHandle handle;
};

namespace {}  // namespace

PackageFile::PackageFile(const std::filesystem::path& path)
    : _handle(std::make_unique<Handle>()), _path(path) {
    // The wide API throughout: the path's characters reach the file system as typed.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            _missing(path);
        }
        _unreadable(path, serial::system_message(code));
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) _unreadable(path, "是文件夹，不是文件");
    _handle->handle =
        serial::UniqueHandle(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!_handle->handle) _unreadable(path, serial::system_message(::GetLastError()));
    // A device or pipe behind the name (\\.\COM5, \\.\pipe\x) would never end or block.
    if (::GetFileType(_handle->handle.get()) != FILE_TYPE_DISK) _unreadable(path, "不是普通文件");
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(_handle->handle.get(), &size)) {
        _unreadable(path, serial::system_message(::GetLastError()));
    }
    _size = static_cast<std::uint64_t>(size.QuadPart);
}

PackageFile::~PackageFile() = default;

void PackageFile::read(std::uint64_t offset, std::span<std::uint8_t> out) {
    while (!out.empty()) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(_handle->handle.get(), out.data(), want, &got, &at)) {
            const DWORD code = ::GetLastError();
            if (code != ERROR_HANDLE_EOF) _unreadable(_path, serial::system_message(code));
        }
        if (got == 0) _unreadable(_path, "文件在读取时变短");
        out = out.subspan(got);
        offset += got;
    }
}

}  // namespace vqcli
