// vqsim: virtual adapters on pseudo-terminals, for trying vqcli and testing scripts
// without hardware. Prints each port on its own line and runs until interrupted.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>

#include "common/trace.hpp"
#include "package_builder.hpp"
#include "virtual_adapter.hpp"

namespace {

// Written only by the signal handler and read by main's wait loop.
volatile sig_atomic_t g_stop = 0;
extern "C" void on_signal(int) { g_stop = 1; }

// The n-th adapter's UID: the base UID plus n in its last eight hex digits.
std::string nth_uid(const std::string& base, int n) {
    // Example: base "00112233445566778899AABB" with n = 1 keeps the head "0011223344556677" and
    // turns the tail 8899AABB into 8899AABC. A base shorter than 8 characters is returned
    // unchanged for every n.
    if (n == 0 || base.size() < 8) {
        return base;
    }
    std::string head = base.substr(0, base.size() - 8);
    // A tail that is not hex makes stoul throw. main's loop catches that and exits with code 1.
    unsigned long tail = std::stoul(base.substr(base.size() - 8), nullptr, 16);
    char buf[9];
    // Masked to 32 bits, so FFFFFFFF plus 1 wraps to 00000000 with no carry into the head.
    std::snprintf(buf, sizeof buf, "%08lX", (tail + static_cast<unsigned long>(n)) & 0xFFFFFFFFUL);
    return head + buf;
}

// "--count COUNT", "--model MODEL=VQ HUB R3", "--link LINK ...": the value named after the
// option; its default after "=" as CLI11 shows it.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option* opt) const override {
        // Flags take no value, so nothing follows their name.
        if (opt->get_expected_max() == 0) {  // a flag
            return {};
        }
        // Example: the long name "fw-version" becomes "FW_VERSION".
        std::string name = opt->get_lnames().empty() ? opt->get_name() : opt->get_lnames().front();
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
            return static_cast<char>(c == '-' ? '_' : std::toupper(c));
        });
        std::string out = " " + name;
        // Only options marked capture_default_str have a default string, for example " MODEL=VQ
        // HUB R3".
        if (!opt->get_default_str().empty()) {
            out += "=" + opt->get_default_str();
        }
        // expected_max_vector_size marks an option that takes repeated values, such as --link.
        if (opt->get_expected_max() == CLI::detail::expected_max_vector_size) {
            out += " ...";
        }
        return out;
    }
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"虚拟 VQ HUB R3 适配器（伪终端）", "vqsim"};
    // The help in Chinese like every other text of the tool: CLI11's headings and help flag
    // relabelled, and values named after their option (as vqcli's help does) rather than
    // CLI11's TEXT and INT; ranges are told in the option's text.
    auto formatter = std::make_shared<HelpFormatter>();
    formatter->label("Usage", "用法");
    formatter->label("OPTIONS", "选项");
    app.formatter(formatter);
    app.option_defaults()->group("选项");
    app.set_help_flag("-h,--help", "显示帮助信息并退出");
    // The empty description keeps CLI11 from adding its own range text to the help.
    auto range = [](int low, int high) { return CLI::Range(low, high).description(""); };
    int count = 1;
    vqsim::AdapterConfig config;
    // Off for the command-line tool, so a long run does not keep every byte and request in memory.
    config.record = false;
    std::vector<std::string> links;
    // Fault names are taken as text and mapped to the enums once parsing has succeeded.
    std::string at_fault = "none";
    std::string boot_fault = "none";
    app.add_option("-n,--count", count, "适配器数量（1 到 64）")->check(range(1, 64));
    app.add_option("--model", config.model, "AT+INFO? 中的型号")->capture_default_str();
    app.add_option("--fw-version", config.version, "AT+INFO? 中的固件版本")->capture_default_str();
    app.add_option("--uid", config.uid, "第一个适配器的 UID，其余依次加 1")->capture_default_str();
    app.add_option("--alias", config.alias, "初始别名");
    app.add_option("--link", links, "为每个适配器的串口建立的符号链接（按顺序）");
    app.add_option("--at-fault", at_fault,
                   "AT 故障: none, delay, silent, cut, empty, invalid-utf8, endless, hang-up, "
                   "slow, trickle")
        ->capture_default_str();
    app.add_option("--at-fault-command", config.at.only_command, "只对该指令注入 AT 故障");
    app.add_option("--delay-ms", config.at.delay_ms, "delay 与 slow 故障的延迟（毫秒）");
    app.add_option("--byte-ms", config.at.byte_ms, "slow 与 trickle 故障每字节的间隔（毫秒）")
        ->capture_default_str();
    app.add_flag("--uid-error", config.at.uid_error, "AT+UID? 返回 ERROR");
    app.add_flag("--bootloader", config.bootloader, "启动即处于 Bootloader 模式");
    app.add_option("--boot-fault", boot_fault,
                   "Bootloader 故障: none, nack, bad-magic, bad-version, bad-opcode, silent, cut, "
                   "pieces, ack-payload, hang-up")
        ->capture_default_str();
    app.add_option("--boot-fault-at", config.boot.at_request, "在第几个请求注入故障（0 为 HELLO）");
    app.add_option("--nack-payload", config.boot.nack_payload, "NACK 的载荷字节数（0 到 64）")
        ->check(range(0, 64));
    app.add_option("--nack-code", config.boot.nack_code, "NACK 的错误码");
    app.add_option("--cut-bytes", config.boot.cut_bytes, "cut 故障发送的头部字节数（0 到 8）")
        ->check(range(0, 8));
    app.add_option("--boot-reply-ms", config.boot.reply_ms,
                   "Bootloader 每个应答前的延迟（毫秒，0 到 10000）")
        ->check(range(0, 10000));
    std::string device;
    vqsim::RestartHooks hooks;
    app.add_option("--device", device,
                   "在已有的串口设备上运行（如 USB gadget 的 /dev/ttyGS0），挂断后重新打开");
    app.add_option("--on-boot", hooks.to_bootloader,
                   "AT+BOOT=1 之后运行的命令（模拟适配器重启、重新枚举）");
    app.add_option("--on-reboot", hooks.to_application, "REBOOT 之后运行的命令");
    bool trace_wire = false;
    app.add_flag("--trace", trace_wire,
                 "在标准错误输出上记录线路跟踪（每个读写一行，与 VQCLI_TRACE 格式相同）");
    std::string make_package;
    std::string package_version = "1.2.0";
    std::size_t payload_size = 2500;
    app.add_option("--make-package", make_package,
                   "写出一个示例 .vup 升级包后退出（载荷为占位数据）");
    app.add_option("--package-version", package_version, "示例升级包的版本文本")
        ->capture_default_str();
    app.add_option("--payload-size", payload_size, "示例升级包的载荷字节数")->capture_default_str();

    // Hyphenated names on the command line. BootFault::raw has no entry, so it cannot be chosen
    // here.
    static const std::map<std::string, vqsim::AtFault> at_faults = {
        {"none", vqsim::AtFault::none},       {"delay", vqsim::AtFault::delay},
        {"silent", vqsim::AtFault::silent},   {"cut", vqsim::AtFault::cut},
        {"empty", vqsim::AtFault::empty},     {"invalid-utf8", vqsim::AtFault::invalid_utf8},
        {"endless", vqsim::AtFault::endless}, {"hang-up", vqsim::AtFault::hang_up},
        {"slow", vqsim::AtFault::slow},       {"trickle", vqsim::AtFault::trickle}};
    static const std::map<std::string, vqsim::BootFault> boot_faults = {
        {"none", vqsim::BootFault::none},
        {"nack", vqsim::BootFault::nack},
        {"bad-magic", vqsim::BootFault::bad_magic},
        {"bad-version", vqsim::BootFault::bad_version},
        {"bad-opcode", vqsim::BootFault::bad_opcode},
        {"silent", vqsim::BootFault::silent},
        {"cut", vqsim::BootFault::cut},
        {"pieces", vqsim::BootFault::pieces},
        {"ack-payload", vqsim::BootFault::ack_payload},
        {"hang-up", vqsim::BootFault::hang_up}};
    try {
        app.parse(argc, argv);
        // Unknown names are thrown as ValidationError, so they take the same path through app.exit
        // as CLI11's own parse errors.
        if (!at_faults.count(at_fault)) {
            throw CLI::ValidationError("--at-fault", "未知故障: " + at_fault);
        }
        if (!boot_faults.count(boot_fault)) {
            throw CLI::ValidationError("--boot-fault", "未知故障: " + boot_fault);
        }
        // Fewer links than adapters is allowed. Adapters without a link are reported by their port
        // path.
        if (links.size() > static_cast<std::size_t>(count)) {
            throw CLI::ValidationError("--link", "链接多于适配器");
        }
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        // app.exit prints the help or the error. --help yields 0, and every other error is
        // reported as exit code 2.
        return code == 0 ? 0 : 2;
    }
    // Writes the package and exits before any adapter is made or any signal handler is installed.
    // The fault options have no effect here.
    if (!make_package.empty()) {
        vqsim::PackageFields fields;
        fields.version_text = package_version;
        // The default seed gives the same payload on every run for a given size.
        fields.payload = vqsim::sample_payload(payload_size);
        try {
            vqsim::write_package(make_package, fields);
        } catch (const std::exception& e) {
            std::cerr << "vqsim: " << e.what() << std::endl;
            return 1;
        }
        return 0;
    }
    if (trace_wire) trace::start(std::cerr, "vqsim");
    // at() cannot throw here, since both names were checked after parsing.
    config.at.fault = at_faults.at(at_fault);
    config.boot.fault = boot_faults.at(boot_fault);

    // SIGINT and SIGTERM only set g_stop. SIGPIPE is ignored, so a write to a closed pipe returns
    // an error instead of ending the process.
    struct sigaction action {};
    action.sa_handler = on_signal;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // Each adapter's destructor stops its thread and removes its link when main returns.
    std::vector<std::unique_ptr<vqsim::VirtualAdapter>> adapters;
    try {
        // --device runs exactly one adapter on that tty with the UID exactly as given. Setting
        // count to 0 skips every pseudo-terminal adapter, and --link is not used.
        if (!device.empty()) {
            adapters.push_back(std::make_unique<vqsim::VirtualAdapter>(config, device, hooks));
            std::cout << device << std::endl;
            count = 0;
        }
        for (int i = 0; i < count; ++i) {
            // A copy per adapter, so each gets its own UID and engine state.
            vqsim::AdapterConfig c = config;
            c.uid = nth_uid(config.uid, i);
            std::filesystem::path link =
                i < static_cast<int>(links.size()) ? links[static_cast<std::size_t>(i)] : "";
            adapters.push_back(std::make_unique<vqsim::VirtualAdapter>(c, link));
            // One path per line, in order, so a script can read which port belongs to which
            // adapter.
            std::cout << (link.empty() ? adapters.back()->port() : link.string()) << std::endl;
        }
    } catch (const std::exception& e) {
        // Adapters created before the failure are destroyed on this return, which stops their
        // threads.
        std::cerr << "vqsim: " << e.what() << std::endl;
        return 1;
    }
    // pause() returns after each handled signal, and the loop ends once g_stop is set.
    while (!g_stop) {
        ::pause();
    }
    return 0;
}
