#include "port_outcomes_win32.hpp"

namespace serial {

bool is_held_by_another_program(DWORD code) {
    // ERROR_ACCESS_DENIED is what Windows gives a second opener; a device being enumerated
    // again can answer the same for a moment.
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
}

DWORD outcome_of_cancelled_transfer(BOOL completed, DWORD done) {
    return completed || done > 0 ? 0 : ERROR_SEM_TIMEOUT;
}

}  // namespace serial
