// Move-only owner of a Win32 HANDLE.
#pragma once

#include <windows.h>

#include <utility>

namespace serial {

// Owns at most one handle and closes it on destruction or reset; copying is deleted so that no two
// owners close the same handle.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : _h(h) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : _h(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return _h; }
    // Both INVALID_HANDLE_VALUE, which CreateFileW returns on failure, and null, which
    // CreateEventW returns on failure, count as holding nothing.
    explicit operator bool() const { return _h != INVALID_HANDLE_VALUE && _h != nullptr; }
    HANDLE release() { return std::exchange(_h, INVALID_HANDLE_VALUE); }
    // Returns CloseHandle()'s result: false when closing failed.
    bool reset(HANDLE h = INVALID_HANDLE_VALUE) {
        bool ok = true;
        // An empty owner closes nothing, so resetting it reports success.
        if (*this) {
            ok = ::CloseHandle(_h) != 0;
        }
        _h = h;
        return ok;
    }

private:
    HANDLE _h = INVALID_HANDLE_VALUE;
};

}  // namespace serial
