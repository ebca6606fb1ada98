/*
 * Builds the audit log's JSON lines and keeps the log in force for a run. open takes the path from
 * --log, or else from VQCLI_LOG, and opens the file before any adapter is touched. An
 * AuditLogScope makes that log the current one, and command code reaches it through _audit_log.
 * Records are filled by _audit_adapter, _audit_package and _audit_result, and each is written as
 * one line under a mutex. Lines the file refused are kept until _finish_audit_log reports them and
 * raises the run's status.
 */
#include "audit_log.hpp"

#include <cstdio>

#include "cli_options.hpp"
#include "cli_output.hpp"
#include "error_codes.hpp"
#include "host/paths.hpp"
#include "json.hpp"
#include "serial/interrupt.hpp"
#include "sha256.hpp"
#include "text.hpp"

namespace vqcli {

namespace {

// Set by the innermost live AuditLogScope; each scope restores the one before it.
AuditLog* current = nullptr;

// Device text and names as given are data, JSON-escaped: what is no UTF-8 is shown as \xNN, as
// everywhere else, so that the line stays JSON.
std::string text_or_null(const std::optional<std::string>& value) {
    // Unknown values become the bare JSON literal null, not a quoted string.
    return value ? json::quote(text::escape_invalid_utf8(*value)) : "null";
}

std::optional<std::string> known(const std::string& value) {
    // An empty value counts as unknown, so the record shows null rather than "".
    return value.empty() ? std::nullopt : std::optional(value);
}

// UTC, ISO 8601 with milliseconds: 2026-12-18T01:02:03.456Z.
std::string utc_time(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // The time of day is what remains after whole days are cut off; because it is in milliseconds,
    // subseconds() gives the 0–999 millisecond field.
    const auto ms = floor<milliseconds>(now);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss time{ms - day};
    char buf[32];
    std::snprintf(
        buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return buf;
}

}  // namespace

AuditLog::AuditLog(std::unique_ptr<host::AuditFile> file, std::string shown)
    : _file(std::move(file)), _shown(std::move(shown)), _host(host::host_name()) {}

std::unique_ptr<AuditLog> AuditLog::open(const std::optional<std::string>& option,
                                         const std::optional<std::string>& setting) {
    std::string path;
    if (option) {
        // An empty --log is refused, unlike an empty VQCLI_LOG, which means no log.
        if (option->empty()) throw AuditLogError("--log 的文件名不能为空");
        path = *option;
    } else {
        // Unset or blank is no log. cmd's `set VQCLI_LOG=x.log && …` stores "x.log ".
        path = setting ? text::trim(*setting) : "";
        if (path.empty()) return nullptr;
        // cmd keeps the quotes of `set VQCLI_LOG="C:\logs\vq.log"` in the value.
        if (path.size() >= 2 && path.front() == '"' && path.back() == '"') {
            throw AuditLogError("VQCLI_LOG 的值两端带有引号：" + text::printable(path) +
                                "，引号会被当作文件名的一部分（cmd 中请写 set \"VQCLI_LOG=…\"）");
        }
    }
    const std::string shown = text::printable(path);
    host::AuditFileOpen opened = host::open_audit_file(path_from_utf8(path));
    if (!opened.file) {
        throw AuditLogError("无法打开日志文件 " + shown + ": " + opened.refusal,
                            "没有向任何适配器发送数据");
    }
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<AuditLog>(new AuditLog(std::move(opened.file), shown));
}

std::string AuditLog::_line(const AuditRecord& r, std::chrono::system_clock::time_point now,
                            const std::optional<std::string>& host) {
    return json::object(
        {{"time", json::quote(utc_time(now))},
         {"host", text_or_null(host)},
         {"vqcli", json::quote(version_text().substr(version_text().find(' ') + 1))},
         {"action", json::quote(r.action)},
         {"port", json::quote(text::escape_invalid_utf8(r.port))},
         {"usb", text_or_null(r.usb)},
         {"uid", text_or_null(r.uid)},
         {"alias", text_or_null(r.alias)},
         {"alias_to", text_or_null(r.alias_to)},
         {"from", text_or_null(r.from)},
         {"to", text_or_null(r.to)},
         {"package", text_or_null(r.package)},
         {"size", r.size ? std::to_string(*r.size) : "null"},
         {"sha256", text_or_null(r.sha256)},
         {"result", json::quote(r.result)},
         {"code", text_or_null(r.code)},
         {"ms", json::number(r.ms)}});
}

void AuditLog::write(const AuditRecord& record) {
    // The line is built outside the lock, so only the append and the failure list are serialized.
    const std::string line = _line(record, std::chrono::system_clock::now(), _host);
    const std::lock_guard lock(_mutex);
    // append returns an empty string on success, otherwise the reason it failed.
    if (std::string why = _file->append(line + "\n"); !why.empty()) {
        _failures.push_back("无法写入日志文件 " + _shown + ": " + why + "；未写入的记录：" + line);
    }
}

bool AuditLog::report_failures(std::ostream& err) {
    const std::lock_guard lock(_mutex);
    for (const std::string& failure : _failures) {
        // Each kept failure is reported as its own AuditLogError, and the unwritten record is
        // included in the message.
        _report_error(AuditLogError(failure), err);
    }
    return !_failures.empty();
}

AuditLogScope::AuditLogScope(AuditLog* log) : _previous(current) { current = log; }

AuditLogScope::~AuditLogScope() { current = _previous; }

AuditLog* _audit_log() { return current; }

AuditPackage _audit_package(const std::string& firmware, std::span<const std::uint8_t> bytes) {
    // Only the package's file name is recorded, not its directory.
    return {utf8_from_path(path_from_utf8(firmware).filename()), bytes.size(), _sha256_hex(bytes)};
}

AuditRecord _audit_adapter(const std::string& action, const std::string& port,
                           const std::optional<DeviceRecord>& found, const VqcliClient& asker,
                           bool ask) {
    AuditRecord record;
    record.action = action;
    record.port = port;
    std::optional<DeviceRecord> facts = found;
    // The port is asked only when discovery gave no record and the caller allows it.
    if (!facts && ask) {
        try {
            std::vector<DeviceRecord> asked;
            asker.probe(port, asked);
            if (!asked.empty()) facts = asked.front();
        } catch (const serial::InterruptedError&) {
            // An interrupt still ends the run; any other failure to ask just leaves the facts
            // null.
            throw;
        } catch (const std::exception&) {
            // The port's own failure is the action's to report.
        }
    }
    if (facts) {
        record.uid = known(facts->uid);
        record.alias = facts->name;  // "": it has none
        record.from = known(facts->version);
    }
    std::optional<serial::UsbDevice> usb = facts ? facts->usb : std::nullopt;
    // When there are no facts, or they carry no USB place, it is looked up from the port name.
    if (!usb) usb = serial::usb_device_of(port);
    if (usb) record.usb = usb->path;
    return record;
}

void _audit_result(AuditRecord& record, const std::exception* failure) {
    record.result = failure ? "failed" : "ok";
    if (failure) record.code = _error_code(*failure);
}

int _finish_audit_log(int status, std::ostream& err) {
    if (current == nullptr || !current->report_failures(err)) return status;
    // A run that succeeded or ended with status 1 becomes 2, and other statuses are kept, so 0
    // becomes 2 and 3 stays 3.
    return status == 0 || status == 1 ? 2 : status;
}

// duration_cast truncates, so 1.9 ms counts as 1.
long _ms_since(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

}  // namespace vqcli
