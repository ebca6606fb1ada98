// Win32 backend: a COM port handle, every wait bounded by COMMTIMEOUTS.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "read_buffer.hpp"
#include "serial_port.hpp"
#include "unique_handle.hpp"
#include "win32_text.hpp"

namespace serial {

namespace {

DWORD to_ms(double seconds) {
    double ms = std::ceil(seconds * 1000.0);
    return ms >= static_cast<double>(MAXDWORD - 1) ? MAXDWORD - 1 : static_cast<DWORD>(ms);
}

// What Windows reports when a USB serial device goes away under an open handle.
bool is_gone(DWORD code) {
    switch (code) {
        case ERROR_NOT_READY:
        case ERROR_BAD_COMMAND:
        case ERROR_GEN_FAILURE:
        case ERROR_DEVICE_REMOVED:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_FILE_NOT_FOUND:
        case ERROR_ACCESS_DENIED:
        case ERROR_OPERATION_ABORTED: return true;
        default: return false;
    }
}

class Win32SerialPort final : public SerialPort {
public:
    Win32SerialPort(const std::string& name, const PortSettings& settings) : _name(name) {
        if (settings.baudrate <= 0 || settings.baudrate > 0x7FFFFFFF) {
            throw SerialError("串口 " + name +
                              " 的波特率无效: " + std::to_string(settings.baudrate));
        }
        set_timeouts(settings.read_timeout_s, settings.write_timeout_s);
        // COM10 and above open only through the device namespace; it works for every port.
        std::string path = name.rfind("\\\\.\\", 0) == 0 ? name : "\\\\.\\" + name;
        _handle = UniqueHandle(::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                             nullptr, OPEN_EXISTING, 0, nullptr));
        if (!_handle) {
            DWORD code = ::GetLastError();
            if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) {
                throw SerialError("串口 " + name + " 正被其他程序占用");
            }
            throw SerialError("无法打开串口 " + name + ": " + system_message(code));
        }
        configure(settings.baudrate);
        ::PurgeComm(_handle.get(), PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    }

    ~Win32SerialPort() override {
        try {
            close();
        } catch (const SerialError&) {
        }
    }

    const std::string& name() const override { return _name; }
    bool is_open() const override { return static_cast<bool>(_handle); }

    void close() override {
        _buffer.clear();
        if (_handle && !_handle.reset()) {
            throw SerialError("关闭串口 " + _name + " 失败: " + system_message(::GetLastError()));
        }
    }

    void set_timeouts(double read_timeout_s, double write_timeout_s) override {
        for (double t : {read_timeout_s, write_timeout_s}) {
            if (!(t >= 0) || !std::isfinite(t)) {
                throw SerialError("串口 " + _name + " 的超时无效: " + std::to_string(t));
            }
        }
        _read_timeout = read_timeout_s;
        _write_timeout = write_timeout_s;
    }

    double read_timeout() const override { return _read_timeout; }

    void set_dtr(bool active) override { escape(active ? SETDTR : CLRDTR); }
    void set_rts(bool active) override { escape(active ? SETRTS : CLRRTS); }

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
        check_interrupt();
        // A constant of 0 would mean "no timeout at all" to Windows.
        apply_timeouts({0, 0, 0, 0, std::max<DWORD>(1, to_ms(_write_timeout))});
        DWORD written = 0;
        if (!::WriteFile(_handle.get(), data.data(), static_cast<DWORD>(data.size()), &written,
                         nullptr)) {
            fail("写入串口 " + _name + " 失败");
        }
        if (written != data.size()) {
            throw SerialError("写入串口 " + _name + " 超时");
        }
    }

    void flush() override {
        require_open();
        if (!::FlushFileBuffers(_handle.get())) fail("串口 " + _name + " 发送失败");
    }

    std::vector<std::uint8_t> read(std::size_t max_bytes) override {
        require_open();
        std::vector<std::uint8_t> out;
        if (max_bytes > 0 && (!_buffer.empty() || fill(max_bytes, _read_timeout))) {
            _buffer.take(out, max_bytes);
        }
        return out;
    }

