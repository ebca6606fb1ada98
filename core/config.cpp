/*
 * Defines the two default directories, both the user's home directory joined with Desktop,
 * computed during static initialization.
 */
#include "config.hpp"

#include "host/process.hpp"

namespace vqcli::config {

namespace {
std::string desktop_dir() { return (host::home_directory() / "Desktop").string(); }
}  // namespace

const std::string DEFAULT_FIRMWARE_DIR = desktop_dir();
const std::string DEFAULT_TOOL_DIR = desktop_dir();

}  // namespace vqcli::config
