#include <windows.h>

#include <memory>

#include "handle_output_win32.hpp"
#include "paths_win32.hpp"
#include "serial/interrupt_win32.hpp"
#include "serial/serial_port.hpp"
#include "serial/unique_handle.hpp"
#include "serial/win32_text.hpp"
#include "trace_output.hpp"

namespace vqcli::host {

namespace {

// After Ctrl-C a line still has this long: what the output takes at once.
constexpr DWORD AFTER_INTERRUPT_MS = 20;

}  // namespace

std::unique_ptr<trace::Output> trace_to_standard_error() {
    return output_to_handle(::GetStdHandle(STD_ERROR_HANDLE),
                            static_cast<DWORD>(TRACE_LINE_BOUND_MS), AFTER_INTERRUPT_MS);
}

TraceFile open_trace_file(const std::filesystem::path& path) {
    // The reserved names (COM5, NUL, and com5.log in any folder), the device namespace and
    // pipes are refused by their names before anything is opened: opening a serial port
    // raises its lines and holds it, so that the run's own open of it would find it busy.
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
    return {output_to_file(std::move(handle)), ""};
}

void say_on_standard_error(std::string_view line) {
    try {
        trace_to_standard_error()->write(line);
    } catch (...) {
    }
}

}  // namespace vqcli::host
