#include <windows.h>

#include <algorithm>

#include "package_file.hpp"
#include "paths_win32.hpp"
#include "serial/unique_handle.hpp"
#include "serial/win32_text.hpp"

namespace vqcli {

struct PackageFile::Handle {
    serial::UniqueHandle handle;
};

namespace {

std::wstring full_path_of(const std::filesystem::path& path) {
    const DWORD need = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(need, L'\0');
    const DWORD got = need == 0 ? 0 : ::GetFullPathNameW(path.c_str(), need, full.data(), nullptr);
    if (got == 0 || got >= need) {
        PackageFile::_unreadable(path, serial::system_message(::GetLastError()));
    }
    full.resize(got);
    return full;
}

// The name the file is opened by: its long-path form. Empty when the path names a device
// (COM5, NUL, \\.\pipe\x, \\?\GLOBALROOT\Device\...), which is refused before anything is
// opened: opening a serial port raises its lines, and a device or pipe never ends.
std::wstring file_name_to_open(const std::wstring& full) {
    std::wstring name = long_path_form(full);
    const std::size_t last = name.find_last_of(L'\\');
    if (!name.empty() && is_reserved_device_name(std::wstring_view(name).substr(last + 1))) {
        name.clear();
    }
    return name;
}

bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace

PackageFile::PackageFile(const std::filesystem::path& path)
    : _handle(std::make_unique<Handle>()), _path(path) {
    if (path.empty()) _missing(path);
    // The wide API throughout: the path's characters reach the file system as typed.
    const std::wstring name = file_name_to_open(full_path_of(path));
    if (name.empty()) _unreadable(path, "不是普通文件");
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = ::GetLastError();
        if (is_missing(code)) _missing(path);
        _unreadable(path, serial::system_message(code));
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) _unreadable(path, "是文件夹，不是文件");
    _handle->handle =
        serial::UniqueHandle(::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!_handle->handle) {
        const DWORD code = ::GetLastError();
        if (is_missing(code)) _missing(path);
        _unreadable(path, serial::system_message(code));
    }
    // A link may still lead elsewhere than to a file on a disk.
    if (::GetFileType(_handle->handle.get()) != FILE_TYPE_DISK) _unreadable(path, "不是普通文件");
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(_handle->handle.get(), &size)) {
        _unreadable(path, serial::system_message(::GetLastError()));
    }
    _size = static_cast<std::uint64_t>(size.QuadPart);
}

std::wstring windows_file_name(const std::filesystem::path& path) {
    try {
        return file_name_to_open(full_path_of(path));
    } catch (const Error&) {
        return L"";
    }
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
