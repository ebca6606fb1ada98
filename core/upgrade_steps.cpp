// The trigger, the pause, the bootloader's port and the hint after a failure, for one adapter.
#include "upgrade_steps.hpp"

#include <chrono>
#include <filesystem>

#include "common/errors.hpp"
#include "common/trace.hpp"
#include "hints.hpp"
#include "host/process.hpp"
#include "product.hpp"
#include "serial/interrupt.hpp"
#include "text.hpp"
#include "waits.hpp"

namespace vqcli {

namespace {

constexpr int LATE_POLL_MS = 50;

void trace_choice(const std::string& port, const std::string& why) {
    if (trace::on()) trace::line("bootloader port: " + port + " (" + why + ")");
}

}  // namespace

// Linux hands out ttyACM numbers lowest-free: when several adapters restart at once, or
// another one is plugged in during the pause, the first bootloader to enumerate takes the
// lowest free name, whichever adapter it belongs to. The USB place of the triggered adapter
// decides: its name if that is still there, whatever serial number the bootloader reports;
// else the port the place has now; never a name that a device elsewhere has taken.
std::string _bootloader_port(const std::string& port,
                             const std::optional<serial::UsbDevice>& device) {
    if (!device) {
        trace_choice(port, "not a USB device (or the name follows it): the name as given");
        return port;
    }
    std::optional<serial::UsbDevice> now = serial::usb_device_of(port);
    if (now && now->same_place(*device)) {
        trace_choice(port, "still at USB " + device->path + ", where the trigger went");
        return port;
    }
    std::optional<std::string> moved = serial::port_of_usb_device(*device);
    // A loaded host can enumerate the bootloader after the pause. From the end of the pause,
    // with the name gone from the place and no tty at it yet, the place is checked every
    // LATE_POLL_MS for up to waits().late_bootloader_ms more: the first tty found there ends it
    // and is used; Ctrl-C ends it (130); when the time runs out, nothing was found.
    if (!moved) {
        if (trace::on()) trace::line("bootloader port: waiting for a tty at USB " + device->path);
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(waits().late_bootloader_ms);
        while (!moved && Clock::now() < deadline) {
            host::pause_ms(LATE_POLL_MS);
            moved = serial::port_of_usb_device(*device);
        }
    }
    if (moved) {
        trace_choice(*moved, "USB " + device->path + " has it now; " + port +
                                 (now ? " is at USB " + now->path : " is gone"));
        return *moved;
    }
    if (trace::on()) trace::line("bootloader port: none, USB " + device->path + " has no port");
    now = serial::usb_device_of(port);  // as it is after the wait
    std::error_code ignored;
    const std::string where =
        now ? "现在属于 USB " + now->path + " 上的设备"
            : (std::filesystem::exists(port, ignored) ? "现在不是 USB 设备" : "已不存在");
    throw Error("未找到该 " + product::PRODUCT_NAME + " 的 Bootloader：USB " + device->path +
                " 上没有串口，串口 " + port + " " + where);
}

FirmwarePackage _validated_package(const BootloaderClient& bootloader,
                                   const std::filesystem::path& firmware) {
    try {
        return bootloader._load_firmware_package(firmware);
    } catch (const PackageRefusal& e) {
        // Before any port is opened: the hint says so, after the numbers behind the check.
        throw PackageRefusal(e.what(),
                             e.hint() + "；未向 " + product::PRODUCT_NAME + " 发送任何数据");
    }
}

std::string _enter_bootloader(BootloaderClient& bootloader, std::string port,
                              const std::optional<serial::UsbDevice>& chosen, AdapterUpgrade& state,
                              const LogCallback& log) {
    serial::check_interrupt();
    if (trace::on()) trace::line("trigger: AT+BOOT=1 on " + port);
    TriggeredPort trigger = bootloader.trigger_bootloader(port, chosen);
    // Said once the request went out: a trigger refused before it (a port elsewhere than the
    // adapter found) sent nothing.
    BootloaderClient::_log(log, "请求进入 Bootloader：" + port);
    state.triggered = true;
    state.session.device = trigger.device;
    if (!trigger.device) state.resume_port = port;
    if (trace::on()) {
        trace::line("pause " + std::to_string(waits().bootloader_pause_ms) + " ms" +
                    (trigger.held ? ", holding " + port : ""));
    }
    bootloader.pause_after_trigger(trigger, std::chrono::milliseconds(waits().bootloader_pause_ms));
    if (std::string found = _bootloader_port(port, state.session.device); found != port) {
        port = found;
        BootloaderClient::_log(log, "Bootloader 串口：" + port);
    }
    state.session.held = std::move(trigger.held);
    state.resume_port = port;
    return port;
}

std::string _session_hint(const std::exception& e, const std::string& firmware,
                          AdapterUpgrade& state, const std::optional<std::string>& named_port,
                          const SessionSettings& settings) {
    // A name that passed to a device elsewhere (the session refuses such a port) is not the
    // one to resume on.
    if (state.triggered && state.resume_port && state.session.device) {
        const auto now = serial::usb_device_of(*state.resume_port);
        if (!now || !now->same_place(*state.session.device)) state.resume_port.reset();
    }
    const SessionContext& s = state.session;
    const std::optional<std::string> port = state.resume_port ? state.resume_port : named_port;
    if (s.committed) return _committed_hint(port);
    // The port went away mid-session: where the adapter is now, this run did not see.
    if (dynamic_cast<const serial::DisconnectedError*>(&e) && state.triggered) {
        return _disconnected_hint(port);
    }
    // A --bootloader run that found its bootloader is resumed by the command just run.
    if (s.bootloader_answered) {
        return state.triggered ? _resume_hint(firmware, port, settings) : "";
    }
    if (s.bootloader_late_ms && port) {
        return _late_bootloader_hint(firmware, *port, *s.bootloader_late_ms, settings);
    }
    if (s.application_answered && port) return _application_hint(firmware, *port, settings);
    const bool unanswered = dynamic_cast<const NoBootloaderReplyError*>(&e) != nullptr;
    if (!state.triggered) return unanswered && port ? _silent_port_hint(*port) : "";
    return _unanswered_hint(firmware, port, settings, unanswered);
}

}  // namespace vqcli
