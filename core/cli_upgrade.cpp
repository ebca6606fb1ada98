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
#include "text.hpp"
#include "usage_error.hpp"
#include "waits.hpp"

namespace vqcli {

namespace {

// The upgrade's progress lines. On a terminal the WRITE lines, one per KiB, are redrawn in
// place and the line is ended before whatever comes next; elsewhere every line stands as it is.
// Output that cannot be shown (a closed pipe, a full disk, a reader that stopped) never stops
// the upgrade: an adapter left half-written is worse than a lost progress line. It is said
// once on stderr, and the progress lines after it are given up. The last line, the result or
// the error, is still written, with a bound of its own (finish()). Ctrl-C is the exception:
// a write it cut short ends the upgrade like any other wait.
class Progress {
public:
    Progress(std::ostream& out, std::ostream& err, bool in_place)
        : _out(out), _err(err), _in_place(in_place) {}

    void line(const std::string& text) {
        if (_dropped > 0) {
            ++_dropped;
            return;
        }
        if (_in_place && text.rfind("[BOOT] WRITE ", 0) == 0) {
            _out << '\r' << text << std::flush;
            _open = true;
        } else {
            end();
            _out << text << std::endl;
        }
        if (_out) return;
        if (serial::interrupt_requested()) _throw_output_failure();
        ++_dropped;
        _open = false;
        _err << "无法显示升级进度（" << _output_failure_message() << "），升级继续进行"
             << std::endl;
    }

    // Before the last line (a result on standard output, an error on standard error): both
    // streams are taken up again, each write with RESULT_LINE_BOUND.
    void finish() {
        host::bound_standard_streams(RESULT_LINE_BOUND);
        _out.clear();
        _err.clear();
        end();
    }

    // After the last line, once it went out: how many progress lines were given up. A reader
    // that did not take the last line in time is not waited for again.
    void count_dropped(const std::ostream& last) {
        if (_dropped > 0 && last) {
            _err << "升级进度有 " << _dropped << " 行未能显示" << std::endl;
        }
    }

private:
    void end() {
        if (_open) {
            _out << std::endl;
            _open = false;
        }
    }

    // A reader that comes late (a pipe read only once the upgrade is over) still gets the
    // result; one that never comes does not keep the process.
    static constexpr std::chrono::milliseconds RESULT_LINE_BOUND{5000};

