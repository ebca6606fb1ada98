#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "serial/interrupt.hpp"
#include "serial/unique_fd.hpp"
#include "trace_output.hpp"
#include "wait_writable_posix.hpp"

namespace vqcli::host {

namespace {

using Clock = std::chrono::steady_clock;
using Outcome = trace::Output::Outcome;

bool is_null_device(const struct stat& st) {
    struct stat null {};
    return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
           st.st_rdev == null.st_rdev;
}

// Why a file of this kind takes no trace, or "" when it does.
std::string kind_refusal(const struct stat& st) {
    if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISDIR(st.st_mode) || is_null_device(st))
        return "";  // a folder: the open says why not
    if (S_ISSOCK(st.st_mode)) return "是套接字，不是文件";
    // A serial port would take the trace's text as commands: the adapter's own port among them.
    return "是设备（串口、终端或其他），不是文件";
}

class FdOutput final : public trace::Output {
public:
    // `blocking`: a descriptor this program shares and may not switch to non-blocking.
    FdOutput(serial::UniqueFd owned, int fd, bool blocking, bool regular)
        : _owned(std::move(owned)), _fd(fd), _blocking(blocking && !regular) {}

    Result write(std::string_view text) noexcept override {
        const Clock::time_point deadline =
            Clock::now() + std::chrono::milliseconds(TRACE_LINE_BOUND_MS);
        std::size_t done = 0;
        while (done < text.size()) {
            // A blocking write is begun only when the descriptor takes bytes, and no longer
            // than PIPE_BUF: then a pipe or terminal takes it without waiting.
            if (_blocking || serial::interrupt_requested()) {
                if (const Writable w = wait_writable(_fd, deadline); w != Writable::ready)
                    return stop(w, done);
            }
            const std::size_t left = text.size() - done;
            const ssize_t n = ::write(_fd, text.data() + done,
                                      _blocking ? std::min<std::size_t>(left, PIPE_BUF) : left);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                // Another signal; Ctrl-C is seen at the top.
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (const Writable w = wait_writable(_fd, deadline); w != Writable::ready)
                    return stop(w, done);
            } else {
                return {Outcome::failed, done, std::strerror(n < 0 ? errno : EIO)};
            }
        }
        return {Outcome::written, done, {}};
    }

private:
    static Result stop(Writable why, std::size_t done) {
        return {why == Writable::interrupted ? Outcome::interrupted : Outcome::stalled, done, {}};
    }

    serial::UniqueFd _owned;
    int _fd;
    bool _blocking;
};

}  // namespace

std::unique_ptr<trace::Output> trace_to_standard_error() {
    struct stat st {};
    const bool known = ::fstat(STDERR_FILENO, &st) == 0;
    const bool regular = known && (S_ISREG(st.st_mode) || is_null_device(st));
    if (known && !regular) {
        // A description of its own of the same pipe or terminal, non-blocking for this
        // program alone: switching standard error's own would switch it for every program
        // that shares it (the shell, the pager reading the pipe).
        serial::UniqueFd own(
            ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (own) {
            const int fd = own.get();
            return std::make_unique<FdOutput>(std::move(own), fd, false, false);
        }
    }
    // A file keeps the offset it shares with the program's other output; anything that
    // could not be opened again (a socket) is waited for before every write.
    return std::make_unique<FdOutput>(serial::UniqueFd(), STDERR_FILENO, true, regular);
}

TraceFile open_trace_file(const std::filesystem::path& path) {
    // Looked at first, so that a device is not even opened (opening a serial port raises its
    // modem lines); what decides is what the open gave, below.
    struct stat before {};
    const bool existed = ::stat(path.c_str(), &before) == 0;
    if (existed) {
        if (std::string why = kind_refusal(before); !why.empty()) return {nullptr, why};
    }
    // Non-blocking, the open of a named pipe fails at once when nobody reads it, and the
    // writes wait for its reader only as long as the bound.
    serial::UniqueFd fd(::open(
        path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd) {
        const int reason = errno;
        if (reason == ENXIO && existed && S_ISFIFO(before.st_mode))
            return {nullptr, "命名管道没有读取方"};
        return {nullptr, std::strerror(reason)};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return {nullptr, std::strerror(errno)};
    if (std::string why = kind_refusal(st); !why.empty()) return {nullptr, why};
    const int raw = fd.get();
    return {std::make_unique<FdOutput>(std::move(fd), raw, false, S_ISREG(st.st_mode)), ""};
}

void say_on_standard_error(std::string_view line) {
    try {
        trace_to_standard_error()->write(line);
    } catch (...) {
    }
}

}  // namespace vqcli::host
