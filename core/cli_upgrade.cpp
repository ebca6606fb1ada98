// vqcli upgrade: validate the package, send the adapter into its bootloader, write the package.
#include "cli_upgrade.hpp"

#include <chrono>
#include <filesystem>
#include <optional>

#include "audit_log.hpp"
#include "bootloader_client.hpp"
#include "cli_output.hpp"
#include "common/errors.hpp"
#include "common/trace.hpp"
#include "config.hpp"
#include "error_codes.hpp"
#include "help_format.hpp"
#include "hints.hpp"
#include "host/paths.hpp"
#include "host/process.hpp"
#include "host/trace_output.hpp"
#include "port_choice.hpp"
#include "product.hpp"
#include "rack_upgrade.hpp"
#include "serial/interrupt.hpp"
#include "text.hpp"
#include "upgrade_events.hpp"
#include "upgrade_plan.hpp"
#include "upgrade_progress.hpp"
#include "usage_error.hpp"
#include "waits.hpp"

namespace vqcli {

std::unique_ptr<CLI::App> build_upgrade_parser(UpgradeOptions& o) {
    auto app = _new_parser("升级 " + product::PRODUCT_NAME + " 固件", "vqcli upgrade");
    app->add_option("firmware", o.firmware, "加密 .vup 升级包")->required();
    app->add_flag("--bootloader", o.bootloader,
                  "仅有 BL 或已处于 Bootloader 时直接升级，需指定 --port");
    add_selection_options(*app, o, &o.repeated);
    _add_integer_option(*app, "--baudrate", o.baudrate, 1, MAX_BAUDRATE);
    // A session's every reply is waited for this long: below MIN_SESSION_TIMEOUT_MS no
    // bootloader can answer, and the trigger would leave the adapter in it for nothing.
    _add_integer_option(*app, "--timeout", o.timeout, MIN_SESSION_TIMEOUT_MS, MAX_TIMEOUT_MS);
    o.wait_opt = add_wait_option(*app, o.wait_ms);
    CLI::Option* all = app->add_flag("--all", o.all, "升级找到的每个适配器");
    all->excludes(o.port_opt)->excludes(o.name_opt)->excludes(o.uid_opt);
    o.jobs_opt = _add_integer_option(*app, "--jobs", o.jobs, 1, MAX_JOBS);
    o.jobs_opt->description("同时升级的适配器数，默认全部");
    app->add_flag("--skip-same", o.skip_same, "已是升级包版本的适配器不升级");
    app->add_flag("--verify", o.verify, "重启后确认适配器运行的是升级包的版本");
    app->add_flag("--dry-run", o.dry_run, "只检查并说明升级包，以及将对所选适配器做什么，不升级");
    add_jsonl_option(*app, o.jsonl);
    add_log_option(*app, o.log);
    return app;
}

namespace {

// What a failure's report needs to know of how far the upgrade came.
struct UpgradeState {
    std::optional<VqcliClient> client;
    bool selected = false;  // by discovery, which may have skipped ports
    AdapterUpgrade adapter;
    // The audit record, once the adapter is chosen, and what it says of the package.
    std::optional<AuditRecord> record;
    std::chrono::steady_clock::time_point started;
};

// With an audit log: the package's facts, from the bytes checked.
void audit_package(const UpgradeOptions& o, const FirmwarePackage& package, UpgradeState& state) {
    if (_audit_log() == nullptr) return;
    state.record.emplace();
    const AuditPackage facts = _audit_package(o.firmware, package.bytes);
    state.record->package = facts.name;
    state.record->size = facts.size;
    state.record->sha256 = facts.sha256;
    state.record->to =
        BootloaderClient::_describe(package, path_from_utf8(o.firmware)).version_text;
}

// With an audit log: the adapter chosen on `port` (`ask`: it answers AT), from here timed.
void audit_adapter(const UpgradeOptions& o, const std::string& port, bool ask,
                   UpgradeState& state) {
    if (!state.record) return;
    const VqcliClient asker(o.baudrate, o.timeout);
    AuditRecord adapter = _audit_adapter(
        "upgrade", port, state.client ? state.client->chosen_record : std::nullopt, asker, ask);
    adapter.package = state.record->package;
    adapter.size = state.record->size;
    adapter.sha256 = state.record->sha256;
    adapter.to = state.record->to;
    state.record = std::move(adapter);
    state.record->port = port;
    state.started = std::chrono::steady_clock::now();
}

// The record, once: an upgrade that ends before an adapter is chosen changed none.
void audit_result(UpgradeState& state, const std::exception* failure) {
    if (!state.record || state.record->result.size() > 0 || state.record->port.empty()) return;
    _audit_result(*state.record, failure);
    state.record->ms = _ms_since(state.started);
    _audit_log()->write(*state.record);
}

// The adapter's port, chosen as for any other command; it is closed again before the trigger.
std::string select(const UpgradeOptions& o, UpgradeState& state) {
    state.client.emplace(
        _port_client(o.port, o.baudrate, o.timeout, o.by_name(), o.by_uid(), o.wait_ms));
    const std::string port = *state.client->port_name;
    if (o.by_discovery()) {
        _require_certain_choice(o.firmware, port, state.client->discovery_outcomes,
                                {o.baudrate, o.timeout});
    }
    state.selected = true;
    state.client->close_port();
    audit_adapter(o, port, true, state);
    return port;
}

// The error, then the hint that fits how far the upgrade came: the state the session found
// the adapter in once the trigger went out or the session began, else what a named port's
// failure says of it.
int report_failure(const std::exception& e, const UpgradeOptions& o, UpgradeState& state,
                   std::ostream& err) {
    const int status = _report_error(e, err);
    const std::optional<std::string> named = o.bootloader ? std::optional(o.port) : std::nullopt;
    if (const std::string hint =
            _session_hint(e, o.firmware, state.adapter, named, {o.baudrate, o.timeout});
        !hint.empty()) {
        _print_hint(hint, err);
    } else if (!state.adapter.triggered && !o.port.empty()) {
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
    if (o.bootloader && o.rack()) {
        return _usage_error(*app,
                            "--bootloader 只能用于一个 --port，不能与 --all、--jobs、"
                            "--skip-same、--verify 或多个适配器同用",
                            err);
    }
    // A bootloader answers no AT: there is no version to read and nothing to wait for.
    if (o.bootloader && (o.dry_run || o.wait_opt->count() > 0)) {
        return _usage_error(*app, "--bootloader 不能与 --wait 或 --dry-run 同用", err);
    }
    if (o.bootloader && o.port.empty()) {
        return _usage_error(*app, "--bootloader 需要 --port 指定 Bootloader 串口", err);
    }
    // A dry run changes nothing: it has no record to keep.
    if (o.dry_run) return _run_dry_run(o, out, err);
    // Opened before anything else: a log that cannot take the records refuses the run
    // before any adapter is touched.
    std::unique_ptr<AuditLog> audit;
    try {
        audit = AuditLog::open(o.log.given(), host::environment_variable("VQCLI_LOG"));
    } catch (const std::exception& e) {
        return _report_error(e, err);
    }
    const AuditLogScope logging(audit.get());
    if (o.rack()) return _finish_audit_log(_run_rack_upgrade(o, out, err), err);

    BootloaderClient bootloader(o.baudrate, static_cast<double>(o.timeout) / 1000.0);
    // From here to the end of the upgrade, a reader that stops taking its output (a pager
    // showing its first page) costs progress lines, never the session: each line has the
    // trace's bound, and what is not taken by then is lost and said once.
    const StreamBound bound{std::chrono::milliseconds(host::TRACE_LINE_BOUND_MS)};
    Progress progress(out, err, interactive && !o.jsonl);
    UpgradeState state;
    int status = 0;
    // The adapter the upgrade is about, once it is chosen (with --bootloader: the port named).
    // A failure before that is the run's own; after it, the adapter's result.
    std::optional<EventAdapter> adapter;
    std::size_t total = 0;
    const LogCallback log = [&](const std::string& line) {
        if (!o.jsonl) {
            progress.line(line);
        } else if (const std::string event = _progress_event(*adapter, line, total);
                   !event.empty()) {
            progress.line(event);
        }
    };
    try {
        const auto firmware = path_from_utf8(o.firmware);
        const FirmwarePackage package = _validated_package(bootloader, firmware);
        audit_package(o, package, state);
        const std::string version = BootloaderClient::_describe(package, firmware).version_text;
        total = package.payload().size();
        std::string port = o.port;
        if (!o.bootloader) {
            const std::string chosen = select(o, state);
            adapter = EventAdapter{chosen, state.client->chosen_record};
            port = _enter_bootloader(bootloader, chosen, state.client->port_device, state.adapter,
                                     log);
        } else {
            audit_adapter(o, port, false, state);
            adapter = EventAdapter{port, std::nullopt};
            if (trace::on()) {
                trace::line("bootloader port: " + port + " (--bootloader: the name as given)");
            }
        }
        serial::check_interrupt();
        bootloader.upgrade(port, package, log, state.adapter.session);
        audit_result(state, nullptr);
        progress.finish();
        if (o.jsonl) {
            out << _result_event(*adapter, {AdapterResult::Status::ok, version, "", ""})
                << std::endl;
        } else {
            out << "升级成功" << std::endl;
        }
        progress.count_dropped(out);
    } catch (const std::exception& e) {
        audit_result(state, &e);
        progress.finish();
        if (o.jsonl && adapter) {
            // The adapter's result tells a script of the failure; the error event is for a
            // run that reached no adapter.
            {
                const JsonLinesScope result_instead(nullptr);
                status = report_failure(e, o, state, err);
            }
            out << _result_event(*adapter, {AdapterResult::Status::failed, std::nullopt,
                                            _error_code(e), e.what()})
                << std::endl;
        } else {
            status = report_failure(e, o, state, err);
        }
        progress.count_dropped(err);
    }
    state.adapter.session.held.reset();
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
    return _finish_audit_log(status, err);
}

}  // namespace vqcli
