// Linked into vqcli_quick: the program as vqcli is built, with the tests' short waits.
#include "support.hpp"

namespace {

const bool shortened = [] {
    vqcli::_set_waits(testing_support::QUICK_WAITS);
    return true;
}();

}  // namespace
