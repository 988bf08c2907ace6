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
  if (entries_.size() >= options_.max_names && !entries_.contains(username)) ForgetOldest();
  Entry& e = entries_[username];
  const int counted = e.failures + e.in_flight;
  if (counted >= options_.free_failures) {
    // Past the free ones, a check waits for the outcome of any still running
    // and then for the period.
    const auto now = clock_.Monotonic();
    if (e.in_flight > 0 || now < e.next_check) return false;
    // This check is the period's one: the next waits a whole period whatever
    // its outcome, until Record says otherwise.
    e.next_check = now + PeriodAfter(counted);
  }
  ++e.in_flight;
  return true;
}

void SignInThrottle::Record(const std::string& username, bool succeeded) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(username);
  if (it == entries_.end()) {
    // Forgotten while its check ran: a failure starts the count anew.
    if (succeeded) return;
    if (entries_.size() >= options_.max_names) ForgetOldest();
    it = entries_.emplace(username, Entry{}).first;
  } else if (it->second.in_flight > 0) {
    --it->second.in_flight;
  }
  Entry& e = it->second;
  if (succeeded) {
    // A success ends the count; checks still running are still counted.
    e.failures = 0;
    e.next_check = {};
    if (e.in_flight == 0) entries_.erase(it);
    return;
  }
  const auto now = clock_.Monotonic();
  e.failures = std::min(e.failures + 1, options_.free_failures + 64);
  e.last_failure = now;
  e.next_check = std::max(e.next_check, now + PeriodAfter(e.failures + e.in_flight));
}

void SignInThrottle::RecordUndecided(const std::string& username) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(username);
  if (it == entries_.end()) return;  // forgotten while its check ran: nothing to give back
  Entry& e = it->second;
  if (e.in_flight > 0) --e.in_flight;
  if (e.failures == 0 && e.in_flight == 0) {
    entries_.erase(it);
    return;
  }
  // The next check waits only for the period that the failures so far set.
  e.next_check = e.last_failure + PeriodAfter(e.failures + e.in_flight);
}

int SignInThrottle::Failures(const std::string& username) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(username);
  return it == entries_.end() ? 0 : it->second.failures;
}

void SignInThrottle::ForgetOldest() {
  // Names with a check running go last: they are the ones being tried now.
  auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return std::pair(a.second.in_flight > 0, a.second.last_failure) <
           std::pair(b.second.in_flight > 0, b.second.last_failure);
  });
  if (oldest != entries_.end()) entries_.erase(oldest);
}

}  // namespace orvexa::ipc
