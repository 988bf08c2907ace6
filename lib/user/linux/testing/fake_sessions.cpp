/*
 * Keeps sessions by uid in memory and lists the uids signed out, so a test can plant sessions, run
 * the backend and read back what it ended.
 */
#include "lib/user/linux/testing/fake_sessions.h"

#include <utility>

namespace orvexa::user::linux_accounts::testing {

void FakeSessions::Add(uid_t uid, std::string id) {
  std::lock_guard lock(mu_);
  sessions_[uid].push_back(std::move(id));
}

std::vector<uid_t> FakeSessions::Terminated() const {
  std::lock_guard lock(mu_);
  return terminated_;
}

void FakeSessions::FailTerminate(Error err) {
  std::lock_guard lock(mu_);
  terminate_failure_ = std::move(err);
}

Result<std::vector<std::string>> FakeSessions::List(uid_t uid) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(uid);
  if (it == sessions_.end()) return std::vector<std::string>{};
  return it->second;
}

Result<void> FakeSessions::TerminateUser(uid_t uid) {
  std::lock_guard lock(mu_);
  // The failure is used up here, before anything is erased or recorded, so the sessions remain and
  // the next call succeeds.
  if (terminate_failure_) {
    Error err = std::move(*terminate_failure_);
    terminate_failure_.reset();
    return Fail(std::move(err));
  }
  sessions_.erase(uid);
  terminated_.push_back(uid);
  return Ok();
}

}  // namespace orvexa::user::linux_accounts::testing
