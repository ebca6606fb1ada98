/*
 * Starts the command-line program by handing its arguments to vqcli::run_cli.
 */
#include "core/cli.hpp"

// The status run_cli returns becomes the process's exit status.
int main(int argc, char** argv) { return vqcli::run_cli(argc, argv); }
