// Small helpers shared by the tests: a temporary folder, a stopwatch, whole-file I/O, the
// packages and adapter set-ups most tests start from.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "core/waits.hpp"
#include "virtual_adapter/adapter_engine.hpp"

namespace testing_support {

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _path;
};

class Stopwatch {
public:
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
    }

private:
    std::chrono::steady_clock::time_point _start = std::chrono::steady_clock::now();
};

// The program's fixed waits, shortened, for tests whose point is what happens around a wait,
// not its length: while a QuickWaits lives (the defaults come back at its end), and in
// vqcli_quick (VQCLI_QUICK_EXE), the built program with these waits. Runs of the built vqcli,
// and tests that time a wait against its real value, keep the real ones.
inline constexpr vqcli::Waits QUICK_WAITS{.probe_timeout_ms = 200,
                                          .bootloader_pause_ms = 200,
                                          .late_bootloader_ms = 600,
                                          .late_reply_ms = 600,
                                          .hello_probe_ms = 300,
                                          .line_end_ms = 100};

class QuickWaits {
public:
    explicit QuickWaits(const vqcli::Waits& waits = QUICK_WAITS) { vqcli::_set_waits(waits); }
    ~QuickWaits() { vqcli::_set_waits({}); }
    QuickWaits(const QuickWaits&) = delete;
    QuickWaits& operator=(const QuickWaits&) = delete;
};

std::string read_file(const std::filesystem::path& path);
// Why the package at `path` is refused, or "(accepted)".
std::string package_refusal(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// A sound package in `dir` with a sample payload of `payload_size` bytes; each size has a
// file of its own, so that a test may hold several at once.
std::filesystem::path make_package(const TempDir& dir, std::size_t payload_size,
                                   const std::string& version = "1.2.0");

// An adapter that starts in its bootloader, with `fault` on its `at_request`-th request.
vqsim::AdapterConfig in_bootloader(vqsim::BootFault fault = vqsim::BootFault::none,
                                   int at_request = 0);

// An expected message written with "PORT" where the port's name goes, with `port` there.
std::string with_port(std::string expected, const std::string& port);

}  // namespace testing_support
