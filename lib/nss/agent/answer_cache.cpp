#include "lib/nss/agent/answer_cache.h"

#include <utility>

namespace orvexa::nss::agent {

AnswerCache::AnswerCache(const Clock& clock, AnswerCacheOptions options)
    : options_(options), users_(clock, options.capacity) {}

void AnswerCache::Put(const std::string& name, wire::CachedUser user) {
  std::lock_guard lock(mu_);
  users_.Put(name, std::move(user), options_.ttl);
}

std::optional<wire::CachedUser> AnswerCache::Find(const std::string& name) {
  std::lock_guard lock(mu_);
  const wire::CachedUser* user = users_.Find(name);
  if (user == nullptr) return std::nullopt;
  return *user;
}

void AnswerCache::Remove(const std::string& name) {
  std::lock_guard lock(mu_);
  users_.Erase(name);
}

}  // namespace orvexa::nss::agent
