// Help and usage text in the layout users of command-line tools know: a usage line with
// the exclusive group bracketed together, the description, positionals, options in
// declaration order, then the epilog verbatim. CLI11's own formatter does neither the
// group nor the verbatim epilog.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace vqcli {

class HelpFormatter : public CLI::FormatterBase {
public:
    std::string make_help(const CLI::App* app, std::string name,
                          CLI::AppFormatMode mode) const override;
};

std::string usage_line(const CLI::App& app);

}  // namespace vqcli
