// Win32 backend: a COM port handle opened for overlapped I/O. Every read and write is
// bounded by COMMTIMEOUTS, and waits on its own completion and on the interrupt event
// together, so that Ctrl-C ends a wait at once. (CancelSynchronousIo from the console
// handler's thread would leave a gap: a Ctrl-C between the flag check and the call would
// cancel nothing, and the call would then wait out its timeout.)
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "interrupt_win32.hpp"
#include "line_reader.hpp"
#include "messages.hpp"
#include "native_port.hpp"
#include "port_name.hpp"
#include "port_outcomes_win32.hpp"
#include "read_buffer.hpp"
#include "serial_port.hpp"
#include "unique_handle.hpp"
#include "win32_text.hpp"

namespace serial {

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded up so that a wait never ends before its time.
DWORD to_ms(Seconds wait) {
    const double ms = std::ceil(std::chrono::duration<double, std::milli>(wait).count());
    return ms >= static_cast<double>(MAXDWORD - 1) ? MAXDWORD - 1 : static_cast<DWORD>(ms);
}

// The names Windows lists for its serial devices: the data of the values under
// HARDWARE\DEVICEMAP\SERIALCOMM ("COM5", or a driver's own such as "CNCA0").
std::vector<std::string> listed_serial_devices() {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ,
                        &key) != ERROR_SUCCESS) {
        return names;
    }
    for (DWORD i = 0; i < 1024; ++i) {
        wchar_t value_name[256];
        DWORD name_size = 256;
        wchar_t data[256] = {};
        DWORD data_size = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        const LONG r = ::RegEnumValueW(key, i, value_name, &name_size, nullptr, &type,
                                       reinterpret_cast<BYTE*>(data), &data_size);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r == ERROR_SUCCESS && type == REG_SZ) names.push_back(narrow(data));
    }
    ::RegCloseKey(key);
    return names;
}

class Win32SerialPort final : public SerialPort {
public:
    Win32SerialPort(const std::string& name, const PortSettings& settings) : _name(name) {
        if (settings.baudrate <= 0 || settings.baudrate > 0x7FFFFFFF) {
            throw SerialError(messages::invalid_baudrate(name, settings.baudrate));
        }
        set_timeouts(settings.read_timeout, settings.write_timeout);
        // Refused by its name before the open below, which would take a disk or a console for
        // reading and writing before any call could tell it is no serial port.
        if (!may_name_serial_port(name, {}) &&
            !may_name_serial_port(name, listed_serial_devices())) {
            throw SerialError(messages::not_a_serial_port(name));
        }
        // The driver applies its stored DTR and RTS setting here, before SetCommState below
        // can clear them: Windows offers no way to open a port with both lines inactive.
        const std::wstring path = widen(windows_device_path(name));
        require_valid_timeout(settings.busy_wait, name);
        const ULONGLONG busy_until =
            ::GetTickCount64() + to_ms(std::min(settings.busy_wait, Seconds(86400.0)));
        for (;;) {
            _handle =
                UniqueHandle(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
            if (_handle) break;
            const DWORD code = ::GetLastError();
            const ULONGLONG now = ::GetTickCount64();
            switch (after_failed_open(code, settings.wait_for_missing_name, now < busy_until)) {
                case FailedOpen::try_again: break;
                case FailedOpen::busy:
                    throw PortBusyError(messages::busy(name), settings.busy_wait);
                case FailedOpen::missing:
                    throw NoSuchPortError(messages::cannot_open(name, system_message(code)));
                case FailedOpen::failed:
                    throw SerialError(messages::cannot_open(name, system_message(code)));
            }
            // Neither an exclusive open nor a device being bound gives notice when the port
            // becomes free: try again shortly.
            if (::WaitForSingleObject(interrupt_event(), static_cast<DWORD>(std::min<ULONGLONG>(
                                                             20, busy_until - now))) ==
                WAIT_OBJECT_0) {
                throw InterruptedError();
            }
        }
        _io_event = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!_io_event) fail_open("创建等待事件");
        configure(settings.baudrate);
    }

    ~Win32SerialPort() override {
        try {
            close();
        } catch (const SerialError&) {
        }
    }

    const std::string& name() const override { return _name; }
    bool is_open() const override { return static_cast<bool>(_handle); }
    // The COM name is a DOS device while a device has it: gone while Windows binds a
    // restarted adapter anew, whose old handle leads nowhere.
    bool still_named() const override {
        const std::string path = windows_device_path(_name);
        const std::wstring dos = widen(path.rfind("\\\\.\\", 0) == 0 ? path.substr(4) : path);
        wchar_t target[1024];
        return _handle && ::QueryDosDeviceW(dos.c_str(), target, 1024) != 0;
    }

    void close() override {
        _buffer.clear();
        if (_handle && !_handle.reset()) {
            throw SerialError("关闭串口 " + _name + " 失败: " + system_message(::GetLastError()));
        }
    }

