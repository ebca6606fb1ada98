// The resume command as printed on Windows, run through cmd as the user pastes it, must hand
// the program exactly the words meant. The program is a stand-in (record_args.exe, copied as
// vqcli.exe into a folder first on PATH) that reads its command line as vqcli does.
#include <gtest/gtest.h>

#include <windows.h>

#include <sstream>

#include "core/hints.hpp"
#include "serial/unique_handle.hpp"
#include "serial/win32_text.hpp"
#include "support.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// The folder of the running test program, where record_args.exe is expected; the buffer is cut to
// the character count GetModuleFileNameW reports.
fs::path own_folder() {
    std::wstring path(MAX_PATH, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return fs::path(path).parent_path();
}

// Sets an environment variable for the processes this one starts; the old value comes back
// at the end.
class EnvironmentValue {
public:
    // 32767 characters is the largest value an environment variable can hold. A count of 0 with
    // ERROR_ENVVAR_NOT_FOUND means the variable was unset, so _old stays empty; otherwise its
    // first n characters are kept.
    EnvironmentValue(const wchar_t* name, const std::wstring& value) : _name(name) {
        std::wstring old(32767, L'\0');
        const DWORD n = ::GetEnvironmentVariableW(name, old.data(), static_cast<DWORD>(old.size()));
        if (n != 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) _old = old.substr(0, n);
        ::SetEnvironmentVariableW(name, value.c_str());
    }
    // Puts the earlier value back, or removes the variable (nullptr) when it was unset before.
    ~EnvironmentValue() { ::SetEnvironmentVariableW(_name, _old ? _old->c_str() : nullptr); }
    // Lets the caller build a new value on the earlier one, as the PATH setup below does.
    const std::optional<std::wstring>& old() const { return _old; }

private:
    const wchar_t* _name;
    std::optional<std::wstring> _old;
};

// `line` as typed at cmd's prompt (cmd /c reads it the same way: %NAME% of a variable that is
// not set stays as it is); at most 20 s. The stand-in's arguments, or "(not run)".
std::vector<std::string> run_in_cmd(const TempDir& dir, const std::string& line) {
    // Removed first so that a file left by an earlier case cannot pass for this run's words.
    const fs::path args = dir.path() / "args";
    fs::remove(args);
    // /d skips cmd's AutoRun commands and /c runs the one line, then ends; CreateProcessW may
    // write into the command buffer, hence a non-const wstring.
    std::wstring command = L"cmd.exe /d /c " + serial::widen(line);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    // A null environment means the child inherits this process's variables, including those set by
    // EnvironmentValue; it starts in `dir`.
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          dir.path().c_str(), &startup, &child)) {
        return {"(cmd did not start)"};
    }
    serial::UniqueHandle process(child.hProcess), thread(child.hThread);
    // After 20000 ms the child is killed and a marker word is returned, so the comparison fails
    // with a readable reason.
    if (::WaitForSingleObject(process.get(), 20000) != WAIT_OBJECT_0) {
        ::TerminateProcess(process.get(), 1);
        return {"(cmd did not end within 20 s)"};
    }
    if (!fs::exists(args)) return {"(not run)"};
    const std::string bytes = read_file(args);
    std::vector<std::string> words;
    // Each word ends with a NUL, so "upgrade\0COM5\0" gives {"upgrade", "COM5"}; bytes after the
    // last NUL are dropped.
    for (std::size_t at = 0, end; (end = bytes.find('\0', at)) != std::string::npos; at = end + 1) {
        words.push_back(bytes.substr(at, end - at));
    }
    return words;
}

}  // namespace

