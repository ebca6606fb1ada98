// A serial port that notes every call it receives and passes it on to a real port. The one
// test double of its kind: the order of modem-line and discard calls cannot be seen on a
// pseudo-terminal, where those calls do nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "serial/serial_port.hpp"

namespace testing_support {

class RecordingPort final : public serial::SerialPort {
public:
    RecordingPort(std::unique_ptr<serial::SerialPort> real, std::vector<std::string>& calls)
        : _real(std::move(real)), _calls(calls) {}

    // A pseudo-terminal never reports queued output, so its flush never sees the device
    // leave: this makes it, as an adapter that restarts once it has the bytes does.
    bool disconnect_on_flush = false;

    const std::string& name() const override { return _real->name(); }
    bool is_open() const override { return _real->is_open(); }
    serial::Seconds read_timeout() const override { return _real->read_timeout(); }
    std::optional<serial::UsbDevice> usb_device() const override { return _real->usb_device(); }
    bool still_named() const override { return _real->still_named(); }

    void close() override {
        _calls.push_back("close");
        _real->close();
    }
    void set_timeouts(serial::Seconds read, serial::Seconds write) override {
        _calls.push_back("timeouts " + number(read.count()) + " " + number(write.count()));
        _real->set_timeouts(read, write);
    }
    void set_dtr(bool active) override {
        _calls.push_back(active ? "dtr on" : "dtr off");
        _real->set_dtr(active);
    }
    void set_rts(bool active) override {
        _calls.push_back(active ? "rts on" : "rts off");
        _real->set_rts(active);
    }
    void discard_input() override {
        _calls.push_back("discard input");
        _real->discard_input();
    }
    void discard_output() override {
        _calls.push_back("discard output");
        _real->discard_output();
    }
    void write(std::span<const std::uint8_t> data) override {
        _calls.push_back("write " + std::string(data.begin(), data.end()));
        _real->write(data);
    }
    void flush() override {
        _calls.push_back("flush");
        _real->flush();
        if (disconnect_on_flush) {
            throw serial::DisconnectedError(serial::messages::disconnected(name()));
        }
    }
    std::vector<std::uint8_t> read(std::size_t max_bytes) override {
        _calls.push_back("read");
        return _real->read(max_bytes);
    }
    std::vector<std::uint8_t> read_line(std::size_t max_bytes,
                                        serial::Seconds line_timeout) override {
        _calls.push_back("read line");
        return _real->read_line(max_bytes, line_timeout);
    }

private:
    static std::string number(double v) {
        std::string s = std::to_string(v);
        s.erase(s.find_last_not_of('0') + 1);
        if (s.back() == '.') s.pop_back();
        return s;
    }
    std::unique_ptr<serial::SerialPort> _real;
    std::vector<std::string>& _calls;
};

}  // namespace testing_support
