// The wire trace's outputs and what it shows: a reader that stops never holds the run, a
// device never receives the trace, a failed write is said, every byte read appears.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <thread>

#include "common/trace.hpp"
#include "host/trace_output.hpp"
#include "posix_support.hpp"
#include "serial/serial_port.hpp"
#include "virtual_adapter/package_builder.hpp"
#include "virtual_adapter/virtual_adapter.hpp"

using namespace testing_support;

namespace {

constexpr double BOUND_S = vqcli::host::TRACE_LINE_BOUND_MS / 1000.0;

std::string stalled_notice(const std::string& where) {
    return "vqcli: " + where + "停止接收：一行跟踪在 1 秒内未能写完，此后不记录跟踪\n";
}

// A FIFO whose reader is this test, which reads only when told to; its pipe holds one page,
// so that a few trace lines fill it.
class SlowReader {
public:
    explicit SlowReader(const std::filesystem::path& path) {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        _read = serial::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ::fcntl(_read.get(), F_SETPIPE_SZ, 4096);
    }
    // Fills the pipe through a writer of the test's own, so that the next line must wait.
    void fill(const std::filesystem::path& path) {
        serial::UniqueFd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        const std::string block(256, 'x');
        while (::write(writer.get(), block.data(), block.size()) > 0) {
        }
    }
    std::string drain() {
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = ::read(_read.get(), buf, sizeof buf)) > 0;)
            got.append(buf, n);
        return got;
    }

private:
    serial::UniqueFd _read;
};

// What an upgrade prints on standard output, block by block.
std::string upgrade_output(std::size_t payload_size) {
    std::string out = "[BOOT] HELLO\n[BOOT] PREPARE\n";
    for (std::size_t done = 0; done < payload_size;) {
        done = std::min(payload_size, done + 1024);
        out += "[BOOT] WRITE " + std::to_string(done) + "/" + std::to_string(payload_size) + "\n";
    }
    return out + "[BOOT] VERIFY\n[BOOT] COMMIT\n[BOOT] REBOOT\n升级成功\n";
}

// The bytes that a trace's printable form ("AT\r\n") stands for.
std::string unescape(const std::string& shown) {
    std::string out;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\') {
            out += shown[i];
            continue;
        }
        const char c = shown[++i];
        if (c == 'x') {
            out += static_cast<char>(std::stoi(shown.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += c == 'r' ? '\r' : c == 'n' ? '\n' : c == 't' ? '\t' : c;
        }
    }
    return out;
}

// Traces into a string while it lives.
class StringTrace {
public:
    StringTrace() { trace::start(_out, "vqcli"); }
    ~StringTrace() { trace::stop(); }
    std::string text() const { return _out.str(); }
    bool has(const std::string& event) const {
        return _out.str().find(" ms " + event + "\n") != std::string::npos;
    }

private:
    std::ostringstream _out;
};

}  // namespace

// A line has the bound from the start of its write; a reader that takes it just inside
// keeps the trace, one that comes just outside finds it given up.
TEST(TraceOutput, ALineIsWaitedForAsLongAsTheBoundAndNoLonger) {
    struct Case {
        double reader_after_s;
        trace::Output::Outcome outcome;
    };
    const std::vector<Case> cases = {{BOUND_S - 0.3, trace::Output::Outcome::written},
                                     {BOUND_S + 0.3, trace::Output::Outcome::stalled}};
    for_each_at_once(cases, [](const Case& c) {
        TempDir dir;
        const auto fifo = dir.path() / "trace.fifo";
        SlowReader reader(fifo);
        vqcli::host::TraceFile file = vqcli::host::open_trace_file(fifo);
        ASSERT_TRUE(file.output) << file.refusal;
        reader.fill(fifo);
        std::string drained;
        std::thread late([&] {
            std::this_thread::sleep_for(std::chrono::duration<double>(c.reader_after_s));
            drained = reader.drain();
        });
        Stopwatch watch;
        const auto result = file.output->write("vqcli      1 ms a line\n");
        const double took = watch.seconds();
        late.join();
        EXPECT_EQ(result.outcome, c.outcome) << c.reader_after_s;
        if (c.outcome == trace::Output::Outcome::stalled) {
            EXPECT_GT(took, BOUND_S - 0.05);
            EXPECT_LT(took, BOUND_S + 0.5);
        } else {
            drained += reader.drain();
            EXPECT_TRUE(drained.ends_with("xvqcli      1 ms a line\n"));
        }
    });
}

