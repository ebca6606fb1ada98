// The upgrade's progress lines and the bound on the standard streams while it runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>

namespace vqcli {

// The upgrade's progress lines. On a terminal the WRITE lines, one per KiB, are redrawn in
// place and the line is ended before whatever comes next; elsewhere every line stands as it is.
// Output that cannot be shown (a closed pipe, a full disk, a reader that stopped) never stops
// the upgrade: an adapter left half-written is worse than a lost progress line. It is said
// once on stderr, and the progress lines after it are given up. The last line, the result or
// the error, is still written, with a bound of its own (finish()). Ctrl-C is the exception:
// a write it cut short ends the upgrade like any other wait.
class Progress {
public:
    Progress(std::ostream& out, std::ostream& err, bool in_place)
        : _out(out), _err(err), _in_place(in_place) {}

    void line(const std::string& text);

    // Before the last line (a result on standard output, an error on standard error): both
    // streams are taken up again, each write with RESULT_LINE_BOUND.
    void finish();

    // After the last line, once it went out: how many progress lines were given up. A reader
    // that did not take the last line in time is not waited for again.
    void count_dropped(const std::ostream& last);

private:
    void end();

    std::ostream& _out;
    std::ostream& _err;
    bool _in_place;
    bool _open = false;
    std::size_t _dropped = 0;
};

// A reader that comes late (a pipe read only once the upgrade is over) still gets the
// result; one that never comes does not keep the process.
inline constexpr std::chrono::milliseconds RESULT_LINE_BOUND{5000};

// The bound on the standard streams, for as long as it lives.
class StreamBound {
public:
    explicit StreamBound(std::chrono::milliseconds bound);
    ~StreamBound();
    StreamBound(const StreamBound&) = delete;
    StreamBound& operator=(const StreamBound&) = delete;
};

}  // namespace vqcli
