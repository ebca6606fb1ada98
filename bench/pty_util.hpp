// The few raw tty calls the benchmark programs share: nothing of the tool's own code, so
// that they measure what the machine can do without it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

inline void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

inline void make_raw(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) die("tcgetattr");
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetspeed(&tio, B115200);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) die("tcsetattr");
}

// A pseudo-terminal master; *slave_path gets the slave's name.
inline int open_master(std::string* slave_path) {
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) die("posix_openpt");
    *slave_path = ptsname(m);
    return m;
}

inline void write_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) die("write");
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Reads exactly n bytes (blocking fd).
inline bool read_exact(int fd, void* data, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Reads up to and including LF (blocking fd), a chunk at a time.
inline std::string read_line(int fd) {
    std::string line;
    char buf[256];
    while (line.find('\n') == std::string::npos) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) break;
        line.append(buf, static_cast<std::size_t>(r));
    }
    return line;
}

// A WRITE request as the bootloader sees it: the 8-byte header (magic, version, opcode,
// sequence, length 1028), then the offset and 1024 bytes of payload.
inline std::vector<std::uint8_t> write_request() {
    std::vector<std::uint8_t> request(1036, 0xA5);
    request[0] = 0x56;
    request[1] = 0x56;
    request[2] = 1;
    request[3] = 3;
    request[6] = 0x04;
    request[7] = 0x04;
    return request;
}

}  // namespace bench
