// POSIX test helpers: a raw pseudo-terminal pair, running a program (the built vqcli among
// them) with its output captured and a hard time limit, and work done in a child process,
// as another user where the test needs one.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "serial/unique_fd.hpp"
#include "support.hpp"

namespace testing_support {

// A pipe that holds one page, so that a few dozen progress lines fill it.
struct SmallPipe {
    int read_end = -1, write_end = -1;
    explicit SmallPipe(int write_flags = 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        read_end = fds[0];
        write_end = fds[1];
        ::fcntl(write_end, F_SETPIPE_SZ, 4096);
        ::fcntl(write_end, F_SETFL, ::fcntl(write_end, F_GETFL) | write_flags);
    }
    ~SmallPipe() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
    // Until the pipe is within one progress line (`line` bytes at most) of full (true), or
    // `limit_s` has passed: a line that does not fit whole waits for the reader.
    bool wait_full(double limit_s = 20, int line = 128) const {
        Stopwatch watch;
        for (int queued = 0; watch.seconds() < limit_s;
             std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
            if (::ioctl(read_end, FIONREAD, &queued) == 0 && queued > 4096 - line) return true;
        }
        return false;
    }
};

// A pseudo-terminal whose master the test drives by hand.
class RawPty {
public:
    RawPty();
    const std::string& port() const { return _port; }
    int master() const { return _master.get(); }
    void write(const std::string& bytes);
    std::string read_available(int wait_ms = 50);
    void close_master() { _master.reset(); }

private:
    serial::UniqueFd _master;
    std::string _port;
};

// Counts the opens of one file (inotify IN_OPEN), by anyone, from construction on: "nothing
// was sent" does not show that a port was never opened.
class OpenWatch {
public:
    explicit OpenWatch(const std::string& path);
    // Opens seen since construction or the previous call.
    int opens();

private:
    serial::UniqueFd _fd;
};

// Every test runs under a watchdog: a test still running DEFAULT_TEST_LIMIT_S after it
// began ends the whole test program with a message naming it, so that a wait that should
// have been bounded fails in seconds rather than at CTest's limit. A test that waits on a
// bound of its own sets a tighter limit, counted from the call.
inline constexpr double DEFAULT_TEST_LIMIT_S = 30;
// `what` names the case in the message.
void set_test_limit(double seconds, const std::string& what = {});

// A device with its own timing on a RawPty: each piece is written at its time, counted from
// when `after` has come from the host (at once when it is empty). Stops when destroyed.
class Playback {
public:
    struct Piece {
        int at_ms;
        std::string bytes;
    };
    Playback(RawPty& pty, std::vector<Piece> pieces, std::string after = {});
    ~Playback();
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

private:
    void run(RawPty& pty, const std::vector<Piece>& pieces, const std::string& after);
    std::mutex _mutex;
    std::condition_variable _stopped;
    bool _stop = false;
    std::thread _thread;
};

// Runs every check at once, each on a thread of its own, and returns when all have ended, so
// that checks that each wait on bounds of their own take as long as the longest of them, not
// their sum. Each check keeps its own devices and stopwatch; EXPECT_* works on any thread, and
// an exception a check lets out is a failure of that check.
void run_at_once(const std::vector<std::function<void()>>& checks);

// run_at_once for a table: `check` on every case.
template <class Cases, class Check>
void for_each_at_once(const Cases& cases, const Check& check) {
    std::vector<std::function<void()>> checks;
    for (const auto& c : cases)
        checks.push_back([&check, &c] { check(c); });
    run_at_once(checks);
}

// Everything that can be read from `fd` until its end; closes it.
std::string read_to_end(int fd);

struct ProcessResult {
    int status = -1;
    std::string out;
    std::string err;
    double seconds = 0;
    double seconds_after_signal = 0;  // from the signal to the end, when one was sent
};

// A signal sent to the program `after_s` seconds after it started.
struct SignalAt {
    int signal = 0;
    double after_s = 0;
    // When given, `after_s` counts from the moment this first holds (looked at every 5 ms),
    // not from the start: a slow start then moves nothing.
    std::function<bool()> once = {};
};

// Runs `program` with `args`, no standard input, and a hard limit after which it is killed.
// With `stdout_fd`, the program's standard output is that descriptor instead of a capture.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          double limit_s = 30, const std::vector<std::string>& env = {},
                          int stdout_fd = -1, SignalAt signal = {});

// A run of the built program is killed no later than its test's watchdog would end the test:
// a test that needs a run to last longer says so with `limit_s` (and set_test_limit).
inline constexpr double RUN_LIMIT_S = DEFAULT_TEST_LIMIT_S;
// The built vqcli with its real waits.
ProcessResult run_vqcli(const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {}, SignalAt signal = {},
                        double limit_s = RUN_LIMIT_S);
// vqcli_quick: the built program with the short waits, where a pause is not what is looked at.
ProcessResult run_vqcli_quick(const std::vector<std::string>& args,
                              const std::vector<std::string>& env = {}, SignalAt signal = {},
                              double limit_s = RUN_LIMIT_S);

// Two runs started at once, each from a thread of its own, as two programs side by side.
inline std::pair<ProcessResult, ProcessResult> side_by_side(
    const std::function<ProcessResult()>& first, const std::function<ProcessResult()>& second) {
    ProcessResult a, b;
    std::thread one([&] { a = first(); });
    std::thread two([&] { b = second(); });
    one.join();
    two.join();
    return {a, b};
}

// What `body` writes to the descriptor it is given, run in a forked child that exits with
// what `body` returns; `wait_status` is waitpid's.
struct ChildResult {
    int wait_status = -1;
    std::string out;
    bool succeeded() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }
};
// Runs `body` in a forked child, `channel` its way back; a child still running after
// CHILD_LIMIT_S is killed and said so in `out`.
constexpr double CHILD_LIMIT_S = 60;
ChildResult run_in_child(const std::function<int(int channel)>& body);

// In a child: becomes the unprivileged user nobody, with no other group, where the test runs
// as root (root reads and opens anything); false where that was refused.
bool become_nobody();

// All of `bytes` to `fd`; false when any of it could not be written.
bool write_all(int fd, const std::string& bytes);

}  // namespace testing_support
