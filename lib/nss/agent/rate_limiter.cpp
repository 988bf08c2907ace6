#include "lib/nss/agent/rate_limiter.h"

#include <algorithm>

namespace orvexa::nss::agent {

RateLimiter::RateLimiter(const Clock& clock, RateLimit limit)
    : clock_(clock), limit_(limit), tokens_(static_cast<double>(limit.burst)), last_(clock.Monotonic()) {}

void RateLimiter::Refill() {
  const auto now = clock_.Monotonic();
  if (now <= last_) return;
  const double seconds = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(static_cast<double>(limit_.burst), tokens_ + seconds * limit_.per_second);
  last_ = now;
}

bool RateLimiter::TryTake() {
  std::lock_guard lock(mu_);
  Refill();
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

}  // namespace orvexa::nss::agent
