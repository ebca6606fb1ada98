// A rack in one command: the adapters chosen, their sessions side by side, a result each.
#include "rack_upgrade.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "audit_log.hpp"
#include "bootloader_client.hpp"
#include "cli_output.hpp"
#include "common/errors.hpp"
#include "common/trace.hpp"
#include "error_codes.hpp"
#include "hints.hpp"
#include "host/paths.hpp"
#include "host/process.hpp"
#include "host/trace_output.hpp"
#include "port_choice.hpp"
#include "product.hpp"
#include "serial/interrupt.hpp"
#include "text.hpp"
#include "upgrade_events.hpp"
#include "upgrade_progress.hpp"
#include "vqcli_client.hpp"
#include "waits.hpp"

namespace vqcli {

namespace {

using Clock = std::chrono::steady_clock;

// After REBOOT, how often the adapter is looked for while --verify waits for it.
constexpr int VERIFY_POLL_MS = 200;

struct Outcome {
    enum class Kind { not_started, ok, skipped, failed };
    Kind kind = Kind::not_started;
    std::string to;    // the version it runs now (ok: the package's, or what --verify read)
    std::string code;  // a failure's token, for its result event and the audit log
    std::string message;
    std::string hint;
};

// Lines from several sessions at once: each whole, named by its adapter's port, and written
// by the main thread alone. The bound on a stalled standard output interrupts a write with a
// signal that only the writing thread can be sure to get; a session never waits on a reader.
class RackOutput {
public:
    RackOutput(std::ostream& out, std::ostream& err, bool jsonl)
        : _progress(out, err, false), _jsonl(jsonl) {}

