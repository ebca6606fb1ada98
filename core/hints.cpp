/*
 * Builds the hint lines printed after a failure. They explain the ports discovery passed by,
 * diagnose a named port that failed, advise on an odd --uid, explain device-node permissions, and
 * offer ready-to-run resume and upgrade commands. The probe outcome's kind, or the exception's
 * dynamic type, picks the case. port_holders tells which processes have a port open, and a second
 * look's finding supplies a measured cause. Text from devices and other programs goes through
 * data_text, and lines are joined by add_line with newlines, which _print_hint then prints one by
 * one with its prefix.
 */
#include "hints.hpp"

#include <algorithm>
#include <cstdio>

#include "product.hpp"
#include "resume_command.hpp"
#include "serial/serial_port.hpp"
#include "text.hpp"

namespace vqcli {

namespace {

using Kind = ProbeOutcome::Kind;

// Of a reply, an alias or a command name from outside, at most this much is shown.
constexpr std::size_t SHOWN_BYTES = 64;
// At most this many processes are named; any beyond are only counted.
constexpr std::size_t SHOWN_PROCESSES = 8;

std::string usb_id(std::uint16_t vid, std::uint16_t pid) {
    // Two 16-bit values as %04x:%04x need nine characters plus the terminator. For example, 0x12ab
    // and 0x0034 give "12ab:0034".
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", vid, pid);
    return text;
}

const std::string& adapter_usb_id() {
    // Formatted once, on first use, and kept for the rest of the run.
    static const std::string id = usb_id(VqcliClient::USB_VID, VqcliClient::USB_PID);
    return id;
}

// How a port is called where the program runs: after other Chinese text, and with its name
// at the start of a line.
std::string noun() { return HOST_IS_WINDOWS ? " COM 端口" : "串口"; }
std::string named(const std::string& port) {
    return (HOST_IS_WINDOWS ? "COM 端口 " : "串口 ") + port;
}

bool is_adapter_port(const serial::PortInfo& info) {
    return info.vid == VqcliClient::USB_VID && info.pid == VqcliClient::USB_PID;
}

// Text from a device or another program is data: control characters (C0, DEL, C1) as \xNN,
// in quotes '"' and '\' escaped, and at most SHOWN_BYTES of it, cut where a character ends.
std::string data_text(std::string_view s, bool quote) {
    std::size_t shown = std::min(s.size(), SHOWN_BYTES);
    // The cut moves back while the byte at it is a UTF-8 continuation byte (10xxxxxx), so no
    // character is split. For example, a three-byte character starting at byte 63 moves the cut
    // from 64 to 63 and is left out whole.
    while (shown > 0 && shown < s.size() && (static_cast<unsigned char>(s[shown]) & 0xC0) == 0x80) {
        --shown;
    }
    std::string out = quote ? "\"" : "";
    char hex[16];
    for (std::size_t i = 0; i < shown; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // C1 controls U+0080 to U+009F are encoded as C2 followed by 80 to 9F. Both bytes are
        // escaped, and i steps past the second one.
        const bool c1 = c == 0xC2 && i + 1 < shown &&
                        static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(s[i + 1]) <= 0x9F;
        if (quote && (c == '"' || c == '\\')) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else if (c1) {
            std::snprintf(hex, sizeof hex, "\\xC2\\x%02X", static_cast<unsigned char>(s[++i]));
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (quote) out += '"';
    // The total byte count is added only when the text was cut, so the reader knows part of it is
    // missing.
    if (shown < s.size()) out += "…（共 " + std::to_string(s.size()) + " 字节）";
    return out;
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

void add_line(std::string& lines, const std::string& line) {
    // An empty line is skipped, so a helper that returns "" adds nothing and leaves no blank line.
    if (line.empty()) return;
    if (!lines.empty()) lines += '\n';
    lines += line;
}

std::string process_list(const std::vector<ProcessRecord>& processes) {
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < processes.size() && i < SHOWN_PROCESSES; ++i) {
        shown.push_back(std::to_string(processes[i].pid) + " (" +
                        data_text(processes[i].command, false) + ")");
    }
    std::string out = join(shown, "、");
    // With 10 processes, the first 8 are named and " 等，共 10 个" follows.
    if (processes.size() > shown.size()) {
        out += " 等，共 " + std::to_string(processes.size()) + " 个";
    }
    return out;
}

// What the look at the other processes found; "" where the OS cannot list them.
std::string holders_clause(const PortHolders& h) {
    if (!h.known) return "";
    if (!h.processes.empty()) return "打开着它的其他进程：" + process_list(h.processes);
    // No visible holder, but some processes could not be inspected: the clause says so, since one
    // of those may still hold the port.
    if (h.unreadable == 0) return "没有其他进程打开着它";
    return "本用户能查看的进程都没有打开它（另有 " + std::to_string(h.unreadable) +
           " 个进程无权查看）";
}

// Another program may have read the replies away, unless the look found that none has the
// port open. Windows opens a COM port for one program only: while vqcli has it, none can.
bool reader_possible(const PortHolders& h) {
    // When the holders are unknown, this returns false, so no other reader is suggested as a
    // cause.
    return h.known && !(h.processes.empty() && h.unreadable == 0);
}

// A process that has the port open while vqcli could lock it holds no lock (a serial
// monitor, `screen`, `cat`): it reads what the adapter sends, the reply among it. Found, it is
// the cause; the possibilities of a silent port (a slow adapter, its bootloader) are not.
bool reader_found(const PortHolders& h) { return !h.processes.empty(); }

std::string reader_cause(const PortHolders& h) {
    // The pronoun follows the count: 它 for one process, 它们 for several.
    return process_list(h.processes) + " 打开着它而没有加锁，读走了响应；结束" +
           (h.processes.size() == 1 ? "它" : "它们") + "后再试";
}

using Finding = SecondLook::Finding;

// A --timeout above the delay measured: the next whole second after half a second to spare.
long timeout_above(long late_ms) { return (late_ms + 500 + 999) / 1000 * 1000; }

// What a second look measured after `command` went unanswered on `port`: the one cause it
// found, or a short line that it found none; "" where no look was taken. `label` names the
// port at the start of the line ("" after a --port failure, whose lines are all the port's).
// `probe_wait_ms`: the command was discovery's probe, which waited that long whatever
// --timeout says. `other_device`: the port may hold something other than an adapter.
// `wait_cut`: --wait ran out before `timeout_ms` did, so it is --wait that must be longer.
std::string look_line(const SecondLook& look, const std::string& port, const std::string& label,
                      const std::string& command, std::optional<long> probe_wait_ms,
                      const PortHolders& h, bool other_device, bool wait_cut = false,
                      long timeout_ms = 0) {
    // A probe wait means the command was discovery's own query, which --timeout cannot lengthen.
    // The advice is then a direct --port command rather than a longer --timeout.
    const bool discovery = probe_wait_ms.has_value();
    const std::string cause = label.empty() ? "原因：" : label + " 的原因：";
    const std::string facts = label.empty() ? "之后" : label + "：之后";
    const std::string sent =
        data_text(command, false) + " 发出 " + std::to_string(look.late_ms) + " ms 后";
    switch (look.finding) {
        case Finding::late_reply: {
            // Worked example: late_ms 1800 gives (1800 + 500 + 999) / 1000 * 1000 = 3000, so
            // --timeout 3000 is suggested.
            const std::string timeout = std::to_string(timeout_above(look.late_ms));
            if (discovery) {
                return cause + "适配器响应慢，" + sent + "才响应（发现设备时每个查询只等 " +
                       std::to_string(*probe_wait_ms) +
                       " ms，--timeout 不延长它）；直接访问它：vqcli --port " + command_word(port) +
                       " --timeout " + timeout + " " + command;
            }
            std::string longer = "--timeout " + timeout;
            // When --wait ended the wait and --timeout already covers the late reply, only --wait
            // is raised; otherwise both are. With a late reply of 1800, a timeout of 3000 gives
            // "--wait 3000", and a timeout of 1000 gives "--timeout 3000 --wait 3000".
            if (wait_cut) {
                longer = timeout_ms >= timeout_above(look.late_ms)
                             ? "--wait " + timeout
                             : "--timeout " + timeout + " --wait " + timeout;
            }
            return cause + "适配器响应慢，" + sent +
                   "才响应（这个迟到的响应已读走，不会被下一条命令读到）；用 " + longer + " 再试";
        }
        case Finding::bootloader:
            // Says how the bootloader was recognised: by an answered HELLO, or by a bootloader
            // packet arriving after the command.
            return cause + "适配器正处于 Bootloader 中（" +
                   (look.hello ? std::string("它应答了 Bootloader 的 HELLO")
                               : sent + "它以 Bootloader 数据包响应") +
                   "）；继续升级：" + resume_command(std::nullopt, port);
        case Finding::application:
            return facts + "又等了 " + std::to_string(look.waited_ms) +
                   " ms 仍没有响应；HELLO 没有应答，随后的行结束得到了 AT "
                   "响应：适配器在运行应用程序，"
                   "不在 Bootloader 中，只是没有响应 " +
                   data_text(command, false);
        case Finding::nothing: {
            std::string line =
                facts + "又等了 " + std::to_string(look.waited_ms) + " ms 仍没有收到任何字节" +
                (look.asked ? "，HELLO 也没有得到 Bootloader 的应答" : "") + "：没有测到原因";
            // The unseen reader is mentioned only when no visible process has the port and some
            // processes could not be inspected.
            if (h.known && h.processes.empty() && h.unreadable > 0) {
                line += "（本用户看不到的进程中可能有读走响应的程序）";
            }
            if (other_device)
                line += "；这个" + noun() + "上的设备可能不是 " + product::PRODUCT_NAME;
            return line;
        }
        case Finding::reader:
        // These findings give "", which leaves the caller to fall back to its own list of possible
        // causes.
        case Finding::none: break;
    }
    return "";
}

bool needs_holders(Kind kind) {
    // Only these kinds are worth a scan of the host's processes, since a process holding the port
    // could explain them.
    return kind == Kind::busy || kind == Kind::silent || kind == Kind::other_device ||
           kind == Kind::failed;
}

std::string subject(const std::string& port) {
    return named(port) + "（USB ID " + adapter_usb_id() + "）";
}

std::string with_clause(std::string text, const std::string& clause) {
    // An empty clause, as with unknown holders, adds nothing, so no trailing separator is left.
    return clause.empty() ? text : text + "；" + clause;
}

std::string slow_adapter_cause(const std::string& port, long wait_ms) {
    return "适配器响应慢（发现设备时每个查询只等 " + std::to_string(wait_ms) +
           " ms，--timeout 不延长它；可用 vqcli --port " + command_word(port) +
           " --timeout 毫秒数 AT+INFO? 直接访问）";
}

std::string outcome_lines(const ProbeOutcome& o, const PortHolders& h) {
    const std::string who = subject(o.port);
    const std::string clause = holders_clause(h);
    switch (o.kind) {
        case Kind::access_denied: {
            // When node_access yields nothing, only the bare denial line is given.
            const auto access = node_access(o.port);
            std::string lines = who + "无法打开：没有访问权限";
            if (access) add_line(lines, _access_hint(o.port, *access, true));
            return lines;
        }
        case Kind::busy:
            // On Windows a busy port gets no wait time or holder list: the COM port belongs to one
            // program at a time.
            if (HOST_IS_WINDOWS) {
                return who +
                       "已被另一个程序打开：Windows 上一个 COM 端口同一时间只能由一个程序打开，"
                       "关闭那个程序后再试";
            }
            return with_clause(who + "正被其他程序占用（已加锁，等待 " + std::to_string(o.wait_ms) +
                                   " ms 后仍是如此）",
                               clause);
        case Kind::cannot_open: return who + "无法打开：" + o.error;
        case Kind::silent: {
            const std::string waited =
                o.query + " 后 " + std::to_string(o.wait_ms) + " ms 内没有收到任何字节";
            std::vector<std::string> causes = {slow_adapter_cause(o.port, o.wait_ms)};
            std::string lines;
            // The query that went unanswered shows how far the probe got. If it is AT+INFO?, the
            // first query got nothing and a bootloader is a possible cause. Any other query means
            // AT+INFO? was answered, so the reply to it is shown instead.
            if (o.query == "AT+INFO?") {
                lines = with_clause(who + "已打开，发送 " + waited, clause);
                causes.push_back("适配器正处于 Bootloader 中（继续升级：" +
                                 resume_command(std::nullopt, o.port) + "）");
            } else {
                lines = with_clause(
                    who + "对 AT+INFO? 响应了 " + data_text(o.info, true) + "，但发送 " + waited,
                    clause);
            }
            // Causes are given in order of certainty. A process found reading the port is the one
            // cause; failing that, the second look's measured finding; only without either, the
            // list of possible causes.
            if (reader_found(h)) {
                add_line(lines, o.port + " 的原因：" + reader_cause(h));
                return lines;
            }
            if (const std::string measured =
                    look_line(o.look, o.port, o.port, o.query, o.wait_ms, h, false);
                !measured.empty()) {
                add_line(lines, measured);
                return lines;
            }
            if (reader_possible(h)) {
                causes.push_back("另一个程序在读这个" + noun() + "，读走了响应");
            }
            add_line(lines, o.port + " 可能的原因：" + join(causes, "；"));
            return lines;
        }
        case Kind::bootloader:
            return who + "以 Bootloader 数据包响应 AT+INFO?，它正处于 Bootloader 中；继续升级：" +
                   resume_command(std::nullopt, o.port);
        case Kind::other_device:
            return with_clause(who + "对 AT+INFO? 的响应是 " + data_text(o.info, true) + "：不是 " +
                                   product::PRODUCT_NAME + " 或 VQ-M1",
                               h.processes.empty() ? "" : clause);
        case Kind::failed:
            return with_clause(who + "对 " + o.query + " 的响应无法使用：" + o.error, clause);
        case Kind::adapter: break;
    }
    return "";
}

std::string user_word(const NodeAccess& a) {
    // An unknown user name falls back to $USER, leaving it for the shell to expand in the printed
    // usermod command.
    return a.user.empty() ? "$USER" : command_word(a.user);
}

std::string group_name(const NodeAccess& a) {
    // An unknown group name falls back to its numeric GID, labelled "GID" in prose and bare in
    // group_word's command text.
    return a.group.empty() ? "GID " + std::to_string(a.gid) : a.group;
}

std::string group_word(const NodeAccess& a) {
    return a.group.empty() ? std::to_string(a.gid) : command_word(a.group);
}

}  // namespace

void _print_hint(const std::string& hint, std::ostream& err) {
    // Each newline-separated part gets its own 提示： prefix and goes through text::printable. A
    // trailing newline adds no empty hint line, since the loop stops at the end of the string.
    std::size_t start = 0;
    while (start < hint.size()) {
        std::size_t end = hint.find('\n', start);
        if (end == std::string::npos) end = hint.size();
        err << "提示：" << text::printable(hint.substr(start, end - start)) << '\n';
        start = end + 1;
    }
    // Flushed so the hint shows at once, even when nothing else is written to err afterwards.
    err.flush();
}

namespace {

// The ports discovery passed by, each with who else has it open where that bears on what
// happened there: one look over the host's processes for all of them.
struct Skipped {
    // Points into the outcomes vector passed to skipped_ports, which must outlive the result.
    const ProbeOutcome* outcome;
    PortHolders holders;
};

std::vector<Skipped> skipped_ports(const std::vector<ProbeOutcome>& outcomes) {
    std::vector<Skipped> skipped;
    std::vector<std::string> looked_at;
    for (const ProbeOutcome& o : outcomes) {
        if (o.kind == Kind::adapter) continue;
        skipped.push_back({&o, {}});
        if (needs_holders(o.kind)) looked_at.push_back(o.port);
    }
    // No skipped port needs its holders, so the process scan is not run at all.
    if (looked_at.empty()) return skipped;
    // One scan covers every port collected above; its results are handed out in the order asked,
    // by a running index over the same kinds.
    const std::vector<PortHolders> holders = port_holders(looked_at);
    std::size_t next = 0;
    for (Skipped& s : skipped) {
        if (needs_holders(s.outcome->kind)) s.holders = holders[next++];
    }
    return skipped;
}

std::string skipped_lines(const std::vector<Skipped>& skipped) {
    std::string lines;
    for (const Skipped& s : skipped)
        add_line(lines, outcome_lines(*s.outcome, s.holders));
    return lines;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A --uid that is not the 24 hexadecimal digits of a chip UID (copied from a label in part,
// or with the label's separators): what it is, and the adapters whose UID begins or ends
// with its digits. "" for 24 digits, and no --uid.
std::string uid_lines(const std::optional<std::string>& given,
                      const std::vector<DeviceRecord>& found) {
    // Each character is sorted: hex digits are kept, space, dash and colon count as separators,
    // and anything else makes the input unusable for matching.
    constexpr std::size_t UID_DIGITS = 24;
    if (!given) return "";
    const std::string& uid = *given;
    std::string digits;
    bool separators = false, other = false;
    for (char c : uid) {
        if (is_hex_digit(c)) {
            digits += c;
        } else if (c == ' ' || c == '-' || c == ':') {
            separators = true;
        } else {
            other = true;
        }
    }
    // A clean 24-digit UID gets no hint; "12-34", for example, has separators and goes on to the
    // advice below.
    if (!separators && !other && digits.size() == UID_DIGITS) return "";
    if (uid.empty()) {
        return "--uid 为空，只匹配读不出 UID 的适配器；芯片 UID 是 24 位十六进制数字";
    }
    // With a foreign character, or no digits at all, no matching is tried and only the rule is
    // stated.
    if (other || digits.empty()) {
        return "--uid " + data_text(uid, true) +
               " 含有十六进制数字以外的字符；芯片 UID 是 24 位十六进制数字（0-9、A-F）";
    }
    std::string lines;
    if (separators) {
        const std::string rule = "含有分隔符；芯片 UID 是连写的 24 位十六进制数字，这里给出的是 ";
        lines = "--uid " + data_text(uid, true) + " " + rule + std::to_string(digits.size()) +
                " 位：" + digits;
    } else {
        lines = "--uid " + uid + " 是 " + std::to_string(uid.size()) +
                " 位十六进制数字，芯片 UID 是 24 位";
    }
    // Matching ignores case, since both sides are upper-cased ASCII. Adapters whose UID could not
    // be read are skipped.
    const std::string wanted = text::to_upper_ascii(digits);
    bool any = false;
    for (const DeviceRecord& r : found) {
        const std::string have = text::to_upper_ascii(r.uid);
        if (have.empty()) continue;
        const std::string adapter = r.port + " 上的适配器：--uid " + data_text(r.uid, false);
        // Tried in order: an exact match; the adapter's UID starting or ending with the given
        // digits; then the given digits starting or ending with the adapter's UID. For example,
        // ABCD against an adapter UID that begins with ABCD gives the "以 ABCD 开头" line.
        if (have == wanted) {
            add_line(lines, "UID 为 " + digits + " 的是 " + adapter);
        } else if (have.starts_with(wanted)) {
            add_line(lines, "UID 以 " + digits + " 开头的是 " + adapter);
        } else if (have.ends_with(wanted)) {
            add_line(lines, "UID 以 " + digits + " 结尾的是 " + adapter);
        } else if (wanted.starts_with(have) || wanted.ends_with(have)) {
            add_line(lines, "--uid 的" + std::string(wanted.starts_with(have) ? "前 " : "后 ") +
                                std::to_string(have.size()) + " 位是 " + r.port +
                                " 上适配器的 UID：--uid " + data_text(r.uid, false));
        } else {
            continue;
        }
        any = true;
    }
    // The no-match line is added only when the input is shorter than 24 digits and at least one
    // adapter was found.
    if (!any && !found.empty() && digits.size() < UID_DIGITS) {
        add_line(lines, "找到的适配器中没有 UID 以 " + digits + " 开头或结尾的");
    }
    return lines;
}

}  // namespace

std::string _discovery_hint(const std::vector<ProbeOutcome>& outcomes) {
    return skipped_lines(skipped_ports(outcomes));
}

std::string _selection_hint(const std::vector<DeviceRecord>& found,
                            const std::vector<ProbeOutcome>& outcomes,
                            const std::optional<std::string>& uid) {
    // The --uid advice comes first, then every adapter found with its port, model, UID and alias,
    // then the ports discovery passed by.
    std::string lines = uid_lines(uid, found);
    if (found.empty()) {
        add_line(lines, "没有找到任何适配器（" + product::PRODUCT_NAME + " 或 VQ-M1）");
    }
    for (const DeviceRecord& r : found) {
        add_line(lines, "找到的适配器：" + r.port + "（" + data_text(r.model, false) + "），UID " +
                            (r.uid.empty() ? "未知" : data_text(r.uid, false)) + "，别名 " +
                            (r.name.empty() ? "（无）" : data_text(r.name, true)));
    }
    add_line(lines, _discovery_hint(outcomes));
    return lines;
}

std::string _skipped_hint(const std::string& chosen, const std::vector<ProbeOutcome>& outcomes) {
    const std::string skipped = _discovery_hint(outcomes);
    // With no skipped ports there is nothing to warn about, and no hint is given.
    if (skipped.empty()) return "";
    return "已选择 " + chosen + "；USB ID 为 " + adapter_usb_id() + " 的其他" + noun() +
           "没有选用，要用的若是其中之一，请用 --port 指定它：\n" + skipped;
}

void _require_certain_choice(const std::string& firmware, const std::string& chosen,
                             const std::vector<ProbeOutcome>& outcomes,
                             const SessionSettings& session) {
    // Ports that answered as some other device are set aside. Only ports that could not be probed
    // to the end leave the choice uncertain. When there are none, the function returns and the
    // upgrade goes on; otherwise it throws before any upgrade request is sent.
    const std::vector<Skipped> skipped = skipped_ports(outcomes);
    std::vector<const Skipped*> unasked;
    for (const Skipped& s : skipped) {
        if (s.outcome->kind != Kind::other_device) unasked.push_back(&s);
    }
    if (unasked.empty()) return;
    std::string hint = skipped_lines(skipped);
    add_line(hint,
             "升级 " + chosen + " 上找到的适配器：" + upgrade_command(firmware, chosen, session));
    // closed is set by access_denied, busy and cannot_open ports, which share one line at the end
    // rather than one each.
    bool closed = false;
    for (const Skipped* s : unasked) {
        const ProbeOutcome& o = *s->outcome;
        if (o.kind == Kind::silent && reader_found(s->holders)) {
            // Its reader is the cause of the silence, not a bootloader.
            add_line(hint, "要升级的若是 " + o.port + " 上的那个，结束读它的程序后再运行本命令");
        } else if (o.kind == Kind::silent && o.look.finding == Finding::bootloader) {
            add_line(hint, o.port + " 上的适配器正停在 Bootloader 中，继续升级：" +
                               resume_command(firmware, o.port, session));
        } else if (o.kind == Kind::silent || o.kind == Kind::bootloader || o.kind == Kind::failed) {
            add_line(hint, "若 " + o.port + " 正停在 Bootloader 中，继续升级：" +
                               resume_command(firmware, o.port, session));
        } else {
            closed = true;
        }
    }
    if (closed) add_line(hint, "要升级的若是打不开的那个，按上面的办法处理后再运行本命令");
    // The error carries the full hint with its message; the count it states is of the ports that
    // could not be probed.
    throw AmbiguousDeviceError("未自动选择要升级的适配器：找到了 " + chosen +
                                   " 上的适配器，但另有 " + std::to_string(unasked.size()) +
                                   " 个 USB ID 为 " + adapter_usb_id() + " 的" + noun() +
                                   "未能探测，要升级的可能是它；没有向任何适配器发送升级请求",
                               hint);
}

std::string _access_hint(const std::string& port, const NodeAccess& a,
                         std::optional<bool> adapter_id) {
    char mode[8];
    // %04o prints the mode bits in octal, 0660 for example.
    std::snprintf(mode, sizeof mode, "%04o", a.mode);
    const std::string owner = a.owner.empty() ? "UID " + std::to_string(a.uid) : a.owner;
    const std::string user = a.user.empty() ? "UID " + std::to_string(a.user_uid) : a.user;
    std::string lines = (a.node == port ? "设备节点 " + port : port + " 的设备节点 " + a.node) +
                        " 属于用户 " + owner + "、组 " + group_name(a) + "，权限 " + mode +
                        "；vqcli 以用户 " + user + " 运行，本次登录" +
                        (a.has_group ? "有" : "没有") + " " + group_name(a) + " 组";
    // Each test needs both read and write for its class, using the masks 0600, 060 and 06.
    const bool owner_rw = (a.mode & 0600) == 0600, group_rw = (a.mode & 060) == 060,
               other_rw = (a.mode & 06) == 06;
    // If a class that applies to this user grants read and write, the permission bits are not the
    // cause, and the hint says so.
    if (other_rw || (group_rw && a.has_group) || (owner_rw && a.user_uid == a.uid)) {
        add_line(lines,
                 "按这些权限位 vqcli 可以打开它：拒绝访问的原因不在权限位上（例如 ACL "
                 "或安全模块）");
        return lines;
    }
    // A read-write group other than GID 0 can be joined. Whether the user is already listed in it
    // decides between logging in again and running usermod.
    if (group_rw && a.gid != 0) {
        add_line(lines, a.listed_in_group
                            ? "用户 " + user + " 已列在 " + group_name(a) +
                                  " 组中，但本次登录还没有这个组：注销并重新登录（系统服务要重启）"
                                  "后再试"
                            : "加入 " + group_name(a) + " 组即可打开它：sudo usermod -aG " +
                                  group_word(a) + " " + user_word(a) +
                                  "，然后注销并重新登录（系统服务要重启）");
        return lines;
    }
    // Reached when no joinable group grants access. For example, mode 0600 owned by root gives "只有
    // root".
    const std::string only = "只有 " + (a.uid == 0 ? std::string("root") : "root 和 " + owner) +
                             " 能打开它，加入哪个组都没有用";
    // adapter_id false means the port is known not to be an adapter, so the udev rule is no help
    // to it. An unknown or true value gets the rule advice.
    if (adapter_id == false) {
        add_line(lines, only + "；vqcli 的 udev 规则只管 USB ID 为 " + adapter_usb_id() +
                            " 的串口，帮不了它");
        return lines;
    }
    add_line(lines,
             only + (a.rule_file.empty()
                         ? "：请安装 vqcli 的 udev 规则 60-vqcli.rules（它让 dialout "
                           "组和在本机登录的用户可以打开适配器的串口），然后重新插拔适配器"
                         : "：vqcli 的 udev 规则已装在 " + a.rule_file +
                               "，但这个节点不是它设的样子：重新加载规则（sudo udevadm control "
                               "--reload-rules && sudo udevadm trigger）或重新插拔适配器"));
    // Filled only on an SSH login, where the rule's uaccess does not reach the user, so dialout is
    // suggested as well.
    if (!a.ssh_variable.empty()) {
        add_line(lines, "本次是 SSH 登录（" + a.ssh_variable +
                            " 已设置）：规则中的 uaccess 只给在本机登录的用户，SSH "
                            "登录还要加入 dialout 组：sudo usermod -aG dialout " +
                            user_word(a) + "，然后重新登录");
    }
    return lines;
}

std::string _named_port_hint(const std::string& port, const std::exception& failure,
                             long timeout_ms, const SecondLook& look) {
    // An interrupt says nothing about the port, so no hint is given.
    if (dynamic_cast<const serial::InterruptedError*>(&failure)) return "";
    const auto* no_reply = dynamic_cast<const NoReplyError*>(&failure);
    const auto* busy = dynamic_cast<const serial::PortBusyError*>(&failure);
    const bool denied = dynamic_cast<const serial::AccessDeniedError*>(&failure);
    const bool missing = dynamic_cast<const serial::NoSuchPortError*>(&failure);
    // Bytes came, but no usable reply: another reader may have taken part of it.
    const bool garbage = dynamic_cast<const BadReplyError*>(&failure) ||
                         dynamic_cast<const serial::LineTimeoutError*>(&failure) ||
                         (!no_reply && dynamic_cast<const TimeoutError*>(&failure));
    // Only no-reply failures, garbled replies and serial-layer failures get a port diagnosis; any
    // other failure gives no hint.
    if (!no_reply && !garbage && !dynamic_cast<const serial::SerialError*>(&failure)) return "";

    const std::vector<serial::PortInfo> ports = serial::list_ports();
    const std::optional<serial::PortInfo> self = enumerated_port(port, ports);
    const bool self_adapter = self && is_adapter_port(*self);
    // A port listed with both IDs, but not the adapter's pair, is another vendor's device. A port
    // not listed at all is neither this nor self_adapter.
    const bool other_usb = self && self->vid && self->pid && !self_adapter;
    const std::string who = named(port);
    std::string lines;

    if (denied) {
        if (const auto access = node_access(port)) {
            add_line(lines, _access_hint(port, *access, self_adapter));
        }
    } else if (busy && HOST_IS_WINDOWS) {
        add_line(lines,
                 who +
                     " 已被另一个程序打开：Windows 上一个 COM 端口同一时间只能由一个程序打开，"
                     "关闭那个程序后再试");
    } else if (busy) {
        // The busy wait is rounded to the nearest millisecond, so 1499.6 ms becomes 1500. Zero
        // leaves out the wait clause.
        const long waited_ms = static_cast<long>(
            std::chrono::duration<double, std::milli>(busy->waited()).count() + 0.5);
        add_line(
            lines,
            who + " 已被其他进程加锁" +
                (waited_ms > 0 ? "，等待 " + std::to_string(waited_ms) + " ms 后仍是如此" : "") +
                "；" + holders_clause(port_holders({port}).front()));
    } else if (no_reply) {
        add_line(lines, "已打开" + noun() + " " + port + " 并发送 " +
                            data_text(no_reply->command(), false) + "，" +
                            std::to_string(no_reply->waited_ms()) + " ms 内（--timeout " +
                            std::to_string(timeout_ms) + "）没有收到任何字节");
    }

    // A missing port gets no identity line, since nothing was listed for it.
    if (!missing) {
        if (other_usb) {
            add_line(lines, who + " 是 USB 设备 " + usb_id(*self->vid, *self->pid) +
                                "，不是 USB ID 为 " + adapter_usb_id() + " 的 " +
                                product::PRODUCT_NAME);
        } else if (!self_adapter) {
            add_line(lines, who + " 没有 USB 标识（系统没有把它列为 USB 设备）");
        }
    }
    std::vector<std::string> adapters;
    for (const serial::PortInfo& info : ports) {
        // The other adapter ports are listed, leaving out this one, so a wrong --port can be
        // replaced.
        if (is_adapter_port(info) && !(self && info.name == self->name))
            adapters.push_back(info.name);
    }
    if (!adapters.empty()) {
        add_line(lines, std::string(self_adapter ? "另有 " : "") + "USB ID 为 " + adapter_usb_id() +
                            " 的" + noun() + "：" + join(adapters, "、"));
    } else if (!self_adapter) {
        add_line(lines,
                 "本机没有 USB ID 为 " + adapter_usb_id() + " 的" + noun() +
                     (HOST_IS_WINDOWS ? "：在设备管理器的“端口 (COM 和 LPT)”下看适配器是否出现，"
                                        "没有出现时检查 USB 线和驱动"
                                      : ""));
    }

    // Who else has the port open bears on a reply that did not come, or came broken, where
    // the device may be an adapter. Another vendor's device is none: its USB ID says why.
    if ((no_reply || garbage) && !other_usb) {
        const PortHolders holders = port_holders({port}).front();
        if (const std::string clause = holders_clause(holders); !clause.empty()) {
            add_line(lines, who + "：" + clause);
        }
        // The wait_cut argument is true when the failure waited less than --timeout, which
        // look_line reads as --wait having ended it.
        const std::string measured =
            no_reply ? look_line(look, port, "", no_reply->command(), std::nullopt, holders,
                                 !self_adapter, no_reply->waited_ms() < timeout_ms, timeout_ms)
                     : "";
        // Same order as for skipped ports: a reader found, then the measured cause, then the list
        // of possible causes. A garbled reply gets only the holders line.
        if (no_reply && reader_found(holders)) {
            add_line(lines, "原因：" + reader_cause(holders));
        } else if (!measured.empty()) {
            add_line(lines, measured);
        } else if (no_reply) {
            std::vector<std::string> causes = {"适配器响应慢（用更大的 --timeout 再试）",
                                               "适配器正处于 Bootloader 中（继续升级：" +
                                                   resume_command(std::nullopt, port) + "）"};
            if (reader_possible(holders)) {
                causes.push_back("另一个程序在读这个" + noun() + "，读走了响应");
            }
            if (!self_adapter) {
                causes.push_back("这个" + noun() + "上的设备不是 " + product::PRODUCT_NAME);
            }
            add_line(lines, "可能的原因：" + join(causes, "；"));
            // Said where a slow adapter is among the causes: only its reply comes late.
            add_line(lines, "适配器若在等待结束后才响应，迟到的响应可能被下一条命令读到");
        }
    }
    return lines;
}

std::string _chosen_port_hint(const std::string& port, const std::exception& failure,
                              const SecondLook& look) {
    const auto* no_reply = dynamic_cast<const NoReplyError*>(&failure);
    // A hint is given only for a no-reply failure that had a second look. The line is labelled
    // with the port's name, since discovery chose the port.
    if (!no_reply || look.finding == Finding::none) return "";
    const PortHolders holders = port_holders({port}).front();
    if (reader_found(holders)) return named(port) + " 的原因：" + reader_cause(holders);
    return look_line(look, port, named(port), no_reply->command(), std::nullopt, holders, false);
}

std::string _resume_hint(const std::string& firmware, const std::optional<std::string>& port,
                         const SessionSettings& session) {
    const std::string command = resume_command(firmware, port, session);
    // With a known port the resume command continues on it; without one, the user must find the
    // port first.
    if (port) {
        return product::PRODUCT_NAME + " 正停留在 Bootloader 中（串口 " + *port +
               "）；继续升级请运行：" + command;
    }
    return product::PRODUCT_NAME + " 正停留在 Bootloader 中；找到它现在的串口后继续升级：" +
           command;
}

std::string _committed_hint(const std::optional<std::string>& port) {
    return "COMMIT 已被应答，新固件已写入" + (port ? "串口 " + *port + " 上的 " : std::string()) +
           product::PRODUCT_NAME + "，只是 REBOOT 没有完成；它若没有回到应用程序（vqcli list " +
           "中没有它），请拔下再插上它";
}

std::string _disconnected_hint(const std::optional<std::string>& port) {
    return (port ? "串口 " + *port + " " : std::string("它")) +
           "在升级中断开了，之后的状态本次运行没有看到；它重新连上后，用 vqcli list 查看它现在的"
           "状态";
}

std::string _silent_port_hint(const std::string& port) {
    return "串口 " + port +
           " 既没有应答 HELLO，也没有响应 AT；确认适配器连着、串口没有选错后，用 vqcli list "
           "查看它现在的状态";
}

std::string _application_hint(const std::string& firmware, const std::string& port,
                              const SessionSettings& session) {
    return "串口 " + port + " 上的 " + product::PRODUCT_NAME +
           " 在运行应用程序，不在 Bootloader 中：HELLO 没有应答，随后的行结束得到了 AT "
           "响应；升级请运行：" +
           upgrade_command(firmware, port, session);
}

std::string _upgrade_after_options_hint() {
    return "upgrade 写在了选项之后，被当作 AT 指令；升级时它要写在最前面：vqcli upgrade 升级包 "
           "[选项]";
}

std::string _late_bootloader_hint(const std::string& firmware, const std::string& port,
                                  long late_ms, const SessionSettings& session) {
    SessionSettings longer = session;
    // The resume command's timeout is raised past the late answer: 2300 ms gives (2300 + 500 +
    // 999) / 1000 * 1000 = 3000.
    longer.timeout_ms = timeout_above(late_ms);
    return "串口 " + port + " 上的 Bootloader 在 HELLO 发出 " + std::to_string(late_ms) +
           " ms 后才应答，晚于 --timeout " + std::to_string(session.timeout_ms) +
           "；继续升级请运行：" + resume_command(firmware, port, longer);
}

std::string _unanswered_hint(const std::string& firmware, const std::optional<std::string>& port,
                             const SessionSettings& session, bool asked) {
    const std::string where = port ? "串口 " + *port + " " : "它";
    // asked means HELLO and AT were both tried after the trigger and neither was answered, so no
    // resume command is offered, only a check with vqcli list.
    if (asked) {
        return "AT+BOOT=1 已发出，之后" + where +
               "既没有应答 HELLO，也没有响应 AT；确认它仍连着后，用 vqcli list 查看它现在的状态";
    }
    return "AT+BOOT=1 已发出，本次运行没有等到 Bootloader 的应答；" +
           std::string(port ? "继续升级请运行：" : "找到它现在的串口后继续升级：") +
           resume_command(firmware, port, session);
}

}  // namespace vqcli
