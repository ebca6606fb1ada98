// What the Win32 serial backend makes of answers that only a Windows driver gives: Wine opens a
// COM port twice without complaint and completes no transfer while it is being cancelled.
#include <gtest/gtest.h>

#include "serial/port_outcomes_win32.hpp"

TEST(SerialPortWin32, AnExclusivelyHeldPortIsWaitedForAndCalledBusy) {
    // Held: what a second opener of a COM port gets. Not held: no such port, a device that
    // stalls a request at open, a name that is no device, a device that went away.
    const std::pair<DWORD, bool> cases[] = {
        {ERROR_ACCESS_DENIED, true},   {ERROR_SHARING_VIOLATION, true},
        {ERROR_FILE_NOT_FOUND, false}, {ERROR_PATH_NOT_FOUND, false},
        {ERROR_GEN_FAILURE, false},    {ERROR_INVALID_NAME, false},
        {ERROR_NOT_READY, false},      {ERROR_SUCCESS, false},
    };
    for (const auto& [code, busy] : cases) {
        EXPECT_EQ(serial::is_held_by_another_program(code), busy) << code;
    }
}

TEST(SerialPortWin32, AFailedOpenIsWaitedForOnlyWhileAHolderOrABindingMayLetGo) {
    using serial::FailedOpen;
    struct Case {
        DWORD code;
        bool wait_for_missing_name;
        FailedOpen with_time_left, when_time_is_up;
    };
    const Case cases[] = {
        // Held by another program: waited for, then busy, whatever the open waits for besides.
        {ERROR_ACCESS_DENIED, false, FailedOpen::try_again, FailedOpen::busy},
        {ERROR_ACCESS_DENIED, true, FailedOpen::try_again, FailedOpen::busy},
        {ERROR_SHARING_VIOLATION, false, FailedOpen::try_again, FailedOpen::busy},
        // No such name: at once (an AT command), or waited for after the trigger.
        {ERROR_FILE_NOT_FOUND, false, FailedOpen::missing, FailedOpen::missing},
        {ERROR_PATH_NOT_FOUND, false, FailedOpen::missing, FailedOpen::missing},
        {ERROR_FILE_NOT_FOUND, true, FailedOpen::try_again, FailedOpen::missing},
        {ERROR_PATH_NOT_FOUND, true, FailedOpen::try_again, FailedOpen::missing},
        // Anything else is the system's reason at once, never busy.
        {ERROR_GEN_FAILURE, false, FailedOpen::failed, FailedOpen::failed},
        {ERROR_GEN_FAILURE, true, FailedOpen::failed, FailedOpen::failed},
        {ERROR_INVALID_NAME, true, FailedOpen::failed, FailedOpen::failed},
        {ERROR_NOT_READY, false, FailedOpen::failed, FailedOpen::failed},
        {ERROR_INVALID_FUNCTION, false, FailedOpen::failed, FailedOpen::failed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serial::after_failed_open(c.code, c.wait_for_missing_name, true),
                  c.with_time_left)
            << c.code << " " << c.wait_for_missing_name;
        EXPECT_EQ(serial::after_failed_open(c.code, c.wait_for_missing_name, false),
                  c.when_time_is_up)
            << c.code << " " << c.wait_for_missing_name;
    }
}

TEST(SerialPortWin32, ATransferThatCompletesWhileItIsCancelledKeepsWhatItMoved) {
    struct Case {
        BOOL completed;
        DWORD done;
        DWORD outcome;
    };
    const Case cases[] = {
        {TRUE, 1, 0},                   // completed just before the cancel
        {TRUE, 0, 0},                   // completed empty: its own timeout ended it
        {FALSE, 3, 0},                  // aborted after three bytes
        {FALSE, 0, ERROR_SEM_TIMEOUT},  // aborted with nothing moved
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serial::outcome_of_cancelled_transfer(c.completed, c.done), c.outcome)
            << c.completed << " " << c.done;
    }
}

TEST(SerialPortWin32, ADeviceThatWentAwayIsToldAsDisconnected) {
    // Gone: what usbser.sys and the vendors' drivers answer once the adapter is pulled out
    // (a transfer under way is aborted). Not gone: a timeout, a call the driver refuses.
    const std::pair<DWORD, bool> cases[] = {
        {ERROR_OPERATION_ABORTED, true},
        {ERROR_ACCESS_DENIED, true},
        {ERROR_GEN_FAILURE, true},
        {ERROR_DEVICE_REMOVED, true},
        {ERROR_DEVICE_NOT_CONNECTED, true},
        {ERROR_BAD_COMMAND, true},
        {ERROR_NOT_READY, true},
        {ERROR_DEV_NOT_EXIST, true},
        {433 /* ERROR_NO_SUCH_DEVICE */, true},
        {ERROR_FILE_NOT_FOUND, true},
        {ERROR_SEM_TIMEOUT, false},
        {ERROR_TIMEOUT, false},
        {ERROR_INVALID_PARAMETER, false},
        {ERROR_INVALID_FUNCTION, false},
        {ERROR_SUCCESS, false},
    };
    for (const auto& [code, gone] : cases) {
        EXPECT_EQ(serial::is_gone(code), gone) << code;
    }
}

TEST(SerialPortWin32, AFlushOnADriverWithoutAQueueStatusEndsAtOnce) {
    // Without the call: nothing to watch, the flush is done. Any other failure is one.
    const std::pair<DWORD, bool> cases[] = {
        {ERROR_INVALID_FUNCTION, true},   {ERROR_NOT_SUPPORTED, true},
        {ERROR_GEN_FAILURE, false},       {ERROR_INVALID_HANDLE, false},
        {ERROR_OPERATION_ABORTED, false},
    };
    for (const auto& [code, none] : cases) {
        EXPECT_EQ(serial::has_no_queue_status(code), none) << code;
    }
}
