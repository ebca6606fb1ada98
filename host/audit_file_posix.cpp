#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "audit_file.hpp"
#include "serial/unique_fd.hpp"

namespace vqcli::host {

namespace {

// Why a file of this kind takes no record, or "" when it does.
std::string kind_refusal(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return "";
    if (S_ISDIR(st.st_mode)) return "是文件夹，不是文件";
    // A reader of a pipe keeps nothing: the record would be gone with it.
    if (S_ISFIFO(st.st_mode)) return "是命名管道，不是文件";
    if (S_ISSOCK(st.st_mode)) return "是套接字，不是文件";
    // The null device keeps nothing; a serial port would take the record as commands.
    return "是设备（串口、终端、空设备或其他），不是文件";
}

class FdAuditFile final : public AuditFile {
public:
    explicit FdAuditFile(serial::UniqueFd fd) : _fd(std::move(fd)) {}

    std::string append(std::string_view line) override {
        // One write: O_APPEND puts the whole of it at the end, after any other run's line.
        ssize_t n;
        do {
            n = ::write(_fd.get(), line.data(), line.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) return std::strerror(errno);
        // A short write leaves part of a line (a full disk); what is missing is said.
        if (static_cast<std::size_t>(n) != line.size()) {
            return "只写入了 " + std::to_string(n) + " / " + std::to_string(line.size()) + " 字节";
        }
        int synced;
        do {
            synced = ::fsync(_fd.get());
        } while (synced != 0 && errno == EINTR);
        return synced == 0 ? "" : std::strerror(errno);
    }

private:
    serial::UniqueFd _fd;
};

}  // namespace

AuditFileOpen open_audit_file(const std::filesystem::path& path) {
    // Looked at first, so that a device is not even opened (opening a serial port raises its
    // modem lines); what decides is what the open gave, below.
    struct stat before {};
    if (::stat(path.c_str(), &before) == 0) {
        if (std::string why = kind_refusal(before); !why.empty()) return {nullptr, why};
    }
    // O_NONBLOCK: a named pipe put in its place meanwhile cannot make the open wait.
    serial::UniqueFd fd(::open(
        path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd) return {nullptr, std::strerror(errno)};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return {nullptr, std::strerror(errno)};
    if (std::string why = kind_refusal(st); !why.empty()) return {nullptr, why};
    return {std::make_unique<FdAuditFile>(std::move(fd)), ""};
}

std::optional<std::string> host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name);
}

}  // namespace vqcli::host
