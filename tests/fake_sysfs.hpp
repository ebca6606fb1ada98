// A sysfs tree laid out as the kernel lays out real devices, for enumeration tests: the
// one place where a fake stands in, since a USB identity cannot be made on a test machine.
//   class/tty/ttyACM0 -> ../../devices/pci0000:00/0000:00:14.0/usb1/1-N/1-N:1.0/tty/ttyACM0
//   devices/.../tty/ttyACM0/device -> ../../../1-N:1.0
//   devices/.../usb1/1-N/{idVendor,idProduct}
// The dev folder gets a symlink per port to the real device node it stands for.
#pragma once

#include <filesystem>
#include <string>

#include "posix_support.hpp"
#include "serial/enumerate_linux.hpp"

namespace testing_support {

class FakeSysfs {
public:
    // A CDC-ACM port on its own USB device; `node` is what dev/<tty> links to. The USB
    // device is at `usb` ("1-3") when given, else at the next free place on bus 1.
    // Returns its place.
    std::string add_usb_acm(const std::string& tty, const std::string& vid, const std::string& pid,
                            const std::string& node = "/dev/null", const std::string& serial = "",
                            const std::string& usb = "");
    // The port goes away, as when its device leaves the bus.
    void remove(const std::string& tty);
    // A usb-serial converter port (ttyUSBn): one folder deeper below the interface.
    void add_usb_serial(const std::string& tty, const std::string& vid, const std::string& pid);
    // A built-in UART; `type` 0 is an unused 8250 slot.
    void add_platform_uart(const std::string& tty, const std::string& type);
    // A virtual console: no device behind it.
    void add_virtual(const std::string& tty);

    serial::EnumerationRoots roots() const { return {_dir.path() / "sys", _dir.path() / "dev"}; }
    // For vqcli_quick's environment: this tree in place of the system's.
    std::string quick_root() const { return "VQCLI_QUICK_ROOT=" + _dir.path().string(); }

private:
    void link_class(const std::string& tty, const std::filesystem::path& device_dir);
    TempDir _dir;
    int _next_usb_port = 1;
};

}  // namespace testing_support
