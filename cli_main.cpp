#include "core/cli.hpp"

int main() { return vqcli::run_cli(); }
