// The machine's own limit: one process, one pseudo-terminal pair, a peer thread on the
// master, and the exchanges done raw on the slave. Prints the median time of one AT
// exchange (6-byte line, one-line reply) and of 1024 stop-and-wait block exchanges
// (1036-byte WRITE request (header, offset, 1024 bytes), 8-byte ACK), in microseconds.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "pty_util.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    std::string slave_path;
    int master = bench::open_master(&slave_path);
    int slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY);
    bench::make_raw(slave);

    // Peer: a line gets "OK\r\n"; a packet header with its payload gets an 8-byte ACK.
    std::thread peer([&] {
        std::uint8_t buf[2048];
        const std::uint8_t ack[8] = {0x56, 0x56, 0x01, 0x79, 0, 0, 0, 0};
        for (;;) {
            std::uint8_t first;
            if (!bench::read_exact(master, &first, 1)) return;
            if (first == 'Q') return;
            if (first == 'A') {  // "AT\r\n" and friends: up to LF
                std::uint8_t c = 0;
                while (c != '\n' && bench::read_exact(master, &c, 1)) {
                }
                bench::write_all(master, "OK\r\n", 4);
            } else {
                if (!bench::read_exact(master, buf, 7)) return;
                std::size_t length = buf[5] | (buf[6] << 8);
                if (!bench::read_exact(master, buf, length)) return;
                bench::write_all(master, ack, sizeof ack);
            }
        }
    });

    std::vector<double> at_us, blocks_us;
    for (int run = 0; run < 200; ++run) {
        auto start = Clock::now();
        bench::write_all(slave, "AT+X\r\n", 6);
        bench::read_line(slave);
        at_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const std::vector<std::uint8_t> request = bench::write_request();
    std::uint8_t reply[8];
    for (int run = 0; run < 5; ++run) {
        auto start = Clock::now();
        for (int i = 0; i < 1024; ++i) {
            bench::write_all(slave, request.data(), request.size());
            bench::read_exact(slave, reply, sizeof reply);
        }
        blocks_us.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    bench::write_all(slave, "Q", 1);
    peer.join();
    std::cout << "at_exchange_us " << median(at_us) << "\n";
    std::cout << "blocks_1024_us " << median(blocks_us) << "\n";
}
