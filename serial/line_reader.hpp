// One line read, the same in both backends: the wait for the first byte is the read
// timeout; from the first byte on, each further byte is waited for at most the read timeout
// and at most until the line's own bound, counted from that first byte, runs out.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "read_buffer.hpp"
#include "serial_port.hpp"

namespace serial {

// `fill(wait, wanted)` waits at most `wait` for bytes, appends what came (about
// `wanted` at most) to `buffer`, and returns false when nothing came. A failure after some of
// the line came carries those bytes (SerialError::lost_line).
template <class Fill>
std::vector<std::uint8_t> read_line_from(ReadBuffer& buffer, std::size_t max_bytes,
                                         Seconds read_timeout, Seconds line_timeout,
                                         const std::string& port, Fill&& fill) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::uint8_t> line;
    std::optional<Clock::time_point> first_byte;
    try {
        while (line.size() < max_bytes) {
            if (buffer.empty()) {
                Seconds wait = read_timeout;
                bool bound_first = false;
                if (first_byte) {
                    const Seconds left = line_timeout - (Clock::now() - *first_byte);
                    if (left < wait) {
                        wait = std::max(Seconds::zero(), left);
                        bound_first = true;
                    }
                }
                if (!fill(wait, max_bytes - line.size())) {
                    // The bytes stopped within the read timeout: the line as it is. Still coming
                    // when the bound ran out: no line at all.
                    if (!bound_first) break;
                    char seconds[32];
                    std::snprintf(seconds, sizeof seconds, "%.2f", line_timeout.count());
                    std::string text = seconds;
                    text.erase(text.find_last_not_of('0') + 1);
                    if (text.back() == '.') text.pop_back();
                    throw LineTimeoutError("串口 " + port + " 的响应在 " + text + " 秒内没有结束");
                }
            }
            if (!first_byte) first_byte = Clock::now();
            if (buffer.take_line(line, max_bytes)) break;
        }
    } catch (SerialError& e) {
        // A line cut short is lost to the caller, not to the trace.
        if (!line.empty()) e.set_lost_line(std::move(line));
        throw;
    }
    return line;
}

}  // namespace serial
