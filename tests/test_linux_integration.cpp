// What users meet on a Linux desktop: a port they may not open, and progress on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "posix_support.hpp"
#include "virtual_adapter/package_builder.hpp"
#include "virtual_adapter/virtual_adapter.hpp"

using namespace testing_support;

TEST(LinuxIntegration, AccessDeniedNamesTheFix) {
    vqsim::VirtualAdapter adapter;
    const bool root = ::geteuid() == 0;
    if (!root) {
        ASSERT_EQ(::chmod(adapter.port().c_str(), 0), 0);  // even its owner may not open it now
    }
    const ChildResult child = run_in_child([&](int channel) {
        ::dup2(channel, 2);
        if (!become_nobody()) return 126;
        ::execl(VQCLI_EXE, VQCLI_EXE, "--port", adapter.port().c_str(), "AT", nullptr);
        return 127;
    });
    const std::string& err = child.out;
    const int status = child.wait_status;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    // The error is the system's; the hint after it names the node's owner, group and mode.
    EXPECT_TRUE(err.starts_with("错误：无法打开串口 " + adapter.port() +
                                ": Permission denied\n提示：设备节点 " + adapter.port() +
                                " 属于用户 "))
        << err;
    EXPECT_TRUE(adapter.engine().received().empty());
}

TEST(LinuxIntegration, OnATerminalWriteLinesAreRedrawnInPlace) {
    TempDir dir;
    const auto package = make_package(dir, 2500);
    vqsim::VirtualAdapter adapter(in_bootloader(vqsim::BootFault::nack, 5));  // at VERIFY
    vqsim::VirtualAdapter good(in_bootloader());

    struct Case {
        const vqsim::VirtualAdapter* adapter;
        std::string out;
    };
    const Case cases[] = {
        {&good,
         "[BOOT] HELLO\n[BOOT] PREPARE\n\r[BOOT] WRITE 1024/2500\r[BOOT] WRITE 2048/2500\r[BOOT] "
         "WRITE 2500/2500\n"
         "[BOOT] VERIFY\n[BOOT] COMMIT\n[BOOT] REBOOT\n升级成功\n"},
        {&adapter,
         "[BOOT] HELLO\n[BOOT] PREPARE\n\r[BOOT] WRITE 1024/2500\r[BOOT] WRITE 2048/2500\r[BOOT] "
         "WRITE 2500/2500\n"
         "[BOOT] VERIFY\n"},
    };
    for (const Case& c : cases) {
        RawPty terminal;  // standard output of vqcli, raw so that bytes arrive as written
        pid_t pid = ::fork();
        if (pid == 0) {
            int fd = ::open(terminal.port().c_str(), O_RDWR | O_NOCTTY);
            ::dup2(fd, 1);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            ::execl(VQCLI_EXE, VQCLI_EXE, "upgrade", package.c_str(), "--bootloader", "--port",
                    c.adapter->port().c_str(), nullptr);
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_EQ(terminal.read_available(100), c.out);
    }
}

// Containers and chroots often have no /proc: the arguments must still arrive, and a
// package must still open, though not through /proc's reopening of its descriptor.
TEST(LinuxIntegration, ArgumentsAndPackagesWithoutProc) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' own runtime needs /proc";
#endif
    if (::geteuid() != 0 || run_process("/usr/bin/unshare", {"-m", "true"}).status != 0) {
        GTEST_SKIP() << "needs root for a private mount namespace";
    }
    auto without_proc = [](std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"-m", "sh", "-c", "umount -l /proc && exec \"$0\" \"$@\"", VQCLI_EXE});
        return run_process("/usr/bin/unshare", args);
    };
    vqsim::VirtualAdapter adapter;
    ProcessResult r = without_proc({"--port", adapter.port(), "AT"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.status, 0);

    TempDir dir;
    vqsim::VirtualAdapter bootloader(in_bootloader());
    vqsim::write_package(dir.path() / "fw.vup", vqsim::PackageFields{});
    r = without_proc(
        {"upgrade", (dir.path() / "fw.vup").string(), "--bootloader", "--port", bootloader.port()});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::filesystem::create_symlink(adapter.port(), dir.path() / "tty.vup");
    r = without_proc({"upgrade", (dir.path() / "tty.vup").string(), "--bootloader", "--port",
                      bootloader.port()});
    EXPECT_EQ(r.err,
              "错误：无法读取固件 " + (dir.path() / "tty.vup").string() + ": 不是普通文件\n");
}
