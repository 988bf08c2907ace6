// The machine's sessions as systemd-logind keeps them.
//
// Listing reads logind's session records through sd-login; signing a user
// out asks logind over the system bus (sd-bus) to end every session of the
// user. Where logind does not run (containers, CI) the list is empty and
// signing out fails with a text that says so.
//
// Thread rules: both calls may run on any thread at the same time. Each
// TerminateUser opens a bus connection of its own and closes it before it
// returns, so no connection is shared between threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/user/linux/sessions.h"

namespace orvexa::user::linux_accounts {

class LogindSessions : public Sessions {
 public:
  // `state_folder` is where logind keeps its state: logind runs only when
  // its "seats" folder exists there. `call_timeout` bounds the whole
  // TerminateUser exchange over the bus. `bus_address` is a D-Bus address
  // to use instead of the machine's system bus (empty: the system bus).
  explicit LogindSessions(std::string state_folder = "/run/systemd",
                          std::chrono::microseconds call_timeout = std::chrono::seconds(10),
                          std::string bus_address = "");

  Result<std::vector<std::string>> List(uid_t uid) override;
  // A user logind does not know has no session to end: that is success.
  Result<void> TerminateUser(uid_t uid) override;

 private:
  // Whether logind's "seats" folder exists (logind's own test of whether
  // it runs). A folder alone does not prove it: logind may have stopped.
  bool SeatsFolderExists() const;

  const std::string state_folder_;
  const std::chrono::microseconds call_timeout_;
  const std::string bus_address_;
};

}  // namespace orvexa::user::linux_accounts
