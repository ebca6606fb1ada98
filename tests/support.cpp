/*
 * Implements the POSIX side of the test helpers: a pseudo-terminal the test drives, an inotify
 * counter of opens, a timed device playback thread, a process-wide watchdog tied to GoogleTest's
 * start and end events, and runners that capture a program's or a forked child's output under a
 * hard time limit. A listener arms the watchdog before each test, and set_test_limit re-arms it,
 * so only the latest deadline is checked. run_process and run_in_child both prepare everything
 * before the fork. They then loop on poll until their pipes reach end of file or the limit passes,
 * and reap the child with waitpid.
 */
#include "posix_support.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testing_support {

// The master must be granted and unlocked before its slave can be opened by name; if any of the
// three steps fails, the constructor throws.
RawPty::RawPty() {
    _master = serial::UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!_master || ::grantpt(_master.get()) != 0 || ::unlockpt(_master.get()) != 0) {
        throw std::runtime_error("posix_openpt failed");
    }
    // ptsname_r puts the slave's path here, and that path becomes the port name handed to the code
    // under test.
    char name[128];
    ::ptsname_r(_master.get(), name, sizeof name);
    _port = name;
    // Raw from the start, so that nothing written by the test is echoed back to it.
    serial::UniqueFd slave(::open(name, O_RDWR | O_NOCTTY));
    // Terminal settings belong to the slave side; cfmakeraw clears echo, canonical line editing
    // and output processing.
    termios tio{};
    ::tcgetattr(slave.get(), &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave.get(), TCSANOW, &tio);
}

// Loops because a write to the master may take only part of the bytes; a zero or failed write
// throws rather than spinning.
void RawPty::write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(_master.get(), bytes.data() + done, bytes.size() - done);
        if (n <= 0) throw std::runtime_error("write to pty master failed");
        done += static_cast<std::size_t>(n);
    }
}

// Keeps reading while new data arrives within `wait_ms` of the previous read, so it returns only
// after a quiet gap of that length. With 50 ms, bytes arriving every 20 ms keep it reading until
// they stop; nothing in the first wait gives an empty string.
std::string RawPty::read_available(int wait_ms) {
    std::string out;
    char buf[4096];
    pollfd p{_master.get(), POLLIN, 0};
    while (::poll(&p, 1, wait_ms) > 0 && (p.revents & POLLIN)) {
        ssize_t n = ::read(_master.get(), buf, sizeof buf);
        // End of file or an error ends the read with what has been gathered so far.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

namespace {

// Never destroyed: its thread outlives every test and must not see it go at exit.
class Watchdog {
public:
    // The watching thread is detached and starts at once; it waits unarmed on the condition
    // variable until the first arm.
    Watchdog() {
        std::thread([this] { watch(); }).detach();
    }

    // A null `name` keeps the test name set at test start, so set_test_limit changes only the
    // limit and the case text. Each arm restarts the deadline from now: arm(5) at 20 s into a test
    // ends it at 25 s, not 30 s.
    void arm(double seconds, const std::string* name, const std::string& what = {}) {
        std::lock_guard lock(_mutex);
        if (name) _name = *name;
        _what = what;
        _deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(seconds));
        _limit_s = seconds;
        _armed = true;
        _changed.notify_one();
    }

    // The notify wakes the watcher so it goes back to waiting with no deadline.
    void disarm() {
        std::lock_guard lock(_mutex);
        _armed = false;
        _changed.notify_one();
    }

private:
    // The lock is held except while waiting. After a timeout, _armed and the clock are checked
    // again because arm or disarm may have run before the lock was retaken; a wake by notify just
    // loops and waits on the new deadline.
    void watch() {
        std::unique_lock lock(_mutex);
        while (true) {
            if (!_armed) {
                _changed.wait(lock);
            } else if (_changed.wait_until(lock, _deadline) == std::cv_status::timeout && _armed &&
                       std::chrono::steady_clock::now() >= _deadline) {
                std::fprintf(stderr,
                             "\n[  FAILED  ] %s%s%s still running %.1f s after its limit was "
                             "set: a wait that should be bounded is not\n",
                             _name.c_str(), _what.empty() ? "" : ", ", _what.c_str(), _limit_s);
                std::fflush(stderr);
                // _Exit ends the process at once, without atexit handlers or static destructors,
                // so threads still running cannot hold it up.
                std::_Exit(1);
            }
        }
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    // _deadline and _limit_s matter only while _armed; every field is guarded by _mutex.
    std::chrono::steady_clock::time_point _deadline;
    double _limit_s = 0;
    bool _armed = false;
    std::string _name, _what;
};

// Allocated once and never deleted, so the detached thread's `this` stays valid through static
// destruction at exit.
Watchdog& watchdog() {
    static Watchdog* const dog = new Watchdog;
    return *dog;
}

// Arms the default limit with the full test name at each start and disarms at each end, so a limit
// from set_test_limit lasts only until its test ends.
class WatchdogListener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& test) override {
        const std::string name = std::string(test.test_suite_name()) + "." + test.name();
        watchdog().arm(DEFAULT_TEST_LIMIT_S, &name);
    }
    void OnTestEnd(const ::testing::TestInfo&) override { watchdog().disarm(); }
};

// In place before main runs the first test; GoogleTest owns the listener.
[[maybe_unused]] const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new WatchdogListener);
    return true;
}();

}  // namespace