    void set_timeouts(Seconds read_timeout, Seconds write_timeout) override {
        _timeouts.set(read_timeout, write_timeout, _name);
    }

    Seconds read_timeout() const override { return _timeouts.read; }

    void set_dtr(bool active) override { escape(active ? SETDTR : CLRDTR); }
    void set_rts(bool active) override { escape(active ? SETRTS : CLRRTS); }
    bool has_modem_lines() const override { return !_no_modem_lines; }
    std::span<const std::uint8_t> buffered_input() const override { return _buffer.view(); }

    void discard_input() override {
        require_open();
        _buffer.clear();
        if (!::PurgeComm(_handle.get(), PURGE_RXCLEAR | PURGE_RXABORT))
            fail("清空串口 " + _name + " 输入缓冲失败");
    }

    void discard_output() override {
        require_open();
        if (!::PurgeComm(_handle.get(), PURGE_TXCLEAR | PURGE_TXABORT))
            fail("清空串口 " + _name + " 输出缓冲失败");
    }

    void write(std::span<const std::uint8_t> data) override {
        require_open();
        // A constant of 0 would mean "no timeout at all" to Windows.
        const DWORD limit = std::max<DWORD>(1, to_ms(_timeouts.write));
        apply_timeouts({0, 0, 0, 0, limit});
        DWORD written = 0;
        if (DWORD code = transfer(true, const_cast<std::uint8_t*>(data.data()),
                                  static_cast<DWORD>(data.size()), limit, written)) {
            if (code == ERROR_SEM_TIMEOUT || code == ERROR_TIMEOUT) {
                throw SerialError(messages::write_timeout(_name));
            }
            fail("写入串口 " + _name + " 失败", code);
        }
        if (written != data.size()) {
            throw SerialError(messages::write_timeout(_name));
        }
    }

    // FlushFileBuffers has no timeout and some drivers do not implement it: watch the
    // output queue instead, bounded by the write timeout, as the POSIX backend does.
    void flush() override {
        require_open();
        const auto deadline =
            Clock::now() + std::chrono::milliseconds(std::max<DWORD>(1, to_ms(_timeouts.write)));
        for (;;) {
            DWORD errors = 0;
            COMSTAT status{};
            if (!::ClearCommError(_handle.get(), &errors, &status)) {
                const DWORD code = ::GetLastError();
                // A driver that cannot say has nothing to flush as far as we can tell.
                if (has_no_queue_status(code)) return;
                fail("串口 " + _name + " 发送失败", code);
            }
            if (status.cbOutQue == 0) return;
            if (Clock::now() >= deadline) throw SerialError(messages::flush_timeout(_name));
            if (::WaitForSingleObject(interrupt_event(), 1) == WAIT_OBJECT_0) {
                throw InterruptedError();
            }
        }
    }

    std::vector<std::uint8_t> read(std::size_t max_bytes) override {
        require_open();
        std::vector<std::uint8_t> out;
        if (max_bytes > 0 && (!_buffer.empty() || fill(max_bytes, _timeouts.read))) {
            _buffer.take(out, max_bytes);
        }
        return out;
    }

    std::vector<std::uint8_t> read_line(std::size_t max_bytes, Seconds line_timeout) override {
        require_open();
        return read_line_from(_buffer, max_bytes, _timeouts.read, line_timeout, _name,
                              [&](Seconds wait, std::size_t wanted) { return fill(wanted, wait); });
    }

private:
    // The disconnect wording belongs to I/O on an open port.
    [[noreturn]] void fail(const std::string& what, DWORD code = ::GetLastError()) {
        if (is_gone(code)) {
            throw DisconnectedError(messages::disconnected(_name));
        }
        throw SerialError(what + ": " + system_message(code));
    }

    // At open a device that stalls a request (ERROR_GEN_FAILURE from usbser.sys) is still
    // plugged in: name the step and the system's reason.
    [[noreturn]] void fail_open(const std::string& step) {
        const DWORD code = ::GetLastError();
        throw SerialError(messages::cannot_open(_name, step + "失败: " + system_message(code)));
    }

    void require_open() const {
        if (!_handle) throw SerialError(messages::not_open(_name));
    }

