/*
 * Builds the one-line JSON objects an upgrade writes with --jsonl: progress, result, summary,
 * package and plan events. Most strings from outside (port, uid, alias, versions, file names,
 * messages) pass through text::printable before json::quote, so control bytes and invalid UTF-8 in
 * them arrive as \xNN text. Adapter facts come from the optional DeviceRecord and are JSON null
 * where discovery read none. A progress event is chosen by matching the line's beginning against
 * the STAGES table.
 */
#include "upgrade_events.hpp"

#include <charconv>

#include "json.hpp"
#include "text.hpp"

namespace vqcli {

namespace {

// How far a step is, in payload bytes: nothing yet, what its line says, or all of it.
enum class Done { none, counted, all };

// One row of STAGES: a line beginning with `line` becomes a progress event with stage `token`, and
// `done` picks how its done count is set.
struct Stage {
    std::string_view line;  // the progress line's beginning
    std::string_view token;
    Done done;
};

// Every line the upgrade's progress shows, in the order they come.
constexpr Stage STAGES[] = {
    {"请求进入 Bootloader：", "trigger", Done::none},
    {"Bootloader 串口：", "bootloader-port", Done::none},
    {"[BOOT] HELLO", "hello", Done::none},
    {"[BOOT] PREPARE", "prepare", Done::none},
    {"[BOOT] WRITE ", "write", Done::counted},
    {"[BOOT] VERIFY", "verify", Done::all},
    {"[BOOT] COMMIT", "commit", Done::all},
    {"[BOOT] REBOOT", "reboot", Done::all},
};

// The uid as a JSON string when discovery read a record; JSON null otherwise.
std::string uid_of(const EventAdapter& a) {
    return a.record ? json::quote(text::printable(a.record->uid)) : json::null;
}

// The same for any string member of DeviceRecord, picked by pointer to member, e.g.
// &DeviceRecord::name for the alias.
std::string field_of(const EventAdapter& a, std::string DeviceRecord::*field) {
    return a.record ? json::quote(text::printable((*a.record).*field)) : json::null;
}

}  // namespace

// Ceiling division: 2 * BLOCK_SIZE + 1 bytes give 3 blocks, and 0 bytes give 0.
std::size_t _block_count(std::size_t payload_size) {
    return (payload_size + BLOCK_SIZE - 1) / BLOCK_SIZE;
}

std::string _progress_event(const EventAdapter& adapter, const std::string& line,
                            std::size_t total) {
    // The first row whose beginning the line has decides the event.
    for (const Stage& s : STAGES) {
        if (!line.starts_with(s.line)) continue;
        // none gives 0 and all gives total, so verify, commit and reboot report the whole payload
        // as done.
        std::size_t done = s.done == Done::all ? total : 0;
        if (s.done == Done::counted) {
            const char* first = line.data() + s.line.size();
            // Parses the decimal number right after "[BOOT] WRITE ", stopping at the first
            // non-digit: "[BOOT] WRITE 2048/8192" gives 2048. With no digits, or a number out of
            // range, from_chars leaves done at 0.
            std::from_chars(first, line.data() + line.size(), done);
        }
        return json::object({{"event", json::quote("progress")},
                             {"port", json::quote(text::printable(adapter.port))},
                             {"uid", uid_of(adapter)},
                             {"stage", json::quote(s.token)},
                             {"done", json::number(static_cast<long long>(done))},
                             {"total", json::number(static_cast<long long>(total))}});
    }
    // A line that matches no stage is no step, and gives the empty string.
    return "";
}

// Status maps to "ok", "failed" or "skipped"; code and message are filled only for a failure, to
// is null where the version is not known, and from is the version discovery read, null without a
// record.
std::string _result_event(const EventAdapter& adapter, const AdapterResult& r) {
    using Status = AdapterResult::Status;
    const bool failed = r.status == Status::failed;
    const char* status = r.status == Status::ok ? "ok" : failed ? "failed" : "skipped";
    return json::object(
        {{"event", json::quote("result")},
         {"port", json::quote(text::printable(adapter.port))},
         {"uid", uid_of(adapter)},
         {"alias", field_of(adapter, &DeviceRecord::name)},
         {"status", json::quote(status)},
         {"from", field_of(adapter, &DeviceRecord::version)},
         {"to", r.to ? json::quote(text::printable(*r.to)) : json::null},
         {"code", failed ? json::quote(r.code) : json::null},
         {"message", failed ? json::quote(text::printable(r.message)) : json::null}});
}

std::string _summary_event(std::size_t ok, std::size_t skipped, std::size_t failed) {
    return json::object({{"event", json::quote("summary")},
                         {"ok", json::number(static_cast<long long>(ok))},
                         {"skipped", json::number(static_cast<long long>(skipped))},
                         {"failed", json::number(static_cast<long long>(failed))}});
}

// blocks is derived from payload_size with _block_count; the header's own block_size is reported
// beside it, not used for the count.
std::string _package_event(const FirmwareInfo& i) {
    return json::object(
        {{"event", json::quote("package")},
         {"file_name", json::quote(text::printable(i.file_name))},
         {"file_type", json::quote(text::printable(i.file_type))},
         {"file_size", json::number(static_cast<long long>(i.file_size))},
         {"product_text", json::quote(text::printable(i.product_text))},
         {"version_text", json::quote(text::printable(i.version_text))},
         {"app_base", json::number(i.app_base)},
         {"payload_size", json::number(i.payload_size)},
         {"block_size", json::number(i.block_size)},
         {"blocks", json::number(static_cast<long long>(_block_count(i.payload_size)))},
         {"encryption", json::quote(i.encryption)},
         {"payload_crc32", json::number(i.payload_crc32)}});
}

// The record is always present here, so uid and alias come from `a`; from and to are always
// strings, never null as in a result event.
std::string _plan_event(const DeviceRecord& a, const std::string& to, bool skip) {
    const EventAdapter adapter{a.port, a};
    return json::object({{"event", json::quote("plan")},
                         {"port", json::quote(text::printable(a.port))},
                         {"uid", uid_of(adapter)},
                         {"alias", field_of(adapter, &DeviceRecord::name)},
                         {"from", json::quote(text::printable(a.version))},
                         {"to", json::quote(text::printable(to))},
                         {"action", json::quote(skip ? "skip" : "upgrade")}});
}

}  // namespace vqcli
