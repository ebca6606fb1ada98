// Windows opens a COM port for one program at a time and tells nobody which: there are no
// holders to list and no node to look at. A port is known by its COM name alone.
#include <algorithm>

#include "port_facts.hpp"
#include "serial/port_name.hpp"

namespace vqcli {

const bool HOST_IS_WINDOWS = true;

namespace {

// "com5", "COM5:" and "\\.\COM5" are one port.
std::string device_key(const std::string& name) {
    std::string key = serial::windows_device_path(name);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    return key;
}

}  // namespace

std::vector<PortHolders> port_holders(const std::vector<std::string>& ports) {
    return std::vector<PortHolders>(ports.size());
}

std::optional<NodeAccess> node_access(const std::string&) { return std::nullopt; }
void _set_host_files_root(const std::string&) {}

std::optional<serial::PortInfo> enumerated_port(const std::string& port,
                                                const std::vector<serial::PortInfo>& ports) {
    const std::string key = device_key(port);
    for (const serial::PortInfo& info : ports) {
        if (device_key(info.name) == key) return info;
    }
    return std::nullopt;
}

}  // namespace vqcli
