// Package paths as Windows has them: device names, folders that do not exist, names that are
// not well-formed UTF-16.
#include <gtest/gtest.h>

#include "core/bootloader_client.hpp"
#include "host/paths.hpp"
#include "serial/win32_text.hpp"
#include "support.hpp"
#include "virtual_adapter/package_builder.hpp"

using namespace testing_support;
using vqcli::path_from_utf8;
using vqcli::utf8_from_path;

TEST(PackageWin32, DeviceNamesAndPathsAreRefusedBeforeAnyOpen) {
    TempDir dir;
    const std::string folder = utf8_from_path(dir.path());
    const std::vector<std::string> devices = {
        "COM5",
        "com9:",
        "COM0.vup",
        "LPT1",
        "lpt3.vup",
        "NUL",
        "nul.vup",
        "Con",
        "AUX .vup",
        "prn:",
        "CONOUT$",
        "COM\u00B9",
        folder + "\\COM5.vup",
        R"(\\.\COM5)",
        "//./com5",
        R"(\\.\COM10)",
        R"(\\.\pipe\vqcli)",
        R"(\\?\GLOBALROOT\Device\Null)",
        R"(\\?\COM5)",
        R"(\\.\C:)",
        R"(\\?\Volume{00000000-0000-0000-0000-000000000000})"};
    for (const std::string& name : devices) {
        EXPECT_EQ(package_refusal(path_from_utf8(name)), "无法读取固件 " + name + ": 不是普通文件")
            << name;
    }
    // Names that only look like devices are files like any other (here: missing ones).
    for (const std::string name : {"COM10.vup", "LPT.vup", "CONSOLE.vup", "NULL.vup", "COMA"}) {
        const std::string path = folder + "\\" + name;
        EXPECT_EQ(package_refusal(path_from_utf8(path)), "固件不存在: " + path);
    }
}

TEST(PackageWin32, PathsToFilesOpenInEveryForm) {
    TempDir dir;
    vqsim::write_package(dir.path() / "fw.vup", {});
    const std::string full = utf8_from_path(dir.path() / "fw.vup");
    for (const std::string& path : {full, R"(\\?\)" + full, R"(\\.\)" + full,
                                    utf8_from_path(dir.path() / "sub" / ".." / "fw.vup")}) {
        EXPECT_EQ(package_refusal(path_from_utf8(path)), "(accepted)") << path;
    }
}

TEST(PackageWin32, AMissingFolderIsAMissingPackage) {
    TempDir dir;
    for (const auto& path : {dir.path() / path_from_utf8("没有的目录") / "fw.vup",
                             dir.path() / "a" / "b" / "fw.vup", std::filesystem::path("")}) {
        EXPECT_EQ(package_refusal(path), "固件不存在: " + utf8_from_path(path));
    }
}

TEST(PackageWin32, NamesThatAreNotWellFormedUtf16SurviveTheCommandLinesText) {
    // What process_arguments does to the wide argv, and back: exact, lone surrogates included.
    for (const std::wstring& wide :
         {std::wstring(L"fw-\xD800.vup"), std::wstring(L"\xDC00"), std::wstring(L"\xDC00\xD800"),
          std::wstring(L"\xD83D\xDE00 测试台"), std::wstring(L"ascii")}) {
        EXPECT_EQ(path_from_utf8(serial::narrow(wide)).native(), wide);
    }
    EXPECT_EQ(serial::narrow(L"\xD83D\xDE00测"), "\xF0\x9F\x98\x80\xE6\xB5\x8B");
    EXPECT_EQ(serial::widen("a\xFF\xC0\x80z"), L"a\xFFFD\xFFFD\xFFFDz");
}
