// The POSIX serial backend over real pseudo-terminals.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "posix_support.hpp"
#include "serial/interrupt.hpp"
#include "serial/serial_port.hpp"

using namespace testing_support;

namespace {

// Builds the settings from the baud rate, read timeout and write timeout, filling them in that
// order; defaults are 0.2 s to read, 0.5 s to write and 115200 baud.
std::unique_ptr<serial::SerialPort> open_port(const std::string& name, double read_s = 0.2,
                                              double write_s = 0.5, long baud = 115200) {
    return serial::open_serial_port(name,
                                    {baud, serial::Seconds(read_s), serial::Seconds(write_s)});
}

// Turning bytes into a string lets EXPECT_EQ compare against text literals and print readable
// failures.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

TEST(SerialPort, ReadWaitsItsTimeoutThenReturnsNothing) {
    set_test_limit(5);  // its waits are bounded well inside this
    RawPty pty;
    auto port = open_port(pty.port(), 0.25);
    Stopwatch watch;
    EXPECT_TRUE(port->read(16).empty());
    // Nothing is ever sent, so the read must last its full 0.25 s timeout; 0.6 s leaves room for
    // scheduling.
    EXPECT_GE(watch.seconds(), 0.25);
    EXPECT_LT(watch.seconds(), 0.6);

    // With a read timeout of zero, a read that finds nothing buffered returns in well under 50 ms
    // instead of waiting.
    port->set_timeouts(serial::Seconds(0), serial::Seconds(0.5));
    Stopwatch at_once;
    EXPECT_TRUE(port->read(16).empty());
    EXPECT_LT(at_once.seconds(), 0.05);
    pty.write("xy");
    // The pause lets the bytes cross the pseudo-terminal first; without it the zero-timeout read
    // could find nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(as_text(port->read(16)), "xy");  // timeout 0 still returns what is there
}

TEST(SerialPort, ReadLineEndsAtLfAndKeepsTheRest) {
    set_test_limit(5);  // its waits are bounded well inside this
    RawPty pty;
    auto port = open_port(pty.port());
    // All three lines arrive together: each read_line returns up to and including its LF, keeping
    // the CR, and leaves the rest buffered for the next call.
    pty.write("OK\r\nNEXT\nTAIL");
    EXPECT_EQ(as_text(port->read_line(4096, serial::Seconds(2.0))), "OK\r\n");
    EXPECT_EQ(as_text(port->read_line(4096, serial::Seconds(2.0))), "NEXT\n");
    Stopwatch watch;
    // A partial line at the read timeout, which ends it however long the line's bound is.
    EXPECT_EQ(as_text(port->read_line(4096, serial::Seconds(2.0))), "TAIL");
    EXPECT_GE(watch.seconds(), 0.2);
    EXPECT_LT(watch.seconds(), 0.6);
    // With nothing left, read_line returns empty after the read timeout rather than throwing.
    EXPECT_TRUE(port->read_line(4096, serial::Seconds(2.0)).empty());
}

TEST(SerialPort, ReadLineWaitsPerByteAndStopsAtItsSizeBound) {
    RawPty pty;
    auto port = open_port(pty.port(), 0.3);
    // The gaps of 100 ms stay under the 0.3 s read timeout, so the line keeps growing for about
    // 500 ms in all.
    std::thread feeder([&] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            pty.write("ab");
        }
        pty.write("\n");
    });
    // Bytes keep coming within the timeout, so the line grows beyond one timeout in total.
    EXPECT_EQ(as_text(port->read_line(4096, serial::Seconds(2.0))), "ababababab\n");
    feeder.join();

    pty.write(std::string(100, 'A'));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // With a size bound of 10 and no LF, read_line stops after 10 bytes; the other 90 stay
    // buffered for read.
    EXPECT_EQ(port->read_line(10, serial::Seconds(2.0)).size(), 10u);
    EXPECT_EQ(port->read(1000).size(), 90u);
}

