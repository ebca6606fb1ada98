// Packages the file system will not hand over, or that are not files at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "core/bootloader_client.hpp"
#include "host/package_file.hpp"
#include "posix_support.hpp"
#include "virtual_adapter/package_builder.hpp"

using namespace testing_support;

namespace {

// The message for `path` as the unprivileged user sees it: root reads any file, so the
// check runs in a child that has dropped to nobody first.
std::string message_as_nobody(const std::filesystem::path& path) {
    const ChildResult r = run_in_child([&](int channel) {
        if (!become_nobody()) return 3;
        return write_all(channel, package_refusal(path)) ? 0 : 4;
    });
    return r.succeeded() ? r.out : "(child failed)";
}

}  // namespace

TEST(PackagePosix, UnreadablePathsFailWithTheFileSystemsReason) {
    TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::filesystem::create_directory(dir.path() / "dir.vup");
    EXPECT_EQ(package_refusal(dir.path() / "dir.vup"),
              "无法读取固件 " + (dir.path() / "dir.vup").string() + ": Is a directory");

    vqsim::PackageFields fields;
    auto readable = dir.path() / "ok.vup";
    vqsim::write_package(readable, fields);
    ::chmod(readable.c_str(), 0644);
    EXPECT_EQ(message_as_nobody(readable), "(accepted)");  // the folder is open to nobody
    auto locked = dir.path() / "locked.vup";
    vqsim::write_package(locked, fields);
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(message_as_nobody(locked), "无法读取固件 " + locked.string() + ": Permission denied");
    // A folder that may not be searched: the package may well exist, so not "不存在".
    std::filesystem::create_directory(dir.path() / "closed");
    auto hidden = dir.path() / "closed" / "fw.vup";
    vqsim::write_package(hidden, fields);
    ::chmod((dir.path() / "closed").c_str(), 0600);
    EXPECT_EQ(message_as_nobody(hidden), "无法读取固件 " + hidden.string() + ": Permission denied");
    ::chmod((dir.path() / "closed").c_str(), 0700);
}

TEST(PackagePosix, WhatIsNotARegularFileIsRefusedAtOnce) {
    TempDir dir;
    const auto fifo = dir.path() / "fifo.vup", zero = dir.path() / "zero.vup";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", zero);
    for (const auto& path : {fifo, zero}) {
        Stopwatch watch;
        EXPECT_EQ(package_refusal(path), "无法读取固件 " + path.string() + ": 不是普通文件");
        EXPECT_LT(watch.seconds(), 1.0);
    }
}

TEST(PackagePosix, AHugeFileIsJudgedByItsSizeWithoutBeingRead) {
    TempDir dir;
    vqsim::PackageFields fields;
    fields.payload = vqsim::sample_payload(100);
    auto path = dir.path() / "huge.vup";
    vqsim::write_package(path, fields);
    // Sparse: 64 GiB that no 32-bit payload_size can describe.
    std::filesystem::resize_file(path, std::uintmax_t{64} << 30);
    Stopwatch watch;
    EXPECT_EQ(package_refusal(path), ".vup 包 payload 长度不匹配");
    EXPECT_LT(watch.seconds(), 1.0);
    // The header's own checks still come first.
    std::filesystem::resize_file(path, 0);
    std::filesystem::resize_file(path, std::uintmax_t{64} << 30);
    EXPECT_EQ(package_refusal(path), ".vup 包 magic 不匹配");
}

// A link flipped between a package and a tty while packages are opened through it: the tty's
// driver is never reached (a serial port would raise its lines), whichever way a check lands.
TEST(PackagePosix, APathSwappedForATtyNeverOpensIt) {
    TempDir dir;
    const auto package = dir.path() / "ok.vup", link = dir.path() / "fw.vup";
    vqsim::write_package(package, vqsim::PackageFields{});
    RawPty tty;
    const serial::UniqueFd opens(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(::inotify_add_watch(opens.get(), tty.port().c_str(), IN_OPEN), 0);
    std::filesystem::create_symlink(tty.port(), link);
    EXPECT_EQ(package_refusal(link), "无法读取固件 " + link.string() + ": 不是普通文件");

    // Each exchange flips the link in one step. Thousands of "." make every lookup of the path
    // slow, so that a flip often falls between a check and an open that looks the path up again.
    const auto other = dir.path() / "other";
    std::filesystem::create_symlink(package, other);
    std::string slow = dir.path().string() + "/";
    while (slow.size() < 4000)
        slow += "./";
    slow += "fw.vup";
    std::atomic<bool> done = false;
    std::thread flipper([&] {
        while (!done)
            ::renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    });
    int accepted = 0, refused = 0;
    Stopwatch watch;
    for (int i = 0; (i < 1000 || accepted == 0 || refused == 0) && watch.seconds() < 5; ++i) {
        try {
            vqcli::PackageFile file(slow);
            ++accepted;
        } catch (const vqcli::Error&) {
            ++refused;
        }
    }
    done = true;
    flipper.join();
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
    char events[4096];
    EXPECT_LT(::read(opens.get(), events, sizeof events), 0) << "the tty was opened";
}
