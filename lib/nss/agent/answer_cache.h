// The directory's answers for users who have no account yet, each kept for
// a time so that the look-ups of one sign-in (and of the programs it
// starts) cost one ask. Kept in memory only: never published in the cache
// file.
//
// Thread rules: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/nss/agent/expiring_map.h"
#include "lib/nss/wire/cache_writer.h"

namespace orvexa::nss::agent {

struct AnswerCacheOptions {
  Duration ttl = std::chrono::seconds(60);
  std::size_t capacity = 4096;
};

class AnswerCache {
 public:
  explicit AnswerCache(const Clock& clock = RealClock(), AnswerCacheOptions options = {});

  void Put(const std::string& name, wire::CachedUser user);
  std::optional<wire::CachedUser> Find(const std::string& name);
  void Remove(const std::string& name);

 private:
  const AnswerCacheOptions options_;
  std::mutex mu_;
  ExpiringMap<wire::CachedUser> users_;
};

}  // namespace orvexa::nss::agent