    // One overlapped ReadFile or WriteFile, waited for together with the interrupt event,
    // at most `limit_ms` and a margin (COMMTIMEOUTS end it before that). Returns 0 or the
    // error code; throws InterruptedError after cancelling the call. A call that completes
    // while its cancel is on the way counts as done: its bytes are not lost.
    DWORD transfer(bool writing, std::uint8_t* data, DWORD size, DWORD limit_ms, DWORD& done) {
        done = 0;
        if (interrupt_requested()) throw InterruptedError();
        OVERLAPPED op{};
        op.hEvent = _io_event.get();
        ::ResetEvent(op.hEvent);
        const BOOL started = writing ? ::WriteFile(_handle.get(), data, size, nullptr, &op)
                                     : ::ReadFile(_handle.get(), data, size, nullptr, &op);
        if (!started && ::GetLastError() != ERROR_IO_PENDING) return ::GetLastError();
        const HANDLE waits[2] = {op.hEvent, interrupt_event()};
        const DWORD margin_ms = 1000;
        const DWORD waited = ::WaitForMultipleObjects(
            2, waits, FALSE,
            limit_ms >= INFINITE - margin_ms ? INFINITE - 1 : limit_ms + margin_ms);
        if (waited != WAIT_OBJECT_0) {
            ::CancelIoEx(_handle.get(), &op);
            const BOOL completed = ::GetOverlappedResult(_handle.get(), &op, &done, TRUE);
            if (waited == WAIT_OBJECT_0 + 1) throw InterruptedError();
            return outcome_of_cancelled_transfer(completed, done);
        }
        if (!::GetOverlappedResult(_handle.get(), &op, &done, FALSE)) return ::GetLastError();
        return 0;
    }

    void escape(DWORD function) {
        require_open();
        if (!::EscapeCommFunction(_handle.get(), function)) {
            // Ports without modem lines (and Wine on a pseudo-terminal) refuse: nothing to set.
            if (::GetLastError() == ERROR_NOT_SUPPORTED ||
                ::GetLastError() == ERROR_INVALID_FUNCTION) {
                _no_modem_lines = true;
                return;
            }
            fail("设置串口 " + _name + " 控制线失败");
        }
    }

    void apply_timeouts(COMMTIMEOUTS t) {
        if (_comm_timeouts_valid && std::memcmp(&t, &_comm_timeouts, sizeof t) == 0) return;
        if (!::SetCommTimeouts(_handle.get(), &t)) fail("设置串口 " + _name + " 超时失败");
        _comm_timeouts = t;
        _comm_timeouts_valid = true;
    }

    // Waits up to `timeout` for one byte, then takes whatever else is queued without
    // waiting. (The "return on first byte" MAXDWORD/MAXDWORD/T setting would do it in one
    // call on Windows, but Wine always waits the whole T with it.)
    bool fill(std::size_t wanted, Seconds timeout) {
        std::uint8_t first = 0;
        DWORD got = 0;
        if (timeout == Seconds::zero()) {
            apply_timeouts({MAXDWORD, 0, 0, 0, 0});
        } else {
            apply_timeouts({0, 0, to_ms(timeout), 0, 0});
        }
        if (DWORD code = transfer(false, &first, 1, to_ms(timeout), got)) {
            // Windows completes a read that timed out with 0 bytes; Wine fails it with
            // ERROR_TIMEOUT.
            if (code == ERROR_SEM_TIMEOUT || code == ERROR_TIMEOUT) return false;
            fail("读取串口 " + _name + " 失败", code);
        }
        if (got == 0) return false;
        _buffer.append(&first, 1);
        DWORD errors = 0;
        COMSTAT status{};
        if (wanted > 1 && ::ClearCommError(_handle.get(), &errors, &status) && status.cbInQue > 0) {
            std::vector<std::uint8_t> rest(std::min<std::size_t>(status.cbInQue, wanted - 1));
            apply_timeouts({MAXDWORD, 0, 0, 0, 0});
            if (DWORD code =
                    transfer(false, rest.data(), static_cast<DWORD>(rest.size()), 0, got)) {
                fail("读取串口 " + _name + " 失败", code);
            }
            _buffer.append(rest.data(), got);
        }
        return true;
    }

    void configure(long baudrate) {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!::GetCommState(_handle.get(), &dcb)) fail_open("读取串口设置");
        dcb.BaudRate = static_cast<DWORD>(baudrate);
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fParity = FALSE;
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDtrControl = DTR_CONTROL_DISABLE;
        dcb.fRtsControl = RTS_CONTROL_DISABLE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fNull = FALSE;
        dcb.fAbortOnError = FALSE;
        if (!::SetCommState(_handle.get(), &dcb)) fail_open("设置串口参数");
        // Some drivers accept a rate they cannot do and use another: read it back.
        DCB check{};
        check.DCBlength = sizeof check;
        if (::GetCommState(_handle.get(), &check) && check.BaudRate != dcb.BaudRate) {
            throw SerialError(messages::unsupported_baudrate(_name, baudrate));
        }
    }

    std::string _name;
    UniqueHandle _handle;
    UniqueHandle _io_event;
    PortTimeouts _timeouts;
    COMMTIMEOUTS _comm_timeouts{};
    bool _comm_timeouts_valid = false;
    bool _no_modem_lines = false;
    ReadBuffer _buffer;
};

}  // namespace

std::unique_ptr<SerialPort> open_native_port(const std::string& name,
                                             const PortSettings& settings) {
    return std::make_unique<Win32SerialPort>(name, settings);
}

std::string native_device_name(const std::string& name) { return windows_device_path(name); }

}  // namespace serial
