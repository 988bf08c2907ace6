// Slows down password and code guessing: failed sign-ins are counted per
// user name, whatever connection or process they come from, and past a few
// in a row only one password or one-time code for that name is checked per
// period, a period that doubles with each further failure up to a cap. A
// success ends it: the right password of a sign-in without a code, or the
// right code; a right password whose sign-in waits for its code ends
// nothing, so that each code guessed after it is slowed as a password would
// be. Nobody is locked out for good: once the guessing stops, the next check
// is at most one cap away.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "lib/base/clock.h"
#include "lib/base/context.h"

namespace orvexa::ipc {

struct ThrottleOptions {
  // Failures in a row that are checked at full speed.
  int free_failures = 5;
  // The period after the first failure past them; it doubles with each.
  Duration first_period = std::chrono::seconds(2);
  Duration max_period = std::chrono::seconds(60);
  // Names tracked at most; past it, the names whose last failure is oldest
  // are forgotten first (a flood of made-up names must not grow the table
  // without end).
  std::size_t max_names = 4096;
};

class SignInThrottle {
 public:
  explicit SignInThrottle(ThrottleOptions options = {}, const Clock& clock = RealClock())
      : options_(options), clock_(clock) {}

  // Whether a password for `username` may be checked now. A yes takes the
  // period's one check, so two callers at the same moment never both get it;
  // checks still running count as failures until they end, so that attempts
  // made side by side get no more checks than attempts made one by one.
  [[nodiscard]] bool TryCheck(const std::string& username);
  // The outcome of a check that TryCheck allowed (each yes is followed by
  // exactly one Record or RecordUndecided).
  void Record(const std::string& username, bool succeeded);
  // The end of a check that decided nothing yet: a right password whose
  // sign-in waits for its code, or a code that could not be checked. The run
  // of failures neither grows nor ends, and the check gives the period's one
  // back, so that the code may be checked at once.
  void RecordUndecided(const std::string& username);

  // Consecutive failures counted for `username` (tests, logs).
  int Failures(const std::string& username);

 private:
  struct Entry {
    int failures = 0;
    int in_flight = 0;  // checks allowed and not yet recorded
    std::chrono::steady_clock::time_point next_check{};
    std::chrono::steady_clock::time_point last_failure{};
  };
  Duration PeriodAfter(int failures) const;
  void ForgetOldest();

  const ThrottleOptions options_;
  const Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

}  // namespace orvexa::ipc
