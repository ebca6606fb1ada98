// A fixture whose virtual adapters appear to discovery as USB ports in a sysfs tree of its
// own, for as long as the test runs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/cli.hpp"
#include "fake_sysfs.hpp"
#include "virtual_adapter/virtual_adapter.hpp"

namespace testing_support {

class AttachedAdapters : public ::testing::Test {
protected:
    void SetUp() override { serial::set_default_enumeration_roots(sys.roots()); }
    void TearDown() override { serial::set_default_enumeration_roots({}); }

    vqsim::VirtualAdapter& attach(const std::string& tty, vqsim::AdapterConfig config = {},
                                  const std::string& vid = "0483",
                                  const std::string& pid = "5740") {
        adapters.push_back(std::make_unique<vqsim::VirtualAdapter>(config));
        sys.add_usb_acm(tty, vid, pid, adapters.back()->port());
        return *adapters.back();
    }
    std::string port(const std::string& tty) const { return (sys.roots().dev / tty).string(); }

    // The program in this process, its discovery in the fixture's tree.
    struct Result {
        int status;
        std::string out, err;
        double seconds;
    };
    static Result run(const std::vector<std::string>& args) {
        std::ostringstream out, err;
        Stopwatch watch;
        const int status = vqcli::run_cli(args, out, err);
        return {status, out.str(), err.str(), watch.seconds()};
    }

    FakeSysfs sys;
    std::vector<std::unique_ptr<vqsim::VirtualAdapter>> adapters;
};

}  // namespace testing_support