// A reader that never reads, behind a FIFO or behind standard error: the upgrade ends with
// its own output and status, one bound late, and one line says the trace was given up.
TEST(TraceOutput, AReaderThatStopsCostsOneBoundAndTheTrace) {
    TempDir dir;
    const std::size_t size = 20 * 1024;
    const auto package = make_package(dir, size);
    vqsim::VirtualAdapter fifo_adapter(in_bootloader());
    vqsim::VirtualAdapter pipe_adapter(in_bootloader());
    run_at_once({
        [&] {
            const auto fifo = dir.path() / "trace.fifo";
            SlowReader reader(fifo);
            auto r = run_vqcli(
                {"upgrade", package.string(), "--bootloader", "--port", fifo_adapter.port()},
                {"VQCLI_TRACE=" + fifo.string()});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, upgrade_output(size));
            EXPECT_EQ(r.err, stalled_notice("跟踪文件 " + fifo.string() + " "));
            EXPECT_LT(r.seconds, BOUND_S + 3);
            EXPECT_TRUE(reader.drain().starts_with("vqcli "));
        },
        [&] {
            // Standard error on a pipe that this test reads only once the trace has been
            // given up, while the line that says so still waits for it.
            int pipe_fds[2];
            ASSERT_EQ(::pipe(pipe_fds), 0);
            serial::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
            ::fcntl(write_end.get(), F_SETPIPE_SZ, 4096);
            ::fcntl(read_end.get(), F_SETFD, FD_CLOEXEC);
            std::string err;
            std::atomic<bool> done{false};
            std::thread late([&] {
                std::this_thread::sleep_for(std::chrono::duration<double>(BOUND_S + 0.9));
                ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
                char buf[4096];
                while (!done) {
                    for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;)
                        err.append(buf, n);
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            });
            // The pipe as the shell's standard output becomes vqcli's standard error.
            const auto out = dir.path() / "out";
            auto r = run_process(
                "/bin/sh",
                {"-c", "exec \"$0\" \"$@\" 2>&1 >'" + out.string() + "'", VQCLI_EXE, "upgrade",
                 package.string(), "--bootloader", "--port", pipe_adapter.port()},
                30, {"VQCLI_TRACE=1"}, write_end.get());
            write_end.reset();
            done = true;
            late.join();
            err += read_to_end(read_end.release());
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(read_file(out), upgrade_output(size));
            EXPECT_TRUE(err.starts_with("vqcli ")) << err;
            EXPECT_TRUE(err.ends_with(stalled_notice("标准错误"))) << err;
            EXPECT_LT(r.seconds, 2 * BOUND_S + 3);
        },
    });
}

TEST(TraceOutput, CtrlCDuringAWaitingLineEndsTheRunAtOnce) {
    TempDir dir;
    const auto package = make_package(dir, 20 * 1024);
    vqsim::VirtualAdapter adapter(in_bootloader());
    const auto fifo = dir.path() / "trace.fifo";
    SlowReader reader(fifo);
    // The pipe is full long before the signal; the line then waits, well inside its bound.
    auto r = run_vqcli({"upgrade", package.string(), "--bootloader", "--port", adapter.port()},
                       {"VQCLI_TRACE=" + fifo.string()}, {SIGINT, 0.5});
    EXPECT_EQ(r.status, 130);
    EXPECT_LT(r.seconds_after_signal, 0.4);
    EXPECT_EQ(r.err, "vqcli: 跟踪文件 " + fifo.string() +
                         " 没有接收跟踪时收到中断请求，此后不记录跟踪\n错误：操作已中断\n");
}

