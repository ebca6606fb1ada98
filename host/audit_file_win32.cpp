#include <windows.h>

#include "audit_file.hpp"
#include "paths_win32.hpp"
#include "serial/unique_handle.hpp"
#include "serial/win32_text.hpp"

namespace vqcli::host {

namespace {

class HandleAuditFile final : public AuditFile {
public:
    explicit HandleAuditFile(serial::UniqueHandle handle) : _handle(std::move(handle)) {}

    std::string append(std::string_view line) override {
        // One write on a handle opened for appending only: the system puts the whole of it
        // at the end, after any other run's line.
        DWORD written = 0;
        if (!::WriteFile(_handle.get(), line.data(), static_cast<DWORD>(line.size()), &written,
                         nullptr)) {
            return serial::system_message(::GetLastError());
        }
        if (written != line.size()) {
            return "只写入了 " + std::to_string(written) + " / " + std::to_string(line.size()) +
                   " 字节";
        }
        if (!::FlushFileBuffers(_handle.get())) return serial::system_message(::GetLastError());
        return "";
    }

private:
    serial::UniqueHandle _handle;
};

}  // namespace

AuditFileOpen open_audit_file(const std::filesystem::path& path) {
    // The reserved names (COM5, NUL, and com5.log in any folder), the device namespace and
    // pipes are refused by their names before anything is opened: opening a serial port
    // raises its lines and holds it.
    const std::wstring name = windows_file_name(path);
    if (name.empty()) return {nullptr, "是设备或管道，不是文件"};
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return {nullptr, "是文件夹，不是文件"};
    // Shared for reading and for other runs appending to the same file.
    serial::UniqueHandle handle(::CreateFileW(
        name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) return {nullptr, serial::system_message(::GetLastError())};
    // A link may still lead elsewhere than to a file on a disk.
    if (::GetFileType(handle.get()) != FILE_TYPE_DISK) return {nullptr, "是设备或管道，不是文件"};
    return {std::make_unique<HandleAuditFile>(std::move(handle)), ""};
}

std::optional<std::string> host_name() {
    wchar_t name[256] = {};
    DWORD size = static_cast<DWORD>(std::size(name));
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size) || size == 0) {
        return std::nullopt;
    }
    return serial::narrow(std::wstring(name, size));
}

}  // namespace vqcli::host
