// The names the directory does not know, each for a time: a repeated miss
// is answered "unknown" without a round trip to the directory, by the agent
// and (once published in the cache file) by the module itself.
//
// Thread rules: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/nss/agent/expiring_map.h"
#include "lib/nss/wire/cache_writer.h"

namespace orvexa::nss::agent {

struct NegativeCacheOptions {
  // How long a name the directory does not know stays unknown.
  Duration ttl = std::chrono::seconds(60);
  // Names held at most; one more drops the oldest.
  std::size_t capacity = 4096;
};

class NegativeCache {
 public:
  explicit NegativeCache(const Clock& clock = RealClock(), NegativeCacheOptions options = {});

  // Holds `name` for the default time, or for `ttl`.
  void Add(const std::string& name);
  void Add(const std::string& name, Duration ttl);
  // Whether `name` is held and has not expired.
  bool Holds(const std::string& name);
  void Remove(const std::string& name);
  // The names held, oldest first, each with the Unix second its time ends
  // (fixed when it was added, so that publishing them twice gives the same
  // bytes).
  std::vector<wire::NegativeName> Published();

 private:
  const Clock& clock_;
  const NegativeCacheOptions options_;
  std::mutex mu_;
  ExpiringMap<std::int64_t> names_;  // the Unix second each ends
};

}  // namespace orvexa::nss::agent
