// The least a host program can do, as a yardstick for vqcli:
//   raw_client at PORT             open, configure, write "AT\r\n", read the reply line
//   raw_client probe PORT...       per port: open, configure, three AT exchanges, close
//   raw_client blocks PORT N       N stop-and-wait exchanges of a 1036-byte WRITE and an 8-byte ACK
// Built static, so that it starts as fast as a program can.
#include <chrono>
#include <cstring>
#include <iostream>
#include <vector>

#include "pty_util.hpp"

namespace {

int open_port(const char* name) {
    int fd = open(name, O_RDWR | O_NOCTTY);
    if (fd < 0) bench::die(name);
    bench::make_raw(fd);
    tcflush(fd, TCIOFLUSH);
    return fd;
}

void ask(int fd, const char* command) {
    std::string line = std::string(command) + "\r\n";
    bench::write_all(fd, line.data(), line.size());
    if (bench::read_line(fd).empty()) bench::die("no reply");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    if (std::strcmp(argv[1], "at") == 0) {
        int fd = open_port(argv[2]);
        ask(fd, "AT");
        close(fd);
        return 0;
    }
    if (std::strcmp(argv[1], "probe") == 0) {
        for (int i = 2; i < argc; ++i) {
            int fd = open_port(argv[i]);
            ask(fd, "AT+INFO?");
            ask(fd, "AT+UID?");
            ask(fd, "AT+NAME?");
            close(fd);
        }
        return 0;
    }
    if (std::strcmp(argv[1], "blocks") == 0 && argc == 4) {
        int fd = open_port(argv[2]);
        int n = std::atoi(argv[3]);
        const std::vector<std::uint8_t> request = bench::write_request();
        std::uint8_t reply[8];
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            bench::write_all(fd, request.data(), request.size());
            if (!bench::read_exact(fd, reply, sizeof reply)) bench::die("no ack");
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::cout << s << std::endl;
        close(fd);
        return 0;
    }
    return 2;
}
