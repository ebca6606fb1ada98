#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <streambuf>

#include "handle_output_win32.hpp"
#include "process.hpp"
#include "serial/interrupt_win32.hpp"
#include "serial/win32_text.hpp"

namespace vqcli::host {

namespace {

// After Ctrl-C a line to standard error still has this long: what a pipe or console with room
// takes at once, with time for the writing thread to be scheduled on a loaded host. It is
// spent once: a line not out by then gives standard error up.
constexpr DWORD ERROR_LINE_AFTER_INTERRUPT_MS = 100;

// Puts UTF-8 text on a console with WriteConsoleW, which shows it right whatever the code
// page; anywhere else (a file, a pipe) writes the bytes unchanged, with "\n" line ends. The
// C runtime's text mode would turn them into "\r\n", and its console output is mojibake.
//
// Both streams give way to Ctrl-C. Standard output's writes are cancelled (CancelSynchronousIo
// from the handler), and none is begun after it. Standard error still says why the run ended
// and how to resume it, so its writes go on after Ctrl-C, but each is made by a thread of its
// own (output_to_handle) that the run waits for only until Ctrl-C, and after it only briefly:
// a pipe that nobody reads holds a write where no cancel reaches it under Wine.
class Utf8Output : public std::streambuf {
public:
    explicit Utf8Output(DWORD which)
        : _handle(::GetStdHandle(which)), _yields_to_interrupt(which == STD_OUTPUT_HANDLE) {
        DWORD mode = 0;
        _console = _handle != nullptr && _handle != INVALID_HANDLE_VALUE &&
                   ::GetConsoleMode(_handle, &mode);
        if (which == STD_ERROR_HANDLE && _handle != nullptr && _handle != INVALID_HANDLE_VALUE) {
            _given_way = output_to_handle(_handle, INFINITE, ERROR_LINE_AFTER_INTERRUPT_MS);
        }
    }
    ~Utf8Output() override { sync(); }

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            _pending.push_back(static_cast<char>(c));
            if ((c == '\n' || _pending.size() >= 4096) && sync() != 0) return traits_type::eof();
        }
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        _pending.append(s, static_cast<std::size_t>(n));
        if ((_pending.find('\n') != std::string::npos || _pending.size() >= 4096) && sync() != 0)
            return 0;
        return n;
    }

    int sync() override {
        if (_pending.empty() || _handle == nullptr || _handle == INVALID_HANDLE_VALUE) {
            _pending.clear();
            return 0;
        }
        std::size_t complete = _console ? complete_prefix(_pending) : _pending.size();
        std::string out = _pending.substr(0, complete);
        _pending.erase(0, complete);
        DWORD written = 0;
        BOOL ok = FALSE;
        // Marked before the request is read, so that a Ctrl-C coming after the read cancels
        // the write. Standard error still says why the run ended.
        std::optional<serial::CancellableWrite> cancellable;
        if (_yields_to_interrupt) cancellable.emplace();
        if (_yields_to_interrupt && serial::interrupt_requested()) {
            ::SetLastError(ERROR_OPERATION_ABORTED);
        } else if (_given_way) {
            const trace::Output::Result result = _given_way->write(out);
            ok = result.outcome == trace::Output::Outcome::written;
            if (!ok) ::SetLastError(ERROR_OPERATION_ABORTED);
        } else if (_console) {
            std::wstring wide = serial::widen(out);
            ok = ::WriteConsoleW(_handle, wide.data(), static_cast<DWORD>(wide.size()), &written,
                                 nullptr);
        } else {
            ok =
                ::WriteFile(_handle, out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
        }
        const DWORD error = ok ? 0 : ::GetLastError();
        cancellable.reset();
        if (!ok) {
            _error = error;
            return -1;
        }
        return 0;
    }

public:
    DWORD error() const { return _error; }

private:
    // Length of `s` without an unfinished UTF-8 sequence at its end.
    static std::size_t complete_prefix(const std::string& s) {
        std::size_t i = s.size();
        std::size_t back = 0;
        while (i > 0 && back < 4 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
            --i;
            ++back;
        }
        if (i == 0) return s.size();
        unsigned char lead = static_cast<unsigned char>(s[i - 1]);
        std::size_t need = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
        return need > back ? i - 1 : s.size();
    }

    HANDLE _handle;
    bool _yields_to_interrupt;
    std::unique_ptr<trace::Output> _given_way;  // standard error's writer
    bool _console = false;
    DWORD _error = 0;
    std::string _pending;
};

}  // namespace

