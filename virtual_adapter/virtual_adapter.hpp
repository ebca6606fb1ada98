// A virtual adapter on a pseudo-terminal of its own: the host opens port() as it would
// open /dev/ttyACM0. Runs in a thread of its own until destroyed or hung up.
//
// Deliberately simple: one host at a time, everything it is sent is kept in memory when
// recording is on, and a hang-up is final.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "adapter_engine.hpp"
#include "serial/unique_fd.hpp"

namespace vqsim {

// Commands run when the adapter restarts, as a real one leaves the USB bus and comes back
// (on a USB gadget: unbind and rebind it). Run through /bin/sh; empty means none.
struct RestartHooks {
    std::string to_bootloader;
    std::string to_application;
};

class VirtualAdapter {
public:
    // `link`, when given, is a symlink to the port made for the adapter's lifetime.
    explicit VirtualAdapter(AdapterConfig config = {}, std::filesystem::path link = {});
    // On an existing tty instead (a USB gadget's /dev/ttyGS0, a UART): set raw, and
    // reopened whenever it hangs up.
    VirtualAdapter(AdapterConfig config, std::filesystem::path device, RestartHooks hooks);
    ~VirtualAdapter();
    VirtualAdapter(const VirtualAdapter&) = delete;
    VirtualAdapter& operator=(const VirtualAdapter&) = delete;

    const std::string& port() const { return _port; }
    const AdapterEngine& engine() const { return _engine; }

    // The device goes away: the host's pending and later operations on the port fail.
    void hang_up();
    bool hung_up() const { return _hung_up; }

private:
    void start();
    void run();
    bool reopen_device();
    void run_hook(const std::string& command);
    bool pause(int milliseconds);
    bool write_all(const std::vector<std::uint8_t>& bytes);
    void close_device();

    AdapterEngine _engine;
    serial::UniqueFd _master;
    // Held open so that the master does not see a hang-up whenever the host closes the port.
    serial::UniqueFd _slave;
    serial::UniqueFd _wake_read;
    serial::UniqueFd _wake_write;
    std::string _port;
    std::filesystem::path _link;
    std::filesystem::path _device;  // empty on a pseudo-terminal of our own
    RestartHooks _hooks;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _hang_up_requested{false};
    std::atomic<bool> _hung_up{false};
    std::thread _thread;
};

}  // namespace vqsim
