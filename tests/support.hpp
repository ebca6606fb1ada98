// Small helpers shared by the tests: a temporary folder, a stopwatch, whole-file I/O.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "core/waits.hpp"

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
inline constexpr vqcli::Waits QUICK_WAITS{
    .probe_timeout_ms = 200, .bootloader_pause_ms = 200, .late_bootloader_ms = 600};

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

}  // namespace testing_support