std::filesystem::path home_directory() {
    if (const wchar_t* profile = ::_wgetenv(L"USERPROFILE");
        profile != nullptr && *profile != L'\0') {
        return std::filesystem::path(profile);
    }
    return std::filesystem::path(L"C:\\");
}

std::vector<std::string> process_arguments(int, char**) {
    // The narrow argv is in the ANSI code page and loses every character outside it.
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; wide != nullptr && i < count; ++i) {
        args.push_back(serial::narrow(wide[i]));
    }
    if (wide != nullptr) ::LocalFree(wide);
    return args;
}

std::optional<std::string> environment_variable(const char* name) {
    const std::wstring wide_name(name, name + std::strlen(name));
    std::wstring value;
    // The size asked for first includes the terminating NUL, the length read then does not;
    // a value that grew in between is read again.
    for (DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0); size != 0;) {
        value.assign(size, L'\0');
        const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
        if (length < size) {
            value.resize(length);
            return serial::narrow(value);
        }
        size = length;
    }
    // Not set; or set and empty, which reads as a size of 0 too.
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
}

// A missing standard handle (a program started without one, or with it closed) becomes the
// null device, as on POSIX: what would have gone there is dropped, and is no failure.
void prepare_standard_streams() {
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE handle = ::GetStdHandle(which);
        bool usable = handle != nullptr && handle != INVALID_HANDLE_VALUE;
        if (usable && ::GetFileType(handle) == FILE_TYPE_UNKNOWN) {
            usable = ::GetLastError() == NO_ERROR;  // else the handle is not valid at all
        }
        if (usable) continue;
        HANDLE null_device =
            ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
        if (null_device != INVALID_HANDLE_VALUE) ::SetStdHandle(which, null_device);
    }
}

namespace {
Utf8Output& output_buffer() {
    static Utf8Output buffer(STD_OUTPUT_HANDLE);
    return buffer;
}
}  // namespace

std::ostream& standard_output() {
    static std::ostream stream(&output_buffer());
    return stream;
}

std::string standard_output_failure() {
    return output_buffer().error() != 0 ? serial::system_message(output_buffer().error()) : "";
}

// Windows: a write waits for its reader (the first Ctrl-C still cancels it).
void bound_standard_streams(std::optional<std::chrono::milliseconds>) {}

std::ostream& standard_error() {
    static Utf8Output buffer(STD_ERROR_HANDLE);
    static std::ostream stream(&buffer);
    return stream;
}

bool standard_output_is_terminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

namespace {

// The console belongs to the shell that started us too, and a code page set here outlives
// the process: a batch file printing GBK text in the same window after a run would show
// mojibake. A page this run switched is put back on every way out, and only while the console
// still shows UTF-8: when runs overlap in one console (start /b), the later one finds UTF-8
// already set and leaves it alone, and the first one to switch puts the original page back.
// Zero: nothing to put back.
std::atomic<UINT> g_output_cp{0};
std::atomic<UINT> g_input_cp{0};

void restore_code_pages() {
    if (UINT page = g_output_cp.exchange(0); page != 0 && ::GetConsoleOutputCP() == CP_UTF8) {
        ::SetConsoleOutputCP(page);
    }
    if (UINT page = g_input_cp.exchange(0); page != 0 && ::GetConsoleCP() == CP_UTF8) {
        ::SetConsoleCP(page);
    }
}

}  // namespace

void set_console_utf8() {
    serial::run_at_forced_end(restore_code_pages);
    // Both read 0 without a console: nothing to switch or put back then.
    const UINT output = ::GetConsoleOutputCP();
    const UINT input = ::GetConsoleCP();
    if (output != 0 && output != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) g_output_cp = output;
    if (input != 0 && input != CP_UTF8 && ::SetConsoleCP(CP_UTF8)) g_input_cp = input;
    // Normal end, an error and Ctrl-C all return from main.
    if (g_output_cp != 0 || g_input_cp != 0) std::atexit(restore_code_pages);
}

bool slash_switch_habit() { return true; }

}  // namespace vqcli::host
