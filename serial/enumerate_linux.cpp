// Serial ports from /sys/class/tty. Each entry is a symlink into the device tree, e.g.
//   /sys/class/tty/ttyACM0 -> ../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/tty/ttyACM0
//   /sys/class/tty/ttyACM0/device -> ../../../1-2:1.0
//   /sys/class/tty/ttyUSB0/device -> ../../../ttyUSB0   (usb-serial: one level deeper)
// The USB device that holds idVendor/idProduct is the nearest ancestor of `device` with
// both files (1-2 above).
#include <algorithm>
#include <fstream>
#include <system_error>

#include "enumerate_linux.hpp"
#include "natural_order.hpp"

namespace serial {

namespace fs = std::filesystem;

namespace {

EnumerationRoots g_roots;

std::optional<std::string> read_first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return std::nullopt;
    }
    return line;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::uint16_t> read_hex16(const fs::path& file) {
    auto text = read_first_line(file);
    if (!text || text->empty() || text->size() > 4) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : *text) {
        int digit = hex_digit(c);
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return static_cast<std::uint16_t>(value);
}

void find_usb_identity(const fs::path& device, const fs::path& devices_root, PortInfo& info) {
    std::error_code ec;
    fs::path dir = fs::canonical(device, ec);
    if (ec) {
        return;
    }
    fs::path stop = fs::weakly_canonical(devices_root, ec);
    for (int depth = 0; depth < 8 && !dir.empty() && dir != stop && dir != dir.parent_path();
         ++depth, dir = dir.parent_path()) {
        if (fs::exists(dir / "idVendor", ec) && fs::exists(dir / "idProduct", ec)) {
            info.vid = read_hex16(dir / "idVendor");
            info.pid = read_hex16(dir / "idProduct");
            if (!info.vid || !info.pid) {
                info.vid.reset();
                info.pid.reset();
            }
            return;
        }
    }
}

}  // namespace

void set_default_enumeration_roots(const EnumerationRoots& roots) { g_roots = roots; }

std::vector<PortInfo> list_ports() { return list_ports(g_roots); }

std::vector<PortInfo> list_ports(const EnumerationRoots& roots) {
    std::vector<PortInfo> ports;
    std::error_code ec;
    fs::directory_iterator it(roots.sysfs / "class" / "tty", ec);
    if (ec) {
        return ports;
    }
    for (const auto& entry : it) {
        const fs::path tty = entry.path();
        const fs::path device = tty / "device";
        // Virtual consoles, pseudo-terminals and the like have no device behind them.
        if (!fs::exists(device, ec)) {
            continue;
        }
        // Unused 8250 slots (ttyS4..ttyS31 on most PCs) report UART type 0.
        if (auto type = read_first_line(tty / "type"); type && *type == "0") {
            continue;
        }
        PortInfo info;
        info.name = (roots.dev / tty.filename()).string();
        find_usb_identity(device, roots.sysfs / "devices", info);
        ports.push_back(std::move(info));
    }
    std::sort(ports.begin(), ports.end(),
              [](const PortInfo& a, const PortInfo& b) { return natural_less(a.name, b.name); });
    return ports;
}

}  // namespace serial
