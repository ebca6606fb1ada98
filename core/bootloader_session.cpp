// Sending a running adapter into its bootloader, and the upgrade session itself.
#include <chrono>

#include "bootloader_client.hpp"
#include "common/byte_order.hpp"
#include "common/errors.hpp"
#include "common/trace.hpp"
#include "host/process.hpp"
#include "product.hpp"
#include "serial/interrupt.hpp"
#include "usb_place.hpp"
#include "waits.hpp"

namespace vqcli {

namespace {

constexpr serial::Seconds TRIGGER_READ_TIMEOUT{0.5};
constexpr serial::Seconds TRIGGER_WRITE_TIMEOUT{1.0};
constexpr serial::Seconds SESSION_WRITE_TIMEOUT{2.0};
// How long the answer to the trigger's line end is waited for: an application answers at
// once, and an answer that comes later is dropped with the session's first discard.
constexpr serial::Seconds LINE_END_REPLY_WAIT{0.2};
// An application's answer is one short line; more is not kept.
constexpr std::size_t MAX_TRIGGER_REPLY = 256;

}  // namespace

// Between the look at the port's name and this open, the name can pass to another device (an
// adapter plugged in, or one of several restarting at once): the open port itself is checked,
// before its lines are touched and before anything is written.
std::unique_ptr<serial::SerialPort> BootloaderClient::_open_quiet(
    const std::string& name, serial::Seconds read_timeout, serial::Seconds write_timeout,
    const std::optional<serial::UsbDevice>& device) {
    // `vqcli list` beside an upgrade holds each port for the time of one probe, up to about a
    // second on a bootloader (which does not answer AT): the upgrade waits for it rather than
    // fail half-way, between the trigger and the session.
    serial::PortSettings settings{baudrate, read_timeout, write_timeout,
                                  std::chrono::milliseconds(waits().busy_port_ms)};
    // Once the trigger went, the bootloader's port may be missing for a moment under the
    // adapter's name (Windows binding the restarted device): it is waited for as a busy one.
    settings.wait_for_missing_name = _triggered;
    auto port = _open_serial_port(name, settings);
    if (device) _require_usb_place(*port, name, *device);
    port->set_dtr(false);
    port->set_rts(false);
    port->discard_input();
    port->discard_output();
    return port;
}

TriggeredPort BootloaderClient::trigger_bootloader(const std::string& port_name,
                                                   const std::optional<serial::UsbDevice>& chosen) {
    _require_available();
    // No reply to the request is read: the adapter restarts.
    auto port = _open_quiet(port_name, TRIGGER_READ_TIMEOUT, TRIGGER_WRITE_TIMEOUT, chosen);
    TriggeredPort trigger;
    // Taken while the adapter is still there: it leaves the bus once it has the request.
    trigger.device = port->usb_device();
    trigger.line_end_answered = _end_line(*port, LINE_END_REPLY_WAIT);
    port->set_timeouts(TRIGGER_READ_TIMEOUT, TRIGGER_WRITE_TIMEOUT);
    port->write(std::string("AT+BOOT=1\r\n"));
    _triggered = true;
    try {
        port->flush();
    } catch (const serial::DisconnectedError&) {
        // Every byte was taken: an adapter that leaves the bus before the queue is seen
        // empty is doing what it was asked to.
        return trigger;
    }
    trigger.held = std::move(port);
    return trigger;
}

void BootloaderClient::pause_after_trigger(TriggeredPort& trigger, serial::Seconds pause) const {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(pause);
    // What the port brings meanwhile is not judged: an answer to an earlier command, or to
    // the line end, may still be on its way. Only the port going away is looked for.
    while (trigger.held) {
        const auto left = std::chrono::duration_cast<serial::Seconds>(end - Clock::now());
        if (left <= serial::Seconds::zero()) break;
        try {
            trigger.held->set_timeouts(left, TRIGGER_WRITE_TIMEOUT);
            trigger.held->read(MAX_TRIGGER_REPLY);
        } catch (const serial::InterruptedError&) {
            throw;
        } catch (const serial::SerialError&) {
            // The adapter left the bus to restart: its old port is nothing to hold.
            trigger.held.reset();
        }
    }
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (rest.count() > 0) host::pause_ms(static_cast<int>(rest.count()));
}

// An application takes the bytes of a packet for the start of a line; it refuses the line
// once it ends. The answer, if one comes within the bound, is read and dropped, so that the
// next command finds an empty line buffer. A bootloader holds the two bytes and refuses the
// next packet as misframed, which _hello() allows for. True when a line came back.
bool BootloaderClient::_end_line(serial::SerialPort& port, serial::Seconds wait) {
    port.set_timeouts(wait, TRIGGER_WRITE_TIMEOUT);
    port.write(std::string("\r\n"));
    const auto line = port.read_line(MAX_TRIGGER_REPLY, wait);
    port.discard_input();
    return !line.empty() && line.back() == '\n';
}

BootloaderClient::AfterHello BootloaderClient::_end_line_after_hello(serial::SerialPort& port,
                                                                     serial::Seconds wait) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
    port.write(std::string("\r\n"));
    std::vector<std::uint8_t> got;
    AfterHello after;
    // Bytes at a time rather than a line: a late packet has no line end to wait for.
    while (got.size() < MAX_TRIGGER_REPLY) {
        const auto left = std::chrono::duration_cast<serial::Seconds>(end - Clock::now());
        if (left <= serial::Seconds::zero()) break;
        port.set_timeouts(left, TRIGGER_WRITE_TIMEOUT);
        const auto chunk = port.read(MAX_TRIGGER_REPLY - got.size());
        if (chunk.empty()) break;
        got.insert(got.end(), chunk.begin(), chunk.end());
        after.packet = got.size() >= 3 &&
                       byte_order::load_le16(std::span(got).subspan(0, 2)) == PACKET_MAGIC &&
                       got[2] == PROTOCOL_VERSION;
        after.line = !after.packet && got.back() == '\n';
        if (after.packet || after.line) break;
    }
    port.discard_input();
    return after;
}

