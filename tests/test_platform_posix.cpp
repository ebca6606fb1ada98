/*
 * Checks that platform::home_directory returns HOME exactly, skipping the test when HOME is unset
 * or empty.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "host/platform.hpp"
#include "posix_support.hpp"

TEST(PlatformPosix, HomeIsTheHomeVariable) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') GTEST_SKIP() << "HOME is not set";
    EXPECT_EQ(vqcli::platform::home_directory(), std::filesystem::path(home));
}
