#include "lib/nss/agent/rate_limiter.h"

#include <algorithm>

namespace orvexa::nss::agent {

RateLimiter::RateLimiter(const Clock& clock, RateLimit limit) : clock_(clock), limit_(limit), root_(Full()) {}

RateLimiter::Bucket RateLimiter::Full() const { return Bucket{static_cast<double>(limit_.burst), clock_.Monotonic()}; }

bool RateLimiter::Take(Bucket& bucket) {
  const TimePoint now = clock_.Monotonic();
  if (now > bucket.last) {
    const double seconds = std::chrono::duration<double>(now - bucket.last).count();
    bucket.tokens = std::min(static_cast<double>(limit_.burst), bucket.tokens + seconds * limit_.per_second);
    bucket.last = now;
  }
  if (bucket.tokens < 1.0) return false;
  bucket.tokens -= 1.0;
  return true;
}

RateLimiter::Bucket& RateLimiter::BucketOf(uid_t peer) {
  if (peer == 0) return root_;
  if (auto it = peers_.find(peer); it != peers_.end()) {
    use_order_.splice(use_order_.end(), use_order_, it->second.use);
    return it->second.bucket;
  }
  while (!use_order_.empty() && peers_.size() >= std::max<std::size_t>(limit_.peers, 1)) {
    peers_.erase(use_order_.front());
    use_order_.pop_front();
  }
  use_order_.push_back(peer);
  PeerBucket& added = peers_[peer];
  added.bucket = Full();
  added.use = std::prev(use_order_.end());
  return added.bucket;
}

bool RateLimiter::TryTake(uid_t peer) {
  std::lock_guard lock(mu_);
  return Take(BucketOf(peer));
}

}  // namespace orvexa::nss::agent