// Where the trace may go, and where it may not: a device (the adapter's own kind of port
// among them) is never written to, nor even opened (the open would raise a serial port's
// modem lines), and the run goes on untraced with one line said.
TEST(TraceOutput, OnlyFilesFifosAndTheNullDeviceTakeTheTrace) {
    TempDir dir;
    vqsim::VirtualAdapter adapter;
    RawPty tty;
    OpenWatch tty_opens(tty.port());
    // A socket's node: its open would fail with a reason that names no socket.
    const auto socket_path = dir.path() / "trace.sock";
    {
        serial::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
        ASSERT_EQ(
            ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    struct Case {
        std::string path;
        std::string err;  // "" when the trace is taken
    };
    const std::string device = "是设备（串口、终端或其他），不是文件";
    const std::vector<Case> cases = {
        {(dir.path() / "trace.log").string(), ""},
        {"/dev/null", ""},
        {tty.port(), device},
        {"/dev/full", device},
        {socket_path.string(), "是套接字，不是文件"},
        {dir.path().string(), "Is a directory"},
        {(dir.path() / "missing" / "trace.log").string(), "No such file or directory"},
    };
    for (const Case& c : cases) {
        auto r = run_vqcli({"--port", adapter.port(), "AT"}, {"VQCLI_TRACE=" + c.path});
        EXPECT_EQ(r.status, 0) << c.path;
        EXPECT_EQ(r.out, "OK\n") << c.path;
        EXPECT_EQ(r.err, c.err.empty() ? ""
                                       : "vqcli: 无法打开跟踪文件 " + c.path + ": " + c.err +
                                             "，本次不记录跟踪\n")
            << c.path;
    }
    EXPECT_EQ(tty.read_available(50), "");
    EXPECT_EQ(tty_opens.opens(), 0);
    EXPECT_TRUE(read_file(dir.path() / "trace.log").starts_with("vqcli "));
}

// A file that stops taking bytes part-way (a full disk, a size limit): said once, with the
// line it cut; the run's output and status are its own.
TEST(TraceOutput, AFailedWriteIsSaidOnceAndTheRunGoesOn) {
    TempDir dir;
    const std::size_t size = 10 * 1024;
    const auto package = make_package(dir, size);
    const std::string run = "\"$0\" upgrade \"$1\" --bootloader --port \"$2\"";
    struct Case {
        std::string name;
        std::string program;
        std::string script;  // sets the limit, then runs `run`
        std::filesystem::path file, copy;
        std::string reason;
    };
    const auto limited = dir.path() / "limited.log";
    // 8 blocks of 512 bytes; SIGXFSZ ignored, so that the write fails instead.
    std::vector<Case> cases = {{"a file size limit", "/bin/sh",
                                "ulimit -f 8; trap '' XFSZ; exec " + run, limited, limited,
                                "File too large"}};
    // A tmpfs of 16 KiB with three of its four pages taken, where this user may mount one;
    // the trace is copied out before the mount goes with its namespace.
    const auto mount = dir.path() / "small";
    std::filesystem::create_directory(mount);
    if (::geteuid() == 0 && run_process("/usr/bin/unshare", {"-m", "true"}).status == 0) {
        const std::string m = "'" + mount.string() + "'";
        cases.push_back({"a full tmpfs", "/usr/bin/unshare",
                         "mount -t tmpfs -o size=16k none " + m + " && head -c 12288 /dev/zero >" +
                             m + "/fill && " + run + "; status=$?; cp " + m + "/trace.log '" +
                             (dir.path() / "copy.log").string() + "'; exit $status",
                         mount / "trace.log", dir.path() / "copy.log", "No space left on device"});
    }
    for (const Case& c : cases) {
        vqsim::VirtualAdapter adapter(in_bootloader());  // an upgrade leaves it in its application
        std::vector<std::string> args = {"-c", c.script, VQCLI_EXE, package.string(),
                                         adapter.port()};
        if (c.program != "/bin/sh") args.insert(args.begin(), {"-m", "/bin/sh"});
        auto r = run_process(c.program, args, 30, {"VQCLI_TRACE=" + c.file.string()});
        const std::string trace = read_file(c.copy);
        EXPECT_EQ(r.status, 0) << c.name << r.err;
        EXPECT_EQ(r.out, upgrade_output(size)) << c.name;
        ASSERT_FALSE(trace.empty()) << c.name;
        const bool cut = trace.back() != '\n';
        EXPECT_EQ(r.err, "vqcli: 无法写入跟踪文件 " + c.file.string() + ": " + c.reason +
                             "，此后不记录跟踪" + (cut ? "（最后一行不完整）" : "") + "\n")
            << c.name;
    }
}

// The lines are in the file while the run still waits: one killed then loses none of them.
TEST(TraceOutput, EachLineIsInTheFileBeforeTheRunGoesOn) {
    TempDir dir;
    vqsim::AdapterConfig silent;
    silent.at.fault = vqsim::AtFault::silent;
    vqsim::VirtualAdapter adapter(silent);
    const auto file = dir.path() / "trace.log";
    auto r = run_vqcli({"--port", adapter.port(), "--timeout", "3000", "AT"},
                       {"VQCLI_TRACE=" + file.string()}, {SIGKILL, 0.5});
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_NE(read_file(file).find(" write 4 bytes: 41 54 0d 0a \"AT\\r\\n\"\n"), std::string::npos)
        << read_file(file);
}

// The printable form gives back the bytes: quotes and backslashes escaped, as in an alias.
TEST(TraceBytes, ThePrintableFormReadsBack) {
    for (const std::string& data :
         {std::string("AT+NAME=\"ab\"\r\n"), std::string("a\\\"\\\"b\t\x01\x7f\xff", 11),
          std::string("\0\"\\", 3)}) {
        const std::vector<std::uint8_t> raw(data.begin(), data.end());
        const std::string shown = trace::bytes(raw);
        const std::size_t open = shown.find(" \"");
        ASSERT_NE(open, std::string::npos) << shown;
        ASSERT_TRUE(shown.ends_with("\"")) << shown;
        const std::string printable = shown.substr(open + 2, shown.size() - open - 3);
        EXPECT_EQ(unescape(printable), data) << shown;
        // The form ends at the first quote that is not escaped: the last one.
        std::size_t unescaped = 0;
        for (std::size_t i = 0; i < printable.size(); ++i) {
            if (printable[i] == '\\')
                ++i;
            else if (printable[i] == '"')
                ++unescaped;
        }
        EXPECT_EQ(unescaped, 0u) << shown;
    }
    EXPECT_EQ(trace::bytes(std::vector<std::uint8_t>{'A', '=', '"', 'b', '"'}),
              "5 bytes: 41 3d 22 62 22 \"A=\\\"b\\\"\"");
}

// What a traced port shows of what it read: the size-bound note exactly at the bound, the
// bytes after a line's LF, and the bytes of a line that never ended.
TEST(TracedRead, EveryByteReadIsShownOnce) {
    serial::PortSettings quick;
    quick.read_timeout = serial::Seconds(0.1);
    struct Bound {
        std::size_t sent;
        std::string note;
    };
    for (const Bound& b : {Bound{4095, " (no LF)"}, Bound{4096, " (size bound, no LF)"}}) {
        RawPty pty;
        StringTrace trace;
        auto port = serial::open_serial_port(pty.port(), quick);
        pty.write(std::string(b.sent, 'A'));
        EXPECT_EQ(port->read_line(4096, serial::Seconds(2.0)).size(), b.sent);
        const std::string text = trace.text();
        const std::string head = " read line " + std::to_string(b.sent) + " bytes: 41 41";
        const std::size_t at = text.find(head);
        ASSERT_NE(at, std::string::npos) << text;
        const std::string event = text.substr(at, text.find('\n', at) - at);
        EXPECT_TRUE(event.ends_with("\" …" + b.note)) << event;
    }

    RawPty pty;
    StringTrace trace;
    auto port = serial::open_serial_port(pty.port(), quick);
    const std::string p = pty.port();
    pty.write("OK\r\nEXTRA");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // one read takes all of it
    EXPECT_EQ(port->read_line(4096, serial::Seconds(2.0)).size(), 4u);
    port->discard_input();
    EXPECT_TRUE(trace.has(p + " read line 4 bytes: 4f 4b 0d 0a \"OK\\r\\n\"")) << trace.text();
    EXPECT_TRUE(trace.has(p + " read ahead 5 bytes: 45 58 54 52 41 \"EXTRA\" (kept for the next "
                              "read)"))
        << trace.text();
    EXPECT_TRUE(trace.has(p + " discard input, with the 5 bytes read ahead")) << trace.text();

    // A byte every 60 ms, a line bound of 0.25 s: the line is lost to the caller, not to the
    // trace.
    Playback trickle(pty, {{0, "A"}, {60, "B"}, {120, "C"}, {180, "D"}, {240, "E"}, {300, "F"}});
    EXPECT_THROW(port->read_line(4096, serial::Seconds(0.25)), serial::LineTimeoutError);
    const std::string text = trace.text();
    const std::size_t failed = text.find(p + " failed: 串口 " + p + " 的响应在 0.25 秒内没有结束");
    ASSERT_NE(failed, std::string::npos) << text;
    const std::size_t line_at = text.rfind(p + " read line ", failed);
    ASSERT_NE(line_at, std::string::npos) << text;
    const std::string event = text.substr(line_at, text.find('\n', line_at) - line_at);
    // Three to five of the bytes, as the machine's timing allows, in the order they came.
    EXPECT_TRUE(event.starts_with(p + " read line 4 bytes: 41 42 43 44 \"ABCD\" (lost)") ||
                event.starts_with(p + " read line 5 bytes: 41 42 43 44 45 \"ABCDE\" (lost)") ||
                event.starts_with(p + " read line 3 bytes: 41 42 43 \"ABC\" (lost)"))
        << event;
}

// The program as a user runs it: a pseudo-terminal has no modem lines, and the trace says
// so; the value is read with the white space around it set aside, and quotes are said.
TEST(TraceSetting, ModemLinesWhiteSpaceAndQuotes) {
    vqsim::VirtualAdapter adapter;
    const std::string& p = adapter.port();
    auto r = run_vqcli({"--port", p, "AT"}, {"VQCLI_TRACE=1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find(" ms " + p + " dtr off (not supported by this port)\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" ms " + p + " rts off (not supported by this port)\n"), std::string::npos)
        << r.err;
    struct Case {
        std::string value, err;
    };
    const std::string quoted =
        "，引号会被当作值的一部分（cmd 中请写 set \"VQCLI_TRACE=…\"），本次不记录跟踪\n";
    for (const Case& c : {Case{"0 ", ""}, Case{" \t0\t ", ""}, Case{"  ", ""},
                          Case{"\"0\"", "vqcli: VQCLI_TRACE 的值两端带有引号：\"0\"" + quoted},
                          Case{"\"/tmp/vq.log\" ",
                               "vqcli: VQCLI_TRACE 的值两端带有引号：\"/tmp/vq.log\" " + quoted}}) {
        r = run_vqcli({"--port", p, "AT"}, {"VQCLI_TRACE=" + c.value});
        EXPECT_EQ(r.status, 0) << c.value;
        EXPECT_EQ(r.out, "OK\n") << c.value;
        EXPECT_EQ(r.err, c.err) << "[" << c.value << "]";
    }
    // A file's name is the value without that white space: the trace goes into vq.log.
    TempDir dir;
    const std::string file = (dir.path() / "vq.log").string();
    for (const std::string& value : {" " + file + "\n", "\t" + file + " ", file + "\r\n"}) {
        r = run_vqcli({"--port", p, "AT"}, {"VQCLI_TRACE=" + value});
        EXPECT_EQ(r.status, 0) << value;
        EXPECT_EQ(r.err, "") << value;
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"vq.log"});
    // All three runs, appended.
    const std::string traced = read_file(file);
    int runs = 0;
    for (std::size_t at = 0; (at = traced.find(" start: vqcli ", at)) != std::string::npos; ++at)
        ++runs;
    EXPECT_EQ(runs, 3) << traced;
}

// An event is one line whatever its text holds: a port name with a line break cannot forge a
// line of its own, nor an escape sequence reach the terminal.
TEST(TraceLine, ControlCharactersInAnEventStayInItsLine) {
    StringTrace t;
    trace::line("open /tmp/vq\nvqcli      1 ms FORGED \x1b]0;title\x07 \xc2\x85 \x7f 台");
    EXPECT_EQ(t.text().substr(t.text().find(" ms ") + 4),
              "open /tmp/vq\\x0avqcli      1 ms FORGED \\x1b]0;title\\x07 \\xc2\\x85 \\x7f 台\n");
}