// Replaces the running test's deadline with one `seconds` from now; the name set by the listener
// stays.
void set_test_limit(double seconds, const std::string& what) {
    watchdog().arm(seconds, nullptr, what);
}

// Non-blocking, so opens() can drain the queue and stop when it is empty instead of waiting.
OpenWatch::OpenWatch(const std::string& path) : _fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (!_fd || ::inotify_add_watch(_fd.get(), path.c_str(), IN_OPEN) < 0) {
        throw std::runtime_error("inotify on " + path + " failed");
    }
}

int OpenWatch::opens() {
    // The kernel queues the event inside open() itself: once the opener has returned (or
    // exited), its event is here.
    int count = 0;
    // Aligned so that the events can be read in place as inotify_event records.
    alignas(inotify_event) char buf[4096];
    // Reads until the non-blocking descriptor has nothing left, so each call consumes every queued
    // event and the next call counts only newer ones.
    for (ssize_t n; (n = ::read(_fd.get(), buf, sizeof buf)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
            if (event->mask & IN_OPEN) ++count;
            // Each record is the fixed header plus `len` bytes of name, which is zero for a watch
            // on the file itself.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return count;
}

// The pieces and the awaited text are moved into the lambda, so the thread owns them; `pty` is
// held by reference and must outlive the Playback. _thread is declared last, so the mutex,
// condition variable and flag exist before it starts.
Playback::Playback(RawPty& pty, std::vector<Piece> pieces, std::string after)
    : _thread([this, &pty, pieces = std::move(pieces), after = std::move(after)] {
          run(pty, pieces, after);
      }) {}

// The thread sees _stop within one 10 ms read while listening for `after`, or at once through the
// notify while waiting for a piece's time. Joining means no write reaches the pty after
// destruction.
Playback::~Playback() {
    {
        std::lock_guard lock(_mutex);
        _stop = true;
    }
    _stopped.notify_all();
    _thread.join();
}

// The lock is released around each pty read so that the destructor can set _stop meanwhile. An
// empty `after` is found at position 0, so the listening loop is skipped.
void Playback::run(RawPty& pty, const std::vector<Piece>& pieces, const std::string& after) {
    std::string heard;
    std::unique_lock lock(_mutex);
    while (heard.find(after) == std::string::npos) {
        lock.unlock();
        heard += pty.read_available(10);
        lock.lock();
        if (_stop) return;
    }
    // Timing starts only once `after` has been heard: pieces at 0, 100 and 300 ms go out at those
    // offsets from that moment.
    const auto start = std::chrono::steady_clock::now();
    for (const Piece& piece : pieces) {
        // Each time from the start, so that a late write does not delay the ones after it.
        if (_stopped.wait_until(lock, start + std::chrono::milliseconds(piece.at_ms),
                                [this] { return _stop; }))
            return;
        pty.write(piece.bytes);
    }
}

// Every thread is started before any is joined, which is what makes the checks overlap. Each
// lambda holds `check` by reference, which stays valid because `checks` outlives the joins; an
// exception is recorded as a failure from the thread that threw it.
void run_at_once(const std::vector<std::function<void()>>& checks) {
    std::vector<std::thread> threads;
    threads.reserve(checks.size());
    for (const auto& check : checks) {
        threads.emplace_back([&check] {
            try {
                check();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "uncaught exception: " << e.what();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
}

// Reads until end of file or a read error, then closes `fd`, so the caller must not close it
// again.
std::string read_to_end(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// Both pipes are close-on-exec, so after dup2 the program keeps only descriptors 1 and 2, and the
// parent's read ends do not reach it.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          double limit_s, const std::vector<std::string>& env, int stdout_fd,
                          SignalAt signal) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Built before the fork: between fork and exec the child of a program whose other threads
    // run (adapters, run_at_once) should not allocate.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The environment too: putenv() in the child may allocate, and a child forked while
    // another thread held the allocator's lock (ASan's, say) would wait for it forever.
    const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    // An inherited entry is dropped when `env` gives the same name, then `env` is appended:
    // inherited A=1 and B=2 with env {B=3} give A=1, B=3.
    std::vector<std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& given) {
            return name_of(given) == name_of(entry);
        });
        if (!replaced) merged.push_back(entry);
    }
    merged.insert(merged.end(), env.begin(), env.end());
    // These point into `merged`, which is not changed afterwards, so they stay valid until execve.
    std::vector<char*> envp;
    for (auto& e : merged)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // Started just before the fork, so `seconds` and the limit include the program's start-up.
    Stopwatch watch;
    pid_t pid = ::fork();
    if (pid == 0) {
        // Standard input is /dev/null, so a program reading it sees end of file at once.
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        // As started from a shell on a terminal, even where the tests run under nohup.
        ::signal(SIGHUP, SIG_DFL);
        ::dup2(stdout_fd >= 0 ? stdout_fd : out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent has closed its write ends, so each pipe reaches end of file once the program and
    // anything it passed the pipe to have exited.
    ProcessResult result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    // The loop ends when both pipes have reached end of file or the limit passes.
    int open_count = 2;
    char buf[4096];
    // With no signal requested it counts as already sent, which skips all the signal handling
    // below.
    bool signalled = signal.signal == 0;
    std::optional<double> signalled_at;
    // Without `once`, the delay counts from the start; with it, the delay stays unset until the
    // condition first holds.
    std::optional<double> armed_at = signal.once ? std::nullopt : std::optional(0.0);
    while (open_count > 0) {
        // A 30 s limit at 29.9975 s leaves 2 ms; under 1 ms left truncates to 0 and the program is
        // killed.
        int left_ms = static_cast<int>((limit_s - watch.seconds()) * 1000);
        // Reading stops after the kill; waitpid then reports the program as killed, giving status
        // 128 + 9.
        if (left_ms <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        // `once` is polled only while the signal is pending and until it first holds.
        if (!signalled && !armed_at && signal.once()) armed_at = watch.seconds();
        if (!signalled && !armed_at) {
            // Caps the wait at 5 ms so that the condition is looked at again that often.
            left_ms = std::min(left_ms, 5);
        } else if (!signalled) {
            // Armed at 1.2 s with after_s 0.5, at 1.5 s this gives 200 ms, so poll wakes in time
            // to send the signal.
            const int until_signal_ms =
                static_cast<int>((*armed_at + signal.after_s - watch.seconds()) * 1000);
            if (until_signal_ms <= 0) {
                ::kill(pid, signal.signal);
                signalled = true;
                signalled_at = watch.seconds();
                // Loops back to recompute the wait now that no signal is pending.
                continue;
            }
            left_ms = std::min(left_ms, until_signal_ms);
        }
        // A timeout or an interrupted poll goes round again to check the limit and the signal.
        if (::poll(fds, 2, left_ms) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP is handled too, since a closed pipe may report only that; its read returns 0
            // and the pipe counts as closed.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
                } else {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_count;
                }
            }
        }
    }
    // After a kill, any pipe still open is closed here before the program is reaped.
    for (auto& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    result.seconds = watch.seconds();
    // Set only when a signal was actually sent.
    if (signalled_at) result.seconds_after_signal = result.seconds - *signalled_at;
    // A normal exit gives its code, and death by a signal gives 128 plus its number, as a shell
    // reports it: SIGTERM gives 143.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

// The two runners differ only in the executable; standard output is always captured.
ProcessResult run_vqcli(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        SignalAt signal, double limit_s) {
    return run_process(VQCLI_EXE, args, limit_s, env, -1, signal);
}

ProcessResult run_vqcli_quick(const std::vector<std::string>& args,
                              const std::vector<std::string>& env, SignalAt signal,
                              double limit_s) {
    return run_process(VQCLI_QUICK_EXE, args, limit_s, env, -1, signal);
}

// The child exits through _exit with body's return value, so no atexit handlers or static
// destructors of the copied test program run in it. If the pipe cannot be made, wait_status is -1
// with a note in `out`.
ChildResult run_in_child(const std::function<int(int channel)>& body) {
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) return {-1, "(pipe failed)"};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(channel[0]);
        ::_exit(body(channel[1]));
    }
    ::close(channel[1]);
    // Bounded: a forked child of a threaded test can inherit a lock another thread held.
    ChildResult result;
    Stopwatch watch;
    char buf[4096];
    for (;;) {
        // Counted from the fork. poll gets one extra millisecond so that a fraction is not cut to
        // a zero timeout: 0.4 ms left polls for 1 ms.
        const double left_ms = (CHILD_LIMIT_S - watch.seconds()) * 1000;
        pollfd p{channel[0], POLLIN, 0};
        if (left_ms <= 0 || ::poll(&p, 1, static_cast<int>(left_ms) + 1) == 0) {
            ::kill(pid, SIGKILL);
            result.out += "\n(the child was still running after " +
                          std::to_string(static_cast<int>(CHILD_LIMIT_S)) + " s and was killed)";
            break;
        }
        const ssize_t n = ::read(channel[0], buf, sizeof buf);
        // A read interrupted by a signal is retried; end of file comes once the child and every
        // copy of the write end are closed.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    ::waitpid(pid, &result.wait_status, 0);
    return result;
}

// When not running as root, there is nothing to drop and the call returns true. Groups and group
// id are changed while still root, since after setuid the process can no longer change them.
bool become_nobody() {
    if (::geteuid() != 0) return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

// Loops over partial writes like RawPty::write, but reports a zero or failed write as false
// instead of throwing.
bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace testing_support
