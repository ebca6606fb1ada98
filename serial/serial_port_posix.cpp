// POSIX backend: a non-blocking tty file descriptor, every wait a poll() against a deadline.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "custom_baud.hpp"
#include "enumerate_linux.hpp"
#include "interrupt.hpp"
#include "line_reader.hpp"
#include "messages.hpp"
#include "native_port.hpp"
#include "read_buffer.hpp"
#include "serial_port.hpp"
#include "unique_fd.hpp"

namespace serial {

namespace {

using Clock = std::chrono::steady_clock;

// The lock of a busy port gives no notice when it is released: it is tried this often.
constexpr int BUSY_POLL_MS = 20;

std::string os_reason(int err) { return std::strerror(err); }

// Any rate not listed here gives B0, which makes configure() take the custom-rate path: 250000,
// for example. The rates from 460800 up are compiled in only where B460800 is defined.
speed_t standard_speed(long baudrate) {
    switch (baudrate) {
        case 50: return B50;
        case 75: return B75;
        case 110: return B110;
        case 134: return B134;
        case 150: return B150;
        case 200: return B200;
        case 300: return B300;
        case 600: return B600;
        case 1200: return B1200;
        case 1800: return B1800;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
#ifdef B460800
        case 460800: return B460800;
        case 500000: return B500000;
        case 576000: return B576000;
        case 921600: return B921600;
        case 1000000: return B1000000;
        case 1152000: return B1152000;
        case 1500000: return B1500000;
        case 2000000: return B2000000;
        case 2500000: return B2500000;
        case 3000000: return B3000000;
        case 3500000: return B3500000;
        case 4000000: return B4000000;
#endif
        default: return B0;
    }
}

// poll() takes whole milliseconds: round up so that a wait never ends before its time.
int remaining_ms(Clock::time_point deadline) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // The cap keeps the count within an int. Example: 1.2 ms left rounds up to 2.
    return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

Clock::time_point deadline_after(Seconds wait) {
    // Beyond a year is "no deadline": also keeps infinity out of the conversion.
    const Seconds capped = std::min(wait, Seconds(365.0 * 24 * 3600));
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(capped);
}

// Holds the descriptor, the terminal settings found at open (which close() writes back) and the
// buffer that read() and read_line() share, so the bytes after a line's LF are kept for the next
// call.
class PosixSerialPort final : public SerialPort {
public:
    // The order matters: the baud rate and timeouts are refused before anything is opened; the
    // open is non-blocking so no call waits in the kernel; then come the terminal check, the lock
    // and, last, configure().
    PosixSerialPort(const std::string& name, const PortSettings& settings) : _name(name) {
        if (settings.baudrate <= 0) {
            throw SerialError(messages::invalid_baudrate(name, settings.baudrate));
        }
        set_timeouts(settings.read_timeout, settings.write_timeout);

        _fd = UniqueFd(::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (!_fd) {
            const int err = errno;
            const std::string message = messages::cannot_open(name, os_reason(err));
            // EACCES and EPERM become AccessDeniedError and ENOENT becomes NoSuchPortError; every
            // other errno is a plain SerialError.
            if (err == EACCES || err == EPERM) throw AccessDeniedError(message);
            if (err == ENOENT) throw NoSuchPortError(message);
            throw SerialError(message);
        }
        // Also the terminal check: anything that is not a terminal has no settings to read.
        if (::tcgetattr(_fd.get(), &_saved) != 0) {
            if (errno == ENOTTY || errno == EINVAL) {
                throw SerialError(messages::not_a_serial_port(name));
            }
            fail_errno("读取串口 " + _name + " 设置失败");
        }
        // From here on, close() writes the saved settings back.
        _saved_valid = true;
        // Two processes on one adapter would read each other's replies: hold an exclusive
        // lock for as long as the port is open, as Windows does by itself.
        require_valid_timeout(settings.busy_wait, name);
        const Clock::time_point busy_deadline = deadline_after(settings.busy_wait);
        // LOCK_NB returns at once, and EWOULDBLOCK means another holder. With busy_wait 0 the
        // deadline is already reached, so the first refused try throws busy with no sleep at all.
        while (::flock(_fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) {
                fail_errno("无法锁定串口 " + name);
            }
            if (Clock::now() >= busy_deadline) {
                throw PortBusyError(messages::busy(name), settings.busy_wait);
            }
            check_interrupt();
            ::poll(nullptr, 0, std::min(BUSY_POLL_MS, remaining_ms(busy_deadline)));
            check_interrupt();
        }
        configure(settings.baudrate);
    }

    ~PosixSerialPort() override {
        try {
            close();
        } catch (const SerialError&) {
            // A destructor cannot report; close() was the caller's chance to hear about it.
        }
    }

    const std::string& name() const override { return _name; }
    bool is_open() const override { return static_cast<bool>(_fd); }

    // Calling close() again after the first call does nothing. The buffer is cleared so that
    // buffered_input() is empty once the port is closed.
    void close() override {
        if (!_fd) {
            return;
        }
        if (_saved_valid) {
            ::tcsetattr(_fd.get(), TCSANOW, &_saved);
        }
        _buffer.clear();
        if (_fd.reset() != 0) {
            fail_errno("关闭串口 " + _name + " 失败");
        }
    }

    void set_timeouts(Seconds read_timeout, Seconds write_timeout) override {
        _timeouts.set(read_timeout, write_timeout, _name);
    }

    Seconds read_timeout() const override { return _timeouts.read; }

    // Compares the device number of the open node with that of whatever the name leads to now.
    // stat follows symlinks, so a by-id link counts as its target. False when the port is closed
    // or the name is gone.
    bool still_named() const override {
        struct stat open {
        }, named{};
        return _fd && ::fstat(_fd.get(), &open) == 0 && ::stat(_name.c_str(), &named) == 0 &&
               open.st_rdev == named.st_rdev;
    }

    std::optional<UsbDevice> usb_device() const override {
        return _fd ? usb_device_of_fd(_fd.get()) : std::nullopt;
    }

    void set_dtr(bool active) override { set_modem_line(TIOCM_DTR, active); }
    void set_rts(bool active) override { set_modem_line(TIOCM_RTS, active); }
    bool has_modem_lines() const override { return !_no_modem_lines; }
    std::span<const std::uint8_t> buffered_input() const override { return _buffer.view(); }

    // Both the bytes already taken into _buffer and the OS input queue are dropped; clearing only
    // the OS queue would let stale bytes reach the next read.
    void discard_input() override {
        require_open();
        _buffer.clear();
        if (::tcflush(_fd.get(), TCIFLUSH) != 0) {
            fail_io("清空串口 " + _name + " 输入缓冲失败");
        }
    }

    void discard_output() override {
        require_open();
        if (::tcflush(_fd.get(), TCOFLUSH) != 0) {
            fail_io("清空串口 " + _name + " 输出缓冲失败");
        }
    }

    // The deadline is taken once, so the write timeout bounds the whole write rather than each
    // chunk. EINTR retries at once; EAGAIN, and a write of 0 bytes, wait for room until the
    // deadline.
    void write(std::span<const std::uint8_t> data) override {
        require_open();
        const auto deadline = deadline_after(_timeouts.write);
        while (!data.empty()) {
            ssize_t n = ::write(_fd.get(), data.data(), data.size());
            if (n > 0) {
                data = data.subspan(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno != EAGAIN) {
                fail_io("写入串口 " + _name + " 失败");
            }
            if (!wait_for(POLLOUT, deadline)) {
                throw SerialError(messages::write_timeout(_name));
            }
        }
    }

    void write(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) override {
        require_open();
        // Usually all of it goes in one writev(); what is left goes the ordinary way.
        iovec parts[2] = {{const_cast<std::uint8_t*>(first.data()), first.size()},
                          {const_cast<std::uint8_t*>(second.data()), second.size()}};
        ssize_t n = ::writev(_fd.get(), parts, 2);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) {
                fail_io("写入串口 " + _name + " 失败");
            }
            // EAGAIN and EINTR count as nothing written, and everything goes through write(),
            // which waits.
            n = 0;
        }
        // Example: first has 10 bytes and second has 5. If n is 12, second.subspan(2) is written.
        // If n is 4, the last 6 bytes of first are written, then all of second.
        std::size_t done = static_cast<std::size_t>(n);
        if (done < first.size()) {
            write(first.subspan(done));
            write(second);
        } else {
            write(second.subspan(done - first.size()));
        }
    }

