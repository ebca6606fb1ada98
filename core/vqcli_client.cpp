/*
 * Talks AT commands to an adapter over a serial port and finds adapters among the host's ports.
 * discover lists the ports and keeps those with the product's USB IDs. It probes each one with a
 * separate VqcliClient that opens the port, asks AT+INFO?, then AT+UID? and AT+NAME?, and closes
 * it; busy ports are asked again until a shared deadline passes. auto_detect and select_device
 * narrow the records to exactly one and store its port name, USB place and record, and open_port
 * then checks that place on the opened port. send_command opens the port when needed, resets the
 * lines and buffers, writes one line and reads one reply, which _decode_reply turns into text or a
 * typed error.
 */
#include "vqcli_client.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/errors.hpp"
#include "common/trace.hpp"
#include "hints.hpp"
#include "host/process.hpp"
#include "product.hpp"
#include "resume_command.hpp"
#include "text.hpp"
#include "usb_place.hpp"
#include "waits.hpp"

namespace vqcli {

using product::PRODUCT_NAME;

namespace {

// Each write gets up to two seconds, both at open and whenever send_command resets the timeouts;
// only the read timeout follows the command.
constexpr serial::Seconds WRITE_TIMEOUT{2.0};
// A busy port gives no notice when it is let go: discovery asks it again this often.
constexpr int BUSY_RETRY_MS = 20;

// Joins the records' port names only, with `separator` between them and none at either end; an
// empty list gives an empty string.
std::string join(const std::vector<DeviceRecord>& records, const char* separator) {
    std::string out;
    for (const DeviceRecord& r : records) {
        if (!out.empty()) out += separator;
        out += r.port;
    }
    return out;
}

// A port lacking either USB ID is reported as not USB. Otherwise both IDs are printed as four hex
// digits each, e.g. vid 0x12ab and pid 0x3 give "12ab:0003".
void _trace_candidate(const serial::PortInfo& info, bool candidate) {
    std::string text = "discover " + info.name + ": ";
    if (!info.vid || !info.pid) {
        text += "not a USB device, skipped";
    } else {
        char usb_id[16];
        std::snprintf(usb_id, sizeof usb_id, "%04x:%04x", *info.vid, *info.pid);
        text +=
            std::string("USB ") + usb_id + (candidate ? ", candidate" : ", other USB ID, skipped");
    }
    trace::line(text);
}

// One trace line per probed port. `detail` holds the reply, the error text or, for a silent port,
// the query that went unanswered.
void _trace_outcome(const ProbeOutcome& o) {
    using Kind = ProbeOutcome::Kind;
    std::string text = "discover " + o.port + ": ";
    switch (o.kind) {
        case Kind::adapter: text += "adapter " + o.detail; break;
        case Kind::other_device:
            text += "other device, skipped: AT+INFO? answered " + o.detail;
            break;
        case Kind::access_denied:
            text += "cannot open (no permission), skipped: " + o.detail;
            break;
        case Kind::busy: text += "cannot open (busy), skipped: " + o.detail; break;
        case Kind::cannot_open: text += "cannot open, skipped: " + o.detail; break;
        case Kind::silent: text += "silent, skipped: no reply to " + o.detail; break;
        case Kind::bootloader: text += "answered as a bootloader, skipped"; break;
        case Kind::failed: text += "skipped: " + o.detail; break;
    }
    trace::line(text);
}

}  // namespace

// Keeps the command and the time waited for later reports; the message text itself names neither.
NoReplyError::NoReplyError(std::string command, long waited_ms)
    : TimeoutError("等待 " + PRODUCT_NAME + " 响应超时"),
      _command(std::move(command)),
      _waited_ms(waited_ms) {}

VqcliClient::VqcliClient(long baudrate_, long timeout_ms_)
    : baudrate(baudrate_), timeout_ms(timeout_ms_) {}

// The serial layer is built in, so it is always there.
bool VqcliClient::is_available() { return true; }

// Names only, in the order the serial layer lists them; unlike discover, nothing is opened or
// filtered.
std::vector<std::string> VqcliClient::list_ports() const {
    std::vector<std::string> names;
    if (!is_available()) return names;
    for (const serial::PortInfo& info : serial::list_ports()) {
        names.push_back(info.name);
    }
    return names;
}

// A name given directly drops the USB place and record of any earlier discovery, so open_port
// checks no place for it; auto_detect and select_device set both again after calling this.
void VqcliClient::set_port(const std::string& name) {
    port_name = name;
    port_device.reset();
    chosen.reset();
}

bool VqcliClient::is_open() const { return _port && _port->is_open(); }

void VqcliClient::_require_available() const {
    if (!is_available()) {
        throw Error(std::string(serial::LIBRARY_NAME) + " 未安装，无法进行串口通信");
    }
}

void VqcliClient::open_port() {
    _require_available();
    if (!port_name || port_name->empty()) {
        throw Error("尚未选择串口");
    }
    // Opening the same name again keeps the port that is already open; a different name closes the
    // old port first.
    if (is_open()) {
        if (_port->name() == *port_name) return;
        close_port();
    }
    serial::PortSettings settings;
    settings.baudrate = baudrate;
    settings.read_timeout = std::chrono::milliseconds(timeout_ms);
    settings.write_timeout = WRITE_TIMEOUT;
    // Cleared before the open, so a failed open or a failed place check never leaves send_command
    // skipping its reset.
    _fresh_from_open = false;
    auto port = _open_serial_port(*port_name, settings);
    // Checked on the new port before it is kept: on a mismatch the exception leaves `_port`
    // without a port and no line has been set.
    if (port_device) _require_usb_place(*port, *port_name, *port_device);
    _port = std::move(port);
    // DTR and RTS go low and both buffers are emptied; the flag then lets the first send_command
    // skip doing the same again.
    _port->set_dtr(false);
    _port->set_rts(false);
    _port->discard_input();
    _port->discard_output();
    _fresh_from_open = true;
}

std::unique_ptr<serial::SerialPort> VqcliClient::_open_serial_port(
    const std::string& name, const serial::PortSettings& settings) {
    return serial::open_serial_port(name, settings);
}

void VqcliClient::close_port() {
    // Forget the port first: a failing close still leaves the client without one.
    std::unique_ptr<serial::SerialPort> port = std::move(_port);
    if (port && port->is_open()) {
        port->close();
    }
}

CommandResult VqcliClient::send_command(const std::string& command, std::optional<long> timeout) {
    _require_available();
    if (!port_name || port_name->empty()) {
        throw Error("尚未选择串口");
    }
    // No timeout or 0 falls back to timeout_ms: with timeout_ms at 1000, a timeout of 0 waits 1000
    // ms and a timeout of 300 waits 300 ms.
    long effective_ms = timeout && *timeout != 0 ? *timeout : timeout_ms;
    const serial::Seconds effective = std::chrono::milliseconds(effective_ms);
    // Opens when the port is closed or when port_name changed after the open; open_port does the
    // USB place check.
    if (!is_open()) {
        open_port();
    } else if (_port->name() != *port_name) {
        open_port();
    }
    // The read timeout of this command replaces whatever an earlier command set.
    _port->set_timeouts(effective, WRITE_TIMEOUT);
    // A late reply to an earlier command may be waiting: each command starts on settled lines
    // and empty buffers. The first one after open_port finds them so already.
    if (!_fresh_from_open) {
        _port->set_dtr(false);
        _port->set_rts(false);
        _port->discard_input();
        _port->discard_output();
    }
    // Only the first command after an open skips the reset.
    _fresh_from_open = false;

    // The text is checked only after the open and the reset, so an empty or multi-line command has
    // already cleared the buffers when ValueError is thrown.
    std::string trimmed = text::trim(command);
    if (trimmed.empty()) {
        throw ValueError("AT 指令不能为空");
    }
    if (trimmed.find_first_of("\r\n") != std::string::npos) {
        throw ValueError("一次只能发送一条 AT 指令");
    }
    _require_utf8(trimmed);
    // Exactly one CR LF ends the line that is sent.
    _port->write(trimmed + "\r\n");

    // At most MAX_REPLY_BYTES are read before the deadline; an empty result means nothing came,
    // reported with the trimmed command and the milliseconds waited.
    auto line = _port->read_line(MAX_REPLY_BYTES, _reply_deadline(effective, baudrate));
    if (line.empty()) throw NoReplyError(trimmed, effective_ms);
    return {trimmed, _decode_reply(line, *port_name)};
}

void VqcliClient::_require_utf8(const std::string& command) {
    if (!text::is_valid_utf8(command)) {
        throw ValueError("AT 指令不是有效的 UTF-8 文本");
    }
}

// Adds the time a full reply takes at ten bits per byte: at 115200 baud, N bytes add N × 10 /
// 115200 s to the read timeout. A baudrate of 0 or less counts as 1, so there is no division by
// zero.
serial::Seconds VqcliClient::_reply_deadline(serial::Seconds read_timeout, long baudrate) {
    return read_timeout + serial::Seconds(static_cast<double>(MAX_REPLY_BYTES) * 10.0 /
                                          static_cast<double>(std::max(baudrate, 1L)));
}

std::string VqcliClient::_decode_reply(const std::vector<std::uint8_t>& line,
                                       const std::string& port) {
    // An empty line raises NoReplyError here too, with no command and 0 ms.
    if (line.empty()) {
        throw NoReplyError("", 0);
    }
    // A reply that starts with these three bytes is taken as a bootloader packet rather than an AT
    // reply; the error carries the command that resumes the upgrade on this port.
    if (line.size() >= 3 && line[0] == 0x56 && line[1] == 0x56 && line[2] == 0x01) {
        throw BootloaderReplyError(
            "串口 " + port + " 上的 " + PRODUCT_NAME +
            " 以 Bootloader 数据包响应，它正处于 Bootloader 中；继续升级请运行：" +
            resume_command(std::nullopt, port));
    }
    // A full buffer without a final newline was cut off at the limit, so it is refused as not the
    // adapter's reply.
    if (line.size() >= MAX_REPLY_BYTES && line.back() != '\n') {
        throw BadReplyError("串口 " + port + " 的响应已达 " + std::to_string(MAX_REPLY_BYTES) +
                            " 字节仍无换行，不是 " + PRODUCT_NAME + " 的响应");
    }
    std::string decoded;
    try {
        // Invalid UTF-8 becomes a BadReplyError that carries the decoder's message.
        decoded = text::decode_utf8_strict(line);
    } catch (const Error& e) {
        throw BadReplyError(e.what());
    }
    std::string response = text::trim(decoded);
    // A reply of nothing but whitespace counts as a timeout, not as a reply.
    if (response.empty()) {
        throw TimeoutError(PRODUCT_NAME + " 返回空响应");
    }
    return response;
}

bool VqcliClient::_is_adapter_info(const std::string& info) {
    // Adapters are recognised only by these two model prefixes, each ending in a comma.
    return text::starts_with(info, "VQ HUB R3,") || text::starts_with(info, "VQ-M1,");
}

DeviceRecord VqcliClient::_device_record(const std::string& port, const std::string& info,
                                         const std::string& uid, const std::string& name) {
    DeviceRecord record;
    record.port = port;
    // A UID reply that begins with ERROR leaves the UID empty.
    record.uid = text::starts_with(uid, "ERROR") ? "" : uid;
    // The name is kept only when quoted, and then without its quotes; an unquoted reply or a lone
    // quote leaves it empty.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
        record.name = name.substr(1, name.size() - 2);
    }
    // The info is split at its first two commas: "VQ-M1,2.1,x" gives model "VQ-M1" and version
    // "2.1"; with one comma the version is the rest of the text; with none, the whole text is the
    // model and the version stays empty.
    const std::size_t first = info.find(',');
    const std::size_t second =
        first == std::string::npos ? std::string::npos : info.find(',', first + 1);
    record.model = info.substr(0, first);
    if (first != std::string::npos) {
        record.version = info.substr(
            first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    }
    return record;
}

ProbeOutcome VqcliClient::_probe(const std::string& port,
                                 std::vector<DeviceRecord>& records) const {
    using Kind = ProbeOutcome::Kind;
    // A separate client with the same settings, so probing never touches this client's port or
    // selection.
    VqcliClient probe(baudrate, timeout_ms);
    probe.set_port(port);
    ProbeOutcome outcome;
    outcome.port = port;
    outcome.query = "AT+INFO?";
    // Starts as the probe wait; discover sets it to the busy wait for a port that stays busy.
    outcome.wait_ms = waits().probe_timeout_ms;
    // Records each query before sending it, so a failure names the query that was in flight.
    const auto ask = [&](const char* query) {
        outcome.query = query;
        return probe.send_command(query, waits().probe_timeout_ms).response;
    };
    const auto refused = [&](Kind kind, const std::exception& e) {
        outcome.kind = kind;
        outcome.detail = outcome.error = e.what();
        return outcome;
    };
    try {
        try {
            probe.open_port();
        } catch (const serial::AccessDeniedError& e) {
            return refused(Kind::access_denied, e);
        } catch (const serial::PortBusyError& e) {
            return refused(Kind::busy, e);
        } catch (const serial::InterruptedError&) {
            throw;
        } catch (const std::exception& e) {
            return refused(Kind::cannot_open, e);
        }
        // Where the port that is asked is, while it is open: the name may pass to another
        // device later.
        const std::optional<serial::UsbDevice> usb = probe._port->usb_device();
        std::string reply = ask("AT+INFO?");
        // An adapter never refuses AT+INFO? for itself: an ERROR is its refusal of a line that
        // bytes left in its line buffer began (a greeting of a run that was killed), which
        // this query ended. Asked once more, it answers.
        if (text::starts_with(reply, "ERROR")) reply = ask("AT+INFO?");
        outcome.info = reply;
        if (_is_adapter_info(reply)) {
            // UID and name are asked only of a recognised adapter; if either query fails, no
            // record is pushed.
            std::string uid = ask("AT+UID?");
            std::string name = ask("AT+NAME?");
            records.push_back(_device_record(port, reply, uid, name));
            // The USB place comes from the port while it was open, not from the later listing.
            records.back().usb = usb;
            const DeviceRecord& r = records.back();
            outcome.kind = Kind::adapter;
            outcome.detail = r.model + " " + r.version + ", UID " + r.uid;
        } else {
            outcome.kind = Kind::other_device;
            outcome.detail = reply;
        }
    } catch (const serial::InterruptedError&) {
        probe.close_port();
        throw;
    } catch (const NoReplyError&) {
        outcome.kind = Kind::silent;
        outcome.detail = outcome.query;
    } catch (const BootloaderReplyError& e) {
        outcome.kind = Kind::bootloader;
        outcome.detail = outcome.error = e.what();
    } catch (const std::exception& e) {
        // A port that fails any query is not an adapter we can use; try the next.
        outcome.kind = Kind::failed;
        outcome.error = e.what();
        outcome.detail = outcome.query + ": " + outcome.error;
    }
    try {
        probe.close_port();
    } catch (const std::exception&) {
    }
    return outcome;
}

std::vector<DeviceRecord> VqcliClient::discover() {
    // Outcomes of an earlier run are dropped first, so discovery_outcomes reflects only this call,
    // even when the serial layer is unavailable.
    discovery_outcomes.clear();
    if (!is_available()) return {};
    const std::vector<serial::PortInfo> ports = serial::list_ports();
    if (trace::on()) trace::line("discover: " + std::to_string(ports.size()) + " serial ports");
    // What each candidate port gave, in the order of the ports.
    struct Asked {
        ProbeOutcome outcome;
        std::vector<DeviceRecord> records;
    };
    std::vector<Asked> asked;
    for (const serial::PortInfo& info : ports) {
        // Both IDs must match; a port missing either one is skipped.
        const bool candidate = info.vid == USB_VID && info.pid == USB_PID;
        if (trace::on()) _trace_candidate(info, candidate);
        if (!candidate) {
            continue;
        }
        Asked a;
        a.outcome = _probe(info.name, a.records);
        // Busy outcomes are traced later, once the port opens or once the wait ends.
        if (trace::on() && a.outcome.kind != ProbeOutcome::Kind::busy) _trace_outcome(a.outcome);
        asked.push_back(std::move(a));
    }
    // Another vqcli's probe holds a port for a moment (two discoveries side by side, a list
    // beside a command): each busy port is asked again until it opens or, for all of them
    // together, the busy wait has passed.
    const auto is_busy = [](const Asked& a) { return a.outcome.kind == ProbeOutcome::Kind::busy; };
    using Clock = std::chrono::steady_clock;
    // One deadline for all busy ports together: with busy_port_ms at 500, three busy ports are not
    // given 1500 ms. The deadline is only checked between rounds, so the last round may run past
    // it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(waits().busy_port_ms);
    while (std::any_of(asked.begin(), asked.end(), is_busy) && Clock::now() < deadline) {
        host::pause_ms(BUSY_RETRY_MS);
        for (Asked& a : asked) {
            if (!is_busy(a)) continue;
            // A busy probe returns before pushing anything, so passing the same records again adds
            // no duplicates.
            a.outcome = _probe(a.outcome.port, a.records);
            if (trace::on() && !is_busy(a)) _trace_outcome(a.outcome);
        }
    }
    std::vector<DeviceRecord> records;
    for (Asked& a : asked) {
        if (is_busy(a)) {
            // A port still busy reports the whole busy wait as its wait_ms.
            a.outcome.wait_ms = waits().busy_port_ms;
            if (trace::on()) _trace_outcome(a.outcome);
        }
        // Records keep the order of the ports, and outcomes are kept for every candidate, adapter
        // or not.
        records.insert(records.end(), a.records.begin(), a.records.end());
        discovery_outcomes.push_back(std::move(a.outcome));
    }
    return records;
}

std::optional<std::string> VqcliClient::auto_detect() {
    std::vector<DeviceRecord> records = discover();
    // Two or more adapters are refused with the list of ports and a hint built from every outcome;
    // none returns nullopt and leaves the selection as it was.
    if (records.size() > 1) {
        throw AmbiguousDeviceError(
            "发现多个 VQ，请用 --port、--uid 或 --name 选择：" + join(records, ", "),
            _selection_hint(records, discovery_outcomes));
    }
    if (records.empty()) {
        return std::nullopt;
    }
    // set_port clears the place and the record, so both are set after it.
    set_port(records.front().port);
    port_device = records.front().usb;
    chosen = records.front();
    return records.front().port;
}

std::string VqcliClient::select_device(const std::optional<std::string>& name,
                                       const std::optional<std::string>& uid) {
    const std::vector<DeviceRecord> found = discover();
    std::vector<DeviceRecord> matches;
    for (const DeviceRecord& r : found) {
        // An absent criterion matches everything; the name must match exactly, while the UID is
        // compared without regard to ASCII case.
        bool name_ok = !name || r.name == *name;
        bool uid_ok = !uid || text::to_upper_ascii(r.uid) == text::to_upper_ascii(*uid);
        if (name_ok && uid_ok) {
            matches.push_back(r);
        }
    }
    // Zero matches raise NoDeviceError and two or more raise AmbiguousDeviceError; both carry a
    // hint built from all devices found and the UID that was asked for.
    if (matches.size() != 1) {
        const std::string message = "设备匹配数量为 " + std::to_string(matches.size()) +
                                    "，请用 vqcli list 查看，并用唯一 UID 或串口选择：" +
                                    join(matches, ", ");
        std::string hint = _selection_hint(found, discovery_outcomes, uid);
        if (matches.empty()) throw NoDeviceError(message, std::move(hint));
        throw AmbiguousDeviceError(message, std::move(hint));
    }
    set_port(matches.front().port);
    port_device = matches.front().usb;
    chosen = matches.front();
    return matches.front().port;
}

}  // namespace vqcli
