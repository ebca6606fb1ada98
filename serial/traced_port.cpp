// open_serial_port(): the OS's port, wrapped while a wire trace is on so that every call a
// client makes on it is traced, whichever client it is.
#include <exception>
#include <functional>

#include "common/trace.hpp"
#include "native_port.hpp"
#include "serial_port.hpp"

namespace serial {

namespace {

std::string on_off(bool active) { return active ? "on" : "off"; }

// Passes every call on to the real port; notes it, its result and any failure. Tracing
// itself never throws into the caller.
class TracedPort final : public SerialPort {
public:
    explicit TracedPort(std::unique_ptr<SerialPort> real) : _real(std::move(real)) {}

    ~TracedPort() override {
        if (_real->is_open()) note([] { return std::string("close (released)"); });
    }

    const std::string& name() const override { return _real->name(); }
    bool is_open() const override { return _real->is_open(); }
    Seconds read_timeout() const override { return _real->read_timeout(); }
    std::optional<UsbDevice> usb_device() const override { return _real->usb_device(); }
    bool still_named() const override { return _real->still_named(); }

    void close() override {
        if (!_real->is_open()) return _real->close();
        call("close", [&] { _real->close(); });
    }
    void set_timeouts(Seconds read, Seconds write) override {
        call("timeouts read " + trace::ms(read) + ", write " + trace::ms(write),
             [&] { _real->set_timeouts(read, write); });
    }
    void set_dtr(bool active) override {
        modem_line("dtr " + on_off(active), [&] { _real->set_dtr(active); });
    }
    void set_rts(bool active) override {
        modem_line("rts " + on_off(active), [&] { _real->set_rts(active); });
    }
    bool has_modem_lines() const override { return _real->has_modem_lines(); }
    std::span<const std::uint8_t> buffered_input() const override {
        return _real->buffered_input();
    }
    void discard_input() override {
        const std::size_t held = _real->buffered_input().size();
        call(held == 0 ? std::string("discard input")
                       : "discard input, with the " + std::to_string(held) + " bytes read ahead",
             [&] { _real->discard_input(); });
    }
    void discard_output() override {
        call("discard output", [&] { _real->discard_output(); });
    }
    void write(std::span<const std::uint8_t> data) override {
        call("write " + trace::bytes(data), [&] { _real->write(data); });
    }
    void write(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) override {
        // One event for what goes out in one call; the real port still gathers the two.
        std::vector<std::uint8_t> both;
        try {
            both.reserve(first.size() + second.size());
            both.assign(first.begin(), first.end());
            both.insert(both.end(), second.begin(), second.end());
        } catch (...) {
        }
        call("write " + trace::bytes(both), [&] { _real->write(first, second); });
    }
    void flush() override {
        call("flush", [&] { _real->flush(); });
    }
    std::vector<std::uint8_t> read(std::size_t max_bytes) override {
        const std::size_t before = _real->buffered_input().size();
        std::vector<std::uint8_t> got;
        call("", [&] { got = _real->read(max_bytes); });
        note([&] {
            return got.empty() ? "read: no byte within " + trace::ms(_real->read_timeout())
                               : "read " + trace::bytes(got);
        });
        note_read_ahead(before, got.size());
        return got;
    }
    std::vector<std::uint8_t> read_line(std::size_t max_bytes, Seconds line_timeout) override {
        const std::size_t before = _real->buffered_input().size();
        std::vector<std::uint8_t> got;
        try {
            got = _real->read_line(max_bytes, line_timeout);
        } catch (const SerialError& e) {
            // The bytes of the line come before the failure that lost them.
            if (!e.lost_line().empty()) {
                note([&] { return "read line " + trace::bytes(e.lost_line()) + " (lost)"; });
            }
            note_read_ahead(before, e.lost_line().size());
            note([&] { return std::string("failed: ") + e.what(); });
            throw;
        } catch (const std::exception& e) {
            note([&] { return std::string("failed: ") + e.what(); });
            throw;
        }
        note([&] {
            if (got.empty()) return "read line: no byte within " + trace::ms(_real->read_timeout());
            std::string text = "read line " + trace::bytes(got);
            if (got.back() != '\n')
                text += got.size() >= max_bytes ? " (size bound, no LF)" : " (no LF)";
            return text;
        });
        note_read_ahead(before, got.size());
        return got;
    }

private:
    // A line built only while tracing, and never a failure of the caller's.
    template <class Make>
    void note(Make make) const noexcept {
        try {
            trace::line(_real->name() + " " + make());
        } catch (...) {
        }
    }

    // Bytes that came from the OS during a read and were not handed out stay in the port for
    // the next one: they are shown now, once, in the order they came. `before` bytes were
    // held (and shown) before the read, which handed out `handed_out`, the held ones first.
    void note_read_ahead(std::size_t before, std::size_t handed_out) const noexcept {
        const std::span<const std::uint8_t> held = _real->buffered_input();
        const std::size_t old = before > handed_out ? before - handed_out : 0;
        if (held.size() <= old) return;
        note([&] {
            return "read ahead " + trace::bytes(held.subspan(old)) + " (kept for the next read)";
        });
    }

    // A DTR or RTS call, said after it: whether the port has the line is known only then.
    template <class Call>
    void modem_line(const std::string& what, Call&& run) {
        try {
            run();
        } catch (const std::exception& e) {
            note([&] { return what; });
            note([&] { return std::string("failed: ") + e.what(); });
            throw;
        }
        note([&] {
            return _real->has_modem_lines() ? what : what + " (not supported by this port)";
        });
    }

    // Traces `what` (when not empty) before the call and the call's failure, if any.
    template <class Call>
    void call(const std::string& what, Call&& run) {
        if (!what.empty()) note([&] { return what; });
        try {
            run();
        } catch (const std::exception& e) {
            note([&] { return std::string("failed: ") + e.what(); });
            throw;
        }
    }

    std::unique_ptr<SerialPort> _real;
};

}  // namespace

std::unique_ptr<SerialPort> open_serial_port(const std::string& name,
                                             const PortSettings& settings) {
    if (!trace::on()) return open_native_port(name, settings);
    try {
        trace::line("open " + name + " (device " + native_device_name(name) +
                    "): " + std::to_string(settings.baudrate) + " baud 8N1, read timeout " +
                    trace::ms(settings.read_timeout) + ", write timeout " +
                    trace::ms(settings.write_timeout));
    } catch (...) {
    }
    std::unique_ptr<SerialPort> real;
    try {
        real = open_native_port(name, settings);
    } catch (const std::exception& e) {
        try {
            trace::line(name + " open failed: " + e.what());
        } catch (...) {
        }
        throw;
    }
    return std::make_unique<TracedPort>(std::move(real));
}

}  // namespace serial