    void flush() override {
        require_open();
        // tcdrain() has no timeout and blocks forever on a stalled device: watch the
        // output queue instead, bounded by the write timeout.
        const auto deadline = deadline_after(_timeouts.write);
        for (;;) {
            int queued = 0;
            // A failing ioctl ends the flush at once, as if the queue were empty.
            if (::ioctl(_fd.get(), TIOCOUTQ, &queued) != 0 || queued == 0) {
                return;
            }
            // Checked on each 1 ms round, so an unplugged device fails as a disconnect rather than
            // as a flush timeout.
            check_hangup();
            if (Clock::now() >= deadline) {
                throw SerialError(messages::flush_timeout(_name));
            }
            check_interrupt();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::vector<std::uint8_t> read(std::size_t max_bytes) override {
        require_open();
        std::vector<std::uint8_t> out;
        // max_bytes 0 returns empty without waiting. Bytes already buffered are handed out without
        // waiting for more.
        if (max_bytes > 0 &&
            (!_buffer.empty() || fill(deadline_after(_timeouts.read), max_bytes))) {
            _buffer.take(out, max_bytes);
        }
        return out;
    }

    std::vector<std::uint8_t> read_line(std::size_t max_bytes, Seconds line_timeout) override {
        require_open();
        // The lambda turns the relative waits of read_line_from into deadlines for fill().
        return read_line_from(
            _buffer, max_bytes, _timeouts.read, line_timeout, _name,
            [&](Seconds wait, std::size_t wanted) { return fill(deadline_after(wait), wanted); });
    }

private:
    // errno is saved first, because building the message may change it.
    [[noreturn]] void fail_errno(const std::string& what) {
        int err = errno;
        throw SerialError(what + ": " + os_reason(err));
    }

    // Errors that mean the device has gone away get their own type and wording.
    [[noreturn]] void fail_io(const std::string& what) {
        // These four errno values are the ones read as the device having gone away.
        int err = errno;
        if (err == EIO || err == ENODEV || err == ENXIO || err == EPIPE) {
            throw_disconnected();
        }
        throw SerialError(what + ": " + os_reason(err));
    }

    [[noreturn]] void throw_disconnected() {
        throw DisconnectedError(messages::disconnected(_name));
    }

    void require_open() const {
        if (!_fd) {
            throw SerialError(messages::not_open(_name));
        }
    }

    // A poll with no events asked for and a zero timeout still reports the hangup, error and
    // invalid flags.
    void check_hangup() {
        pollfd p{_fd.get(), 0, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            throw_disconnected();
        }
    }

    // Waits for `events` until the deadline. False on timeout; throws on hangup.
    bool wait_for(short events, Clock::time_point deadline) {
        for (;;) {
            check_interrupt();
            pollfd p{_fd.get(), events, 0};
            int r = ::poll(&p, 1, remaining_ms(deadline));
            if (r < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fail_errno("等待串口 " + _name + " 失败");
            }
            // A timeout is believed only once the clock has passed the deadline; otherwise the
            // wait goes on with the time left.
            if (r == 0) {
                if (Clock::now() >= deadline) {
                    return false;
                }
                continue;
            }
            // Poll reports only the asked events plus hangup, error and invalid, so anything else
            // here means the device is gone.
            if (p.revents & events) {
                return true;
            }
            throw_disconnected();
        }
    }

    // Reads whatever is available into the buffer, waiting until the deadline for it.
    bool fill(Clock::time_point deadline, std::size_t wanted) {
        std::uint8_t chunk[4096];
        // The read takes no more than wanted, at least 1 and at most 4096 bytes, so what a short
        // read does not ask for stays queued in the OS. For example, wanted 10 reads at most 10
        // bytes.
        const std::size_t size = std::min(sizeof chunk, std::max<std::size_t>(wanted, 1));
        for (;;) {
            if (!wait_for(POLLIN, deadline)) {
                return false;
            }
            ssize_t n = ::read(_fd.get(), chunk, size);
            if (n > 0) {
                _buffer.append(chunk, static_cast<std::size_t>(n));
                return true;
            }
            // A read of 0 bytes after poll reported data is the hangup that VMIN=1 produces.
            if (n == 0) {
                throw_disconnected();
            }
            if (errno != EINTR && errno != EAGAIN) {
                fail_io("读取串口 " + _name + " 失败");
            }
        }
    }

    void set_modem_line(int line, bool active) {
        require_open();
        // Once the lines are known to be missing, later calls make no ioctl.
        if (_no_modem_lines) {
            return;
        }
        if (::ioctl(_fd.get(), active ? TIOCMBIS : TIOCMBIC, &line) != 0) {
            // Pseudo-terminals and some adapters have no modem lines: nothing to set, now
            // or later, so the question is not asked again.
            if (errno == ENOTTY || errno == EINVAL || errno == ENOTSUP) {
                _no_modem_lines = true;
                return;
            }
            fail_io("设置串口 " + _name + " 控制线失败");
        }
    }

    void configure(long baudrate) {
        // Starts from the saved settings, so fields not touched here keep their values; the result
        // is raw 8N1 with the receiver on, modem status ignored (CLOCAL) and no hardware or
        // software flow control.
        termios tio = _saved;
        ::cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS | CSIZE);
        tio.c_cflag |= CS8;
        tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
        // With O_NONBLOCK, VMIN=1 makes an empty read report EAGAIN; 0 then means hangup.
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;

        speed_t speed = standard_speed(baudrate);
        // For a custom rate, the termios settings are applied first with their old speed, and
        // set_custom_baudrate then sets the rate itself.
        bool custom = speed == B0;
        if (!custom) {
            ::cfsetispeed(&tio, speed);
            ::cfsetospeed(&tio, speed);
        }
        if (::tcsetattr(_fd.get(), TCSANOW, &tio) != 0) {
            fail_errno("设置串口 " + _name + " 失败");
        }
        if (custom && !set_custom_baudrate(_fd.get(), baudrate)) {
            int err = errno;
            throw SerialError(messages::unsupported_baudrate(_name, baudrate) + ": " +
                              os_reason(err));
        }
    }

    std::string _name;
    UniqueFd _fd;
    // Zeroed until tcgetattr succeeds; _saved_valid keeps close() from writing the zeroed settings
    // to the port.
    termios _saved{};
    bool _saved_valid = false;
    // Set by the first ioctl refused as unsupported; has_modem_lines() returns its opposite.
    bool _no_modem_lines = false;
    PortTimeouts _timeouts;
    ReadBuffer _buffer;
};

}  // namespace

std::unique_ptr<SerialPort> open_native_port(const std::string& name,
                                             const PortSettings& settings) {
    return std::make_unique<PosixSerialPort>(name, settings);
}

std::string native_device_name(const std::string& name) {
    // The node behind a symlink (/dev/serial/by-id/…, a test's link to a pseudo-terminal).
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(name, ec);
    // On any error, such as a name that does not exist, the name comes back unchanged.
    return ec ? name : real.string();
}

}  // namespace serial
