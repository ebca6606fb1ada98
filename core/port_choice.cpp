#include "port_choice.hpp"

#include <algorithm>
#include <chrono>

#include "common/errors.hpp"
#include "hints.hpp"
#include "host/process.hpp"
#include "product.hpp"

namespace vqcli {

namespace {

using Clock = std::chrono::steady_clock;

// Between two looks for an adapter that is not there yet: short against a port that appears
// (an adapter plugged in, restarted), long against a busy loop.
constexpr long WAIT_POLL_MS = 100;

long left_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max<long>(0, static_cast<long>(left.count()));
}

// Between two looks: the pause, which ends at the bound at the latest. False once the bound
// has passed.
bool pause_before_next_look(Clock::time_point deadline) {
    const long left = left_ms(deadline);
    if (left == 0) return false;
    host::pause_ms(static_cast<int>(std::min(WAIT_POLL_MS, left)));
    return true;
}

// `look` again, after `between` and the pause, for as long as it fails with what `passes`
// takes and the bound has not passed; a failure at the bound is the one thrown.
template <class Look, class Passes, class Between>
void look_until(Clock::time_point deadline, const Look& look, const Passes& passes,
                const Between& between) {
    for (;;) {
        try {
            look();
            return;
        } catch (const std::exception& e) {
            if (!passes(e) || left_ms(deadline) == 0) throw;
        }
        between();
        pause_before_next_look(deadline);
    }
}

// What a port that is appearing goes through: no node yet, a node whose group is set a moment
// later, another program (a modem manager) trying it first, an adapter still starting.
bool may_pass(const std::exception& e) {
    return dynamic_cast<const serial::NoSuchPortError*>(&e) ||
           dynamic_cast<const serial::AccessDeniedError*>(&e) ||
           dynamic_cast<const serial::PortBusyError*>(&e) ||
           dynamic_cast<const serial::DisconnectedError*>(&e) ||
           dynamic_cast<const TimeoutError*>(&e);
}

bool not_found(const std::exception& e) { return dynamic_cast<const NoDeviceError*>(&e); }

void choose_once(VqcliClient& client, const std::optional<std::string>& name,
                 const std::optional<std::string>& uid) {
    if (name || uid) {
        client.select_device(name, uid);
    } else if (!client.auto_detect()) {
        throw NoDeviceError("未找到 " + product::PRODUCT_NAME + " 设备，请使用 --port 指定串口",
                            _discovery_hint(client.discovery_outcomes));
    }
}

}  // namespace

void _choose_port(VqcliClient& client, const std::string& port,
                  const std::optional<std::string>& name, const std::optional<std::string>& uid,
                  long wait_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    if (port.empty()) {
        look_until(
            deadline, [&] { choose_once(client, name, uid); }, not_found, [] {});
        return;
    }
    client.set_port(port);
    if (wait_ms == 0) return;
    // The port answers "AT" (whatever the reply), no reply waited for past the bound.
    look_until(
        deadline,
        [&] {
            client.send_command("AT", std::max(1L, std::min(left_ms(deadline), client.timeout_ms)));
        },
        may_pass, [&] { client.close_port(); });
}

VqcliClient _port_client(const std::string& port, long baudrate, long timeout,
                         const std::optional<std::string>& name,
                         const std::optional<std::string>& uid, long wait_ms) {
    VqcliClient client(baudrate, timeout);
    _choose_port(client, port, name, uid, wait_ms);
    return client;
}

void _look_until_found(long wait_ms, const std::function<void()>& look) {
    look_until(Clock::now() + std::chrono::milliseconds(wait_ms), look, not_found, [] {});
}

std::vector<DeviceRecord> _discover(VqcliClient& client, long wait_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    std::vector<DeviceRecord> records = client.discover();
    while (records.empty() && pause_before_next_look(deadline)) {
        records = client.discover();
    }
    return records;
}

}  // namespace vqcli
