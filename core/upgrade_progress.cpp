/*
 * Implements the Progress rules and the bound on the standard streams. line() writes or redraws
 * each line and, after a failed write, only counts the lines that follow. finish() clears both
 * streams' error state under RESULT_LINE_BOUND so the last line can still go out.
 */
#include "upgrade_progress.hpp"

#include "cli_output.hpp"
#include "host/process.hpp"
#include "serial/interrupt.hpp"

namespace vqcli {

void Progress::line(const std::string& text) {
    if (_dropped > 0) {
        ++_dropped;
        return;
    }
    // A WRITE line is redrawn after '\r' and left open; end() closes it before any other line.
    if (_in_place && text.rfind("[BOOT] WRITE ", 0) == 0) {
        _out << '\r' << text << std::flush;
        _open = true;
    } else {
        end();
        _out << text << std::endl;
    }
    if (_out) return;
    if (serial::interrupt_requested()) _throw_output_failure();
    // The failed line itself makes _dropped 1, so count_dropped includes it.
    ++_dropped;
    _open = false;
    _err << "无法显示升级进度（" << _output_failure_message() << "），升级继续进行" << std::endl;
}

void Progress::finish() {
    host::bound_standard_streams(RESULT_LINE_BOUND);
    _out.clear();
    _err.clear();
    end();
}

void Progress::count_dropped(const std::ostream& last) {
    if (_dropped > 0 && last) {
        _err << "升级进度有 " << _dropped << " 行未能显示" << std::endl;
    }
}

void Progress::end() {
    if (_open) {
        _out << std::endl;
        _open = false;
    }
}

StreamBound::StreamBound(std::chrono::milliseconds bound) { host::bound_standard_streams(bound); }

StreamBound::~StreamBound() { host::bound_standard_streams(std::nullopt); }

}  // namespace vqcli
