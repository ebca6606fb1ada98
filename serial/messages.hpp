// The texts of the failures that both backends raise alike, worded once for both. They
// state what happened to the port; what the user might do about it is the front end's to say.
#pragma once

#include <chrono>
#include <string>

namespace serial::messages {

inline const std::string INTERRUPTED = "操作已中断";

inline std::string cannot_open(const std::string& port, const std::string& reason) {
    return "无法打开串口 " + port + ": " + reason;
}
inline std::string not_a_serial_port(const std::string& port) {
    return cannot_open(port, "不是串口设备");
}
inline std::string busy(const std::string& port) { return "串口 " + port + " 正被其他程序占用"; }
inline std::string not_open(const std::string& port) { return "串口 " + port + " 未打开"; }
inline std::string disconnected(const std::string& port) {
    return "串口 " + port + " 已断开（设备被拔出或重启）";
}
inline std::string write_timeout(const std::string& port) { return "写入串口 " + port + " 超时"; }
inline std::string flush_timeout(const std::string& port) { return "串口 " + port + " 发送超时"; }
inline std::string invalid_timeout(const std::string& port, std::chrono::duration<double> timeout) {
    return "串口 " + port + " 的超时无效: " + std::to_string(timeout.count());
}
inline std::string invalid_baudrate(const std::string& port, long baudrate) {
    return "串口 " + port + " 的波特率无效: " + std::to_string(baudrate);
}
inline std::string unsupported_baudrate(const std::string& port, long baudrate) {
    return "串口 " + port + " 不支持波特率 " + std::to_string(baudrate);
}

}  // namespace serial::messages
