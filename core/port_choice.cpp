#include "port_choice.hpp"

#include "common/errors.hpp"
#include "hints.hpp"
#include "product.hpp"

namespace vqcli {

void _choose_port(VqcliClient& client, const std::string& port,
                  const std::optional<std::string>& name, const std::optional<std::string>& uid) {
    if (!port.empty()) {
        client.set_port(port);
    } else if (name || uid) {
        client.select_device(name, uid);
    } else if (!client.auto_detect()) {
        throw Error("未找到 " + product::PRODUCT_NAME + " 设备，请使用 --port 指定串口",
                    _discovery_hint(client.discovery_outcomes));
    }
}

VqcliClient _port_client(const std::string& port, long baudrate, long timeout,
                         const std::optional<std::string>& name,
                         const std::optional<std::string>& uid) {
    VqcliClient client(baudrate, timeout);
    _choose_port(client, port, name, uid);
    return client;
}

}  // namespace vqcli
