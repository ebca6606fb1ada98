// VQCLI_TRACE: where the wire trace goes, if anywhere.
#include <cerrno>
#include <cstring>
#include <fstream>

#include "cli.hpp"
#include "common/trace.hpp"
#include "host/paths.hpp"
#include "host/platform.hpp"
#include "text.hpp"

namespace vqcli {

void _start_trace(const std::optional<std::string>& setting, const std::vector<std::string>& args,
                  std::ostream& err) {
    if (!setting || setting->empty() || *setting == "0") return;
    // A value with a path separator in it names a file; any other asks for standard error.
    // A trace file is appended to, so that several runs can go into one.
    if (setting->find_first_of("/\\") != std::string::npos) {
        if (platform::is_fifo_without_reader(path_from_utf8(*setting))) {
            err << "vqcli: 无法打开跟踪文件 " << text::escape_invalid_utf8(*setting)
                << ": 命名管道没有读取方，本次不记录跟踪" << std::endl;
            return;
        }
        errno = 0;
        auto file = std::make_unique<std::ofstream>(path_from_utf8(*setting),
                                                    std::ios::binary | std::ios::app);
        if (!*file) {
            const int reason = errno;
            // Said once; the run itself goes on as it would without a trace.
            err << "vqcli: 无法打开跟踪文件 " << text::escape_invalid_utf8(*setting)
                << (reason != 0 ? std::string(": ") + std::strerror(reason) : std::string())
                << "，本次不记录跟踪" << std::endl;
            return;
        }
        trace::start(std::move(file), "vqcli");
    } else {
        trace::start(err, "vqcli");
    }
    std::string command = "start: vqcli";
    for (const std::string& arg : args) {
        command += " " + text::escape_invalid_utf8(text::shell_word(arg));
    }
    trace::line(command);
}

}  // namespace vqcli