// A bootloader may hold bytes sent to it before this session (an AT command, a line end):
// HELLO then arrives misframed and is refused. HELLO changes nothing, so after a refusal it
// goes once more. An application takes HELLO for the start of a line and stays silent: the
// line is ended, so that what comes next is not read as part of it.
void BootloaderClient::_hello(serial::SerialPort& port, SessionContext& context) const {
    BootPacket reply;
    for (int attempt = 0;; ++attempt) {
        serial::check_interrupt();
        const auto hello_sent = std::chrono::steady_clock::now();
        _send_packet(port, OP_HELLO, 0, {});
        try {
            reply = _read_packet(port);
        } catch (const serial::InterruptedError&) {
            // Ended while HELLO waited: where it went to an application, its bytes would
            // begin the next command's line. The line end goes out only where it takes no
            // wait; the answer comes after this run and the next one's open drops it.
            if (!context.bootloader_answered) {
                try {
                    port.write(std::string("\r\n"));
                } catch (const serial::SerialError&) {
                }
            }
            throw;
        } catch (const NoBootloaderReplyError& e) {
            if (!context.bootloader_answered && e.received() == 0) {
                // As long as any reply of this session: a slow application's answer must not
                // be left for the next command to read.
                try {
                    const AfterHello after =
                        _end_line_after_hello(port, serial::Seconds(timeout_s));
                    context.application_answered = after.line;
                    if (after.packet) {
                        context.bootloader_late_ms =
                            static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - hello_sent)
                                                  .count());
                    }
                } catch (const serial::InterruptedError&) {
                    throw;
                } catch (const serial::SerialError&) {
                    // The timeout is the failure to report.
                }
            }
            throw;
        }
        context.bootloader_answered = true;
        if (reply.opcode != OP_NACK || attempt == 1) break;
        port.discard_input();
    }
    _expect_ack(reply, OP_HELLO);
}

void BootloaderClient::upgrade(const std::string& port_name,
                               const std::filesystem::path& firmware_path, const LogCallback& log,
                               const std::optional<serial::UsbDevice>& device) {
    _require_available();
    const FirmwarePackage package = _load_firmware_package(firmware_path);
    SessionContext context;
    context.device = device;
    upgrade(port_name, package, log, context);
}

void BootloaderClient::upgrade(const std::string& port_name, const FirmwarePackage& package,
                               const LogCallback& log, SessionContext& context) {
    _require_available();
    const auto payload = package.payload();
    std::unique_ptr<serial::SerialPort> port = std::move(context.held);
    if (port && port->name() == port_name && port->still_named()) {
        if (trace::on()) trace::line("session: on the port held since the trigger");
        port->set_timeouts(serial::Seconds(timeout_s), SESSION_WRITE_TIMEOUT);
        port->discard_input();
        port->discard_output();
    } else {
        port.reset();
        port = _open_quiet(port_name, serial::Seconds(timeout_s), SESSION_WRITE_TIMEOUT,
                           context.device);
    }

    // Ctrl-C is seen before every step, not only inside the waits for the port.
    auto exchange = [&](std::uint8_t opcode, std::size_t sequence,
                        std::span<const std::uint8_t> body) {
        serial::check_interrupt();
        _send_packet(*port, opcode, sequence, body);
        _expect_ack(_read_packet(*port), opcode);
    };

    _log(log, "[BOOT] HELLO");
    _hello(*port, context);
    _log(log, "[BOOT] PREPARE");
    exchange(OP_PREPARE, 1, package.header());

    std::vector<std::uint8_t> block(4 + BLOCK_SIZE);
    const std::string total = std::to_string(payload.size());
    for (std::size_t offset = 0, index = 0; offset < payload.size();
         offset += BLOCK_SIZE, ++index) {
        const std::size_t length = std::min(BLOCK_SIZE, payload.size() - offset);
        block.resize(4 + length);
        byte_order::store_le32(block, static_cast<std::uint32_t>(offset));
        std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(offset), length,
                    block.begin() + 4);
        exchange(OP_WRITE, index, block);
        _log(log, "[BOOT] WRITE " + std::to_string(offset + length) + "/" + total);
    }

    _log(log, "[BOOT] VERIFY");
    exchange(OP_VERIFY, 0, {});
    _log(log, "[BOOT] COMMIT");
    exchange(OP_COMMIT, 0, {});
    context.committed = true;
    _log(log, "[BOOT] REBOOT");
    exchange(OP_REBOOT, 0, {});
    port->close();
}

}  // namespace vqcli
