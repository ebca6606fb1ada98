#include <windows.h>

#include <memory>

#include "paths_win32.hpp"
#include "serial/interrupt_win32.hpp"
#include "serial/serial_port.hpp"
#include "serial/unique_handle.hpp"
#include "serial/win32_text.hpp"
#include "trace_output.hpp"

namespace vqcli::host {

namespace {

using Outcome = trace::Output::Outcome;

// After Ctrl-C a line still has this long: what the output takes at once.
constexpr DWORD AFTER_INTERRUPT_MS = 20;

// One write: to a file as bytes, to a console as UTF-16 (its code page would garble UTF-8).
trace::Output::Result write_handle(HANDLE handle, bool console, std::string_view text) {
    if (console) {
        const std::wstring wide = serial::widen(std::string(text));
        DWORD written = 0;
        if (!::WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written,
                             nullptr))
            return {Outcome::failed, 0, serial::system_message(::GetLastError())};
        return {Outcome::written, text.size(), {}};
    }
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD written = 0;
        if (!::WriteFile(handle, text.data() + done, static_cast<DWORD>(text.size() - done),
                         &written, nullptr))
            return {Outcome::failed, done, serial::system_message(::GetLastError())};
        if (written == 0) return {Outcome::failed, done, serial::system_message(ERROR_WRITE_FAULT)};
        done += written;
    }
    return {Outcome::written, done, {}};
}

// A file on a disk: its writes end by themselves.
class FileOutput final : public trace::Output {
public:
    FileOutput(serial::UniqueHandle owned, HANDLE handle)
        : _owned(std::move(owned)), _handle(handle) {}
    Result write(std::string_view text) noexcept override {
        try {
            return write_handle(_handle, false, text);
        } catch (...) {
            return {Outcome::failed, 0, serial::system_message(ERROR_OUTOFMEMORY)};
        }
    }

private:
    serial::UniqueHandle _owned;
    HANDLE _handle;
};

// A pipe or console, whose write waits for its reader inside WriteFile, where nothing can end
// it (CancelSynchronousIo finds nothing to cancel under Wine). A thread of its own does the
// writing; the caller waits for it, at most the bound, and leaves it behind when the reader
// has stopped: it then stays blocked, holding only what it shares with this output, until the
// process ends.
class WaitingOutput final : public trace::Output {
public:
    WaitingOutput(HANDLE handle, bool console) : _shared(std::make_shared<Shared>()) {
        _shared->handle = handle;
        _shared->console = console;
        _shared->ready = serial::UniqueHandle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
        _shared->done = serial::UniqueHandle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
        if (!_shared->ready || !_shared->done) return;
        auto* mine = new std::shared_ptr<Shared>(_shared);
        const HANDLE thread = ::CreateThread(nullptr, 0, run, mine, 0, nullptr);
        if (thread == nullptr) {
            delete mine;
            return;
        }
        ::CloseHandle(thread);
        _started = true;
    }

    ~WaitingOutput() override {
        if (!_started || _busy) return;  // a blocked thread keeps its share
        _shared->quit = true;
        ::SetEvent(_shared->ready.get());
    }

    Result write(std::string_view text) noexcept override {
        if (!_started) return {Outcome::failed, 0, serial::system_message(ERROR_OUTOFMEMORY)};
        if (_busy) return {Outcome::stalled, 0, {}};
        try {
            _shared->text.assign(text);
        } catch (...) {
            return {Outcome::failed, 0, serial::system_message(ERROR_OUTOFMEMORY)};
        }
        _busy = true;
        ::SetEvent(_shared->ready.get());
        const bool interrupted = serial::interrupt_requested();
        const HANDLE waits[2] = {_shared->done.get(), serial::interrupt_event()};
        const DWORD waited = ::WaitForMultipleObjects(
            interrupted ? 1 : 2, waits, FALSE,
            interrupted ? AFTER_INTERRUPT_MS : static_cast<DWORD>(TRACE_LINE_BOUND_MS));
        if (waited == WAIT_OBJECT_0 ||
            (waited == WAIT_OBJECT_0 + 1 &&
             ::WaitForSingleObject(_shared->done.get(), 0) == WAIT_OBJECT_0)) {
            _busy = false;
            return _shared->result;
        }
        // How much of the line the thread got out is known only once it returns.
        const bool stopped_by_interrupt = interrupted || waited == WAIT_OBJECT_0 + 1;
        return {stopped_by_interrupt ? Outcome::interrupted : Outcome::stalled, 0, {}};
    }

private:
    struct Shared {
        HANDLE handle = INVALID_HANDLE_VALUE;
        bool console = false;
        serial::UniqueHandle ready, done;
        std::string text;
        Result result;
        bool quit = false;
    };

    static DWORD WINAPI run(void* parameter) {
        const std::unique_ptr<std::shared_ptr<Shared>> mine(
            static_cast<std::shared_ptr<Shared>*>(parameter));
        Shared& s = **mine;
        for (;;) {
            ::WaitForSingleObject(s.ready.get(), INFINITE);
            if (s.quit) return 0;
            try {
                s.result = write_handle(s.handle, s.console, s.text);
            } catch (...) {
                s.result = {Outcome::failed, 0, serial::system_message(ERROR_OUTOFMEMORY)};
            }
            ::SetEvent(s.done.get());
        }
    }

    std::shared_ptr<Shared> _shared;
    bool _started = false;
    bool _busy = false;
};

}  // namespace

std::unique_ptr<trace::Output> trace_to_standard_error() {
    const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
    if (::GetFileType(handle) == FILE_TYPE_DISK)
        return std::make_unique<FileOutput>(serial::UniqueHandle(), handle);
    DWORD mode = 0;
    return std::make_unique<WaitingOutput>(handle, ::GetConsoleMode(handle, &mode) != 0);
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
    const HANDLE raw = handle.get();
    return {std::make_unique<FileOutput>(std::move(handle), raw), ""};
}

void say_on_standard_error(std::string_view line) {
    try {
        trace_to_standard_error()->write(line);
    } catch (...) {
    }
}

}  // namespace vqcli::host
