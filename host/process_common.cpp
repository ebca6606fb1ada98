// The parts of the process layer that every OS shares.
#include <algorithm>
#include <chrono>
#include <thread>

#include "process.hpp"
#include "serial/interrupt.hpp"

namespace vqcli::host {

void pause_ms(int milliseconds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (Clock::now() < deadline) {
        serial::check_interrupt();
        std::this_thread::sleep_for(
            std::min<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(20)));
    }
}

}  // namespace vqcli::host
