// Text helpers for bytes that come from outside: adapters and package files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vqcli::text {

// Strict UTF-8 check; throws vqcli::Error naming the first bad byte and its position.
std::string decode_utf8_strict(std::span<const std::uint8_t> bytes);

// UTF-8 with invalid sequences dropped.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

// Length of the valid UTF-8 sequence at s[i], or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// Decodes the code point of a valid sequence of length n at s[i].
char32_t utf8_code_point(std::string_view s, std::size_t i, std::size_t n);

bool is_valid_utf8(std::string_view s);

// `s` with every byte that is not part of a valid UTF-8 sequence written as \xNN, so that a
// path or port name from outside can be echoed on a UTF-8 stream.
std::string escape_invalid_utf8(std::string_view s);

// `s` as one line a terminal shows as text: invalid UTF-8 bytes and control characters (C0,
// DEL, C1) as \xNN. A path, port name or reply in a message can then neither start a new
// line that looks like the program's own nor send escape sequences to the terminal.
std::string printable(std::string_view s);

// Removes white space (ASCII white space and the Unicode space characters) at both ends.
std::string trim(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);

std::string to_upper_ascii(std::string_view s);

// `s` as one word of a command line for the user to copy into a shell: as it is when it
// holds nothing a shell would take apart; otherwise in double quotes, which cmd, PowerShell
// and POSIX shells read alike (a Windows path's backslashes stay literal); in single quotes
// when a POSIX shell would expand something inside double quotes.
std::string shell_word(std::string_view s);

}  // namespace vqcli::text
