// The facts from /proc, the node's inode and the account files. The account files are read
// as files rather than through the C library's name service, which a static build cannot
// load: a group that lives only in a directory service is then named by its number.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>

#include "host/process.hpp"
#include "port_facts.hpp"
#include "serial/unique_fd.hpp"

namespace vqcli {

const bool HOST_IS_WINDOWS = false;

namespace {

using Dir = std::unique_ptr<DIR, int (*)(DIR*)>;

// Where udev looks for rules, and where a package or `make install` puts vqcli's.
constexpr const char* RULE_DIRS[] = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                     "/usr/lib/udev/rules.d", "/lib/udev/rules.d",
                                     "/usr/local/lib/udev/rules.d"};
constexpr const char* RULE_FILE = "60-vqcli.rules";

std::string g_root;

std::string resolved(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

bool all_digits(const char* s) {
    if (*s == '\0') return false;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

std::string command_of(const std::string& pid) {
    serial::UniqueFd fd(::open(("/proc/" + pid + "/comm").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return "";
    char text[64];
    const ssize_t n = ::read(fd.get(), text, sizeof text);
    if (n <= 0) return "";
    std::string command(text, static_cast<std::size_t>(n));
    return command.substr(0, command.find('\n'));
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t colon; (colon = line.find(':', start)) != std::string::npos;
         start = colon + 1) {
        out.push_back(line.substr(start, colon - start));
    }
    out.push_back(line.substr(start));
    return out;
}

// The line of an account file ("name:x:id:...") whose third field is `id`.
std::optional<std::vector<std::string>> account(const char* file, unsigned id) {
    std::ifstream in(g_root + file);
    const std::string wanted = std::to_string(id);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f = fields(line);
        if (f.size() >= 4 && f[2] == wanted) return f;
    }
    return std::nullopt;
}

bool listed(const std::string& members, const std::string& user) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = members.find(',', start);
        if (members.substr(start, comma - start) == user) return true;
        if (comma == std::string::npos) return false;
        start = comma + 1;
    }
}

bool process_has_group(unsigned gid) {
    if (::getegid() == gid) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// The number of a pseudo-terminal's slave node (/dev/pts/N), or -1 for any other node.
long pty_index(const std::string& node) {
    constexpr std::string_view PTS = "/dev/pts/";
    if (!node.starts_with(PTS) || !all_digits(node.c_str() + PTS.size())) return -1;
    return std::atol(node.c_str() + PTS.size());
}

// The slave number of the pseudo-terminal whose master `fd_info` (/proc/PID/fdinfo/FD)
// describes, or -1.
long master_of(const std::string& fd_info) {
    std::ifstream in(fd_info);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("tty-index:")) return std::atol(line.c_str() + 10);
    }
    return -1;
}

}  // namespace

