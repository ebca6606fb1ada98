// VQCLI_TRACE as Windows has it: read wide and whole, with a file name that is not well-formed
// UTF-16 kept as the arguments keep one.
#include <gtest/gtest.h>

#include <windows.h>

#include "host/paths.hpp"
#include "host/process.hpp"

TEST(TraceWin32, TheSettingIsReadExactlyAsSet) {
    struct Case {
        std::wstring value;
        std::string utf8;
    };
    // A lone surrogate is carried as the arguments carry it: three bytes of its own.
    for (const Case& c : {Case{L"0", "0"}, Case{L"0 ", "0 "}, Case{L"", ""},
                          Case{L"C:\\跟踪\\vq.log", "C:\\跟踪\\vq.log"},
                          Case{L"a\xD800.log", "a\xED\xA0\x80.log"}}) {
        ASSERT_TRUE(::SetEnvironmentVariableW(L"VQCLI_TEST_VALUE", c.value.c_str()));
        const auto got = vqcli::host::environment_variable("VQCLI_TEST_VALUE");
        EXPECT_EQ(got, c.utf8);
        // As a path, it names the file that the value names.
        EXPECT_EQ(vqcli::path_from_utf8(got.value_or("(unset)")).native(), c.value);
    }
    ASSERT_TRUE(::SetEnvironmentVariableW(L"VQCLI_TEST_VALUE", nullptr));
    EXPECT_EQ(vqcli::host::environment_variable("VQCLI_TEST_VALUE"), std::nullopt);
}
