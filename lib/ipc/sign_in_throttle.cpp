#include "lib/ipc/sign_in_throttle.h"

#include <algorithm>

namespace orvexa::ipc {

Duration SignInThrottle::PeriodAfter(int failures) const {
  if (failures < options_.free_failures) return Duration::zero();
  const int past = failures - options_.free_failures + 1;
  Duration period = options_.first_period;
  for (int i = 1; i < past && period < options_.max_period; ++i) period *= 2;
  return std::min(period, options_.max_period);
}

bool SignInThrottle::TryCheck(const std::string& username) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(username);
  if (it == entries_.end() || it->second.failures < options_.free_failures) return true;
  const auto now = clock_.Monotonic();
  if (now < it->second.next_check) return false;
  // This check is the period's one: the next waits a whole period whatever
  // its outcome, until Record says otherwise.
  it->second.next_check = now + PeriodAfter(it->second.failures);
  return true;
}

void SignInThrottle::Record(const std::string& username, bool succeeded) {
  std::lock_guard lock(mu_);
  if (succeeded) {
    entries_.erase(username);
    return;
  }
  if (entries_.size() >= options_.max_names && !entries_.contains(username)) ForgetOldest();
  Entry& e = entries_[username];
  const auto now = clock_.Monotonic();
  e.failures = std::min(e.failures + 1, options_.free_failures + 64);
  e.last_failure = now;
  e.next_check = std::max(e.next_check, now + PeriodAfter(e.failures));
}

int SignInThrottle::Failures(const std::string& username) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(username);
  return it == entries_.end() ? 0 : it->second.failures;
}

void SignInThrottle::ForgetOldest() {
  auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return a.second.last_failure < b.second.last_failure;
  });
  if (oldest != entries_.end()) entries_.erase(oldest);
}

}  // namespace orvexa::ipc
