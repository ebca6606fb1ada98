// Serial ports from SetupAPI: the Ports class, present devices. The port name comes from
// the device's registry key, the USB identity from its first hardware ID.
#include <windows.h>
// clang-format off
#include <setupapi.h>
#include <cfgmgr32.h>
#include <devguid.h>
// clang-format on

#include <algorithm>
#include <cctype>

#include "hardware_id.hpp"
#include "natural_order.hpp"
#include "serial_port.hpp"
#include "win32_text.hpp"

namespace serial {

namespace {

class DeviceInfoSet {
public:
    DeviceInfoSet()
        : _set(::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT)) {}
    ~DeviceInfoSet() {
        if (_set != INVALID_HANDLE_VALUE) ::SetupDiDestroyDeviceInfoList(_set);
    }
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;
    HDEVINFO get() const { return _set; }

private:
    HDEVINFO _set;
};

std::wstring port_name(HDEVINFO set, SP_DEVINFO_DATA& device) {
    HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return {};
    wchar_t name[256] = {};
    DWORD size = sizeof name - sizeof(wchar_t);
    DWORD type = 0;
    LONG r =
        ::RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
    ::RegCloseKey(key);
    return r == ERROR_SUCCESS && type == REG_SZ ? std::wstring(name) : std::wstring();
}

std::wstring first_hardware_id(HDEVINFO set, SP_DEVINFO_DATA& device) {
    wchar_t ids[1024] = {};
    if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, nullptr,
                                             reinterpret_cast<BYTE*>(ids),
                                             sizeof ids - 2 * sizeof(wchar_t), nullptr)) {
        return {};
    }
    return std::wstring(ids);  // a multi-string: the first entry is the most specific
}

std::wstring parent_instance_id(const SP_DEVINFO_DATA& device) {
    DEVINST parent = 0;
    wchar_t id[MAX_DEVICE_ID_LEN] = {};
    if (::CM_Get_Parent(&parent, device.DevInst, 0) != CR_SUCCESS ||
        ::CM_Get_Device_IDW(parent, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) {
        return {};
    }
    return std::wstring(id);
}

bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

// A COM name opens one device, however many device nodes claim it (a driver reinstalled, an
// adapter that came back as a new instance while the old one's registration stayed): it is
// one port. Of the claims, one with a USB identity is kept, else the first. `ports` is sorted
// by name.
std::vector<PortInfo> one_port_per_name(std::vector<PortInfo> ports) {
    std::vector<PortInfo> unique;
    for (PortInfo& port : ports) {
        if (unique.empty() || !same_name(unique.back().name, port.name)) {
            unique.push_back(std::move(port));
        } else if (!unique.back().vid && port.vid) {
            unique.back() = std::move(port);
        }
    }
    return unique;
}

}  // namespace

std::vector<PortInfo> list_ports() {
    std::vector<PortInfo> ports;
    DeviceInfoSet set;
    if (set.get() == INVALID_HANDLE_VALUE) return ports;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set.get(), i, &device); ++i) {
        std::wstring name = port_name(set.get(), device);
        // The Ports class also holds printer ports (LPTn): only COM ports are serial ports.
        if (!is_com_port_name(narrow(name))) continue;
        PortInfo info;
        info.name = narrow(name);
        if (auto ids = usb_identity_of_port(narrow(first_hardware_id(set.get(), device)),
                                            narrow(parent_instance_id(device)))) {
            info.vid = ids->first;
            info.pid = ids->second;
        }
        ports.push_back(std::move(info));
    }
    // Stable: of the devices that claim one name, the order they are enumerated in stays.
    std::stable_sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) {
        return natural_less(a.name, b.name);
    });
    return one_port_per_name(std::move(ports));
}

// A COM name follows the device instance: a running adapter and its bootloader keep theirs,
// and another adapter does not take it over while it is away. The name as given is the
// device, so there is nothing to look up.
std::optional<UsbDevice> usb_device_of(const std::string&) { return std::nullopt; }
std::optional<std::string> port_of_usb_device(const UsbDevice&) { return std::nullopt; }

}  // namespace serial
