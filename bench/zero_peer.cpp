// A zero-delay adapter for the benchmarks: answers each AT line at once (AT, AT+INFO?,
// AT+UID?, AT+NAME?), switches to bootloader mode on AT+BOOT=1, and ACKs every bootloader
// request at once. With --boot it starts in bootloader mode. Prints its port (or the link
// made with --link) and runs until killed.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <vector>

#include "pty_util.hpp"

int main(int argc, char** argv) {
    bool boot = false;
    bool always_boot = false;  // --boot: a bootloader-only adapter, which REBOOT does not leave
    std::string link;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--boot") == 0)
            boot = always_boot = true;
        else if (std::strcmp(argv[i], "--link") == 0 && i + 1 < argc)
            link = argv[++i];
    }
    std::string slave;
    int master = bench::open_master(&slave);
    int hold = open(slave.c_str(), O_RDWR | O_NOCTTY);  // keeps the master from seeing hang-ups
    bench::make_raw(hold);
    if (!link.empty()) {
        std::filesystem::remove(link);
        std::filesystem::create_symlink(slave, link);
    }
    std::cout << (link.empty() ? slave : link) << std::endl;

    std::vector<std::uint8_t> in;
    std::uint8_t buf[65536];
    const std::uint8_t ack[8] = {0x56, 0x56, 0x01, 0x79, 0, 0, 0, 0};
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) continue;
        in.insert(in.end(), buf, buf + n);
        for (;;) {
            if (!boot) {
                auto lf = std::find(in.begin(), in.end(), '\n');
                if (lf == in.end()) break;
                std::string line(in.begin(), lf);
                in.erase(in.begin(), lf + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                std::string reply;
                if (line == "AT+BOOT=1") {
                    boot = true;
                    continue;
                } else if (line == "AT+INFO?") {
                    reply = "VQ HUB R3,1.1.0\r\n";
                } else if (line == "AT+UID?") {
                    reply = "00112233445566778899AABB\r\n";
                } else if (line == "AT+NAME?") {
                    reply = "\"bench\"\r\n";
                } else {
                    reply = "OK\r\n";
                }
                bench::write_all(master, reply.data(), reply.size());
            } else {
                if (in.size() < 8) break;
                std::size_t length = in[6] | (in[7] << 8);
                if (in.size() < 8 + length) break;
                bool reboot = in[3] == 6;
                in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(8 + length));
                bench::write_all(master, ack, sizeof ack);
                if (reboot && !always_boot) boot = false;
            }
        }
    }
}