    std::ostream& _out;
    std::ostream& _err;
    bool _in_place;
    bool _open = false;
    std::size_t _dropped = 0;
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
    add_version_option(*app);
    app->add_option("firmware", o.firmware, "加密 .vup 升级包")->required();
    app->add_flag("--bootloader", o.bootloader,
                  "仅有 BL 或已处于 Bootloader 时直接升级，需指定 --port");
    add_selection_options(*app, o);
    _add_integer_option(*app, "--baudrate", o.baudrate, 1, MAX_BAUDRATE);
    // A session's every reply is waited for this long: below MIN_SESSION_TIMEOUT_MS no
    // bootloader can answer, and the trigger would leave the adapter in it for nothing.
    _add_integer_option(*app, "--timeout", o.timeout, MIN_SESSION_TIMEOUT_MS, MAX_TIMEOUT_MS);
    add_jsonl_option(*app, o.jsonl);
    return app;
}

namespace {

// What a failure's report needs to know of how far the upgrade came.
struct UpgradeState {
    std::optional<VqcliClient> client;
    bool selected = false;  // by discovery, which may have skipped ports
    // Once the trigger has gone out, the hint names the port the adapter is on (while known)
    // and the state the session found it in.
    bool triggered = false;
    std::optional<std::string> resume_port;
    SessionContext session;
};

// The package is checked before any port is opened, and kept: the session writes the bytes
// that were checked, whatever becomes of the file in the meantime.
FirmwarePackage validate(const BootloaderClient& bootloader,
                         const std::filesystem::path& firmware) {
    try {
        return bootloader._load_firmware_package(firmware);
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

// The application's answer to the request, if it sent one: its first line, trimmed.
std::string first_line(const std::string& reply) {
    return text::trim(reply.substr(0, reply.find('\n')));
}

// Sends the adapter on `port` into its bootloader and waits out the pause: the port the
// bootloader is on now. What the trigger leaves for the session is kept in `state`.
std::string enter_bootloader(BootloaderClient& bootloader, std::string port, UpgradeState& state,
                             Progress& progress) {
    serial::check_interrupt();
    if (trace::on()) trace::line("trigger: AT+BOOT=1 on " + port);
    TriggeredPort trigger = bootloader.trigger_bootloader(port, state.client->port_device);
    // Said once the request went out: a trigger refused before it (a port elsewhere than the
    // adapter found) sent nothing.
    progress.line("请求进入 Bootloader：" + port);
    state.triggered = true;
    state.session.device = trigger.device;
    if (!trigger.device) state.resume_port = port;
    if (trace::on()) {
        trace::line("pause " + std::to_string(waits().bootloader_pause_ms) + " ms" +
                    (trigger.held ? ", holding " + port : ""));
    }
    bootloader.pause_after_trigger(trigger, std::chrono::milliseconds(waits().bootloader_pause_ms));
    if (const std::string answer = first_line(trigger.reply);
        trigger.line_end_answered && text::starts_with(answer, "ERROR")) {
        state.triggered = false;  // it stayed in its application: nothing to resume
        throw Error("串口 " + port + " 上的 " + product::PRODUCT_NAME +
                    " 以 ERROR 回应 "
                    "AT+BOOT=1，没有进入 Bootloader");
    }
    if (std::string found = _bootloader_port(port, state.session.device); found != port) {
        port = found;
        progress.line("Bootloader 串口：" + port);
    }
    state.session.held = std::move(trigger.held);
    state.resume_port = port;
    return port;
}

// The hint that fits what the session found: the state this run measured the adapter in.
std::string session_hint(const std::exception& e, const UpgradeOptions& o, UpgradeState& state) {
    const SessionSettings settings{o.baudrate, o.timeout};
    const SessionContext& s = state.session;
    const std::optional<std::string> port = state.resume_port ? state.resume_port
                                            : o.bootloader    ? std::optional(o.port)
                                                              : std::nullopt;
    if (s.committed) return _committed_hint(port);
    // A --bootloader run that found its bootloader is resumed by the command just run.
    if (s.bootloader_answered) {
        return state.triggered ? _resume_hint(o.firmware, port, settings) : "";
    }
    if (s.application_answered && port) return _application_hint(o.firmware, *port, settings);
    if (!state.triggered) return "";
    const bool unanswered = dynamic_cast<const NoBootloaderReplyError*>(&e) != nullptr;
    return _unanswered_hint(o.firmware, port, settings, unanswered);
}

// The error, then the hint that fits how far the upgrade came: the state the session found
// the adapter in once the trigger went out or the session began, else what a named port's
// failure says of it.
int report_failure(const std::exception& e, const UpgradeOptions& o, UpgradeState& state,
                   std::ostream& err) {
    const int status = _report_error(e, err);
    if (state.triggered) {
        // A name that passed to a device elsewhere (the session refuses such a port) is
        // not the one to resume on.
        if (state.resume_port && state.session.device) {
            const auto now = serial::usb_device_of(*state.resume_port);
            if (!now || !now->same_place(*state.session.device)) state.resume_port.reset();
        }
    }
    if (const std::string hint = session_hint(e, o, state); !hint.empty()) {
        _print_hint(hint, err);
    } else if (!state.triggered && !o.port.empty()) {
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
    const JsonLinesScope events(o.jsonl ? &out : nullptr);
    if (o.bootloader && o.port.empty()) {
        return _usage_error(*app, "--bootloader 需要 --port 指定 Bootloader 串口", err);
    }

    BootloaderClient bootloader(o.baudrate, static_cast<double>(o.timeout) / 1000.0);
    // From here to the end of the upgrade, a reader that stops taking its output (a pager
    // showing its first page) costs progress lines, never the session: each line has the
    // trace's bound, and what is not taken by then is lost and said once.
    const StreamBound bound{std::chrono::milliseconds(host::TRACE_LINE_BOUND_MS)};
    Progress progress(out, err, interactive);
    UpgradeState state;
    int status = 0;
    try {
        const auto firmware = path_from_utf8(o.firmware);
        const FirmwarePackage package = validate(bootloader, firmware);
        std::string port = o.port;
        if (!o.bootloader) {
            port = enter_bootloader(bootloader, select(o, state), state, progress);
        } else if (trace::on()) {
            trace::line("bootloader port: " + port + " (--bootloader: the name as given)");
        }
        serial::check_interrupt();
        bootloader.upgrade(
            port, package, [&progress](const std::string& line) { progress.line(line); },
            state.session);
        progress.finish();
        out << "升级成功" << std::endl;
        progress.count_dropped(out);
    } catch (const std::exception& e) {
        progress.finish();
        status = report_failure(e, o, state, err);
        progress.count_dropped(err);
    }
    state.session.held.reset();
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
