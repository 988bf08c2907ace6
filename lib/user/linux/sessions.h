// The machine's sign-in sessions, as the system account backend sees them.
//
// On Linux, systemd-logind keeps the sessions; the backend reaches it only
// through this interface so that its logic can be exercised with a fake
// where no logind runs (containers, CI).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "lib/base/error.h"

namespace orvexa::user::linux_accounts {

class Sessions {
 public:
  virtual ~Sessions() = default;
  // The ids of the user's sessions, in logind's order. Empty where logind
  // does not run.
  virtual Result<std::vector<std::string>> List(uid_t uid) = 0;
  // Ends every session of the user. Where logind does not run it fails with
  // a text that names the reason.
  virtual Result<void> TerminateUser(uid_t uid) = 0;
};

}  // namespace orvexa::user::linux_accounts
