// The AT client against virtual adapters over real pseudo-terminals.
#include <gtest/gtest.h>

#include "attached_adapters.hpp"
#include "common/errors.hpp"
#include "core/vqcli_client.hpp"
#include "posix_support.hpp"
#include "recording_port.hpp"
#include "virtual_adapter/virtual_adapter.hpp"

using namespace testing_support;
using vqcli::VqcliClient;

namespace {

vqsim::AdapterConfig with_fault(vqsim::AtFault fault) {
    vqsim::AdapterConfig config;
    config.at.fault = fault;
    return config;
}

std::string error_of(VqcliClient& client, const std::string& command) {
    try {
        client.send_command(command);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(VqcliClient, SendsOneTrimmedLineAndReturnsTheTrimmedReply) {
    vqsim::VirtualAdapter adapter;
    VqcliClient client;
    client.set_port(adapter.port());
    EXPECT_FALSE(client.is_open());
    auto result = client.send_command("  AT+INFO?\r\n");
    EXPECT_EQ(result.command, "AT+INFO?");
    EXPECT_EQ(result.response, "VQ HUB R3,1.1.0");
    EXPECT_TRUE(client.is_open());
    EXPECT_EQ(client.send_command("AT").response, "OK");  // the port stays open between calls
    auto sent = adapter.engine().received();
    EXPECT_EQ(std::string(sent.begin(), sent.end()), "AT+INFO?\r\nAT\r\n");
    client.close_port();
    EXPECT_FALSE(client.is_open());
    EXPECT_NO_THROW(client.close_port());
}

TEST(VqcliClient, OnlyALineBeginningAsAPacketIsABootloaderReply) {
    struct Case {
        std::string line;
        std::string reply;  // empty: refused as a bootloader's packet
    };
    const Case cases[] = {
        {std::string("VV\x01\x1f\x00\x00\x04\x00\x01\x00\x00\x00", 12), ""},
        {"VV\x01", ""},
        {"VV\x01OK\r\n", ""},
        {"VV\r\n", "VV"},
        {"VV\x02\x79", "VV\x02\x79"},
        {"vv\x01", "vv\x01"},
        {" VV\x01", "VV\x01"},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> line(c.line.begin(), c.line.end());
        if (c.reply.empty()) {
            EXPECT_THROW(VqcliClient::_decode_reply(line, "p"), vqcli::BootloaderReplyError)
                << c.line;
        } else {
            EXPECT_EQ(VqcliClient::_decode_reply(line, "p"), c.reply);
        }
    }
}

TEST(VqcliClient, RefusesWhatIsNotOneCommand) {
    vqsim::VirtualAdapter adapter;
    VqcliClient client;
    EXPECT_EQ(error_of(client, "AT"), "尚未选择串口");
    client.set_port(adapter.port());
    EXPECT_EQ(error_of(client, " \t "), "AT 指令不能为空");
    EXPECT_TRUE(client.is_open());  // the port was opened before the check
    // A CR alone ends a line too, for an adapter that reads up to CR: it would run both.
    for (const char* two : {"AT\nAT+INFO?", "AT+NAME?\rAT+BOOT=1"}) {
        EXPECT_EQ(error_of(client, two), "一次只能发送一条 AT 指令") << two;
    }
    EXPECT_TRUE(adapter.engine().received().empty());
}

// Opens every port through a RecordingPort, so that the calls each receives can be seen.
class RecordingClient : public VqcliClient {
public:
    using VqcliClient::VqcliClient;
    std::vector<std::string> calls;

protected:
    std::unique_ptr<serial::SerialPort> _open_serial_port(
        const std::string& name, const serial::PortSettings& settings) override {
        calls.push_back("open " + std::to_string(settings.baudrate));
        return std::make_unique<RecordingPort>(serial::open_serial_port(name, settings), calls);
    }
};

TEST(VqcliClient, LinesInactiveThenBuffersDiscardedOnOpenAndBeforeEveryCommand) {
    vqsim::VirtualAdapter adapter;
    RecordingClient client(57600, 3000);
    client.set_port(adapter.port());
    client.send_command("AT");
    const std::vector<std::string> before_command = {"dtr off", "rts off", "discard input",
                                                     "discard output"};
    std::vector<std::string> expected = {"open 57600"};
    expected.insert(expected.end(), before_command.begin(), before_command.end());
    expected.insert(expected.end(), {"timeouts 3 2", "write AT\r\n", "read line"});
    EXPECT_EQ(client.calls, expected);

    client.calls.clear();
    client.send_command("AT+INFO?", 500);
    expected = {"timeouts 0.5 2"};
    expected.insert(expected.end(), before_command.begin(), before_command.end());
    expected.insert(expected.end(), {"write AT+INFO?\r\n", "read line"});
    EXPECT_EQ(client.calls, expected);
    client.close_port();
    EXPECT_EQ(client.calls.back(), "close");
}

// Discovery's probe opens the port before its first command; an open_port on the open port
// leaves it untouched, so the command after it settles the port itself.
TEST(VqcliClient, APortOpenedBeforeItsFirstCommandIsSettledOnce) {
    vqsim::VirtualAdapter adapter;
    RecordingClient client(115200, 3000);
    client.set_port(adapter.port());
    const std::vector<std::string> settle = {"dtr off", "rts off", "discard input",
                                             "discard output"};
    auto with_settle = [&](std::vector<std::string> before, std::vector<std::string> after) {
        before.insert(before.end(), settle.begin(), settle.end());
        before.insert(before.end(), after.begin(), after.end());
        return before;
    };
    for (int open = 0; open < 2; ++open) {  // the second time after a close
        client.calls.clear();
        client.open_port();
        client.send_command("AT");
        EXPECT_EQ(client.calls,
                  with_settle({"open 115200"}, {"timeouts 3 2", "write AT\r\n", "read line"}));

        client.calls.clear();
        client.open_port();
        client.send_command("AT");
        EXPECT_EQ(client.calls, with_settle({"timeouts 3 2"}, {"write AT\r\n", "read line"}));
        client.close_port();
    }
}

TEST(VqcliClient, AReplyCutOffWithoutLfIsTheWholeReply) {
    vqsim::VirtualAdapter adapter(with_fault(vqsim::AtFault::cut));
    VqcliClient client(115200, 200);
    client.set_port(adapter.port());
    EXPECT_EQ(client.send_command("AT+INFO?").response, "VQ HUB R3,1.1.0");
}

TEST(VqcliClient, AnEndlessReplyEndsAtItsBound) {
    set_test_limit(5);  // its waits are bounded well inside this
    vqsim::VirtualAdapter adapter(with_fault(vqsim::AtFault::endless));
    VqcliClient client(115200, 1000);
    client.set_port(adapter.port());
    Stopwatch watch;
    EXPECT_EQ(error_of(client, "AT"),
              "串口 " + adapter.port() + " 的响应已达 4096 字节仍无换行，不是 VQ HUB R3 的响应");
    EXPECT_LT(watch.seconds(), 1.0);
}

TEST(VqcliClient, AReplyHasItsBoundFromItsFirstByte) {
    set_test_limit(5);  // three cases at once, of at most 1.6 s each
    // The first byte may come as late as the timeout; from it on, the reply has the timeout
    // plus the time 4096 bytes take on the wire: 0.3 + 0.356 s at 115200 baud.
    struct Case {
        const char* what;
        long timeout_ms;
        std::vector<Playback::Piece> device;
        std::string result;  // the reply, or the error
        double min_s, max_s;
    };
    const Case cases[] = {
        // Ends 144 ms after a bound counted from the call (0.7 + 0.356 s) would have.
        {"first byte at 600 of 700 ms, the reply 0.6 s long",
         700,
         {{600, "ER"}, {900, "RO"}, {1200, "R\r\n"}},
         "ERROR",
         1.15,
         1.6},
        {"just inside the bound",
         300,
         {{100, "E"}, {250, "R"}, {400, "R"}, {550, "O"}, {650, "R\r\n"}},
         "ERROR",
         0.6,
         0.9},
        {"just outside the bound",
         300,
         {{100, "E"}, {250, "R"}, {400, "R"}, {550, "O"}, {700, "R"}, {860, "\r\n"}},
         "串口 PORT 的响应在 0.66 秒内没有结束",
         0.74,
         0.95},
    };
    for_each_at_once(cases, [](const Case& c) {
        RawPty pty;
        VqcliClient client(115200, c.timeout_ms);
        client.set_port(pty.port());
        Stopwatch watch;
        Playback device(pty, c.device, "AT\r\n");
        std::string result;
        try {
            result = client.send_command("AT").response;
        } catch (const serial::LineTimeoutError& e) {
            result = e.what();
        }
        EXPECT_GE(watch.seconds(), c.min_s) << c.what;
        EXPECT_LT(watch.seconds(), c.max_s) << c.what;
        EXPECT_EQ(result, with_port(c.result, pty.port())) << c.what;
    });
    EXPECT_NEAR(VqcliClient::_reply_deadline(serial::Seconds(1.0), 9600).count(),
                1.0 + 40960.0 / 9600, 1e-9);
}

TEST(VqcliClient, ZeroTimeoutFallsBackToTheClientsOwn) {
    vqsim::AdapterConfig config = with_fault(vqsim::AtFault::delay);
    config.at.delay_ms = 350;
    vqsim::VirtualAdapter adapter(config);
    VqcliClient client(115200, 1000);
    client.set_port(adapter.port());
    EXPECT_EQ(client.send_command("AT", 0).response, "OK");
    EXPECT_EQ(error_of(client, "AT"), "(no error)");  // the client default of 1000 ms again
    try {
        client.send_command("AT", 50);
        FAIL() << "a 50 ms timeout outlasted a 350 ms delay";
    } catch (const vqcli::TimeoutError& e) {
        EXPECT_EQ(std::string(e.what()), "等待 VQ HUB R3 响应超时");
    }
}

TEST(VqcliClient, SetPortToAnotherNameReopens) {
    vqsim::VirtualAdapter first, second;
    VqcliClient client;
    client.set_port(first.port());
    client.send_command("AT");
    client.set_port(second.port());
    EXPECT_TRUE(client.is_open());  // set_port alone touches nothing
    client.send_command("AT+INFO?");
    EXPECT_EQ(first.engine().at_commands(), (std::vector<std::string>{"AT"}));
    EXPECT_EQ(second.engine().at_commands(), (std::vector<std::string>{"AT+INFO?"}));
    // The first port was let go: another process may now open it.
    EXPECT_NO_THROW(serial::open_serial_port(first.port(), {}));
}

// Discovery over a sysfs tree whose ports lead to virtual adapters.
class Discovery : public AttachedAdapters {
protected:
    static vqsim::AdapterConfig named(const std::string& alias, const std::string& uid) {
        vqsim::AdapterConfig config;
        config.alias = alias;
        config.uid = uid;
        return config;
    }
};

TEST_F(Discovery, ListsAdaptersInOrderAndSkipsTheRest) {
    set_test_limit(8);  // its waits are bounded well inside this
    attach("ttyACM10", named("bench", "00112233445566778899AABB"));
    vqsim::AdapterConfig old;
    old.model = "VQ-M1";
    old.version = "0.9.2,extra,fields";
    old.at.uid_error = true;
    attach("ttyACM2", old);
    auto& foreign = attach("ttyACM0", {}, "1234", "0001");
    vqsim::AdapterConfig no_uid;
    no_uid.at.fault = vqsim::AtFault::silent;
    no_uid.at.only_command = "AT+UID?";
    attach("ttyACM3", no_uid);
    vqsim::AdapterConfig other_model;
    other_model.model = "SOMETHING ELSE";
    attach("ttyACM4", other_model);

    VqcliClient client;  // a 3000 ms timeout of its own, which no probe query may take
    Stopwatch watch;
    auto records = client.discover();
    // One silent query: one second, then its port's second look (no HELLO after an answered
    // AT+INFO?): two more.
    EXPECT_LT(watch.seconds(), 3.5);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].port, port("ttyACM2"));
    EXPECT_EQ(records[0].uid, "");
    EXPECT_EQ(records[0].name, "");
    EXPECT_EQ(records[0].model, "VQ-M1");
    EXPECT_EQ(records[0].version, "0.9.2");
    EXPECT_EQ(records[1].port, port("ttyACM10"));
    EXPECT_EQ(records[1].uid, "00112233445566778899AABB");
    EXPECT_EQ(records[1].name, "bench");
    EXPECT_EQ(records[1].model, "VQ HUB R3");
    EXPECT_EQ(records[1].version, "1.1.0");
    EXPECT_TRUE(foreign.engine().received().empty());
    EXPECT_FALSE(client.is_open());
    EXPECT_FALSE(client.port_name);
    // Every probe let go of its port.
    for (const char* tty : {"ttyACM2", "ttyACM3", "ttyACM4", "ttyACM10"}) {
        EXPECT_NO_THROW(serial::open_serial_port(port(tty), {})) << tty;
    }
}

TEST_F(Discovery, ProbesHaveTheReplyBoundFromTheFirstByte) {
    set_test_limit(10);  // its waits are bounded well inside this
    // A probe waits 500 ms here, so that the late reply has room on both sides of the bound
    // it must not be given: its replies' bound is 0.5 + 0.356 s from their first byte.
    vqcli::Waits waits = QUICK_WAITS;
    waits.probe_timeout_ms = 500;
    QuickWaits quick(waits);
    // INFO reply begins at 400 of the probe's 500 ms and ends at 1040: 184 ms after a bound
    // counted from the query (0.856 s) would have ended it, 216 ms inside its own.
    vqsim::AdapterConfig late;
    late.at.fault = vqsim::AtFault::slow;
    late.at.only_command = "AT+INFO?";
    late.at.delay_ms = 400;
    late.at.byte_ms = 40;
    attach("ttyACM0", late);
    vqsim::AdapterConfig trickle;  // its INFO reply a byte every 100 ms, without end
    trickle.at.fault = vqsim::AtFault::trickle;
    trickle.at.byte_ms = 100;
    attach("ttyACM1", trickle);

    VqcliClient client;
    Stopwatch watch;
    auto records = client.discover();
    // 1.04 s for the late reply, 0.86 s for the trickle's bound.
    EXPECT_LT(watch.seconds(), 2.4);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].port, port("ttyACM0"));
    EXPECT_EQ(records[0].version, "1.1.0");
}

