// vqcli upgrade: validate the package, send the adapter into its bootloader, write the package.
#include "cli_upgrade.hpp"

#include <chrono>
#include <filesystem>
#include <optional>

#include "bootloader_client.hpp"
#include "cli_output.hpp"
#include "common/errors.hpp"
#include "common/trace.hpp"
#include "config.hpp"
#include "help_format.hpp"
#include "hints.hpp"
#include "host/paths.hpp"
#include "host/process.hpp"
#include "host/trace_output.hpp"
#include "port_choice.hpp"
#include "product.hpp"
#include "serial/interrupt.hpp"
#include "usage_error.hpp"
#include "waits.hpp"

namespace vqcli {

namespace {

// The upgrade's progress lines. On a terminal the WRITE lines, one per KiB, are redrawn in
// place and the line is ended before whatever comes next; elsewhere every line stands as it is.
// Output that cannot be shown (a closed pipe, a full disk) never stops the upgrade: an
// adapter left half-written is worse than a lost progress line. It is said once on stderr.
// Ctrl-C is the exception: a write it cut short ends the upgrade like any other wait.
class Progress {
public:
    Progress(std::ostream& out, std::ostream& err, bool in_place)
        : _out(out), _err(err), _in_place(in_place) {}

    void line(const std::string& text) {
        if (_in_place && text.rfind("[BOOT] WRITE ", 0) == 0) {
            _out << '\r' << text << std::flush;
            _open = true;
        } else {
            end();
            _out << text << std::endl;
        }
        if (!_out && serial::interrupt_requested()) _throw_output_failure();
        if (!_out && !_warned) {
            _warned = true;
            _err << "无法显示升级进度（" << _output_failure_message() << "），升级继续进行"
                 << std::endl;
        }
    }

