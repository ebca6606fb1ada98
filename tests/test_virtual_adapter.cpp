// The virtual adapter answers its AT set over a real pseudo-terminal, and misbehaves as asked.
#include <gtest/gtest.h>

#include <thread>

#include "posix_support.hpp"
#include "serial/serial_port.hpp"
#include "virtual_adapter/virtual_adapter.hpp"

using namespace testing_support;

namespace {

// Each call opens a fresh port on the adapter, sends the command with CRLF and returns whatever
// read_line gives back within its 2 s bound; the cases below expect "" from a silent adapter and
// the text without CRLF from a cut one.
std::string ask(const vqsim::VirtualAdapter& adapter, const std::string& command,
                double timeout_s = 0.5) {
    auto port = serial::open_serial_port(
        adapter.port(), {115200, serial::Seconds(timeout_s), serial::Seconds(1.0)});
    port->write(command + "\r\n");
    // The 1 MiB limit is far above the endless flood's expected 8192 bytes, so that case ends by
    // timeout rather than at this limit.
    auto line = port->read_line(1 << 20, serial::Seconds(2.0));
    return {line.begin(), line.end()};
}

}  // namespace

TEST(VirtualAdapter, AnswersTheAtSet) {
    vqsim::VirtualAdapter adapter;
    // The cases run in order on one adapter and share its state: the name set here is read back
    // next, and RELAY reads 1 only after the SET before it.
    const std::pair<std::string, std::string> cases[] = {
        {"AT", "OK\r\n"},
        {"AT+INFO?", "VQ HUB R3,1.1.0\r\n"},
        {"AT+UID?", "00112233445566778899AABB\r\n"},
        {"AT+NAME?", "\"\"\r\n"},
        {"AT+NAME=\"bench 1\"", "OK\r\n"},
        {"AT+NAME?", "\"bench 1\"\r\n"},
        {"AT+GPIO?", "RELAY=0,BOOT=0,RST=1\r\n"},
        {"AT+GPIO=SET,RELAY,1", "OK\r\n"},
        {"AT+GPIO=GET,RELAY", "RELAY=1\r\n"},
        {"AT+GPIO=SET,BOOT,2", "ERROR\r\n"},
        {"AT+GPIO=PULSE,RST,0,80", "OK\r\n"},
        {"AT+GPIO=GET,LED", "ERROR\r\n"},
        {"AT+FOO", "ERROR\r\n"},
    };
    // Streaming the command lets a failing case show which of the thirteen it was.
    for (const auto& [command, reply] : cases) {
        EXPECT_EQ(ask(adapter, command), reply) << command;
    }
    // The name set over the wire lands in the engine's alias, without quotes.
    EXPECT_EQ(adapter.engine().alias(), "bench 1");
}

TEST(VirtualAdapter, BootCommandSwitchesModeWithoutReply) {
    vqsim::VirtualAdapter adapter;
    Stopwatch watch;
    // The 0.2 s timeout keeps the wait for the reply that never comes short.
    EXPECT_EQ(ask(adapter, "AT+BOOT=1", 0.2), "");
    EXPECT_TRUE(adapter.engine().in_bootloader());
}

