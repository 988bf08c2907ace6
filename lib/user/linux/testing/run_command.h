// Test support: runs a program to its end with an argument vector (no
// shell) and hands back its exit code and both outputs.
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.h"

namespace orvexa::user::linux_accounts::testing {

struct CommandOutput {
  int exit_code = -1;  // -1: ended by a signal
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH when it holds no "/") with the caller's
// environment and waits for it. Fails only when the program could not be
// started or waited for; a non-zero exit is an output, not an error.
[[nodiscard]] Result<CommandOutput> RunCommand(const std::vector<std::string>& argv);

}  // namespace orvexa::user::linux_accounts::testing
