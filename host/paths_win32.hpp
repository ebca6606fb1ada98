// How Windows opens a file by name: the long form, and the names it takes for devices.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "paths.hpp"
#include "serial/unique_handle.hpp"

namespace vqcli {

// The name a file at `path` is opened by: the \\?\ form of its absolute path. Empty when the
// path names a device (COM5, NUL, com5.log in any folder, \\.\pipe\x) or cannot be made
// absolute.
std::wstring windows_file_name(const std::filesystem::path& path);

// The last part of a path that Windows opens as a device in any folder: a reserved name
// (CON, NUL, COM1 to COM9, LPT1 to LPT9, ...) whatever follows it after a dot or a colon,
// and whatever spaces and dots end it ("nul.vup", "COM5:x.vup", "AUX .vup").
bool is_reserved_device_name(std::wstring_view file_name);

// The \\?\ form of an absolute path (from GetFullPathNameW), which the system takes as it
// is, past MAX_PATH: "C:\fw.vup" gives "\\?\C:\fw.vup", "\\server\share\fw.vup" gives
// "\\?\UNC\server\share\fw.vup". Empty when the path lies outside the namespaces that hold
// files (a device, a pipe, \\?\GLOBALROOT).
std::wstring long_path_form(std::wstring_view full);

// A file on a disk opened by name for appending, shared with other runs appending to it: the
// trace's and the audit log's. `why` says what the path is instead, or why it did not open.
struct AppendFile {
    serial::UniqueHandle handle;
    std::string why;
};
AppendFile open_append_file(const std::filesystem::path& path);

}  // namespace vqcli