TEST(VirtualAdapter, MisbehavesAsAsked) {
    struct Case {
        vqsim::AtFault fault;
        std::string reply;
    };
    const Case cases[] = {
        {vqsim::AtFault::silent, ""},
        {vqsim::AtFault::cut, "VQ HUB R3,1.1.0"},
        {vqsim::AtFault::empty, "\r\n"},
        {vqsim::AtFault::invalid_utf8, "O\xC3(K\r\n"},
    };
    // Every adapter is its own, and most checks wait out a read timeout: all at once.
    run_at_once({
        [&] {
            // Each case builds its own adapter, so one fault cannot leak into another case.
            for_each_at_once(cases, [](const Case& c) {
                vqsim::AdapterConfig config;
                config.at.fault = c.fault;
                vqsim::VirtualAdapter adapter(config);
                EXPECT_EQ(ask(adapter, "AT+INFO?", 0.2), c.reply);
            });
        },
        [] {
            vqsim::AdapterConfig delayed;
            delayed.at.fault = vqsim::AtFault::delay;
            delayed.at.delay_ms = 300;
            // The delay is limited to "AT", so the AT+INFO? query below must answer promptly.
            delayed.at.only_command = "AT";
            vqsim::VirtualAdapter slow(delayed);
            Stopwatch watch;
            // The 1.0 s timeout outlasts the 300 ms delay, so the reply still arrives.
            EXPECT_EQ(ask(slow, "AT", 1.0), "OK\r\n");
            EXPECT_GE(watch.seconds(), 0.3);
            EXPECT_EQ(ask(slow, "AT+INFO?"), "VQ HUB R3,1.1.0\r\n");  // other commands unaffected
        },
        [] {
            vqsim::AdapterConfig uid_error;
            uid_error.at.uid_error = true;
            vqsim::VirtualAdapter no_uid(uid_error);
            EXPECT_EQ(ask(no_uid, "AT+UID?"), "ERROR\r\n");
        },
        [] {
            vqsim::AdapterConfig endless;
            endless.at.fault = vqsim::AtFault::endless;
            vqsim::VirtualAdapter streaming(endless);
            // Neither the 0.3 s timeout nor the 1 MiB limit lets read_line stop at a newline, so
            // the test can check how much arrived.
            std::string flood = ask(streaming, "AT", 0.3);
            EXPECT_GT(flood.size(), 8192u);
            EXPECT_EQ(flood.find('\n'), std::string::npos);
        },
    });
}

TEST(VirtualAdapter, HangUpFailsTheHostsPort) {
    vqsim::VirtualAdapter adapter;
    auto port = serial::open_serial_port(adapter.port(),
                                         {115200, serial::Seconds(2.0), serial::Seconds(1.0)});
    // After hang_up, the read must fail within 0.5 s instead of waiting out its 2 s timeout.
    adapter.hang_up();
    Stopwatch watch;
    EXPECT_THROW(port->read_line(100, serial::Seconds(2.0)), serial::DisconnectedError);
    EXPECT_LT(watch.seconds(), 0.5);
}

TEST(VirtualAdapter, RecordsWhatTheHostSent) {
    vqsim::VirtualAdapter adapter;
    ask(adapter, "AT");
    ask(adapter, "AT+GPIO?");
    // received keeps the raw bytes with their CRLFs, while at_commands keeps each command without
    // them.
    auto received = adapter.engine().received();
    EXPECT_EQ(std::string(received.begin(), received.end()), "AT\r\nAT+GPIO?\r\n");
    EXPECT_EQ(adapter.engine().at_commands(), (std::vector<std::string>{"AT", "AT+GPIO?"}));
}

TEST(VirtualAdapter, RunsOnAnExistingTtyAndRunsItsRestartHooks) {
    RawPty line;  // the test is the host, on the master; the adapter takes the tty side
    TempDir dir;
    // The first command is expected to run on entering the bootloader and the second on leaving
    // it, and each leaves a file the test can look for.
    vqsim::RestartHooks hooks{"touch " + (dir.path() / "boot").string(),
                              "touch " + (dir.path() / "app").string()};
    vqsim::AdapterConfig config;
    vqsim::VirtualAdapter adapter(config, line.port(), hooks);
    line.write("AT+INFO?\r\n");
    EXPECT_EQ(line.read_available(200), "VQ HUB R3,1.1.0\r\n");
    line.write("AT+BOOT=1\r\n");
    // The hook runs after the reply path, so the test polls for up to 100 × 10 ms = 1 s.
    for (int i = 0; i < 100 && !std::filesystem::exists(dir.path() / "boot"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "boot"));
    // The explicit length of 8 keeps the embedded zero bytes, which a plain C string would cut
    // off.
    line.write(std::string("\x56\x56\x01\x06\x00\x00\x00\x00", 8));  // REBOOT
    EXPECT_EQ(line.read_available(200), std::string("\x56\x56\x01\x79\x00\x00\x00\x00", 8));
    for (int i = 0; i < 100 && !std::filesystem::exists(dir.path() / "app"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "app"));
    // The reboot packet also returns the engine to application mode.
    EXPECT_FALSE(adapter.engine().in_bootloader());
}
