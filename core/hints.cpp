#include "hints.hpp"

#include <cstdio>

#include "product.hpp"
#include "resume_command.hpp"
#include "text.hpp"

namespace vqcli {

void _print_hint(const std::string& hint, std::ostream& err) {
    err << "提示：" << text::escape_invalid_utf8(hint) << std::endl;
}

std::string _discovery_hint(const std::vector<ProbeOutcome>& outcomes) {
    std::string ports;
    for (const ProbeOutcome& o : outcomes) {
        std::string why;
        switch (o.kind) {
            case ProbeOutcome::Kind::access_denied:
                why =
                    "没有访问权限：请把用户加入 dialout 组后重新登录，或安装 vqcli 的 udev 规则 "
                    "60-vqcli.rules";
                break;
            case ProbeOutcome::Kind::busy: why = "正被其他程序占用"; break;
            case ProbeOutcome::Kind::cannot_open: why = o.detail; break;
            case ProbeOutcome::Kind::silent:
                why = o.detail == "AT+INFO?" ? "无响应，可能正处于 Bootloader 中"
                                             : o.detail + " 无响应";
                break;
            case ProbeOutcome::Kind::bootloader:
                why = "以 Bootloader 数据包响应，正处于 Bootloader 中：" +
                      resume_command(std::nullopt, o.port);
                break;
            default: continue;
        }
        if (!ports.empty()) ports += "；";
        ports += o.port + "（" + why + "）";
    }
    if (ports.empty()) return "";
    char usb_id[16];
    std::snprintf(usb_id, sizeof usb_id, "%04x:%04x", VqcliClient::USB_VID, VqcliClient::USB_PID);
    return std::string("USB ID 为 ") + usb_id + " 的串口未能探测：" + ports;
}

std::string _resume_hint(const std::string& firmware, const std::optional<std::string>& port,
                         const SessionSettings& session) {
    const std::string command = resume_command(firmware, port, session);
    if (port) {
        return product::PRODUCT_NAME + " 可能正停留在 Bootloader 中（串口 " + *port +
               "）；继续升级请运行：" + command;
    }
    return product::PRODUCT_NAME + " 可能正停留在 Bootloader 中；找到它现在的串口后继续升级：" +
           command;
}

}  // namespace vqcli
