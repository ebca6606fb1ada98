#include "port_outcomes_win32.hpp"

namespace serial {

bool is_held_by_another_program(DWORD code) {
    // ERROR_ACCESS_DENIED is what Windows gives a second opener; a device being enumerated
    // again can answer the same for a moment.
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
}

FailedOpen after_failed_open(DWORD code, bool wait_for_missing_name, bool time_left) {
    if (is_held_by_another_program(code)) {
        return time_left ? FailedOpen::try_again : FailedOpen::busy;
    }
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
        return wait_for_missing_name && time_left ? FailedOpen::try_again : FailedOpen::missing;
    }
    return FailedOpen::failed;
}

DWORD outcome_of_cancelled_transfer(BOOL completed, DWORD done) {
    return completed || done > 0 ? 0 : ERROR_SEM_TIMEOUT;
}

}  // namespace serial
