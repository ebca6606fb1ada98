// Stands in for vqcli.exe in tests of printed commands: takes its arguments as vqcli does and
// writes them to the file named by VQCLI_ARGS as UTF-8, each ended by a NUL byte.
#include <windows.h>

#include <string>

#include "host/process.hpp"
#include "serial/unique_handle.hpp"

int main(int argc, char** argv) {
    const wchar_t* file = ::_wgetenv(L"VQCLI_ARGS");
    if (file == nullptr) return 2;
    std::string bytes;
    for (const std::string& arg : vqcli::host::process_arguments(argc, argv)) {
        bytes += arg;
        bytes += '\0';
    }
    serial::UniqueHandle out(
        ::CreateFileW(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    const bool ok =
        out &&
        ::WriteFile(out.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
        written == bytes.size();
    return ok && out.reset() ? 0 : 2;
}
