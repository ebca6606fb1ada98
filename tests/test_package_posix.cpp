// Packages the file system will not hand over: its own reason is the message.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/bootloader_client.hpp"
#include "support.hpp"
#include "virtual_adapter/package_builder.hpp"

using namespace testing_support;

TEST(PackagePosix, UnreadablePathsFailWithTheFileSystemsReason) {
    TempDir dir;
    auto message = [](const std::filesystem::path& path) -> std::string {
        try {
            vqcli::BootloaderClient().inspect_firmware(path);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(accepted)";
    };
    std::filesystem::create_directory(dir.path() / "dir.vup");
    EXPECT_EQ(message(dir.path() / "dir.vup"),
              "无法读取固件 " + (dir.path() / "dir.vup").string() + ": Is a directory");
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    vqsim::PackageFields fields;
    auto locked = dir.path() / "locked.vup";
    vqsim::write_package(locked, fields);
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(message(locked), "无法读取固件 " + locked.string() + ": Permission denied");
}