    // The payload's size, which the progress events count against; before the sessions start.
    void set_total(std::size_t total) { _total = total; }
    void line(const DeviceRecord& adapter, const std::string& text) {
        std::string line = _jsonl ? _progress_event({adapter.port, adapter}, text, _total)
                                  : "[" + adapter.port + "] " + text;
        if (line.empty()) return;
        {
            const std::lock_guard lock(_mutex);
            _lines.push_back(std::move(line));
        }
        _changed.notify_one();
    }
    // The sessions have ended: the main thread writes what is left and returns.
    void close() {
        {
            const std::lock_guard lock(_mutex);
            _closed = true;
        }
        _changed.notify_one();
    }
    // On the main thread: writes the lines as they come, until close().
    void pump() {
        std::unique_lock lock(_mutex);
        for (;;) {
            _changed.wait(lock, [this] { return _closed || !_lines.empty(); });
            std::deque<std::string> lines;
            lines.swap(_lines);
            const bool closed = _closed;
            lock.unlock();
            for (const std::string& l : lines) {
                try {
                    _progress.line(l);
                } catch (const std::exception&) {
                    // Ctrl-C cut a write short: the sessions see it themselves.
                }
            }
            if (closed) return;
            lock.lock();
        }
    }
    Progress& progress() { return _progress; }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<std::string> _lines;
    bool _closed = false;
    Progress _progress;
    const bool _jsonl;
    std::size_t _total = 0;
};

// The adapters the options name, each once, in the order they were named (for --all, in
// the order discovery found them). A value that does not select exactly one adapter refuses
// the run before anything is sent to any of them.
std::vector<DeviceRecord> chosen_adapters(const UpgradeOptions& o, VqcliClient& finder) {
    const std::vector<DeviceRecord> found = finder.discover();
    if (o.all) return found;
    std::vector<DeviceRecord> chosen;
    const auto add = [&chosen](const DeviceRecord& r) {
        const bool known = std::any_of(chosen.begin(), chosen.end(),
                                       [&r](const DeviceRecord& c) { return c.port == r.port; });
        if (!known) chosen.push_back(r);
    };
    const auto one_of = [&](const std::string& option, const std::string& value, auto matches) {
        std::vector<DeviceRecord> hits;
        std::copy_if(found.begin(), found.end(), std::back_inserter(hits), matches);
        if (hits.size() != 1) {
            std::string ports;
            for (const DeviceRecord& r : hits)
                ports += (ports.empty() ? "" : ", ") + r.port;
            std::string message = option + " " + text::printable(value) + " 匹配到 " +
                                  std::to_string(hits.size()) + " 个适配器" +
                                  (ports.empty() ? "" : "：" + ports) +
                                  "；没有向任何适配器发送升级请求";
            std::string hint = _selection_hint(found, finder.discovery_outcomes);
            if (hits.empty()) throw NoDeviceError(std::move(message), std::move(hint));
            throw AmbiguousDeviceError(std::move(message), std::move(hint));
        }
        add(hits.front());
    };
    for (const std::string& port : o.repeated.ports) {
        // A port named that discovery did not list (not a USB port, or named otherwise) is
        // asked itself, as a command on it would be.
        const bool listed = std::any_of(found.begin(), found.end(),
                                        [&port](const DeviceRecord& r) { return r.port == port; });
        if (!listed) {
            std::vector<DeviceRecord> asked;
            const ProbeOutcome outcome = finder.probe(port, asked);
            if (asked.empty()) {
                throw NoDeviceError("--port " + text::printable(port) + " 上没有找到 " +
                                    product::PRODUCT_NAME + "（" + text::printable(outcome.detail) +
                                    "）；没有向任何适配器发送升级请求");
            }
            add(asked.front());
            continue;
        }
        one_of("--port", port, [&port](const DeviceRecord& r) { return r.port == port; });
    }
    for (const std::string& name : o.repeated.names) {
        one_of("--name", name, [&name](const DeviceRecord& r) { return r.name == name; });
    }
    for (const std::string& uid : o.repeated.uids) {
        one_of("--uid", uid, [&uid](const DeviceRecord& r) {
            return text::to_upper_ascii(r.uid) == text::to_upper_ascii(uid);
        });
    }
    return chosen;
}

// The version the adapter runs once it is back from REBOOT: it is looked for where the
// trigger found it (its USB place, else its port) until it answers AT+INFO? as the same
// adapter (its UID), within waits().verify_ms.
std::string version_after_reboot(const UpgradeOptions& o, const DeviceRecord& adapter) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(waits().verify_ms);
    std::string last = "没有找到它的串口";
    while (Clock::now() < deadline) {
        serial::check_interrupt();
        const std::optional<std::string> port =
            adapter.usb ? serial::port_of_usb_device(*adapter.usb) : std::optional(adapter.port);
        if (port) {
            VqcliClient client(o.baudrate, o.timeout);
            client.set_port(*port);
            client.port_device = adapter.usb;
            try {
                const std::string info =
                    client.send_command("AT+INFO?", waits().probe_timeout_ms).response;
                const std::string uid =
                    client.send_command("AT+UID?", waits().probe_timeout_ms).response;
                client.close_port();
                const DeviceRecord now = VqcliClient::_device_record(*port, info, uid, "");
                if (!VqcliClient::_is_adapter_info(info)) {
                    last = "串口 " + *port + " 对 AT+INFO? 的响应不是 " + product::PRODUCT_NAME;
                } else if (!adapter.uid.empty() &&
                           text::to_upper_ascii(now.uid) != text::to_upper_ascii(adapter.uid)) {
                    last = "串口 " + *port + " 上是另一个适配器（UID " + text::printable(now.uid) +
                           "）";
                } else {
                    return now.version;
                }
            } catch (const serial::InterruptedError&) {
                throw;
            } catch (const std::exception& e) {
                last = e.what();
            }
        }
        host::pause_ms(VERIFY_POLL_MS);
    }
    throw Error("REBOOT 后 " + std::to_string(waits().verify_ms) + " ms 内没有找到回到应用程序的 " +
                    product::PRODUCT_NAME + "（最后一次：" + last + "）",
                "它若仍未出现，请拔下再插上它，再用 vqcli list 查看它的版本");
}

// One adapter's whole way: skipped, or triggered, written and, with --verify, read back.
Outcome upgrade_one(const UpgradeOptions& o, const DeviceRecord& adapter,
                    const FirmwarePackage& package, const std::string& version,
                    RackOutput& output) {
    Outcome outcome;
    if (serial::interrupt_requested()) return outcome;
    if (o.skip_same && adapter.version == version) {
        outcome.kind = Outcome::Kind::skipped;
        outcome.to = adapter.version;
        return outcome;
    }
    BootloaderClient bootloader(o.baudrate, static_cast<double>(o.timeout) / 1000.0);
    AdapterUpgrade state;
    bool written = false;  // the session ended with REBOOT acknowledged
    const LogCallback log = [&output, &adapter](const std::string& line) {
        output.line(adapter, line);
    };
    try {
        const std::string port =
            _enter_bootloader(bootloader, adapter.port, adapter.usb, state, log);
        serial::check_interrupt();
        bootloader.upgrade(port, package, log, state.session);
        state.session.held.reset();
        written = true;
        outcome.to = version;
        if (o.verify) {
            outcome.to = version_after_reboot(o, adapter);
            if (outcome.to != version) {
                throw Error("REBOOT 后它运行的是 " + text::printable(outcome.to) +
                                "，不是升级包的 " + text::printable(version),
                            "新固件没有生效：再升级一次；仍是如此时，请检查升级包是否适用于它");
            }
        }
        outcome.kind = Outcome::Kind::ok;
    } catch (const std::exception& e) {
        state.session.held.reset();
        outcome.kind = Outcome::Kind::failed;
        outcome.code = _error_code(e);
        outcome.message = e.what();
        if (const auto* error = dynamic_cast<const Error*>(&e)) outcome.hint = error->hint();
        if (written && dynamic_cast<const serial::InterruptedError*>(&e)) {
            outcome.hint =
                "REBOOT 已被应答，新固件已写入；它重启后的版本本次运行没有看到：用 "
                "vqcli list 查看";
        }
        const std::string measured =
            written ? ""
                    : _session_hint(e, o.firmware, state, std::nullopt, {o.baudrate, o.timeout});
        if (!measured.empty()) {
            outcome.hint += (outcome.hint.empty() ? "" : "\n") + measured;
        }
    }
    return outcome;
}

// With an audit log: the adapter's record, as soon as its outcome is known. One that Ctrl-C
// kept from starting is recorded as failed: the rack's summary counts it so.
void audit_outcome(const DeviceRecord& adapter, const Outcome& r,
                   const std::optional<AuditPackage>& package, const std::string& version,
                   Clock::time_point started) {
    AuditLog* log = _audit_log();
    if (log == nullptr) return;
    AuditRecord record = _audit_adapter("upgrade", adapter.port, adapter, VqcliClient(), false);
    record.to = version;
    if (package) {
        record.package = package->name;
        record.size = package->size;
        record.sha256 = package->sha256;
    }
    switch (r.kind) {
        case Outcome::Kind::ok: record.result = "ok"; break;
        case Outcome::Kind::skipped: record.result = "skipped"; break;
        case Outcome::Kind::failed:
            record.result = "failed";
            record.code = r.code;
            break;
        case Outcome::Kind::not_started:
            record.result = "failed";
            record.code = "interrupted";
            break;
    }
    record.ms = _ms_since(started);
    log->write(record);
}

std::string result_line(const DeviceRecord& a, const Outcome& r) {
    const std::string who = "[" + a.port + "] ";
    const std::string facts = _adapter_facts(a);
    const std::string from = text::printable(a.version);
    switch (r.kind) {
        case Outcome::Kind::ok:
            return who + "成功：" + facts + "，" + from + " → " + text::printable(r.to);
        case Outcome::Kind::skipped: return who + "跳过：" + facts + "，已是 " + from;
        case Outcome::Kind::failed: return who + "失败：" + facts + "，" + from + "：" + r.message;
        case Outcome::Kind::not_started: break;
    }
    return who + "未开始：" + facts + "，" + from + "：操作已中断";
}

std::string result_event(const DeviceRecord& a, const Outcome& r) {
    AdapterResult result;
    switch (r.kind) {
        case Outcome::Kind::ok: result = {AdapterResult::Status::ok, r.to, "", ""}; break;
        case Outcome::Kind::skipped: result = {AdapterResult::Status::skipped, r.to, "", ""}; break;
        case Outcome::Kind::failed:
            result = {AdapterResult::Status::failed, std::nullopt, r.code, r.message};
            break;
        case Outcome::Kind::not_started: {
            const serial::InterruptedError never_begun;
            result = {AdapterResult::Status::failed, std::nullopt, _error_code(never_begun),
                      never_begun.what()};
            break;
        }
    }
    return _result_event({a.port, a}, result);
}

}  // namespace

