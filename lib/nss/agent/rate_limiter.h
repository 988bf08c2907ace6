// Token buckets for the agent's asks of the directory on behalf of the name
// service module: any local process can make the module ask, so the asks are
// bounded in rate, with a burst for a sign-in screen that looks up a few
// names at once. Each peer (the real uid of the process that looked the name
// up) has a bucket of its own, and root (sshd, login and the display manager
// look names up as root) one that no other peer ever shares or drops: a
// local user who loops over unknown names spends only their own asks.
//
// Thread rules: every member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <unordered_map>

#include "lib/base/clock.h"

namespace orvexa::nss::agent {

struct RateLimit {
  // Tokens added per second, in each bucket.
  double per_second = 10.0;
  // Tokens a bucket holds at most (and at its start).
  std::size_t burst = 20;
  // Buckets of peers other than root held at once; one more drops the one
  // used least recently (which starts full again when its peer comes back).
  std::size_t peers = 1024;
};

class RateLimiter {
 public:
  explicit RateLimiter(const Clock& clock = RealClock(), RateLimit limit = {});

  // Takes one token from the bucket of `peer`; false when it is empty (the
  // ask is refused).
  [[nodiscard]] bool TryTake(uid_t peer);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Bucket {
    double tokens;
    TimePoint last;
  };
  struct PeerBucket {
    Bucket bucket;
    std::list<uid_t>::iterator use;  // its place in use_order_
  };

  Bucket Full() const;
  bool Take(Bucket& bucket);
  Bucket& BucketOf(uid_t peer);

  const Clock& clock_;
  const RateLimit limit_;
  std::mutex mu_;
  Bucket root_;
  std::unordered_map<uid_t, PeerBucket> peers_;
  std::list<uid_t> use_order_;  // least recently used first
};

}  // namespace orvexa::nss::agent
