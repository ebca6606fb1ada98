#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>

#include "process.hpp"
#include "serial/interrupt_posix.hpp"
#include "wait_writable_posix.hpp"

namespace vqcli::host {

std::filesystem::path home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return pw->pw_dir;
    }
    return "/";
}

std::vector<std::string> process_arguments(int argc, char** argv) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void prepare_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open() takes the lowest free descriptor: this one.
            int null_fd = ::open("/dev/null", O_RDWR);
            if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    // A file past the size limit (ulimit -f) fails its write with EFBIG instead of ending the
    // run: an audit record or a trace line not taken is then said, not lost with the process.
    ::signal(SIGXFSZ, SIG_IGN);
}

// The signals stay blocked until ppoll() lets them in, so one that arrives just before the
// wait cuts it short instead of being missed.
Writable wait_writable(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
    using Clock = std::chrono::steady_clock;
    sigset_t stop, before;
    sigemptyset(&stop);
    for (int number : serial::INTERRUPT_SIGNALS)
        sigaddset(&stop, number);
    ::pthread_sigmask(SIG_BLOCK, &stop, &before);
    pollfd p{fd, POLLOUT, 0};
    Writable result = Writable::ready;
    for (;;) {
        if (serial::interrupt_requested()) {
            result = ::poll(&p, 1, 0) == 1 ? Writable::ready : Writable::interrupted;
            break;
        }
        timespec left{};
        if (deadline) {
            const auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now())
                    .count();
            if (ns <= 0) {
                result = ::poll(&p, 1, 0) == 1 ? Writable::ready : Writable::timed_out;
                break;
            }
            left.tv_sec = static_cast<time_t>(ns / 1000000000);
            left.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        const int r = ::ppoll(&p, 1, deadline ? &left : nullptr, &before);
        if (r > 0 || (r < 0 && errno != EINTR)) break;
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return result;
}

namespace {

std::optional<std::chrono::milliseconds> g_bound;

extern "C" void on_write_alarm(int) {}

// While it lives, SIGALRM comes every 20 ms and cuts a blocked write() short (EINTR); a
// repeating timer, so that one that fires just before the write begins is not the last.
class WriteAlarm {
public:
    explicit WriteAlarm(bool armed) : _armed(armed) {
        if (!_armed) return;
        struct sigaction action {};
        action.sa_handler = on_write_alarm;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the write returns
        ::sigaction(SIGALRM, &action, nullptr);
        const itimerval every{{0, 20000}, {0, 20000}};
        ::setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~WriteAlarm() {
        if (!_armed) return;
        const itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
    }
    WriteAlarm(const WriteAlarm&) = delete;
    WriteAlarm& operator=(const WriteAlarm&) = delete;

private:
    bool _armed;
};

// Standard output as bytes on descriptor 1, keeping the reason of a failed write, which
// std::cout does not tell.
class FdOutput : public std::streambuf {
public:
    explicit FdOutput(int fd) : _fd(fd) { setp(_buffer, _buffer + sizeof _buffer); }
    ~FdOutput() override { sync(); }
    int error() const { return _error; }

protected:
    int_type overflow(int_type c) override {
        if (sync() != 0) return traits_type::eof();
        if (c != traits_type::eof()) sputc(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }

    int sync() override {
        const char* at = pbase();
        int failure = 0;
        // With a bound, each flush has that long from its start (see bound_standard_streams).
        // A blocking write to a pipe whose reader stopped has no timeout of its own: a
        // repeating timer interrupts it, and the deadline is checked after each interruption.
        const auto deadline =
            g_bound ? std::optional(std::chrono::steady_clock::now() + *g_bound) : std::nullopt;
        const WriteAlarm alarm(deadline.has_value());
        while (at < pptr() && failure == 0) {
            // After Ctrl-C only what the descriptor takes at once still goes out: a reader
            // that has stopped must not hold the program.
            if (serial::interrupt_requested() && !_writable_now()) {
                failure = EINTR;
                break;
            }
            if (deadline && std::chrono::steady_clock::now() >= *deadline) {
                failure = ETIMEDOUT;
                break;
            }
            const std::size_t size = static_cast<std::size_t>(pptr() - at);
            ssize_t n = ::write(_fd, at, size);
            if (n > 0) {
                at += n;
            } else if (n < 0 && errno == EINTR) {
                // Another signal retries; Ctrl-C is seen at the top.
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Inherited non-blocking (a pipe from an IDE or a CI runner): wait for the
                // reader instead of losing the line.
                const Writable w = wait_writable(_fd, deadline);
                if (w != Writable::ready) failure = w == Writable::timed_out ? ETIMEDOUT : EINTR;
            } else {
                failure = n < 0 ? errno : EIO;
            }
        }
        setp(_buffer, _buffer + sizeof _buffer);
        if (failure != 0) _error = failure;
        return failure == 0 ? 0 : -1;
    }

private:
    bool _writable_now() const {
        pollfd p{_fd, POLLOUT, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
    }

    int _fd;
    int _error = 0;
    char _buffer[4096];
};

FdOutput& output_buffer() {
    static FdOutput buffer(STDOUT_FILENO);
    return buffer;
}

FdOutput& error_buffer() {
    static FdOutput buffer(STDERR_FILENO);
    return buffer;
}

}  // namespace

// Bytes pass through untouched here; UTF-8 text stays UTF-8 under LANG=C.
std::ostream& standard_output() {
    static std::ostream stream(&output_buffer());
    return stream;
}
// As standard output, so that after Ctrl-C an error line does not wait for a reader either.
std::ostream& standard_error() {
    static std::ostream stream(&error_buffer());
    return stream;
}

std::string standard_output_failure() {
    const int error = output_buffer().error();
    if (error == ETIMEDOUT) return "读取方 " + std::to_string(g_bound->count()) + " ms 内没有收下";
    return error != 0 ? std::strerror(error) : "";
}

void bound_standard_streams(std::optional<std::chrono::milliseconds> bound) { g_bound = bound; }

bool standard_output_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

void set_console_utf8() {}

// A slash begins a path here: "/?" may be one.
bool slash_switch_habit() { return false; }

}  // namespace vqcli::host
