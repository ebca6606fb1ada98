#include "waits.hpp"

namespace vqcli {

namespace {
Waits current;
}

const Waits& waits() { return current; }

void _set_waits(const Waits& w) { current = w; }

}  // namespace vqcli
