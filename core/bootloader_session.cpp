// Sending a running adapter into its bootloader, and the upgrade session itself.
#include "bootloader_client.hpp"
#include "common/byte_order.hpp"
#include "common/errors.hpp"
#include "product.hpp"
#include "serial/interrupt.hpp"
#include "usb_place.hpp"

namespace vqcli {

namespace {

constexpr serial::Seconds TRIGGER_READ_TIMEOUT{0.5};
constexpr serial::Seconds TRIGGER_WRITE_TIMEOUT{1.0};
constexpr serial::Seconds SESSION_WRITE_TIMEOUT{2.0};
// `vqcli list` beside an upgrade holds each port for the time of one probe, up to about a
// second on a bootloader (which does not answer AT): the upgrade waits for it rather than
// fail half-way, between the trigger and the session.
constexpr serial::Seconds PORT_BUSY_WAIT{3.0};

}  // namespace

// Between the look at the port's name and this open, the name can pass to another device (an
// adapter plugged in, or one of several restarting at once): the open port itself is checked,
// before its lines are touched and before anything is written.
std::unique_ptr<serial::SerialPort> BootloaderClient::_open_quiet(
    const std::string& name, serial::Seconds read_timeout, serial::Seconds write_timeout,
    const std::optional<serial::UsbDevice>& device) {
    serial::PortSettings settings{baudrate, read_timeout, write_timeout, PORT_BUSY_WAIT};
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

std::optional<serial::UsbDevice> BootloaderClient::trigger_bootloader(
    const std::string& port_name, const std::optional<serial::UsbDevice>& chosen) {
    _require_available();
    // The port closes when this returns, whichever way. No reply is read: the adapter restarts.
    auto port = _open_quiet(port_name, TRIGGER_READ_TIMEOUT, TRIGGER_WRITE_TIMEOUT, chosen);
    // Taken while the adapter is still there: it leaves the bus once it has the request.
    const std::optional<serial::UsbDevice> device = port->usb_device();
    port->write(std::string("AT+BOOT=1\r\n"));
    _triggered = true;
    try {
        port->flush();
    } catch (const serial::DisconnectedError&) {
        // Every byte was taken: an adapter that leaves the bus before the queue is seen
        // empty is doing what it was asked to.
        return device;
    }
    port->close();
    return device;
}

void BootloaderClient::upgrade(const std::string& port_name,
                               const std::filesystem::path& firmware_path, const LogCallback& log,
                               const std::optional<serial::UsbDevice>& device) {
    _require_available();
    const FirmwarePackage package = _load_firmware_package(firmware_path);
    const auto payload = package.payload();
    auto port = _open_quiet(port_name, serial::Seconds(timeout_s), SESSION_WRITE_TIMEOUT, device);

    // Ctrl-C is seen before every step, not only inside the waits for the port.
    auto exchange = [&](std::uint8_t opcode, std::size_t sequence,
                        std::span<const std::uint8_t> body) {
        serial::check_interrupt();
        _send_packet(*port, opcode, sequence, body);
        _expect_ack(_read_packet(*port), opcode);
    };

    _log(log, "[BOOT] HELLO");
    exchange(OP_HELLO, 0, {});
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
    _log(log, "[BOOT] REBOOT");
    exchange(OP_REBOOT, 0, {});
    port->close();
}

}  // namespace vqcli
