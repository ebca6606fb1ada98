// Times whole commands: runs each N times (output to /dev/null) and prints, per command, the
// median wall time in microseconds. With two commands the runs alternate (A, B, A, B, ...),
// so that both see the same machine and their ratio holds even when the machine's speed
// drifts during the run. Any run that does not exit with status 0 fails the whole
// measurement: a benchmark of a failing command measures nothing.
//   proc_time N command [args...] [::: command [args...]]
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <vector>

#include "pty_util.hpp"

namespace {

double run_once(char** argv) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) bench::die("fork");
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << "proc_time: " << argv[0] << " failed (status " << status << ")\n";
        std::exit(1);
    }
    return us;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    int n = std::atoi(argv[1]);
    std::vector<char**> commands{argv + 2};
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], ":::") == 0) {
            argv[i] = nullptr;
            commands.push_back(argv + i + 1);
        }
    }
    std::vector<std::vector<double>> us(commands.size());
    for (int i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < commands.size(); ++c)
            us[c].push_back(run_once(commands[c]));
    }
    for (std::size_t c = 0; c < commands.size(); ++c)
        std::cout << (c ? " " : "") << median(us[c]);
    std::cout << "\n";
}
