#include "handle_output_win32.hpp"

#include <memory>

#include "serial/interrupt_win32.hpp"
#include "serial/unique_handle.hpp"
#include "serial/win32_text.hpp"

namespace vqcli::host {

namespace {

using Outcome = trace::Output::Outcome;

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
// writing; the caller waits for it, at most the bound or until Ctrl-C, and leaves it behind
// when the reader has stopped: it then stays blocked, holding only what it shares with this
// output, until the process ends, and every later write fails at once.
class WaitingOutput final : public trace::Output {
public:
    WaitingOutput(HANDLE handle, bool console, DWORD bound_ms, DWORD after_interrupt_ms)
        : _shared(std::make_shared<Shared>()),
          _bound_ms(bound_ms),
          _after_interrupt_ms(after_interrupt_ms) {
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
            interrupted ? 1 : 2, waits, FALSE, interrupted ? _after_interrupt_ms : _bound_ms);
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
    DWORD _bound_ms;
    DWORD _after_interrupt_ms;
    bool _started = false;
    bool _busy = false;
};

}  // namespace

std::unique_ptr<trace::Output> output_to_handle(HANDLE handle, DWORD bound_ms,
                                                DWORD after_interrupt_ms) {
    if (::GetFileType(handle) == FILE_TYPE_DISK)
        return std::make_unique<FileOutput>(serial::UniqueHandle(), handle);
    DWORD mode = 0;
    return std::make_unique<WaitingOutput>(handle, ::GetConsoleMode(handle, &mode) != 0, bound_ms,
                                           after_interrupt_ms);
}

std::unique_ptr<trace::Output> output_to_file(serial::UniqueHandle file) {
    const HANDLE raw = file.get();
    return std::make_unique<FileOutput>(std::move(file), raw);
}

}  // namespace vqcli::host
