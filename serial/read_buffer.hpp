// Bytes read from the OS but not yet handed out, shared by the backends: a line read must
// not swallow what follows its LF, and a short read must leave the rest for the next one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace serial {

class ReadBuffer {
public:
    bool empty() const { return _bytes.empty(); }
    std::span<const std::uint8_t> view() const { return _bytes; }
    void clear() { _bytes.clear(); }
    void append(const std::uint8_t* data, std::size_t n) {
        _bytes.insert(_bytes.end(), data, data + n);
    }

    // Moves up to `max_bytes` into `out`.
    void take(std::vector<std::uint8_t>& out, std::size_t max_bytes) {
        move_to(out, std::min(max_bytes, _bytes.size()));
    }

    // Moves bytes into `line` up to and including the first LF, while `line` stays within
    // `max_bytes`. True when the LF was reached.
    bool take_line(std::vector<std::uint8_t>& line, std::size_t max_bytes) {
        const std::size_t room = max_bytes - std::min(max_bytes, line.size());
        const auto end =
            _bytes.begin() + static_cast<std::ptrdiff_t>(std::min(room, _bytes.size()));
        const auto lf = std::find(_bytes.begin(), end, '\n');
        const bool complete = lf != end;
        move_to(line, static_cast<std::size_t>((complete ? lf + 1 : end) - _bytes.begin()));
        return complete;
    }

private:
    void move_to(std::vector<std::uint8_t>& out, std::size_t n) {
        out.insert(out.end(), _bytes.begin(), _bytes.begin() + static_cast<std::ptrdiff_t>(n));
        _bytes.erase(_bytes.begin(), _bytes.begin() + static_cast<std::ptrdiff_t>(n));
    }

    std::vector<std::uint8_t> _bytes;
};

}  // namespace serial
