// Serial ports from /sys/class/tty. Each entry is a symlink into the device tree, e.g.
//   /sys/class/tty/ttyACM0 -> ../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/tty/ttyACM0
//   /sys/class/tty/ttyACM0/device -> ../../../1-2:1.0
//   /sys/class/tty/ttyUSB0/device -> ../../../ttyUSB0   (usb-serial: one level deeper)
// The USB device that holds idVendor/idProduct is the nearest ancestor of `device` with
// both files (1-2 above).
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <memory>

#include "enumerate_linux.hpp"
#include "natural_order.hpp"
#include "unique_fd.hpp"

namespace serial {

namespace {

// A function's own: a change made while the program's statics are built (a test build's
// roots) is not undone by this one being built after it.
EnumerationRoots& default_roots() {
    static EnumerationRoots roots;
    return roots;
}

// Paths are plain strings here: a real /sys/class/tty has dozens of entries, and building
// each as a std::filesystem::path costs more than the system calls it leads to.

// sysfs attributes are one short line: a plain read() does, without a stream per file.
std::optional<std::string> read_first_line(const std::string& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    char text[64];
    ssize_t n = ::read(fd.get(), text, sizeof text);
    if (n <= 0) {
        return std::nullopt;
    }
    std::string line(text, static_cast<std::size_t>(n));
    return line.substr(0, line.find('\n'));
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::uint16_t> parse_hex16(const std::string& text) {
    if (text.empty() || text.size() > 4) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : text) {
        int digit = hex_digit(c);
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return static_cast<std::uint16_t>(value);
}

// Climbs with "..", which the kernel resolves in the real tree after following `device`:
// no need to resolve the links ourselves, component by component. The USB device is one
// level above a CDC-ACM interface and two above a usb-serial port; four levels is plenty,
// and stops short of a USB hub's identity for a port that is not USB at all. Returns the
// USB device's folder, unresolved, or "".
std::string find_usb_identity(const std::string& device, PortInfo& info) {
    std::string dir = device;
    for (int depth = 0; depth < 4; ++depth, dir += "/..") {
        auto vendor = read_first_line(dir + "/idVendor");
        auto product = vendor ? read_first_line(dir + "/idProduct") : std::nullopt;
        if (vendor && product) {
            info.vid = parse_hex16(*vendor);
            info.pid = parse_hex16(*product);
            if (!info.vid || !info.pid) {
                info.vid.reset();
                info.pid.reset();
            }
            return dir;
        }
    }
    return "";
}

using Dir = std::unique_ptr<DIR, int (*)(DIR*)>;

std::string class_dir(const EnumerationRoots& roots) {
    return roots.sysfs.string() + "/class/tty/";
}

// The USB device of tty `name` ("ttyACM0"): the last component of its resolved folder.
std::optional<UsbDevice> usb_device_of_tty(const EnumerationRoots& roots, const std::string& name) {
    PortInfo info;
    const std::string dir = find_usb_identity(class_dir(roots) + name + "/device", info);
    if (dir.empty()) return std::nullopt;
    char resolved[PATH_MAX];
    if (::realpath(dir.c_str(), resolved) == nullptr) return std::nullopt;
    UsbDevice device;
    device.path = std::filesystem::path(resolved).filename().string();
    device.serial = read_first_line(dir + "/serial").value_or("");
    return device;
}

// The tty whose device number is `number`, found through sysfs, which gives it as
// "major:minor" in the tty's "dev".
std::optional<std::string> tty_of_number(const EnumerationRoots& roots, dev_t rdev) {
    const std::string number = std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
    Dir dir(::opendir(class_dir(roots).c_str()), ::closedir);
    if (!dir) return std::nullopt;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." &&
            read_first_line(class_dir(roots) + name + "/dev") == number) {
            return name;
        }
    }
    return std::nullopt;
}

std::optional<UsbDevice> usb_device_of_stat(const struct stat& st) {
    if (!S_ISCHR(st.st_mode)) return std::nullopt;
    auto tty = tty_of_number(default_roots(), st.st_rdev);
    return tty ? usb_device_of_tty(default_roots(), *tty) : std::nullopt;
}

}  // namespace

// Through any links: /dev/serial/by-id/... names the same node.
std::optional<UsbDevice> usb_device_of(const std::string& port_name) {
    struct stat st {};
    if (::stat(port_name.c_str(), &st) != 0) return std::nullopt;
    return usb_device_of_stat(st);
}

std::optional<UsbDevice> usb_device_of_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return usb_device_of_stat(st);
}

std::optional<std::string> port_of_usb_device(const UsbDevice& device) {
    std::vector<std::string> names;
    Dir dir(::opendir(class_dir(default_roots()).c_str()), ::closedir);
    if (!dir) return std::nullopt;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (auto found = usb_device_of_tty(default_roots(), name);
            found && found->same_place(device)) {
            names.push_back(default_roots().dev.string() + "/" + name);
        }
    }
    if (names.empty()) return std::nullopt;
    // A device with several ports (a composite one): the first, as list_ports orders them.
    // They share the device's serial number, which cannot choose among them.
    return *std::min_element(names.begin(), names.end(), natural_less);
}

void set_default_enumeration_roots(const EnumerationRoots& roots) { default_roots() = roots; }

std::vector<PortInfo> list_ports() { return list_ports(default_roots()); }

std::vector<PortInfo> list_ports(const EnumerationRoots& roots) {
    std::vector<PortInfo> ports;
    const std::string classes = class_dir(roots);
    Dir dir(::opendir(classes.c_str()), ::closedir);
    if (!dir) {
        return ports;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string tty = classes + name;
        const std::string device = tty + "/device";
        // Virtual consoles, pseudo-terminals and the like have no device behind them.
        if (!path_exists(device)) {
            continue;
        }
        // Unused 8250 slots (ttyS4..ttyS31 on most PCs) report UART type 0.
        if (auto type = read_first_line(tty + "/type"); type && *type == "0") {
            continue;
        }
        PortInfo info;
        info.name = roots.dev.string() + "/" + name;
        find_usb_identity(device, info);
        ports.push_back(std::move(info));
    }
    std::sort(ports.begin(), ports.end(),
              [](const PortInfo& a, const PortInfo& b) { return natural_less(a.name, b.name); });
    return ports;
}

}  // namespace serial
