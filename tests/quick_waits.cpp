// Linked into vqcli_quick: the program as vqcli is built, with the tests' short waits and,
// where VQCLI_QUICK_ROOT names a test's laid-out tree (its sys/ and dev/), that tree in place
// of the system's, so that two of these can run side by side as processes of their own.
#include <cstdlib>

#include "serial/enumerate_linux.hpp"
#include "support.hpp"

namespace {

const bool shortened = [] {
    vqcli::_set_waits(testing_support::QUICK_WAITS);
    if (const char* root = std::getenv("VQCLI_QUICK_ROOT")) {
        const std::filesystem::path tree(root);
        serial::set_default_enumeration_roots({tree / "sys", tree / "dev"});
    }
    return true;
}();

}  // namespace
