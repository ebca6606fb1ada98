// The kinds of error the program raises. Each carries its message; the front end prints
// it once as "错误：" + message.
#pragma once

#include <stdexcept>

namespace vqcli {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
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
