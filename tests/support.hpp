// Small helpers shared by the tests: a temporary folder, a raw pseudo-terminal pair, a
// stopwatch, and running a program with its output captured.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "serial/unique_fd.hpp"

namespace testing_support {

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _path;
};

// A pseudo-terminal whose master the test drives by hand.
class RawPty {
public:
    RawPty();
    const std::string& port() const { return _port; }
    int master() const { return _master.get(); }
    void write(const std::string& bytes);
    std::string read_available(int wait_ms = 50);
    void close_master() { _master.reset(); }

private:
    serial::UniqueFd _master;
    std::string _port;
};

class Stopwatch {
public:
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
    }

private:
    std::chrono::steady_clock::time_point _start = std::chrono::steady_clock::now();
};

struct ProcessResult {
    int status = -1;
    std::string out;
    std::string err;
    double seconds = 0;
};

// Runs `program` with `args`, no standard input, and a hard limit after which it is killed.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          double limit_s = 30, const std::vector<std::string>& env = {});

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace testing_support
