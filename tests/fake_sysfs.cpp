/*
 * Builds a sysfs and dev tree, laid out as the kernel lays out real devices, inside the fixture's
 * temporary folder, so enumeration code can be pointed at it. Each add_* method creates the device
 * folders and attribute files for one kind of port. Each then calls link_class to publish the tty
 * under sys/class/tty with a relative link. add_usb_acm also links dev/<tty> to a real device
 * node. Automatic places on bus 1 come from one counter that add_usb_acm and add_usb_serial share,
 * so ports added either way get distinct places unless a place is passed explicitly.
 */
#include "fake_sysfs.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace testing_support {

namespace fs = std::filesystem;

// The class link is relative, e.g.
// ../../devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/tty/ttyACM0, so the tree resolves
// wherever the temporary folder lives. The dev folder is created here so it exists for every kind
// of port.
void FakeSysfs::link_class(const std::string& tty, const fs::path& tty_dir) {
    fs::path cls = _dir.path() / "sys" / "class" / "tty";
    fs::create_directories(cls);
    fs::create_directories(_dir.path() / "dev");
    fs::create_symlink(fs::relative(tty_dir, cls), cls / tty);
}

std::string FakeSysfs::add_usb_acm(const std::string& tty, const std::string& vid,
                                   const std::string& pid, const std::string& node,
                                   const std::string& serial, const std::string& place) {
    // An empty place takes the counter: the first two automatic ports land at 1-1 and 1-2. A given
    // place does not advance the counter.
    const std::string usb = place.empty() ? "1-" + std::to_string(_next_usb_port++) : place;
    fs::path device = _dir.path() / "sys/devices/pci0000:00/0000:00:14.0/usb1" / usb;
    fs::path interface = device / (usb + ":1.0");
    fs::path tty_dir = interface / "tty" / tty;
    fs::create_directories(tty_dir);
    write_file(device / "idVendor", vid + "\n");
    write_file(device / "idProduct", pid + "\n");
    // A device that comes back at a place may report another serial number, or none.
    fs::remove(device / "serial");
    if (!serial.empty()) write_file(device / "serial", serial + "\n");
    write_file(interface / "bInterfaceClass", "02\n");
    // The link resolves from tty_dir, where three steps up reach the USB device folder, so device
    // names the interface folder that holds bInterfaceClass.
    fs::create_symlink("../../../" + usb + ":1.0", tty_dir / "device");
    // The device number of the node, as the kernel gives it for the tty.
    struct stat st {};
    ::stat(node.c_str(), &st);
    // The tty's dev file holds major:minor of the linked node; for the default /dev/null on Linux
    // this is 1:3.
    write_file(tty_dir / "dev",
               std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) + "\n");
    link_class(tty, tty_dir);
    fs::create_symlink(node, _dir.path() / "dev" / tty);
    return usb;
}

void FakeSysfs::remove(const std::string& tty) {
    fs::path cls = _dir.path() / "sys" / "class" / "tty" / tty;
    // canonical follows the class link and removes only the tty folder. The USB device folder,
    // with idVendor, idProduct and serial, stays behind for a later add_usb_acm at the same place.
    fs::remove_all(fs::canonical(cls));
    fs::remove(cls);
    fs::remove(_dir.path() / "dev" / tty);
}

void FakeSysfs::add_usb_serial(const std::string& tty, const std::string& vid,
                               const std::string& pid) {
    std::string usb = "1-" + std::to_string(_next_usb_port++);
    fs::path device = _dir.path() / "sys/devices/pci0000:00/0000:00:14.0/usb1" / usb;
    fs::path port_dir = device / (usb + ":1.0") / tty;
    fs::path tty_dir = port_dir / "tty" / tty;
    fs::create_directories(tty_dir);
    write_file(device / "idVendor", vid + "\n");
    write_file(device / "idProduct", pid + "\n");
    // Here three steps up from tty_dir reach the interface folder, so device names the ttyUSBn
    // folder one level below it, not the interface itself.
    fs::create_symlink("../../../" + tty, tty_dir / "device");
    link_class(tty, tty_dir);
}

void FakeSysfs::add_platform_uart(const std::string& tty, const std::string& type) {
    fs::path platform = _dir.path() / "sys/devices/platform/serial8250";
    fs::path tty_dir = platform / "tty" / tty;
    fs::create_directories(tty_dir);
    fs::create_symlink("../../../serial8250", tty_dir / "device");
    write_file(tty_dir / "type", type + "\n");
    link_class(tty, tty_dir);
}

void FakeSysfs::add_virtual(const std::string& tty) {
    fs::path tty_dir = _dir.path() / "sys/devices/virtual/tty" / tty;
    fs::create_directories(tty_dir);
    link_class(tty, tty_dir);
}

}  // namespace testing_support
