// What the host can tell about a serial port after something failed on it: who else has it
// open, who may open its node, which enumerated port it is. Looked up only for the hints
// of a failure or of a skipped port, never on a run that went well. One implementation per
// OS; where the OS cannot tell, the facts say so.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "serial/serial_port.hpp"

namespace vqcli {

// Set by each OS's implementation: the hints speak of COM ports, Device Manager and drivers
// on Windows, of device nodes, groups and udev elsewhere.
extern const bool HOST_IS_WINDOWS;

struct ProcessRecord {
    long pid = 0;
    std::string command;  // as the OS names it (Linux: /proc/PID/comm)
};

struct PortHolders {
    bool known = false;                    // false where the OS cannot list them (Windows)
    std::vector<ProcessRecord> processes;  // other processes with the port open
    std::size_t unreadable = 0;            // processes whose open files this user may not see
};

// For each port, the other processes that have it open: one pass over the host's processes
// for all of them. This process itself is never among them.
std::vector<PortHolders> port_holders(const std::vector<std::string>& ports);

// Who may open a port's device node, and who this process is.
struct NodeAccess {
    std::string node;                     // the node itself, links resolved
    unsigned uid = 0, gid = 0, mode = 0;  // mode: the permission bits (07777)
    std::string owner, group;             // their names; empty where the files name none
    unsigned user_uid = 0;                // this process's user
    std::string user;                     // and its name; may be empty
    bool has_group = false;               // this process has the node's group
    bool listed_in_group = false;         // the user is a member of it in the group file
    std::string rule_file;                // where vqcli's udev rule is installed, or empty
    std::string ssh_variable;             // SSH_CONNECTION or SSH_TTY when set: an SSH login
};

// Absent where the node cannot be looked at, and on Windows.
std::optional<NodeAccess> node_access(const std::string& port);
// The account files (etc/passwd, etc/group) and udev's rule folders are read below this
// folder: "" (the system's own) unless a test lays out a tree of its own.
void _set_host_files_root(const std::string& root);

// The entry of `ports` that opens the same device as `port`, whatever its spelling (a link
// to the node, a COM name in another case).
std::optional<serial::PortInfo> enumerated_port(const std::string& port,
                                                const std::vector<serial::PortInfo>& ports);

}  // namespace vqcli