std::string _adapter_facts(const DeviceRecord& a) {
    return "UID " + (a.uid.empty() ? "未知" : text::printable(a.uid)) + "，别名 " +
           (a.name.empty() ? "（无）" : text::printable(a.name));
}

std::vector<DeviceRecord> _chosen_adapters(const UpgradeOptions& o, VqcliClient& finder) {
    std::vector<DeviceRecord> adapters;
    _look_until_found(o.wait_ms, [&] {
        adapters = chosen_adapters(o, finder);
        if (adapters.empty()) {
            throw NoDeviceError("未找到 " + product::PRODUCT_NAME + " 设备，请使用 --port 指定串口",
                                _discovery_hint(finder.discovery_outcomes));
        }
    });
    return adapters;
}

int _run_rack_upgrade(const UpgradeOptions& o, std::ostream& out, std::ostream& err) {
    const StreamBound bound{std::chrono::milliseconds(host::TRACE_LINE_BOUND_MS)};
    RackOutput output(out, err, o.jsonl);
    BootloaderClient bootloader(o.baudrate, static_cast<double>(o.timeout) / 1000.0);
    std::vector<DeviceRecord> adapters;
    std::vector<Outcome> outcomes;
    int status = 0;
    try {
        const FirmwarePackage package = _validated_package(bootloader, path_from_utf8(o.firmware));
        const std::string version =
            BootloaderClient::_describe(package, path_from_utf8(o.firmware)).version_text;
        const std::optional<AuditPackage> audited =
            _audit_log() ? std::optional(_audit_package(o.firmware, package.bytes)) : std::nullopt;
        output.set_total(package.payload().size());
        VqcliClient finder(o.baudrate, o.timeout);
        adapters = _chosen_adapters(o, finder);
        // With --all, a port with the adapter's USB ID that could not be asked may be one of
        // the rack: it is named, and the run cannot end as if the whole rack were done.
        if (o.all) {
            const std::string skipped = _discovery_hint(finder.discovery_outcomes);
            if (!skipped.empty()) {
                status = 2;
                _print_hint(skipped, err);
            }
        }
        outcomes.resize(adapters.size());
        const std::size_t jobs = std::min<std::size_t>(
            o.jobs > 0 ? static_cast<std::size_t>(o.jobs) : adapters.size(), adapters.size());
        std::atomic<std::size_t> next{0};
        const auto worker = [&] {
            for (std::size_t i; (i = next++) < adapters.size();) {
                const Clock::time_point started = Clock::now();
                outcomes[i] = upgrade_one(o, adapters[i], package, version, output);
                audit_outcome(adapters[i], outcomes[i], audited, version, started);
            }
        };
        std::vector<std::thread> threads;
        std::atomic<std::size_t> running{jobs};
        for (std::size_t j = 0; j < jobs; ++j) {
            threads.emplace_back([&] {
                worker();
                if (--running == 0) output.close();
            });
        }
        output.pump();
        for (std::thread& t : threads)
            t.join();
    } catch (const std::exception& e) {
        output.progress().finish();
        return _report_error(e, err);
    }

    output.progress().finish();
    std::size_t ok = 0, skipped = 0, failed = 0;
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        const Outcome& r = outcomes[i];
        out << (o.jsonl ? result_event(adapters[i], r) : result_line(adapters[i], r)) << std::endl;
        if (r.kind == Outcome::Kind::ok) ++ok;
        if (r.kind == Outcome::Kind::skipped) ++skipped;
        if (r.kind == Outcome::Kind::failed || r.kind == Outcome::Kind::not_started) ++failed;
        if (r.kind == Outcome::Kind::failed) {
            err << "错误：[" << adapters[i].port << "] " << r.message << std::endl;
            _print_hint(r.hint, err);
        }
    }
    if (o.jsonl) {
        out << _summary_event(ok, skipped, failed) << std::endl;
    } else {
        out << "共 " << adapters.size() << " 个适配器：成功 " << ok << "，跳过 " << skipped
            << "，失败 " << failed << std::endl;
    }
    output.progress().count_dropped(out);
    if (serial::interrupt_requested()) return serial::INTERRUPTED_STATUS;
    return failed > 0 ? 2 : status;
}

}  // namespace vqcli
