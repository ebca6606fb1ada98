#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "host/process.hpp"
#include "posix_support.hpp"

using namespace testing_support;

TEST(ProcessPosix, HomeIsTheHomeVariable) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') GTEST_SKIP() << "HOME is not set";
    EXPECT_EQ(vqcli::host::home_directory(), std::filesystem::path(home));
}

namespace {

// What `write` puts through the program's standard output, run in a child whose descriptor 1
// is a pipe, so that the stream starts empty and the test's own output stays apart.
std::string through_standard_output(const std::function<void(std::ostream&)>& write) {
    const ChildResult r = run_in_child([&](int channel) {
        ::dup2(channel, STDOUT_FILENO);
        ::close(channel);
        std::ostream& out = vqcli::host::standard_output();
        write(out);
        out.flush();
        return out ? 0 : 1;
    });
    return r.succeeded() ? r.out : "(child failed)";
}

}  // namespace

// The stream holds 4096 bytes: every way of crossing that edge keeps every byte in order.
TEST(ProcessPosix, OutputLongerThanTheBufferArrivesWhole) {
    std::string expected;
    for (int i = 0; expected.size() < 3 * 4096 + 100; ++i)
        expected += std::to_string(i) + (i % 7 == 0 ? "\n" : ",");
    for (std::size_t chunk : {std::size_t{1}, std::size_t{4095}, std::size_t{4096},
                              std::size_t{4097}, expected.size()}) {
        const std::string got = through_standard_output([&](std::ostream& out) {
            for (std::size_t at = 0; at < expected.size(); at += chunk) {
                if (chunk == 1) {
                    out.put(expected[at]);
                } else {
                    out << expected.substr(at, chunk);
                }
            }
        });
        EXPECT_EQ(got.size(), expected.size()) << chunk;
        EXPECT_TRUE(got == expected) << chunk;
    }
}
