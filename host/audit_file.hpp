// The audit log's file on this OS: a regular file, appended to a whole line at a time and
// put on the disk after each line, so that runs side by side on one rack never mix their
// lines and a record the run reported is there after a power cut.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vqcli::host {

class AuditFile {
public:
    virtual ~AuditFile() = default;
    // Appends `line` (ending in a line break) in one write and waits until it is on the
    // disk. Returns "" when it is, else why not.
    virtual std::string append(std::string_view line) = 0;
};

// A regular file to append to, made when missing. Anything else (a folder, a device, the
// null device, a named pipe, a socket) is refused before it is opened where it can be told
// from its name, and is never written to: `refusal` then says why.
struct AuditFileOpen {
    std::unique_ptr<AuditFile> file;
    std::string refusal;
};
AuditFileOpen open_audit_file(const std::filesystem::path& path);

// This machine's name as UTF-8; nothing where the system does not tell it.
std::optional<std::string> host_name();

}  // namespace vqcli::host