std::vector<PortHolders> port_holders(const std::vector<std::string>& ports) {
    std::vector<PortHolders> out(ports.size());
    std::vector<std::string> nodes;
    // The device itself decides: a holder may have opened it by another name (a bind mount,
    // another mount namespace), which its link under /proc does not show.
    std::vector<std::optional<dev_t>> devices;
    // A process with a pseudo-terminal's master open is the device on the port (a virtual
    // adapter), not another program reading it: the slave it keeps open is its own.
    std::vector<long> ptys;
    bool any_pty = false;
    for (const std::string& port : ports) {
        nodes.push_back(resolved(port));
        ptys.push_back(pty_index(nodes.back()));
        any_pty = any_pty || ptys.back() >= 0;
        struct stat st {};
        devices.push_back(::stat(port.c_str(), &st) == 0 && S_ISCHR(st.st_mode)
                              ? std::optional<dev_t>(st.st_rdev)
                              : std::nullopt);
    }
    Dir proc(::opendir("/proc"), ::closedir);
    if (!proc) return out;
    for (PortHolders& h : out)
        h.known = true;
    const std::string self = std::to_string(::getpid());
    std::vector<bool> holds(ports.size()), masters(ports.size());
    while (const dirent* process = ::readdir(proc.get())) {
        if (!all_digits(process->d_name) || self == process->d_name) continue;
        const std::string fd_dir = std::string("/proc/") + process->d_name + "/fd";
        Dir fds(::opendir(fd_dir.c_str()), ::closedir);
        if (!fds) {
            // Gone meanwhile (ENOENT) is no process; another user's is one we cannot see.
            if (errno == EACCES || errno == EPERM) {
                for (PortHolders& h : out)
                    ++h.unreadable;
            }
            continue;
        }
        std::fill(holds.begin(), holds.end(), false);
        std::fill(masters.begin(), masters.end(), false);
        while (const dirent* fd = ::readdir(fds.get())) {
            if (!all_digits(fd->d_name)) continue;
            char target[PATH_MAX];
            const ssize_t n =
                ::readlink((fd_dir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            const std::string_view opened(target, static_cast<std::size_t>(n));
            if (any_pty && (opened == "/dev/ptmx" || opened == "/dev/pts/ptmx")) {
                const long index =
                    master_of(std::string("/proc/") + process->d_name + "/fdinfo/" + fd->d_name);
                for (std::size_t i = 0; i < ptys.size(); ++i) {
                    if (index >= 0 && ptys[i] == index) masters[i] = true;
                }
                continue;
            }
            // Sockets, pipes and the like ("socket:[…]") are no device node.
            struct stat st {};
            const bool is_device = opened.starts_with('/') &&
                                   ::stat((fd_dir + "/" + fd->d_name).c_str(), &st) == 0 &&
                                   S_ISCHR(st.st_mode);
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                if (opened == nodes[i] || (is_device && devices[i] && st.st_rdev == *devices[i])) {
                    holds[i] = true;
                }
            }
        }
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (holds[i] && !masters[i]) {
                out[i].processes.push_back(
                    {std::atol(process->d_name), command_of(process->d_name)});
            }
        }
    }
    for (PortHolders& h : out) {
        std::sort(h.processes.begin(), h.processes.end(),
                  [](const ProcessRecord& a, const ProcessRecord& b) { return a.pid < b.pid; });
    }
    return out;
}

std::optional<NodeAccess> node_access(const std::string& port) {
    struct stat st {};
    if (::stat(port.c_str(), &st) != 0) return std::nullopt;
    NodeAccess a;
    a.node = resolved(port);
    a.uid = st.st_uid;
    a.gid = st.st_gid;
    a.mode = st.st_mode & 07777;
    if (auto owner = account("/etc/passwd", a.uid)) a.owner = (*owner)[0];
    const auto group = account("/etc/group", a.gid);
    if (group) a.group = (*group)[0];
    a.user_uid = ::geteuid();
    const auto me = account("/etc/passwd", a.user_uid);
    if (me) a.user = (*me)[0];
    a.has_group = process_has_group(a.gid);
    a.listed_in_group = me && ((*me)[3] == std::to_string(a.gid) ||
                               (group && group->size() >= 4 && listed((*group)[3], a.user)));
    for (const char* dir : RULE_DIRS) {
        const std::string file = g_root + dir + "/" + RULE_FILE;
        if (::access(file.c_str(), F_OK) == 0) {
            a.rule_file = file;
            break;
        }
    }
    for (const char* variable : {"SSH_CONNECTION", "SSH_TTY"}) {
        if (auto value = host::environment_variable(variable); value && !value->empty()) {
            a.ssh_variable = variable;
            break;
        }
    }
    return a;
}

void _set_host_files_root(const std::string& root) { g_root = root; }

std::optional<serial::PortInfo> enumerated_port(const std::string& port,
                                                const std::vector<serial::PortInfo>& ports) {
    const std::string node = resolved(port);
    for (const serial::PortInfo& info : ports) {
        if (info.name == port || resolved(info.name) == node) return info;
    }
    return std::nullopt;
}

}  // namespace vqcli
