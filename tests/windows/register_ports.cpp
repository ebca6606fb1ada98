// Registers Ports-class devices for the end-to-end tests, which Wine has none of by itself:
//   register_ports [COMn=HARDWARE_ID[|HARDWARE_ID...] ...]
// First removes every device an earlier run registered, then registers one device per
// argument (its PortName and its hardware IDs, most specific first; a PortName given twice
// makes two devices that claim it), then reads the class back
// as vqcli does and checks that exactly these are listed. Prints nothing and exits 0 when they
// are; names what failed on standard error and exits 1 otherwise. With no argument it only
// removes.
#include <windows.h>
// clang-format off
#include <setupapi.h>
#include <devguid.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// Every device of ours has an instance ID under this, so that only ours are ever removed.
const std::wstring OWN_PREFIX = L"ROOT\\VQCLI_E2E\\";

[[noreturn]] void fail(const char* step, const std::wstring& what) {
    std::fprintf(stderr, "register_ports: %s %ls failed: error %lu\n", step, what.c_str(),
                 ::GetLastError());
    std::exit(1);
}

class DeviceSet {
public:
    explicit DeviceSet(HDEVINFO set) : _set(set) {
        if (_set == INVALID_HANDLE_VALUE) fail("opening", L"the Ports class");
    }
    ~DeviceSet() { ::SetupDiDestroyDeviceInfoList(_set); }
    DeviceSet(const DeviceSet&) = delete;
    DeviceSet& operator=(const DeviceSet&) = delete;
    HDEVINFO get() const { return _set; }

private:
    HDEVINFO _set;
};

HDEVINFO present_ports() {
    return ::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
}

std::wstring instance_id(HDEVINFO set, SP_DEVINFO_DATA& device) {
    wchar_t id[512] = {};
    if (!::SetupDiGetDeviceInstanceIdW(set, &device, id, 511, nullptr)) return {};
    return id;
}

// What vqcli reads of a device: its PortName, and its hardware IDs ('|' between them here).
std::wstring port_name(HDEVINFO set, SP_DEVINFO_DATA& device) {
    HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return {};
    wchar_t name[256] = {};
    DWORD size = sizeof name - sizeof(wchar_t);
    const LONG r = ::RegQueryValueExW(key, L"PortName", nullptr, nullptr,
                                      reinterpret_cast<BYTE*>(name), &size);
    ::RegCloseKey(key);
    return r == ERROR_SUCCESS ? name : L"";
}

std::wstring hardware_ids(HDEVINFO set, SP_DEVINFO_DATA& device) {
    wchar_t ids[1024] = {};
    if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, nullptr,
                                             reinterpret_cast<BYTE*>(ids),
                                             sizeof ids - 2 * sizeof(wchar_t), nullptr)) {
        return {};
    }
    std::wstring joined;
    for (const wchar_t* id = ids; *id; id += wcslen(id) + 1) {
        if (!joined.empty()) joined += L'|';
        joined += id;
    }
    return joined;
}

void remove_own() {
    DeviceSet set(present_ports());
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set.get(), i, &device); ++i) {
        const std::wstring id = instance_id(set.get(), device);
        if (id.rfind(OWN_PREFIX, 0) == 0 && !::SetupDiRemoveDevice(set.get(), &device)) {
            fail("removing", id);
        }
    }
}

void add(const std::wstring& id, const std::wstring& port, const std::wstring& ids) {
    DeviceSet set(::SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_PORTS, nullptr));
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!::SetupDiCreateDeviceInfoW(set.get(), id.c_str(), &GUID_DEVCLASS_PORTS, nullptr, nullptr,
                                    0, &device)) {
        fail("creating", id);
    }
    std::wstring multi = ids;
    for (wchar_t& c : multi) {
        if (c == L'|') c = L'\0';
    }
    multi.append(2, L'\0');
    if (!::SetupDiSetDeviceRegistryPropertyW(set.get(), &device, SPDRP_HARDWAREID,
                                             reinterpret_cast<const BYTE*>(multi.data()),
                                             static_cast<DWORD>(multi.size() * sizeof(wchar_t)))) {
        fail("setting the hardware IDs of", id);
    }
    if (!::SetupDiRegisterDeviceInfo(set.get(), &device, 0, nullptr, nullptr, nullptr)) {
        fail("registering", id);
    }
    HKEY key = ::SetupDiCreateDevRegKeyW(set.get(), &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV,
                                         nullptr, nullptr);
    if (key == INVALID_HANDLE_VALUE) fail("creating the device key of", id);
    const LONG r =
        ::RegSetValueExW(key, L"PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(port.c_str()),
                         static_cast<DWORD>((port.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    if (r != ERROR_SUCCESS) {
        ::SetLastError(static_cast<DWORD>(r));
        fail("setting the PortName of", id);
    }
}

// Ours as the Ports class lists them now: instance ID to "PortName=IDs".
std::map<std::wstring, std::wstring> listed_own() {
    std::map<std::wstring, std::wstring> listed;
    DeviceSet set(present_ports());
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set.get(), i, &device); ++i) {
        const std::wstring id = instance_id(set.get(), device);
        if (id.rfind(OWN_PREFIX, 0) == 0) {
            listed[id] = port_name(set.get(), device) + L"=" + hardware_ids(set.get(), device);
        }
    }
    return listed;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::map<std::wstring, std::wstring> wanted;
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        const std::size_t equals = arg.find(L'=');
        if (equals == 0 || equals == std::wstring::npos || equals + 1 == arg.size()) {
            std::fprintf(stderr, "register_ports: not COMn=HARDWARE_ID: %ls\n", arg.c_str());
            return 1;
        }
        // One instance per argument, the same PortName given twice included.
        wanted[OWN_PREFIX + arg.substr(0, equals) + L"_" + std::to_wstring(i)] = arg;
    }
    remove_own();
    for (const auto& [id, arg] : wanted) {
        const std::size_t equals = arg.find(L'=');
        add(id, arg.substr(0, equals), arg.substr(equals + 1));
    }
    const auto listed = listed_own();
    if (listed != wanted) {
        std::fprintf(stderr, "register_ports: the Ports class lists");
        for (const auto& [id, what] : listed)
            std::fprintf(stderr, " %ls", what.c_str());
        std::fprintf(stderr, " instead of");
        for (const auto& [id, what] : wanted)
            std::fprintf(stderr, " %ls", what.c_str());
        std::fprintf(stderr, "\n");
        return 1;
    }
    return 0;
}
