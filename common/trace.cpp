#include "trace.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace trace {

namespace {

using Clock = std::chrono::steady_clock;

// A stream given by the caller: whatever it does not take is lost, the trace goes on.
class StreamOutput final : public Output {
public:
    explicit StreamOutput(std::ostream& out) : _out(out) {}
    Result write(std::string_view text) noexcept override {
        try {
            _out.write(text.data(), static_cast<std::streamsize>(text.size()));
            _out.flush();
            _out.clear();
        } catch (...) {
        }
        return {Output::Outcome::written, text.size(), {}};
    }

private:
    std::ostream& _out;
};

struct Sink {
    std::mutex mutex;
    std::unique_ptr<Output> output;
    LossNotice lost;
    std::string program;
    Clock::time_point start;
};

Sink& sink() {
    static Sink s;
    return s;
}

std::atomic<bool> g_on{false};

// An event is one line: a port name or path with a line break or an escape sequence in it
// (C0, DEL, C1 as \xNN) can neither forge a line of its own nor reach the terminal as one.
void append_one_line(std::string& out, std::string_view text) {
    char hex[8];
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else if (c1) {
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[++i]));
            out += "\\xc2";
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace

bool on() noexcept { return g_on.load(std::memory_order_relaxed); }

void start(std::unique_ptr<Output> output, std::string_view program, LossNotice lost) noexcept {
    try {
        Sink& s = sink();
        std::lock_guard lock(s.mutex);
        s.output = std::move(output);
        s.lost = std::move(lost);
        s.program = program;
        s.start = Clock::now();
        g_on = s.output != nullptr;
    } catch (...) {
    }
}

void start(std::ostream& out, std::string_view program) noexcept {
    try {
        start(std::make_unique<StreamOutput>(out), program, nullptr);
    } catch (...) {
    }
}

void stop() noexcept {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    g_on = false;
    s.output.reset();
    s.lost = nullptr;
}

void line(std::string_view text) noexcept {
    if (!on()) return;
    try {
        Sink& s = sink();
        std::lock_guard lock(s.mutex);
        if (!s.output) return;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s.start).count();
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, " %6lld ms ", static_cast<long long>(elapsed));
        // One write per line, done before the event goes on: the trace is read while a wait
        // is still running, and lines of two programs on one terminal must not mix inside a
        // line.
        std::string out = s.program + stamp;
        append_one_line(out, text);
        out += '\n';
        const Output::Result result = s.output->write(out);
        if (result.outcome == Output::Outcome::written) return;
        // Given up for good: no line after this one is built, let alone written, and the
        // caller's own work goes on as it would untraced. Said once.
        g_on = false;
        s.output.reset();
        LossNotice lost = std::move(s.lost);
        s.lost = nullptr;
        if (lost) lost(result, result.written > 0 && result.written < out.size());
    } catch (...) {
    }
}

std::string bytes(std::span<const std::uint8_t> data) {
    const std::span<const std::uint8_t> shown = data.first(std::min(data.size(), SHOWN_BYTES));
    std::string out = std::to_string(data.size()) + (data.size() == 1 ? " byte:" : " bytes:");
    char hex[8];
    for (std::uint8_t b : shown) {
        std::snprintf(hex, sizeof hex, " %02x", b);
        out += hex;
    }
    if (shown.size() < data.size()) out += " …";
    out += " \"";
    for (std::uint8_t b : shown) {
        switch (b) {
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (b >= 0x20 && b < 0x7f) {
                    out += static_cast<char>(b);
                } else {
                    std::snprintf(hex, sizeof hex, "\\x%02x", b);
                    out += hex;
                }
        }
    }
    out += '"';
    if (shown.size() < data.size()) out += " …";
    return out;
}

std::string ms(std::chrono::duration<double> timeout) {
    char buf[48];
    const double value = std::chrono::duration<double, std::milli>(timeout).count();
    if (!(value >= 0 && value < 1e15)) {
        std::snprintf(buf, sizeof buf, "%g ms", value);
    } else if (value == static_cast<double>(static_cast<long long>(value))) {
        std::snprintf(buf, sizeof buf, "%lld ms", static_cast<long long>(value));
    } else {
        std::snprintf(buf, sizeof buf, "%.1f ms", value);
    }
    return buf;
}

}  // namespace trace
