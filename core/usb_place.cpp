/*
 * Refuses an opened port that is no longer at the adapter's USB place, before any data is sent;
 * the error says what the port is now.
 */
#include "usb_place.hpp"

#include "common/errors.hpp"
#include "product.hpp"

namespace vqcli {

void _require_usb_place(const serial::SerialPort& port, const std::string& name,
                        const serial::UsbDevice& device) {
    const std::optional<serial::UsbDevice> now = port.usb_device();
    if (now && now->same_place(device)) return;
    throw Error("串口 " + name + " 已不是 USB " + device.path + " 上的该 " + product::PRODUCT_NAME +
                "（现在" + (now ? "属于 USB " + now->path + " 上的设备" : "不是 USB 设备") +
                "），未向其发送任何数据");
}

}  // namespace vqcli