    // Before anything else is printed (an error on standard error included).
    void end() {
        if (_open) {
            _out << std::endl;
            _open = false;
        }
    }

private:
    std::ostream& _out;
    std::ostream& _err;
    bool _in_place;
    bool _open = false;
    bool _warned = false;
};

constexpr int LATE_POLL_MS = 50;

// The bound on the standard streams, for as long as it lives.
class StreamBound {
public:
    explicit StreamBound(std::chrono::milliseconds bound) { host::bound_standard_streams(bound); }
    ~StreamBound() { host::bound_standard_streams(std::nullopt); }
    StreamBound(const StreamBound&) = delete;
    StreamBound& operator=(const StreamBound&) = delete;
};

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

std::unique_ptr<CLI::App> build_upgrade_parser(UpgradeOptions& o) {
    auto app =
        std::make_unique<CLI::App>("升级 " + product::PRODUCT_NAME + " 固件", "vqcli upgrade");
    app->formatter(std::make_shared<HelpFormatter>());
    app->allow_windows_style_options(false);  // as in build_parser
    app->set_help_flag("-h,--help", "显示帮助信息并退出");
    app->add_option("firmware", o.firmware, "加密 .vup 升级包")->required();
    app->add_flag("--bootloader", o.bootloader,
                  "仅有 BL 或已处于 Bootloader 时直接升级，需指定 --port");
    add_selection_options(*app, o);
    _add_integer_option(*app, "--baudrate", o.baudrate, 1, MAX_BAUDRATE);
    _add_integer_option(*app, "--timeout", o.timeout, 0, MAX_TIMEOUT_MS);
    return app;
}

namespace {

// What a failure's report needs to know of how far the upgrade came.
struct UpgradeState {
    std::optional<VqcliClient> client;
    bool selected = false;  // by discovery, which may have skipped ports
    // Once the trigger has gone out, a failure leaves the adapter in its bootloader: the
    // hint names the port it is on (while known) and the command that resumes.
    bool triggered = false;
    std::optional<std::string> resume_port;
    std::optional<serial::UsbDevice> device;  // where the trigger went
};

// The package is checked before any port is opened.
void validate(const BootloaderClient& bootloader, const std::filesystem::path& firmware) {
    try {
        bootloader.inspect_firmware(firmware);
    } catch (const PackageRefusal& e) {
        // Before any port is opened: the hint says so, after the numbers behind the check.
        throw PackageRefusal(e.what(),
                             e.hint() + "；未向 " + product::PRODUCT_NAME + " 发送任何数据");
    }
}

// The adapter's port, chosen as for any other command; it is closed again before the trigger.
std::string select(const UpgradeOptions& o, UpgradeState& state) {
    state.client.emplace(_port_client(o.port, o.baudrate, o.timeout, o.by_name(), o.by_uid()));
    const std::string port = *state.client->port_name;
    if (o.by_discovery()) {
        _require_certain_choice(o.firmware, port, state.client->discovery_outcomes,
                                {o.baudrate, o.timeout});
    }
    state.selected = true;
    state.client->close_port();
    return port;
}

// Sends the adapter on `port` into its bootloader and waits out the pause: the port the
// bootloader is on now. The trigger's device is kept in `state`.
std::string enter_bootloader(BootloaderClient& bootloader, std::string port, UpgradeState& state,
                             Progress& progress) {
    serial::check_interrupt();
    progress.line("请求进入 Bootloader：" + port);
    if (trace::on()) trace::line("trigger: AT+BOOT=1 on " + port);
    state.device = bootloader.trigger_bootloader(port, state.client->port_device);
    state.triggered = true;
    if (!state.device) state.resume_port = port;
    if (trace::on()) {
        trace::line("pause " + std::to_string(waits().bootloader_pause_ms) + " ms");
    }
    host::pause_ms(waits().bootloader_pause_ms);
    if (std::string found = _bootloader_port(port, state.device); found != port) {
        port = found;
        progress.line("Bootloader 串口：" + port);
    }
    state.resume_port = port;
    return port;
}

// The error, then the hint that fits how far the upgrade came: the resume command once the
// trigger went out, else what a named port's failure says of it.
int report_failure(const std::exception& e, const UpgradeOptions& o, UpgradeState& state,
                   std::ostream& err) {
    const int status = _report_error(e, err);
    if (state.triggered) {
        // A name that passed to a device elsewhere (the session refuses such a port) is
        // not the one to resume on.
        if (state.resume_port && state.device) {
            const auto now = serial::usb_device_of(*state.resume_port);
            if (!now || !now->same_place(*state.device)) state.resume_port.reset();
        }
        _print_hint(_resume_hint(o.firmware, state.resume_port, {o.baudrate, o.timeout}), err);
    } else if (!o.port.empty()) {
        _print_hint(_named_port_hint(o.port, e, o.timeout), err);
    }
    return status;
}

}  // namespace

int _run_upgrade(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
                 bool interactive) {
    UpgradeOptions o;
    auto app = build_upgrade_parser(o);
    if (auto status = _parse(*app, argv, out, err)) {
        return *status;
    }
    if (o.bootloader && o.port.empty()) {
        return _usage_error(*app, "--bootloader 需要 --port 指定 Bootloader 串口", err);
    }

    BootloaderClient bootloader(o.baudrate, static_cast<double>(o.timeout) / 1000.0);
    // From here to the end of the upgrade, a reader that stops taking its output (a pager
    // showing its first page) costs a progress line, never the session: each line has the
    // trace's bound, and what is not taken by then is lost and said once.
    const StreamBound bound{std::chrono::milliseconds(host::TRACE_LINE_BOUND_MS)};
    Progress progress(out, err, interactive);
    UpgradeState state;
    int status = 0;
    try {
        const auto firmware = path_from_utf8(o.firmware);
        validate(bootloader, firmware);
        std::string port = o.port;
        if (!o.bootloader) {
            port = enter_bootloader(bootloader, select(o, state), state, progress);
        } else if (trace::on()) {
            trace::line("bootloader port: " + port + " (--bootloader: the name as given)");
        }
        serial::check_interrupt();
        bootloader.upgrade(
            port, firmware, [&progress](const std::string& line) { progress.line(line); },
            state.device);
        progress.line("升级成功");
    } catch (const std::exception& e) {
        progress.end();
        status = report_failure(e, o, state, err);
    }
    if (state.selected) {
        _print_hint(_skipped_hint(*state.client->port_name, state.client->discovery_outcomes), err);
    }
    if (state.client) {
        try {
            state.client->close_port();
        } catch (const std::exception& e) {
            if (status == 0) status = _report_error(e, err);
        }
    }
    return status;
}

}  // namespace vqcli
