// Prints the console's code pages as "output N, input M", for the end-to-end tests: chcp
// shows the input page alone, and a run sets both. One write: Wine's console on a terminal
// draws each write of its own apart.
#include <windows.h>

#include <cstdio>

int main() {
    char line[64];
    const int n = std::snprintf(line, sizeof line, "output %u, input %u\r\n",
                                ::GetConsoleOutputCP(), ::GetConsoleCP());
    DWORD written = 0;
    const bool ok = ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(n),
                                &written, nullptr) &&
                    written == static_cast<DWORD>(n);
    return ok ? 0 : 1;
}
