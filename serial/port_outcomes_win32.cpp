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

namespace {
// ERROR_NO_SUCH_DEVICE, which MinGW's headers lack.
constexpr DWORD NO_SUCH_DEVICE = 433;
}  // namespace

bool is_gone(DWORD code) {
    switch (code) {
        case ERROR_NOT_READY:
        case ERROR_BAD_COMMAND:
        case ERROR_GEN_FAILURE:
        case ERROR_DEV_NOT_EXIST:
        case NO_SUCH_DEVICE:
        case ERROR_DEVICE_REMOVED:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_FILE_NOT_FOUND:
        case ERROR_ACCESS_DENIED:
        case ERROR_OPERATION_ABORTED: return true;
        default: return false;
    }
}

bool has_no_queue_status(DWORD code) {
    return code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED;
}

DWORD outcome_of_cancelled_transfer(BOOL completed, DWORD done) {
    return completed || done > 0 ? 0 : ERROR_SEM_TIMEOUT;
}

}  // namespace serial
