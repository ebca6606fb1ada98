/*
 * The Windows side of the audit log: open_audit_file hands the path to open_append_file and wraps
 * the handle it returns in HandleAuditFile. Each record then goes out in a single WriteFile and is
 * flushed before append reports success. host_name asks the system for the DNS host name.
 */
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
        // A short write leaves part of a line in the file, and the counts say how much, as in
        // "只写入了 10 / 64 字节".
        if (written != line.size()) {
            return "只写入了 " + std::to_string(written) + " / " + std::to_string(line.size()) +
                   " 字节";
        }
        // Only after FlushFileBuffers succeeds is the line on the disk, so an empty string is
        // returned only then.
        if (!::FlushFileBuffers(_handle.get())) return serial::system_message(::GetLastError());
        return "";
    }

private:
    serial::UniqueHandle _handle;
};

}  // namespace

AuditFileOpen open_audit_file(const std::filesystem::path& path) {
    AppendFile file = open_append_file(path);
    if (!file.handle) return {nullptr, file.why};
    return {std::make_unique<HandleAuditFile>(std::move(file.handle)), ""};
}

std::optional<std::string> host_name() {
    wchar_t name[256] = {};
    DWORD size = static_cast<DWORD>(std::size(name));
    // On success `size` counts the characters without the terminating null, so the wstring below
    // holds exactly the name. A name too long for 256 characters fails here and gives nothing.
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size) || size == 0) {
        return std::nullopt;
    }
    return serial::narrow(std::wstring(name, size));
}

}  // namespace vqcli::host
