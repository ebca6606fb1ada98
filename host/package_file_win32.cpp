#include <windows.h>

#include <algorithm>
#include <string_view>

#include "package_file.hpp"
#include "serial/unique_handle.hpp"
#include "serial/win32_text.hpp"

namespace vqcli {

struct PackageFile::Handle {
    serial::UniqueHandle handle;
};

namespace {

bool starts_with_nocase(std::wstring_view text, std::wstring_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        wchar_t a = text[i], b = prefix[i];
        if (a >= L'a' && a <= L'z') a = static_cast<wchar_t>(a - L'a' + L'A');
        if (b >= L'a' && b <= L'z') b = static_cast<wchar_t>(b - L'a' + L'A');
        if (a != b) return false;
    }
    return true;
}

bool is_drive_root(std::wstring_view text) {
    return text.size() >= 3 &&
           ((text[0] >= L'A' && text[0] <= L'Z') || (text[0] >= L'a' && text[0] <= L'z')) &&
           text[1] == L':' && text[2] == L'\\';
}

// The reserved names open a device in any folder and with any extension ("C:\fw\com5.vup"
// is COM5 on most Windows versions); a colon, or spaces and dots before the extension, do not
// change that.
bool is_device_name(std::wstring_view name) {
    name = name.substr(0, name.find_first_of(L".:"));
    while (!name.empty() && (name.back() == L' ' || name.back() == L'.'))
        name.remove_suffix(1);
    for (std::wstring_view device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"}) {
        if (name.size() == device.size() && starts_with_nocase(name, device)) return true;
    }
    if (name.size() != 4 ||
        !(starts_with_nocase(name, L"COM") || starts_with_nocase(name, L"LPT"))) {
        return false;
    }
    const wchar_t digit = name[3];
    return (digit >= L'0' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' ||
           digit == L'\u00B3';
}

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

// The name the file is opened by: the \\?\ form of the absolute path, which the system takes
// as it is, past MAX_PATH whatever the long-path setting. Empty when the path names a device
// (COM5, NUL, \\.\pipe\x, \\?\GLOBALROOT\Device\...), which is refused before anything is
// opened: opening a serial port raises its lines, and a device or pipe never ends.
std::wstring file_name_to_open(const std::wstring& full) {
    std::wstring name;
    if (starts_with_nocase(full, L"\\\\?\\") || starts_with_nocase(full, L"\\\\.\\")) {
        // In the device namespace only a drive, a share or a volume hold files.
        const std::wstring_view rest = std::wstring_view(full).substr(4);
        const std::size_t volume_end = rest.find(L"}\\");
        if (is_drive_root(rest) || starts_with_nocase(rest, L"UNC\\") ||
            (starts_with_nocase(rest, L"Volume{") && volume_end != std::wstring_view::npos)) {
            name = L"\\\\?\\" + std::wstring(rest);
        }
    } else if (starts_with_nocase(full, L"\\\\")) {
        name = L"\\\\?\\UNC\\" + full.substr(2);
    } else if (is_drive_root(full)) {
        name = L"\\\\?\\" + full;
    }
    const std::size_t last = name.find_last_of(L'\\');
    if (!name.empty() && is_device_name(std::wstring_view(name).substr(last + 1))) name.clear();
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