TEST(SerialPort, ALinesBoundStartsAtItsFirstByte) {
    set_test_limit(5);  // its waits are bounded well inside this
    // A read timeout of 300 ms per byte and 400 ms for the line from its first byte.
    struct Case {
        const char* what;
        std::vector<Playback::Piece> device;
        std::string line;  // empty: the bound ends it
        double min_s, max_s;
    };
    // Twenty single bytes 150 ms apart, starting at 200 ms: no gap reaches the 300 ms read
    // timeout, so only the line bound can end it.
    std::vector<Playback::Piece> trickle;
    for (int i = 0; i < 20; ++i)
        trickle.push_back({200 + 150 * i, "x"});
    // First case: the gaps are 250, 250 and 100 ms, all under 300, and the line ends at 600 ms,
    // inside 250 + 400. Second: the bound runs out at 200 + 400 = 600 ms, hence the 0.6 s minimum.
    const Case cases[] = {
        {"first byte late, the rest inside the bound",
         {{250, "E"}, {500, "RR"}, {600, "OR\r\n"}},
         "ERROR\r\n",
         0.55,
         0.8},
        {"a byte every 150 ms, without end", trickle, "", 0.6, 0.85},
    };
    for_each_at_once(cases, [](const Case& c) {
        RawPty pty;
        auto port = open_port(pty.port(), 0.3);
        Stopwatch watch;
        Playback device(pty, c.device);
        std::string got;
        // The trickle case ends in LineTimeoutError, leaving got empty to match its expected line;
        // the message gives the port and the line bound.
        try {
            got = as_text(port->read_line(4096, serial::Seconds(0.4)));
        } catch (const serial::LineTimeoutError& e) {
            EXPECT_EQ(std::string(e.what()), "串口 " + pty.port() + " 的响应在 0.4 秒内没有结束");
        }
        EXPECT_EQ(got, c.line) << c.what;
        EXPECT_GE(watch.seconds(), c.min_s) << c.what;
        EXPECT_LT(watch.seconds(), c.max_s) << c.what;
    });
}

TEST(SerialPort, WriteToAStalledPeerFailsWithinTheWriteTimeout) {
    set_test_limit(5);  // its waits are bounded well inside this
    RawPty pty;         // nobody reads the master
    auto port = open_port(pty.port(), 0.2, 0.3);
    // A 1 MiB block is written while nobody reads the master, so the write stalls until the 0.3 s
    // write timeout throws.
    std::vector<std::uint8_t> block(1 << 20, 0x55);
    Stopwatch watch;
    EXPECT_THROW(port->write(block), serial::SerialError);
    EXPECT_GE(watch.seconds(), 0.3);
    EXPECT_LT(watch.seconds(), 1.0);
    Stopwatch flush_watch;
    // Flushing after the failed write may itself throw; only its duration is checked, to show it
    // does not wait on the stalled peer.
    try {
        port->flush();
    } catch (const serial::SerialError&) {
    }
    EXPECT_LT(flush_watch.seconds(), 1.0);
}

TEST(SerialPort, ModemLinesOnAPseudoTerminalAreNoOps) {
    RawPty pty;
    auto port = open_port(pty.port());
    // A pseudo-terminal has no modem lines, yet setting DTR or RTS and discarding input or output
    // must not throw.
    EXPECT_NO_THROW(port->set_dtr(false));
    EXPECT_NO_THROW(port->set_rts(false));
    EXPECT_NO_THROW(port->set_dtr(true));
    EXPECT_NO_THROW(port->discard_input());
    EXPECT_NO_THROW(port->discard_output());
}

TEST(SerialPort, WriteAndFlushReachThePeer) {
    RawPty pty;
    auto port = open_port(pty.port());
    port->write(std::string("AT\r\n"));
    // After flush, the master already holds exactly the bytes written.
    port->flush();
    EXPECT_EQ(pty.read_available(), "AT\r\n");
}

TEST(SerialPort, SecondOpenOfAHeldPortIsBusy) {
    RawPty pty;
    auto first = open_port(pty.port());
    // The second open, made without a busy wait, fails with the busy message while the first still
    // holds the port.
    try {
        open_port(pty.port());
        FAIL() << "second open succeeded";
    } catch (const serial::SerialError& e) {
        EXPECT_EQ(std::string(e.what()), "串口 " + pty.port() + " 正被其他程序占用");
    }
    // Closing releases the hold: the port reports closed and a fresh open succeeds.
    first->close();
    EXPECT_FALSE(first->is_open());
    EXPECT_NO_THROW(open_port(pty.port()));
}

TEST(SerialPort, ABusyPortIsWaitedForUpToTheBusyWait) {
    set_test_limit(5);  // its waits are bounded well inside this
    RawPty pty;
    serial::PortSettings settings;
    settings.busy_wait = serial::Seconds(0.3);
    {
        auto holder = open_port(pty.port());
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            holder->close();
        });
        Stopwatch watch;
        EXPECT_NO_THROW(serial::open_serial_port(pty.port(), settings));
        release.join();
        EXPECT_GE(watch.seconds(), 0.1);
        EXPECT_LT(watch.seconds(), 0.3);
    }
    // Here the holder never lets go, so the open fails only after the whole 0.3 s busy wait.
    auto holder = open_port(pty.port());
    Stopwatch watch;
    try {
        serial::open_serial_port(pty.port(), settings);
        FAIL() << "opened a held port";
    } catch (const serial::SerialError& e) {
        EXPECT_EQ(std::string(e.what()), "串口 " + pty.port() + " 正被其他程序占用");
    }
    EXPECT_GE(watch.seconds(), 0.3);
    EXPECT_LT(watch.seconds(), 0.7);
}

