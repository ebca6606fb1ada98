// Paths cross between the command line's UTF-8 text and the file system here, in one place:
// a narrow string given to std::filesystem::path is read in the ANSI code page on Windows.
#pragma once

#include <filesystem>
#include <string>

namespace vqcli {

// Exact both ways: a file name that is not well-formed UTF-16 (a lone surrogate) comes back
// as it was on Windows, so a package named on the command line opens as typed. POSIX names
// are bytes, passed through unchanged.
std::filesystem::path path_from_utf8(const std::string& utf8);
std::string utf8_from_path(const std::filesystem::path& path);

// The last part of `path` as the file system opens it, for what is judged by the name (a
// package's extension). Windows drops the dots and spaces that end it ("fw.vup." and
// "fw.vup " open fw.vup); elsewhere it is the name as it is.
std::filesystem::path file_name_as_opened(const std::filesystem::path& path);

}  // namespace vqcli
