/*
 * Runs upgrade --dry-run: the package is validated and described, then, when adapters are chosen,
 * they are discovered and each gets a line saying whether an upgrade would run or be skipped, as
 * text or as --jsonl events. No upgrade request is sent. An exception from any step becomes
 * _report_error's exit code.
 */
#include "upgrade_plan.hpp"

#include <cstdio>

#include "bootloader_client.hpp"
#include "cli_output.hpp"
#include "hints.hpp"
#include "host/paths.hpp"
#include "rack_upgrade.hpp"
#include "text.hpp"
#include "upgrade_events.hpp"
#include "upgrade_steps.hpp"
#include "vqcli_client.hpp"

namespace vqcli {

namespace {

// Always "0x" and eight upper-case hex digits plus the terminator: 255 gives 0x000000FF.
std::string hex32(std::uint32_t value) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

// The text form of _package_event's fields; the block count comes from the payload size, with the
// header's block size shown in parentheses beside BLOCK_SIZE.
std::string description(const FirmwareInfo& i) {
    const std::string blocks = std::to_string(_block_count(i.payload_size));
    return "升级包：" + text::printable(i.file_name) + "（" + text::printable(i.file_type) + "，" +
           std::to_string(i.file_size) + " 字节）\n" + "型号：" + text::printable(i.product_text) +
           "\n" + "版本：" + text::printable(i.version_text) + "\n" + "APP 基地址：" +
           hex32(i.app_base) + "\n" + "Payload：" + std::to_string(i.payload_size) + " 字节，" +
           blocks + " 块（每块 " + std::to_string(BLOCK_SIZE) + " 字节；包头块大小 " +
           std::to_string(i.block_size) + "）\n" + "加密：" + i.encryption + "\n" +
           "Payload CRC32：" + hex32(i.payload_crc32) + "\n";
}

// A skipped adapter shows only the version it has; any other shows from → to.
std::string plan_line(const DeviceRecord& a, const std::string& to, bool skip) {
    const std::string who = "[" + a.port + "] ";
    const std::string from = text::printable(a.version);
    if (skip) return who + "将跳过：" + _adapter_facts(a) + "，已是 " + from;
    return who + "将升级：" + _adapter_facts(a) + "，" + from + " → " + text::printable(to);
}

}  // namespace

int _run_dry_run(const UpgradeOptions& o, std::ostream& out, std::ostream& err) {
    // o.timeout goes to VqcliClient as it is, and to BootloaderClient divided by 1000: 1500
    // becomes 1.5.
    const BootloaderClient bootloader(o.baudrate, static_cast<double>(o.timeout) / 1000.0);
    try {
        const auto firmware = path_from_utf8(o.firmware);
        const FirmwareInfo info =
            BootloaderClient::_describe(_validated_package(bootloader, firmware), firmware);
        if (o.jsonl) {
            out << _package_event(info) << '\n';
        } else {
            out << description(info);
        }
        _finish_output(out);
        // Returns before VqcliClient is made, so no port is opened.
        if (!o.all && o.by_discovery()) return 0;

        VqcliClient finder(o.baudrate, o.timeout);
        const std::vector<DeviceRecord> adapters = _chosen_adapters(o, finder);
        std::size_t upgrades = 0;
        for (const DeviceRecord& a : adapters) {
            // Skipped only with skip_same and an exact string match of the version read against
            // the package's version text.
            const bool skip = o.skip_same && a.version == info.version_text;
            if (!skip) ++upgrades;
            out << (o.jsonl ? _plan_event(a, info.version_text, skip)
                            : plan_line(a, info.version_text, skip))
                << '\n';
        }
        // The skip count is the remainder, so upgrades and skips always add up to adapters.size();
        // with --jsonl no such summary line is written.
        if (!o.jsonl) {
            out << "共 " << adapters.size() << " 个适配器：将升级 " << upgrades << "，将跳过 "
                << adapters.size() - upgrades << "；没有发送升级请求\n";
        }
        _finish_output(out);
        // As for the upgrade itself: with --all, a port that could not be asked may be one of
        // the rack, and the plan is not the whole rack's.
        if (o.all) {
            // The plan has already gone out; a port discovery could not ask still turns the exit
            // code into 2, with a hint on err.
            if (const std::string skipped = _discovery_hint(finder.discovery_outcomes);
                !skipped.empty()) {
                _print_hint(skipped, err);
                return 2;
            }
        }
        return 0;
    } catch (const std::exception& e) {
        return _report_error(e, err);
    }
}

}  // namespace vqcli