    std::vector<std::uint8_t> read_line(std::size_t max_bytes, double line_timeout_s) override {
        require_open();
        std::vector<std::uint8_t> line;
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        auto wait_s = [&] {
            const double spent = std::chrono::duration<double>(Clock::now() - start).count();
            return std::max(0.0, std::min(_read_timeout, line_timeout_s - spent));
        };
        // Ends at LF, at the size bound, when no further byte comes within the timeout, or
        // at the line's own deadline.
        while (line.size() < max_bytes &&
               (!_buffer.empty() || fill(max_bytes - line.size(), wait_s()))) {
            if (_buffer.take_line(line, max_bytes)) {
                break;
            }
        }
        return line;
    }

private:
    [[noreturn]] void fail(const std::string& what) {
        DWORD code = ::GetLastError();
        if (is_gone(code)) {
            throw DisconnectedError("串口 " + _name + " 已断开（设备被拔出或重启）");
        }
        throw SerialError(what + ": " + system_message(code));
    }

    void require_open() const {
        if (!_handle) throw SerialError("串口 " + _name + " 未打开");
    }

    void check_interrupt() const {
        if (interrupt_requested()) throw InterruptedError("操作已中断");
    }

    void escape(DWORD function) {
        require_open();
        if (!::EscapeCommFunction(_handle.get(), function)) {
            // Ports without modem lines (and Wine on a pseudo-terminal) refuse: nothing to set.
            if (::GetLastError() == ERROR_NOT_SUPPORTED ||
                ::GetLastError() == ERROR_INVALID_FUNCTION)
                return;
            fail("设置串口 " + _name + " 控制线失败");
        }
    }

    void apply_timeouts(COMMTIMEOUTS t) {
        if (_timeouts_valid && std::memcmp(&t, &_timeouts, sizeof t) == 0) return;
        if (!::SetCommTimeouts(_handle.get(), &t)) fail("设置串口 " + _name + " 超时失败");
        _timeouts = t;
        _timeouts_valid = true;
    }

    // Waits up to the read timeout for one byte, then takes whatever else is queued
    // without waiting. (The "return on first byte" MAXDWORD/MAXDWORD/T setting would do it
    // in one call on Windows, but Wine always waits the whole T with it.)
    bool fill(std::size_t wanted, double timeout_s) {
        check_interrupt();
        std::uint8_t first = 0;
        DWORD got = 0;
        if (timeout_s == 0) {
            apply_timeouts({MAXDWORD, 0, 0, 0, 0});
        } else {
            apply_timeouts({0, 0, to_ms(timeout_s), 0, 0});
        }
        if (!::ReadFile(_handle.get(), &first, 1, &got, nullptr))
            fail("读取串口 " + _name + " 失败");
        if (got == 0) return false;
        _buffer.append(&first, 1);
        DWORD errors = 0;
        COMSTAT status{};
        if (wanted > 1 && ::ClearCommError(_handle.get(), &errors, &status) && status.cbInQue > 0) {
            std::vector<std::uint8_t> rest(std::min<std::size_t>(status.cbInQue, wanted - 1));
            apply_timeouts({MAXDWORD, 0, 0, 0, 0});
            if (!::ReadFile(_handle.get(), rest.data(), static_cast<DWORD>(rest.size()), &got,
                            nullptr)) {
                fail("读取串口 " + _name + " 失败");
            }
            _buffer.append(rest.data(), got);
        }
        return true;
    }

    void configure(long baudrate) {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!::GetCommState(_handle.get(), &dcb)) fail("读取串口 " + _name + " 设置失败");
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
        if (!::SetCommState(_handle.get(), &dcb)) fail("设置串口 " + _name + " 失败");
        // Some drivers accept a rate they cannot do and use another: read it back.
        DCB check{};
        check.DCBlength = sizeof check;
        if (::GetCommState(_handle.get(), &check) && check.BaudRate != dcb.BaudRate) {
            throw SerialError("串口 " + _name + " 不支持波特率 " + std::to_string(baudrate));
        }
    }

    std::string _name;
    UniqueHandle _handle;
    double _read_timeout = 1.0;
    double _write_timeout = 2.0;
    COMMTIMEOUTS _timeouts{};
    bool _timeouts_valid = false;
    ReadBuffer _buffer;
};

}  // namespace

std::unique_ptr<SerialPort> open_serial_port(const std::string& name,
                                             const PortSettings& settings) {
    return std::make_unique<Win32SerialPort>(name, settings);
}

}  // namespace serial
