// The command-line front end: parses, picks the adapter, runs one command, prints, and
// turns the outcome into the exit status (0 accepted, 1 refused by the adapter, 2 failed).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vqcli {

// The whole program: main's arguments in, exit status out.
int run_cli(int argc, char** argv);
// `interactive`: standard output is a terminal, where upgrade progress is redrawn in place
// and device text (a reply, the device list) has its control characters shown as \xNN.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            bool interactive = false);

void configure_console_encoding();
// The alias rule of `name VALUE`; throws ValueError with the rule's text.
void _check_alias(const std::string& alias);

}  // namespace vqcli
