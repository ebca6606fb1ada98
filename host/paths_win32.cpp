#include "paths_win32.hpp"

#include <windows.h>

#include "serial/win32_text.hpp"

namespace vqcli {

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

}  // namespace

std::filesystem::path path_from_utf8(const std::string& utf8) {
    return std::filesystem::path(serial::widen(utf8));
}

std::string utf8_from_path(const std::filesystem::path& path) {
    return serial::narrow(path.native());
}

std::filesystem::path file_name_as_opened(const std::filesystem::path& path) {
    // As GetFullPathNameW, which the open goes through, makes it. A name of dots alone is a
    // step up or none: left as it is.
    std::wstring name = path.filename().native();
    const std::size_t kept = name.find_last_not_of(L". ");
    if (kept != std::wstring::npos && name.find_first_not_of(L'.') != std::wstring::npos) {
        name.resize(kept + 1);
    }
    return std::filesystem::path(name);
}

// The reserved names open a device in any folder and with any extension ("C:\fw\com5.vup"
// is COM5 on most Windows versions); a colon, or spaces and dots before the extension, do not
// change that.
bool is_reserved_device_name(std::wstring_view name) {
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

std::wstring long_path_form(std::wstring_view full) {
    if (starts_with_nocase(full, L"\\\\?\\") || starts_with_nocase(full, L"\\\\.\\")) {
        // In the device namespace only a drive, a share or a volume hold files.
        const std::wstring_view rest = full.substr(4);
        const std::size_t volume_end = rest.find(L"}\\");
        if (is_drive_root(rest) || starts_with_nocase(rest, L"UNC\\") ||
            (starts_with_nocase(rest, L"Volume{") && volume_end != std::wstring_view::npos)) {
            return L"\\\\?\\" + std::wstring(rest);
        }
        return {};
    }
    if (starts_with_nocase(full, L"\\\\")) return L"\\\\?\\UNC\\" + std::wstring(full.substr(2));
    if (is_drive_root(full)) return L"\\\\?\\" + std::wstring(full);
    return {};
}

AppendFile open_append_file(const std::filesystem::path& path) {
    // The reserved names (COM5, NUL, and com5.log in any folder), the device namespace and
    // pipes are refused by their names before anything is opened: opening a serial port
    // raises its lines and holds it, so that the run's own open of it would find it busy.
    const std::wstring name = windows_file_name(path);
    if (name.empty()) return {{}, "是设备或管道，不是文件"};
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return {{}, "是文件夹，不是文件"};
    serial::UniqueHandle handle(::CreateFileW(
        name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) return {{}, serial::system_message(::GetLastError())};
    // A link may still lead elsewhere than to a file on a disk.
    if (::GetFileType(handle.get()) != FILE_TYPE_DISK) return {{}, "是设备或管道，不是文件"};
    return {std::move(handle), ""};
}

}  // namespace vqcli