TEST_F(Discovery, SelectsByNameUidOrBoth) {
    attach("ttyACM0", named("bench", "00112233445566778899AABB"));
    attach("ttyACM1", named("", "0011223344556677889900CC"));
    attach("ttyACM2", named("bench", "0011223344556677889900DD"));

    struct Case {
        std::optional<std::string> name, uid;
        std::string result;  // port, or the error
    };
    const Case cases[] = {
        {"", std::nullopt, port("ttyACM1")},
        {std::nullopt, "00112233445566778899aabb", port("ttyACM0")},
        {"bench", "0011223344556677889900dd", port("ttyACM2")},
        {"bench", std::nullopt,
         "设备匹配数量为 2，请用 vqcli list 查看，并用唯一 UID 或串口选择：" + port("ttyACM0") +
             ", " + port("ttyACM2")},
        {"nobody", std::nullopt,
         "设备匹配数量为 0，请用 vqcli list 查看，并用唯一 UID 或串口选择："},
        {"", "00112233445566778899AABB",
         "设备匹配数量为 0，请用 vqcli list 查看，并用唯一 UID 或串口选择："},
    };
    for (const Case& c : cases) {
        VqcliClient client;
        std::string got;
        try {
            got = client.select_device(c.name, c.uid);
            EXPECT_EQ(client.port_name, got);
        } catch (const vqcli::Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.result);
    }
}

TEST_F(Discovery, AutoDetectNeedsExactlyOne) {
    VqcliClient none;
    EXPECT_FALSE(none.auto_detect());

    attach("ttyACM0");
    VqcliClient one;
    EXPECT_EQ(one.auto_detect(), port("ttyACM0"));
    EXPECT_EQ(one.port_name, port("ttyACM0"));

    attach("ttyACM1");
    VqcliClient two;
    try {
        two.auto_detect();
        FAIL();
    } catch (const vqcli::Error& e) {
        EXPECT_EQ(std::string(e.what()), "发现多个 VQ，请用 --port、--uid 或 --name 选择：" +
                                             port("ttyACM0") + ", " + port("ttyACM1"));
    }
}

TEST_F(Discovery, AStreamingDeviceOnTheSameUsbIdIsSkippedWithinItsBound) {
    set_test_limit(5);  // its waits are bounded well inside this
    attach("ttyACM0", with_fault(vqsim::AtFault::endless));
    attach("ttyACM1");
    VqcliClient client;
    Stopwatch watch;
    auto records = client.discover();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].port, port("ttyACM1"));
    EXPECT_LT(watch.seconds(), 1.5);
}
