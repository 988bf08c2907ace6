// A stand-in for logind in tests of the system account backend: sessions
// are whatever the test adds, and signing out is recorded.
//
// Thread rules: every member may be called from any thread; one mutex
// guards the state.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/user/linux/sessions.h"

namespace orvexa::user::linux_accounts::testing {

class FakeSessions : public Sessions {
 public:
  // Gives the user one more session, listed after those added before.
  void Add(uid_t uid, std::string id);
  // The uids whose sessions TerminateUser ended, in call order.
  std::vector<uid_t> Terminated() const;
  // The next TerminateUser fails with `err` and ends nothing.
  void FailTerminate(Error err);

  Result<std::vector<std::string>> List(uid_t uid) override;
  // Ends the user's sessions (a user without sessions succeeds too).
  Result<void> TerminateUser(uid_t uid) override;

 private:
  mutable std::mutex mu_;
  std::map<uid_t, std::vector<std::string>> sessions_;
  std::vector<uid_t> terminated_;
  std::optional<Error> terminate_failure_;
};

}  // namespace orvexa::user::linux_accounts::testing
