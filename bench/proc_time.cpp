// Times a whole command: runs it N times (output to /dev/null) and prints the median and
// the minimum wall time in microseconds, and the status of the last run.
//   proc_time N command [args...]
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <vector>

#include "pty_util.hpp"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    int n = std::atoi(argv[1]);
    std::vector<double> us;
    int status = 0;
    for (int i = 0; i < n; ++i) {
        auto start = std::chrono::steady_clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execvp(argv[2], argv + 2);
            _exit(127);
        }
        waitpid(pid, &status, 0);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(us.begin(), us.end());
    std::cout << us[us.size() / 2] << " " << us.front() << " " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << "\n";
}