TEST(SerialPort, OpenFailuresNameThePortAndTheReason) {
    struct Case {
        std::string port;
        long baud;
        double read_s;
        std::string message;
    };
    RawPty pty;
    // A missing file reports the system error text, /dev/null opens but is not a terminal, and a
    // bad baud rate or negative timeout is named with its value, the timeout printed to six
    // decimals.
    const Case cases[] = {
        {"/dev/vq-no-such-port", 115200, 0.1,
         "无法打开串口 /dev/vq-no-such-port: No such file or directory"},
        {"/dev/null", 115200, 0.1, "无法打开串口 /dev/null: 不是串口设备"},
        {pty.port(), 0, 0.1, "串口 " + pty.port() + " 的波特率无效: 0"},
        {pty.port(), -9600, 0.1, "串口 " + pty.port() + " 的波特率无效: -9600"},
        {pty.port(), 115200, -1, "串口 " + pty.port() + " 的超时无效: -1.000000"},
    };
    for (const Case& c : cases) {
        try {
            open_port(c.port, c.read_s, 0.5, c.baud);
            // ADD_FAILURE is not fatal, so the remaining cases still run after one that opens.
            ADD_FAILURE() << c.port << " opened";
        } catch (const serial::SerialError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(SerialPort, AnyPositiveBaudRateOpens) {
    RawPty pty;
    // Rates outside the standard list, such as 250000 and 1234567, must also open on a
    // pseudo-terminal.
    for (long baud : {9600L, 115200L, 460800L, 250000L, 1234567L}) {
        EXPECT_NO_THROW(open_port(pty.port(), 0.1, 0.5, baud)) << baud;
    }
}

TEST(SerialPort, PeerClosingFailsAPendingReadAtOnce) {
    set_test_limit(5);  // its waits are bounded well inside this
    RawPty pty;
    auto port = open_port(pty.port(), 5.0);
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.close_master();
    });
    Stopwatch watch;
    // The read timeout is 5 s and the line bound 2 s, yet closing the master at 100 ms must raise
    // DisconnectedError within 1 s.
    EXPECT_THROW(port->read_line(4096, serial::Seconds(2.0)), serial::DisconnectedError);
    EXPECT_LT(watch.seconds(), 1.0);
    closer.join();
    // Once the peer is gone, a write fails with DisconnectedError too.
    EXPECT_THROW(port->write(std::string("AT\r\n")), serial::DisconnectedError);
}

// A hangup comes more than once (from the terminal, then from the shell that passes it on
// to its jobs, then from the kernel as that shell goes): each asks for the interrupt and
// none ends the process, where a second Ctrl-C or SIGTERM does. Under nohup it is no
// interrupt at all.
TEST(Interrupt, AHangupIsAskedForHoweverOftenItComes) {
    enum class End { interrupt_requested, untouched, killed };
    struct Case {
        int signal;
        bool ignored_at_start;
        End end;
    };
    for (const Case& c :
         {Case{SIGHUP, false, End::interrupt_requested}, Case{SIGHUP, true, End::untouched},
          Case{SIGTERM, false, End::killed}, Case{SIGINT, false, End::killed}}) {
        // Each case runs in a child process, so a signal that kills it cannot end the test run;
        // the child's exit code is what its function returns.
        const ChildResult r = run_in_child([&](int) {
            // A signal ignored before the handler is installed must stay ignored: the child then
            // exits with 1.
            if (c.ignored_at_start) ::signal(c.signal, SIG_IGN);
            serial::install_interrupt_handler();
            for (int i = 0; i < 3; ++i)
                ::raise(c.signal);
            return serial::interrupt_requested() ? 0 : 1;
        });
        // SIGTERM and SIGINT raised three times end the child by that same signal, while the two
        // SIGHUP cases exit normally, with 0 or 1.
        const int s = r.wait_status;
        switch (c.end) {
            case End::interrupt_requested:
                EXPECT_TRUE(r.succeeded()) << c.signal << " " << s;
                break;
            case End::untouched:
                EXPECT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 1) << c.signal << " " << s;
                break;
            case End::killed:
                EXPECT_TRUE(WIFSIGNALED(s) && WTERMSIG(s) == c.signal) << c.signal << " " << s;
        }
    }
}
