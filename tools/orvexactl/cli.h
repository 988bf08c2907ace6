// The command line of orvexactl: parses the arguments, runs one command and
// gives the exit status. Output goes to `out`, one-line errors to `err`.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "lib/base/context.h"

namespace orvexa::ctl {

// Exit status of a command line that could not be understood.
inline constexpr int kUsageExit = 64;

// `args` without the program name. `stop` ends `logs -f`.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const Context& stop = Context::Background());

}  // namespace orvexa::ctl
