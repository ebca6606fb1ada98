// The wire trace: one line per event (a port opened, bytes written or read, a packet, a
// discovery step), each with the milliseconds since the trace began. vqcli writes it when
// asked to, vqsim gives the adapter's side in the same format.
//
// Off unless started, and then nothing is built: callers test on() before making a line.
// Nothing here throws: a trace that cannot be written is given up, the program goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace trace {

bool on() noexcept;

// Where the lines go. A write either puts all of its text out or says why not; one that
// does not is the output's last: the trace is given up.
class Output {
public:
    enum class Outcome {
        written,
        stalled,      // the reader took nothing for as long as the output's bound
        interrupted,  // Ctrl-C came while the output would have had to wait
        failed,       // the system refused the write (disk full, EIO, reader gone)
    };
    struct Result {
        Outcome outcome = Outcome::written;
        std::size_t written = 0;  // bytes of the text that went out before it ended
        std::string reason;       // for `failed`: the system's description
    };
    virtual ~Output() = default;
    virtual Result write(std::string_view text) noexcept = 0;
};

// Told once, when the trace is given up: how the last write ended, and whether that left a
// line cut short at the output.
using LossNotice = std::function<void(const Output::Result& last, bool cut_mid_line)>;

// Starts the trace on `output`; the clock starts here; `program` begins every line, so
// that two traces on one terminal stay apart.
void start(std::unique_ptr<Output> output, std::string_view program, LossNotice lost) noexcept;
// On a stream that outlives the trace and never waits (vqsim's standard error, a test's
// string): a failed write loses its line, the trace goes on.
void start(std::ostream& out, std::string_view program) noexcept;
void stop() noexcept;

// One event, as "vqcli   1234 ms <text>" on a line of its own, written before this returns;
// safe from several threads.
void line(std::string_view text) noexcept;

// At most this many bytes of one write or read are shown; the count is always given.
inline constexpr std::size_t SHOWN_BYTES = 64;

// "N bytes: 41 54 0d 0a "AT\r\n"": the count, the bytes in hex and their printable form
// (ASCII as itself, \r \n \t \" \\, anything else \xNN), the first SHOWN_BYTES of them
// followed by " …" when there are more.
std::string bytes(std::span<const std::uint8_t> data);

// Milliseconds of a timeout, as a trace shows them.
std::string ms(std::chrono::duration<double> timeout);

}  // namespace trace
