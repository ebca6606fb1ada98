// The second look at a port that stayed silent: what it can still tell apart, within a bound
// of its own, before the hint is chosen. A slow adapter's reply arrives late and can be
// waited for (and must be read away, or the next command takes it for its own answer, as the
// protocol has no echo); a bootloader answers its HELLO; another process that has the port
// open reads the replies away (port_facts.hpp). It sends what the protocol does not prescribe
// (HELLO, a line end), and only to a port that has already failed.
#include <algorithm>

#include "bootloader_client.hpp"
#include "common/byte_order.hpp"
#include "common/trace.hpp"
#include "port_facts.hpp"
#include "serial/interrupt.hpp"
#include "vqcli_client.hpp"
#include "waits.hpp"

namespace vqcli {

namespace {

using Clock = std::chrono::steady_clock;

// Every write of the look is two to eight bytes: one that cannot go out at once is given up.
constexpr serial::Seconds LOOK_WRITE_TIMEOUT{0.2};
// Once late bytes come, the rest of their line (or packet) is read for at most this long.
constexpr std::chrono::milliseconds LATE_REST{500};
// An application's answer to the line end is one short line.
constexpr std::size_t MAX_LINE_END_REPLY = 256;

serial::Seconds until(Clock::time_point end) {
    return std::max(serial::Seconds::zero(),
                    std::chrono::duration_cast<serial::Seconds>(end - Clock::now()));
}

long ms_between(Clock::time_point from, Clock::time_point to) {
    return static_cast<long>(std::chrono::duration<double, std::milli>(to - from).count() + 0.5);
}

bool begins_packet(const std::vector<std::uint8_t>& b) {
    return b.size() >= 3 && b[0] == 0x56 && b[1] == 0x56 && b[2] == PROTOCOL_VERSION;
}

// A line's LF, or a packet's header and payload.
bool whole(const std::vector<std::uint8_t>& b) {
    if (begins_packet(b)) {
        return b.size() >= PACKET_HEADER_SIZE &&
               b.size() >= PACKET_HEADER_SIZE + byte_order::load_le16(std::span(b).subspan(6, 2));
    }
    return std::find(b.begin(), b.end(), '\n') != b.end();
}

// The rest of what began to come late, until it is whole or `end`; then whatever else is
// there is dropped with it.
void read_rest(serial::SerialPort& port, std::vector<std::uint8_t>& got, Clock::time_point end) {
    while (!whole(got) && got.size() < VqcliClient::MAX_REPLY_BYTES) {
        const serial::Seconds left = until(end);
        if (left <= serial::Seconds::zero()) break;
        port.set_timeouts(left, LOOK_WRITE_TIMEOUT);
        const std::vector<std::uint8_t> more = port.read(VqcliClient::MAX_REPLY_BYTES - got.size());
        if (more.empty()) break;
        got.insert(got.end(), more.begin(), more.end());
    }
    port.discard_input();
}

void trace_look(const serial::SerialPort& port, const std::string& text) {
    if (trace::on()) trace::line("second look " + port.name() + ": " + text);
}

}  // namespace

SecondLook VqcliClient::_look_again(serial::SerialPort& port, Clock::time_point sent,
                                    Clock::time_point silent_since, bool ask_bootloader) {
    SecondLook look;
    look.waited_ms = waits().late_reply_ms;
    look.finding = SecondLook::Finding::nothing;
    bool hello_out = false;
    try {
        // From when the wait ran out: what came meanwhile is in the port's buffer already.
        const auto late_end = silent_since + std::chrono::milliseconds(waits().late_reply_ms);
        port.set_timeouts(until(late_end), LOOK_WRITE_TIMEOUT);
        std::vector<std::uint8_t> got = port.read(MAX_REPLY_BYTES);
        if (!got.empty()) {
            const auto first = Clock::now();
            look.late_ms = ms_between(sent, first);
            read_rest(port, got, first + LATE_REST);
            const bool packet = begins_packet(got);
            look.finding =
                packet ? SecondLook::Finding::bootloader : SecondLook::Finding::late_reply;
            trace_look(port, std::string(packet ? "a bootloader packet" : "a reply") + " " +
                                 std::to_string(look.late_ms) + " ms after the command");
            return look;
        }
        if (!ask_bootloader) {
            trace_look(port, "nothing within " + std::to_string(look.waited_ms) + " ms more");
            return look;
        }
        port.set_timeouts(std::chrono::milliseconds(waits().hello_probe_ms), LOOK_WRITE_TIMEOUT);
        look.asked = hello_out = true;
        BootloaderClient::_send_packet(port, OP_HELLO, 0, {});
        try {
            const BootPacket reply = BootloaderClient::_read_packet(port);
            if (reply.opcode == OP_ACK || reply.opcode == OP_NACK) {
                port.discard_input();
                look.finding = SecondLook::Finding::bootloader;
                look.hello = true;
                trace_look(port, "a bootloader answered HELLO");
                return look;
            }
        } catch (const NoBootloaderReplyError&) {
        } catch (const BadBootloaderReplyError&) {
            // Bytes that are no packet: a reply later than the late wait, dropped below.
        }
        // An application takes HELLO for the start of a line: the line is ended, so that the
        // next command does not begin with it, and its answer is read away.
        port.discard_input();
        port.set_timeouts(std::chrono::milliseconds(waits().line_end_ms), LOOK_WRITE_TIMEOUT);
        port.write(std::string("\r\n"));
        hello_out = false;
        const std::vector<std::uint8_t> line =
            port.read_line(MAX_LINE_END_REPLY, std::chrono::milliseconds(waits().line_end_ms));
        port.discard_input();
        if (!line.empty() && line.back() == '\n') look.finding = SecondLook::Finding::application;
        trace_look(port, look.finding == SecondLook::Finding::application
                             ? "HELLO unanswered, the line end after it answered"
                             : "nothing, to the late wait, HELLO and the line end");
    } catch (const serial::InterruptedError&) {
        // Ended while HELLO waited: its bytes would begin the next command's line. The line
        // end goes out only where it takes no wait; the next open drops its answer.
        if (hello_out) {
            try {
                port.set_timeouts(serial::Seconds::zero(), serial::Seconds::zero());
                port.write(std::string("\r\n"));
            } catch (const serial::SerialError&) {
            }
        }
        throw;
    } catch (const serial::SerialError& e) {
        // The port went away or would not take the bytes: what was seen so far stands.
        trace_look(port, std::string("ended: ") + e.what());
    }
    return look;
}

SecondLook VqcliClient::_look(bool ask_bootloader) {
    const PortHolders holders = port_holders({*port_name}).front();
    if (!holders.processes.empty()) {
        SecondLook look;
        look.finding = SecondLook::Finding::reader;
        if (trace::on()) trace::line("second look " + *port_name + ": another process reads it");
        return look;
    }
    return _look_again(*_port, _sent_at, _silent_since, ask_bootloader);
}

SecondLook VqcliClient::second_look() {
    if (!is_open() || _looked) return {};
    _looked = true;
    // Another vendor's device is no adapter: none of what the look tells apart bears on it.
    const std::optional<serial::PortInfo> self = enumerated_port(*port_name, serial::list_ports());
    if (self && self->vid && self->pid && !(*self->vid == USB_VID && *self->pid == USB_PID)) {
        return {};
    }
    return _look(true);
}

}  // namespace vqcli
