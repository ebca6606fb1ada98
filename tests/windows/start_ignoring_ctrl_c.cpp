// Runs the program on its command line as `start /b` and CREATE_NEW_PROCESS_GROUP do: with
// "ignore Ctrl-C" set, which the program inherits. Exits with the program's status.
#include <windows.h>

#include <string>

int wmain() {
    // The command line after this program's own name, as typed.
    std::wstring line = ::GetCommandLineW();
    std::size_t at = line[0] == L'"' ? line.find(L'"', 1) + 1 : line.find(L' ');
    at = line.find_first_not_of(L' ', at);
    if (at == std::wstring::npos) return 2;
    std::wstring command = line.substr(at);
    ::SetConsoleCtrlHandler(nullptr, TRUE);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                          nullptr, nullptr, &startup, &child)) {
        return 2;
    }
    ::WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 2;
    ::GetExitCodeProcess(child.hProcess, &status);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
    return static_cast<int>(status);
}
