// The wire trace: one line per event (a port opened, bytes written or read, a packet, a
// discovery step), each with the milliseconds since the trace began. vqcli writes it when
// asked to, vqsim gives the adapter's side in the same format.
//
// Off unless started, and then nothing is built: callers test on() before making a line.
// Nothing here throws: a trace that cannot be written is lost, the program goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace trace {

bool on() noexcept;

// Starts the trace on `out`, which must outlive it (standard error), or on a stream the
// trace then owns (a file). The clock starts here; `program` begins every line, so that two
// traces on one terminal stay apart.
void start(std::ostream& out, std::string_view program) noexcept;
void start(std::unique_ptr<std::ostream> owned, std::string_view program) noexcept;
void stop() noexcept;

// One event, as "vqcli   1234 ms <text>" on a line of its own; safe from several threads.
void line(std::string_view text) noexcept;

// At most this many bytes of one write or read are shown; the count is always given.
inline constexpr std::size_t SHOWN_BYTES = 64;

// "N bytes: 41 54 0d 0a "AT\r\n"": the count, the bytes in hex and their printable form
// (ASCII as itself, \r \n \t \" \\, anything else \xNN), the first SHOWN_BYTES of them
// followed by " …" when there are more.
std::string bytes(std::span<const std::uint8_t> data);

// Milliseconds of a timeout given in seconds, as a trace shows them.
std::string ms(double seconds);

}  // namespace trace
