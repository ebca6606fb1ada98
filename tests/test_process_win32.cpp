// The standard streams as a Windows program can be started with them: a handle may be
// missing, or be a value that is no handle at all (closed before the start, or never one).
#include <gtest/gtest.h>

#include <windows.h>

#include "host/process.hpp"

TEST(ProcessWin32, AStandardHandleThatIsNoHandleBecomesTheNullDevice) {
    const HANDLE original = ::GetStdHandle(STD_INPUT_HANDLE);
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
    // A value that no handle of this process has (handles are small multiples of 4).
    const HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7FFF0));
    struct Case {
        const char* what;
        HANDLE given;
        bool kept;
    };
    const Case cases[] = {
        {"none", nullptr, false},
        {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE, false},
        {"no handle at all", bogus, false},
        {"a pipe", read_end, true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(::SetStdHandle(STD_INPUT_HANDLE, c.given));
        vqcli::host::prepare_standard_streams();
        const HANDLE now = ::GetStdHandle(STD_INPUT_HANDLE);
        if (c.kept) {
            EXPECT_EQ(now, c.given) << c.what;
            continue;
        }
        EXPECT_NE(now, c.given) << c.what;
        // The null device: it reads as empty.
        char byte = 0;
        DWORD got = 1;
        EXPECT_TRUE(::ReadFile(now, &byte, 1, &got, nullptr)) << c.what << ": " << ::GetLastError();
        EXPECT_EQ(got, 0u) << c.what;
        if (now != nullptr && now != INVALID_HANDLE_VALUE && now != c.given) ::CloseHandle(now);
    }
    ::SetStdHandle(STD_INPUT_HANDLE, original);
    ::CloseHandle(read_end);
    ::CloseHandle(write_end);
}
