// A token bucket for the agent's asks of the directory on behalf of the
// name service module: any local process can make the module ask, so the
// asks are bounded in rate, with a burst for a sign-in screen that looks up
// a few names at once.
//
// Thread rules: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>

#include "lib/base/clock.h"

namespace orvexa::nss::agent {

struct RateLimit {
  // Tokens added per second.
  double per_second = 10.0;
  // Tokens held at most (and at the start).
  std::size_t burst = 20;
};

class RateLimiter {
 public:
  explicit RateLimiter(const Clock& clock = RealClock(), RateLimit limit = {});

  // Takes one token; false when the bucket is empty (the ask is refused).
  [[nodiscard]] bool TryTake();

 private:
  void Refill();

  const Clock& clock_;
  const RateLimit limit_;
  std::mutex mu_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace orvexa::nss::agent
