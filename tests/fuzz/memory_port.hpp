// A port that replays fixed bytes, for fuzzing the reply readers at millions of inputs a
// second, which a pseudo-terminal cannot do. It hands the bytes out in small pieces, like a
// serial line, and an empty read when they run out, like a read timeout.
#pragma once

#include <algorithm>

#include "serial/serial_port.hpp"

namespace fuzzing {

class MemoryPort final : public serial::SerialPort {
public:
    MemoryPort(const std::uint8_t* data, std::size_t size, std::size_t piece = 7)
        : _data(data, data + size), _piece(piece) {}

    const std::string& name() const override { return _name; }
    bool is_open() const override { return true; }
    void close() override {}
    void set_timeouts(serial::Seconds, serial::Seconds) override {}
    serial::Seconds read_timeout() const override { return serial::Seconds::zero(); }
    void set_dtr(bool) override {}
    void set_rts(bool) override {}
    void discard_input() override {}
    void discard_output() override {}
    void write(std::span<const std::uint8_t> data) override { written += data.size(); }
    void flush() override {}
    std::vector<std::uint8_t> read(std::size_t max_bytes) override {
        std::size_t n = std::min({max_bytes, _piece, _data.size() - _at});
        std::vector<std::uint8_t> out(_data.begin() + static_cast<std::ptrdiff_t>(_at),
                                      _data.begin() + static_cast<std::ptrdiff_t>(_at + n));
        _at += n;
        return out;
    }
    // No time passes here: a line's own bound never runs out.
    std::vector<std::uint8_t> read_line(std::size_t max_bytes, serial::Seconds) override {
        std::vector<std::uint8_t> out;
        while (out.size() < max_bytes && _at < _data.size()) {
            out.push_back(_data[_at++]);
            if (out.back() == '\n') break;
        }
        return out;
    }
    std::size_t consumed() const { return _at; }
    std::size_t written = 0;

private:
    std::string _name = "memory";
    std::vector<std::uint8_t> _data;
    std::size_t _piece;
    std::size_t _at = 0;
};

}  // namespace fuzzing
