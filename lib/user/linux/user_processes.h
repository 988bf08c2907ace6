// The processes of one user on this machine, as /proc shows them: what a
// rename of the account waits for (the account tools refuse to rename an
// account whose user still runs a process).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace orvexa::user::linux_accounts {

// The pids whose real, effective or saved uid is `uid` (as the account
// tools count them), zombies left out: they are gone but for their parent's
// wait.
std::vector<pid_t> ProcessesOf(uid_t uid, const std::string& proc_dir = "/proc");

// Waits up to `timeout` until no process of `uid` remains, woken by the
// processes' ends (a pidfd each), never by a period. Ok when none remains;
// ErrProcessesRemain when some still run at the deadline or `stop` (may be
// null) is cancelled first.
Result<void> WaitForNoProcesses(uid_t uid, Duration timeout, const Context* stop);

}  // namespace orvexa::user::linux_accounts
