/*
 * Runs an AdapterEngine on a thread of its own, over a pseudo-terminal pair it creates or over an
 * existing tty it reopens whenever that tty hangs up. The thread polls the device and a wake pipe.
 * Bytes read go to the engine, and each Emit it returns is played in order: a pause, then a
 * hang-up or a write, then any restart hook. The destructor and hang_up set an atomic flag and
 * write one byte to the pipe, which ends whichever poll the thread is blocked in. The master side
 * is non-blocking, and write_all waits on POLLOUT when it sees EAGAIN.
 */
#include "virtual_adapter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/trace.hpp"

namespace vqsim {

namespace {

// Reads errno when it throws, so it has to be called straight after the system call that failed.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

VirtualAdapter::VirtualAdapter(AdapterConfig config, std::filesystem::path link)
    : _engine(std::move(config)), _link(std::move(link)) {
    _master = serial::UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    // A failure here throws from the constructor before start(), so no thread exists that would
    // need joining.
    if (!_master || ::grantpt(_master.get()) != 0 || ::unlockpt(_master.get()) != 0) {
        fail("posix_openpt");
    }
    char name[128];
    if (::ptsname_r(_master.get(), name, sizeof name) != 0) {
        fail("ptsname_r");
    }
    _port = name;
    _slave = serial::UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!_slave) {
        fail("open " + _port);
    }
    // Raw from the start, so that nothing is echoed or translated before a host configures it.
    termios tio{};
    ::tcgetattr(_slave.get(), &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(_slave.get(), TCSANOW, &tio);
    ::fcntl(_master.get(), F_SETFL, ::fcntl(_master.get(), F_GETFL) | O_NONBLOCK);

    if (!_link.empty()) {
        std::error_code ec;
        // Clears whatever already sits at the link path. The error code makes a missing file
        // harmless, while create_symlink throws on failure.
        std::filesystem::remove(_link, ec);
        std::filesystem::create_symlink(_port, _link);
    }
    // Started last: the thread uses _master as soon as it runs.
    start();
}

VirtualAdapter::VirtualAdapter(AdapterConfig config, std::filesystem::path device,
                               RestartHooks hooks)
    : _engine(std::move(config)),
      _port(device.string()),
      _device(std::move(device)),
      _hooks(std::move(hooks)) {
    // Only the first open is fatal. Later losses of the device are retried by run().
    if (!reopen_device()) {
        fail("open " + _port);
    }
    start();
}

void VirtualAdapter::start() {
    int pipe_fds[2];
    // The read end is non-blocking, so run()'s drain loop stops once the pipe is empty.
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        fail("pipe2");
    }
    _wake_read = serial::UniqueFd(pipe_fds[0]);
    _wake_write = serial::UniqueFd(pipe_fds[1]);
    // The thread holds this, so the destructor joins it before any member is destroyed.
    _thread = std::thread([this] { run(); });
}

bool VirtualAdapter::reopen_device() {
    // Closing first leaves _master empty when the open fails, which run() takes as "look for the
    // device again".
    _master.reset();
    serial::UniqueFd fd(::open(_device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    // A gadget's tty starts cooked, with echo: it would send every request back.
    termios tio{};
    // A descriptor that is not a tty fails tcgetattr and is used with its settings as they are.
    if (::tcgetattr(fd.get(), &tio) == 0) {
        ::cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        ::tcsetattr(fd.get(), TCSANOW, &tio);
    }
    ::tcflush(fd.get(), TCIOFLUSH);
    _master = std::move(fd);
    return true;
}

// std::system blocks the adapter thread until the command ends, so nothing is read from the port
// meanwhile.
void VirtualAdapter::run_hook(const std::string& command) {
    if (command.empty()) {
        return;
    }
    // The hook is the user's own command line: running it is the point.
    [[maybe_unused]] int status = std::system(command.c_str());
}

VirtualAdapter::~VirtualAdapter() {
    // The flag is set before the wake byte, so the thread sees it as soon as its poll returns.
    _stop = true;
    char byte = 1;
    [[maybe_unused]] auto n = ::write(_wake_write.get(), &byte, 1);
    if (_thread.joinable()) {
        _thread.join();
    }
    if (!_link.empty()) {
        std::error_code ec;
        std::filesystem::remove(_link, ec);
    }
}

void VirtualAdapter::hang_up() {
    _hang_up_requested = true;
    char byte = 1;
    [[maybe_unused]] auto n = ::write(_wake_write.get(), &byte, 1);
    // Wait for the thread to let go of the device, so the caller sees the effect at once.
    for (int i = 0; i < 2000 && !_hung_up; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void VirtualAdapter::close_device() {
    _master.reset();
    // Closing the held slave as well lets the host see the hang-up on a pseudo-terminal. run()
    // returns right after, so nothing reopens it.
    _slave.reset();
    _hung_up = true;
}

// Waits up to `milliseconds`, false when asked to stop meanwhile.
bool VirtualAdapter::pause(int milliseconds) {
    if (milliseconds <= 0) {
        // For a zero or negative duration it returns at once, reporting only whether a stop or
        // hang-up is pending.
        return !_stop && !_hang_up_requested;
    }
    // To its end, whatever signal the process takes meanwhile (a test's children ending).
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        // Rounded up, so a remainder under a millisecond still waits instead of ending the loop
        // early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || _stop || _hang_up_requested) break;
        pollfd p{_wake_read.get(), POLLIN, 0};
        // The wake byte is left in the pipe, and run() drains it on its next poll. A poll
        // interrupted by a signal just loops.
        if (::poll(&p, 1, static_cast<int>(left.count())) > 0) break;
    }
    return !_stop && !_hang_up_requested;
}

// Resumes after partial writes. EAGAIN and EINTR wait up to 100 ms for room or a wake byte. Any
// other error returns false. An empty vector returns true at once.
bool VirtualAdapter::write_all(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(_master.get(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        pollfd p[2] = {{_master.get(), POLLOUT, 0}, {_wake_read.get(), POLLIN, 0}};
        ::poll(p, 2, 100);
        // Checked after every wait, so a port the host never reads cannot hold up a stop.
        if (_stop || _hang_up_requested) {
            return false;
        }
    }
    return true;
}

void VirtualAdapter::run() {
    std::uint8_t buffer[4096];
    while (!_stop) {
        if (_hang_up_requested) {
            close_device();
            return;
        }
        // Only the device mode reaches this. On a pseudo-terminal, _master is emptied only by
        // close_device, which is followed by a return.
        if (!_master) {
            // A device that went away: look for it again every 50 ms until asked to stop.
            if (!reopen_device()) {
                pause(50);
            }
            continue;
        }
        pollfd p[2] = {{_master.get(), POLLIN, 0}, {_wake_read.get(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            continue;
        }
        // The wake pipe comes first: it is drained and the flags are checked again, and device
        // input waits for the next pass.
        if (p[1].revents & POLLIN) {
            char drain[16];
            while (::read(_wake_read.get(), drain, sizeof drain) > 0) {
            }
            continue;
        }
        if (!(p[0].revents & POLLIN)) {
            // On the pseudo-terminal these events are only skipped. On a device they drop the
            // descriptor, so the next pass reopens it.
            if (!_device.empty() && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
                _master.reset();
            }
            continue;
        }
        ssize_t n = ::read(_master.get(), buffer, sizeof buffer);
        if (n <= 0) {
            // A zero read, EIO or ENODEV means the device is gone. EAGAIN and other errors just
            // retry.
            if (!_device.empty() && (n == 0 || errno == EIO || errno == ENODEV)) {
                _master.reset();  // hung up: reopen on the next pass
            }
            continue;
        }
        const std::span<const std::uint8_t> got(buffer, static_cast<std::size_t>(n));
        if (trace::on()) trace::line(_port + " read " + trace::bytes(got));
        for (const Emit& emit : _engine.feed(got)) {
            // A stop or hang-up during the pause drops the remaining Emits from this read.
            if (!pause(emit.pause_before_ms)) {
                break;
            }
            if (emit.hang_up) {
                if (trace::on()) trace::line(_port + " hang up");
                close_device();
                return;
            }
            // A failed write also drops the rest of this read's Emits.
            if (!write_all(emit.bytes)) {
                break;
            }
            if (trace::on() && !emit.bytes.empty()) {
                trace::line(_port + " write " + trace::bytes(emit.bytes));
            }
            if (emit.restart != ModeChange::none) {
                if (trace::on()) {
                    trace::line(_port + (emit.restart == ModeChange::to_bootloader
                                             ? " restart into the bootloader"
                                             : " restart into the application"));
                }
                // 500 ms before the application hook, none before the bootloader hook. The hook
                // runs whatever pause returns.
                pause(emit.restart == ModeChange::to_application
                          ? 500
                          : 0);  // let the ACK leave, and the host let go
                run_hook(emit.restart == ModeChange::to_bootloader ? _hooks.to_bootloader
                                                                   : _hooks.to_application);
            }
        }
    }
}

}  // namespace vqsim
