// What belongs to BootloaderClient as a whole: its construction, the port it opens, its log.
// The package, the packets and the session have files of their own.
#include "bootloader_client.hpp"

#include "common/errors.hpp"

namespace vqcli {

BootloaderClient::BootloaderClient(long baudrate_, double timeout_s_)
    : baudrate(baudrate_), timeout_s(timeout_s_) {}

bool BootloaderClient::is_available() { return true; }

void BootloaderClient::_require_available() const {
    if (!is_available()) {
        throw Error(std::string(serial::LIBRARY_NAME) + " 未安装，无法进行串口通信");
    }
}

std::unique_ptr<serial::SerialPort> BootloaderClient::_open_serial_port(
    const std::string& name, const serial::PortSettings& settings) {
    return serial::open_serial_port(name, settings);
}

void BootloaderClient::_log(const LogCallback& callback, const std::string& message) {
    if (callback) {
        callback(message);
    }
}

}  // namespace vqcli
