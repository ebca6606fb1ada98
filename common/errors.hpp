// The kinds of error the program raises. Each carries its message; the front end prints
// it once as "错误：" + message, and a hint after it where there is one.
#pragma once

#include <stdexcept>
#include <string>

namespace vqcli {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    Error(const std::string& message, std::string hint)
        : std::runtime_error(message), _hint(std::move(hint)) {}

    // Where the message alone leaves the user stuck: the way on, printed after it as
    // "提示：" + hint. Empty for none.
    const std::string& hint() const noexcept { return _hint; }

private:
    std::string _hint;
};

// An AT reply that did not arrive or was empty.
class TimeoutError : public Error {
public:
    using Error::Error;
};

// A package path with nothing behind it.
class FileNotFoundError : public Error {
public:
    using Error::Error;
};

// A command-line value the program refuses (an alias, a superfluous argument).
class ValueError : public Error {
public:
    using Error::Error;
};

}  // namespace vqcli