TEST(ResumeCommandWin32, CmdHandsTheProgramTheWordsAsPrinted) {
    struct Case {
        std::string firmware, port;
        vqcli::SessionSettings session;
        std::string printed;  // after "vqcli upgrade "
    };
    const Case cases[] = {
        {R"(C:\固件\测试包-1.2.vup)",
         "COM5",
         {},
         R"(C:\固件\测试包-1.2.vup --bootloader --port COM5)"},
        {R"(C:\固件 目录\测试 包.vup)",
         "COM10",
         {115200, 8000},
         R"("C:\固件 目录\测试 包.vup" --bootloader --port COM10 --timeout 8000)"},
        {R"(\\build01\d$\fw.vup)",
         R"(\\.\COM10)",
         {9600, 3000},
         R"("\\build01\d$\fw.vup" --bootloader --port \\.\COM10 --baudrate 9600)"},
        {R"(C:\$Recycle.Bin\a`b\fw.vup)",
         "COM5",
         {57600, 0},
         R"("C:\$Recycle.Bin\a`b\fw.vup" --bootloader --port COM5 --baudrate 57600 --timeout 0)"},
        {R"(D:\R&D\fw (1) [v2] {x}.vup)",
         "COM5",
         {},
         R"("D:\R&D\fw (1) [v2] {x}.vup" --bootloader --port COM5)"},
        {R"(C:\100% done\%NO_SUCH_VQCLI_VAR%\fw.vup)",
         "COM5",
         {},
         R"("C:\100% done\%NO_SUCH_VQCLI_VAR%\fw.vup" --bootloader --port COM5)"},
        {R"(C:\a^b!c|d<e>f\fw.vup)",
         "COM5",
         {},
         R"("C:\a^b!c|d<e>f\fw.vup" --bootloader --port COM5)"},
        {R"(C:\x,y;z=w\it's\~u\#1\@a\fw.vup)",
         "COM5",
         {},
         R"("C:\x,y;z=w\it's\~u\#1\@a\fw.vup" --bootloader --port COM5)"},
        {"C:\\固件\u3000目录\\fw\u2013v2.vup",
         "COM5",
         {},
         "\"C:\\固件\u3000目录\\fw\u2013v2.vup\" --bootloader --port COM5"},
        {"-fw.vup", "COM5", {}, "./-fw.vup --bootloader --port COM5"},
        {R"(C:\my dir\)",
         R"(C:\vq ports\)",
         {},
         R"("C:\my dir\\" --bootloader --port "C:\vq ports\\")"},
        {R"(C:\a\\"b c)", "COM5", {}, R"("C:\a\\\\\"b c" --bootloader --port COM5)"},
        // A % pair that cmd would expand (VQCLI_RESUME_SET is set below): the % signs go
        // outside the quotes.
        {R"(C:\%VQCLI_RESUME_SET%\fw.vup)",
         "%VQCLI_RESUME_SET%",
         {},
         R"("C:\\"%"VQCLI_RESUME_SET"%"\fw.vup" --bootloader --port %"VQCLI_RESUME_SET"%)"},
        {R"(%VQCLI_RESUME_SET:~0,3%\x y\)",
         R"(D:\%cd%\%%\)",
         {},
         R"(%"VQCLI_RESUME_SET:~0,3"%"\x y\\" --bootloader --port "D:\\"%"cd"%\%%\)"},
    };
    // Every case shares this folder and its args file, so they run one after another.
    TempDir dir;
    fs::create_directory(dir.path() / "bin");
    ASSERT_TRUE(fs::copy_file(own_folder() / "record_args.exe", dir.path() / "bin" / "vqcli.exe"));
    const EnvironmentValue args(L"VQCLI_ARGS", (dir.path() / "args").wstring());
    // Set so that a %VQCLI_RESUME_SET% left bare for cmd would expand to "expanded"; the meant
    // words still hold the literal text.
    const EnvironmentValue set(L"VQCLI_RESUME_SET", L"expanded");
    std::wstring path = (dir.path() / "bin").wstring();
    EnvironmentValue search(L"PATH", path);
    if (search.old()) ::SetEnvironmentVariableW(L"PATH", (path + L";" + *search.old()).c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        std::ostringstream err;
        vqcli::_print_hint(vqcli::_resume_hint(c.firmware, c.port, c.session), err);
        const std::string printed = err.str();
        const std::string lead = "继续升级请运行：";
        const auto at = printed.find(lead);
        ASSERT_NE(at, std::string::npos) << printed;
        // An ASSERT here ends the whole test, not just this case.
        ASSERT_TRUE(printed.ends_with("\n"));
        const std::string line =
            printed.substr(at + lead.size(), printed.size() - at - lead.size() - 1);
        EXPECT_EQ(line, "vqcli upgrade " + c.printed);

        // A firmware name starting with '-' is meant with "./" in front so it is not read as an
        // option: "-fw.vup" becomes "./-fw.vup".
        std::vector<std::string> meant = {
            "upgrade", c.firmware.starts_with('-') ? "./" + c.firmware : c.firmware, "--bootloader",
            "--port", c.port};
        // 115200 and 3000 are left out as the defaults: session {9600, 3000} adds only "--baudrate
        // 9600", and {115200, 8000} only "--timeout 8000".
        if (c.session.baudrate != 115200) {
            meant.insert(meant.end(), {"--baudrate", std::to_string(c.session.baudrate)});
        }
        if (c.session.timeout_ms != 3000) {
            meant.insert(meant.end(), {"--timeout", std::to_string(c.session.timeout_ms)});
        }
        EXPECT_EQ(run_in_cmd(dir, line), meant);
    }
}
