// Any argument vector for either parser, parsed only (nothing is opened): help, a usage
// error in the program's words, or options within their rules.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/cli.hpp"
#include "core/cli_options.hpp"
#include "core/cli_upgrade.hpp"
#include "core/help_format.hpp"
#include "core/text.hpp"
#include "core/usage_error.hpp"

namespace {

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the parser; the rest are the arguments, separated by NUL.
    const bool upgrade = data[0] & 1;
    std::vector<std::string> args(1);
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            if (args.size() == 16) break;
            args.emplace_back();
        } else {
            args.back() += static_cast<char>(data[i]);
        }
    }
    if (size == 1) args.clear();

    vqcli::CliOptions top;
    vqcli::UpgradeOptions up;
    auto app = upgrade ? vqcli::build_upgrade_parser(up) : vqcli::build_parser(top);
    std::ostringstream out, err;
    const auto status = vqcli::_parse(*app, args, out, err);

    if (!status) {
        if (!out.str().empty() || !err.str().empty()) std::abort();
        const CLI::Option *port = upgrade ? up.port_opt : top.port_opt,
                          *name = upgrade ? up.name_opt : top.name_opt,
                          *uid = upgrade ? up.uid_opt : top.uid_opt;
        if ((port->count() > 0) + (name->count() > 0) + (uid->count() > 0) > 1) std::abort();
        const long baudrate = upgrade ? up.baudrate : top.baudrate;
        const long timeout = upgrade ? up.timeout : top.timeout;
        if (baudrate < 1 || baudrate > vqcli::MAX_BAUDRATE) std::abort();
        if (timeout < 0 || timeout > vqcli::MAX_TIMEOUT_MS) std::abort();
        const long wait = upgrade ? up.wait_ms : top.wait_ms;
        if (wait < 0 || wait > vqcli::MAX_TIMEOUT_MS) std::abort();
    } else if (*status == 0) {
        // The help, or the version line.
        const bool help = starts_with(out.str(), vqcli::usage_line(*app) + "\n");
        const bool version = out.str() == vqcli::version_text() + "\n";
        if (!(help || version) || !err.str().empty()) std::abort();
    } else if (*status == 2) {
        // Usage line, then "<program>: error: " and a message of the program's own.
        const std::string head = vqcli::usage_line(*app) + "\n" + app->get_name() + ": error: ";
        const std::string& e = err.str();
        // Standard output is empty, or with --jsonl holds the error event.
        const bool event =
            starts_with(out.str(), "{\"event\": \"error\"") && ends_with(out.str(), "}\n");
        if (!(out.str().empty() || event) || !starts_with(e, head) || !ends_with(e, "\n")) {
            std::abort();
        }
        const std::string message = e.substr(head.size(), e.size() - head.size() - 1);
        if (starts_with(message, vqcli::USAGE_FALLBACK) || !vqcli::text::is_valid_utf8(message)) {
            std::abort();
        }
        // Written in Chinese: every text has at least one character beyond ASCII.
        bool beyond_ascii = false;
        for (char c : message)
            beyond_ascii |= static_cast<unsigned char>(c) >= 0x80;
        if (!beyond_ascii) std::abort();
    } else {
        std::abort();
    }
    return 0;
}
