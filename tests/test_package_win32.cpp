// Package paths as Windows has them: device names, folders that do not exist, names that are
// not well-formed UTF-16.
#include <gtest/gtest.h>

#include "core/bootloader_client.hpp"
#include "host/paths_win32.hpp"
#include "serial/win32_text.hpp"
#include "support.hpp"
#include "virtual_adapter/package_builder.hpp"

using namespace testing_support;
using vqcli::path_from_utf8;
using vqcli::utf8_from_path;

TEST(PackageWin32, DeviceNamesAndPathsAreRefusedBeforeAnyOpen) {
    TempDir dir;
    // The folder is converted to UTF-8 so it can be joined with the test names and compared
    // against the messages.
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
        // These paths sit under the temporary folder, so they certainly do not exist, and the
        // not-found message proves they were treated as files.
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

// Trailing dots and spaces are dropped before the name is judged, so fw.vup followed by any mix of
// them is accepted.
TEST(PackageWin32, ANameEndingInDotsOrSpacesIsTheFileWindowsOpens) {
    TempDir dir;
    vqsim::write_package(dir.path() / "fw.vup", {});
    vqsim::write_package(dir.path() / "fw.bin", {});
    const std::string full = utf8_from_path(dir.path() / "fw.vup");
    for (const std::string& path : {full + ".", full + " ", full + ". .", full + "..."}) {
        EXPECT_EQ(package_refusal(path_from_utf8(path)), "(accepted)") << path;
    }
    // What the name is judged by is what opens: fw.bin, whatever ends it.
    const std::string bin = utf8_from_path(dir.path() / "fw.bin");
    // Here the file that opens is fw.bin, so it is refused as the wrong type whatever follows the
    // name.
    for (const std::string& path : {bin + ".", bin + " "}) {
        EXPECT_EQ(package_refusal(path_from_utf8(path)),
                  "vqcli 只支持加密 .vup 升级包，请使用内部打包工具生成")
            << path;
    }
    EXPECT_EQ(vqcli::file_name_as_opened(path_from_utf8("fw.vup. ")), path_from_utf8("fw.vup"));
    // ".." names a folder, not a name with trailing dots, so it comes back unchanged.
    EXPECT_EQ(vqcli::file_name_as_opened(path_from_utf8("..")), path_from_utf8(".."));
}

// A missing folder anywhere in the path, and an empty path, get the not-found message rather than
// a read error.
TEST(PackageWin32, AMissingFolderIsAMissingPackage) {
    TempDir dir;
    for (const auto& path : {dir.path() / path_from_utf8("没有的目录") / "fw.vup",
                             dir.path() / "a" / "b" / "fw.vup", std::filesystem::path("")}) {
        EXPECT_EQ(package_refusal(path), "固件不存在: " + utf8_from_path(path));
    }
}

// The wide argv goes through serial::narrow and path_from_utf8 and comes back unchanged, even with
// lone surrogates, which a strict UTF-8 conversion could not carry.
TEST(PackageWin32, NamesThatAreNotWellFormedUtf16SurviveTheCommandLinesText) {
    // What process_arguments does to the wide argv, and back: exact, lone surrogates included.
    for (const std::wstring& wide :
         {std::wstring(L"fw-\xD800.vup"), std::wstring(L"\xDC00"), std::wstring(L"\xDC00\xD800"),
          std::wstring(L"\xD83D\xDE00 测试台"), std::wstring(L"ascii")}) {
        EXPECT_EQ(path_from_utf8(serial::narrow(wide)).native(), wide);
    }
    // A well-formed surrogate pair becomes one 4-byte sequence, and 测 becomes 3 bytes.
    EXPECT_EQ(serial::narrow(L"\xD83D\xDE00测"), "\xF0\x9F\x98\x80\xE6\xB5\x8B");
    // Each byte that is not valid UTF-8 becomes one U+FFFD, so \xFF, \xC0 and \x80 give three
    // replacements, the pair C0 80 included.
    EXPECT_EQ(serial::widen("a\xFF\xC0\x80z"), L"a\xFFFD\xFFFD\xFFFDz");
}

// A name is reserved when what comes before a colon, a dot or trailing spaces matches a device
// name in any letter case, COM with a superscript digit included. Longer or prefixed names such as
// COM10, COM5x, xCOM5 and :COM5, and the empty name, are not reserved.
TEST(PackageWin32, ReservedNamesAreDevicesWhateverFollowsThem) {
    for (const wchar_t* name : {L"COM5", L"COM5:x.vup", L"com5:", L"LPT1:fw", L"nul.vup",
                                L"AUX .vup", L"Con. .vup", L"CONOUT$", L"COM\u00B9.vup", L"prn"}) {
        EXPECT_TRUE(vqcli::is_reserved_device_name(name)) << serial::narrow(name);
    }
    for (const wchar_t* name : {L"COM10.vup", L"COM5x.vup", L"COMA", L"LPT.vup", L"CONSOLE.vup",
                                L"NULL", L"xCOM5", L"fw.vup", L":COM5", L""}) {
        EXPECT_FALSE(vqcli::is_reserved_device_name(name)) << serial::narrow(name);
    }
}

TEST(PackageWin32, AbsolutePathsTakeTheirLongForm) {
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {LR"(\\server\share\fw.vup)", LR"(\\?\UNC\server\share\fw.vup)"},
        {LR"(\\?\UNC\server\share\fw.vup)", LR"(\\?\UNC\server\share\fw.vup)"},
        {LR"(\\.\UNC\server\share\fw.vup)", LR"(\\?\UNC\server\share\fw.vup)"},
        {LR"(C:\固件\fw.vup)", LR"(\\?\C:\固件\fw.vup)"},
        {LR"(\\?\c:\fw.vup)", LR"(\\?\c:\fw.vup)"},
        {LR"(\\.\C:\fw.vup)", LR"(\\?\C:\fw.vup)"},
        {LR"(\\?\Volume{00000000-0000-0000-0000-000000000000}\fw.vup)",
         LR"(\\?\Volume{00000000-0000-0000-0000-000000000000}\fw.vup)"},
        // Outside the namespaces that hold files.
        {LR"(\\.\COM5)", L""},
        {LR"(\\.\pipe\vqcli)", L""},
        {LR"(\\?\GLOBALROOT\Device\Null)", L""},
        {LR"(\\.\C:)", L""},
        {LR"(\\?\Volume{00000000-0000-0000-0000-000000000000})", L""},
    };
    for (const auto& [full, long_form] : cases) {
        EXPECT_EQ(vqcli::long_path_form(full), long_form) << serial::narrow(full);
    }
}
