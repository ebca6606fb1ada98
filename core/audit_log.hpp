// The audit log (--log FILE, or VQCLI_LOG): one JSON line per adapter for every upgrade and
// every alias set, appended to a file that outlives the run. A record names the adapter (its
// port, USB place, UID and alias), what was done to it and with what (the package's name,
// size and SHA-256), and how it ended; every key is in every record, null where the run did
// not know the value.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "host/audit_file.hpp"
#include "vqcli_client.hpp"

namespace vqcli {

// The log cannot be opened or a record could not be written to it.
class AuditLogError : public Error {
public:
    using Error::Error;
};

// What one record holds besides the time, the host and the program's version. "to" is what
// the action aimed at (the package's version; the alias sent), "result" whether it got there.
struct AuditRecord {
    std::string action;  // "upgrade" or "alias"
    std::string port;
    std::optional<std::string> usb, uid, alias, alias_to, from, to;
    std::optional<std::string> package, sha256;
    std::optional<std::uint64_t> size;
    std::string result;  // "ok", "skipped" or "failed"
    std::optional<std::string> code;
    long ms = 0;
};

// The package as the records name it, hashed once per run.
struct AuditPackage {
    std::string name;
    std::uint64_t size = 0;
    std::string sha256;
};

class AuditLog {
public:
    // The log that `option` (--log, given or not) or else `setting` (VQCLI_LOG) names, opened
    // for appending; none when neither names one. Throws AuditLogError when the file cannot
    // be opened or is no regular file: before the run has touched any adapter.
    static std::unique_ptr<AuditLog> open(const std::optional<std::string>& option,
                                          const std::optional<std::string>& setting);

    // Writes the record as one line, from any thread. A record the file does not take is
    // kept, for report_failures.
    void write(const AuditRecord& record);
    // At the end of the run: each record that was not written, said on `err` with the record
    // itself, as an error. Returns whether there was any.
    bool report_failures(std::ostream& err);

    // The record's line, without its line break; `now` is when the result was known.
    static std::string _line(const AuditRecord& record, std::chrono::system_clock::time_point now,
                             const std::optional<std::string>& host);

private:
    AuditLog(std::unique_ptr<host::AuditFile> file, std::string shown);

    std::unique_ptr<host::AuditFile> _file;
    std::string _shown;  // the path as the messages show it
    std::optional<std::string> _host;
    std::mutex _mutex;
    std::vector<std::string> _failures;
};

// While a run that logs lives: the log its commands write to. One per run, as the trace is.
class AuditLogScope {
public:
    explicit AuditLogScope(AuditLog* log);
    ~AuditLogScope();
    AuditLogScope(const AuditLogScope&) = delete;
    AuditLogScope& operator=(const AuditLogScope&) = delete;

private:
    AuditLog* _previous;
};
// The log in force; null when the run keeps none.
AuditLog* _audit_log();

// The package's facts for the records, from the bytes that were checked and will be written.
AuditPackage _audit_package(const std::string& firmware, std::span<const std::uint8_t> bytes);

// The adapter's facts for a record: from discovery's record where the run has one, else
// asked on the port as discovery asks (`ask`: false where the adapter cannot answer AT, as
// in its bootloader). What is not known stays null.
AuditRecord _audit_adapter(const std::string& action, const std::string& port,
                           const std::optional<DeviceRecord>& found, const VqcliClient& asker,
                           bool ask = true);
// Fills the result from how the action ended: ok, or failed with the failure's code.
void _audit_result(AuditRecord& record, const std::exception* failure);

// At the end of a run: a record the log did not take is an error (status 2 where the run
// had not failed otherwise), said with the record itself. Returns the run's status.
int _finish_audit_log(int status, std::ostream& err);

// The milliseconds since `start`.
long _ms_since(std::chrono::steady_clock::time_point start);

}  // namespace vqcli
