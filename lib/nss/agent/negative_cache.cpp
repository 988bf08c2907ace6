#include "lib/nss/agent/negative_cache.h"

namespace orvexa::nss::agent {

NegativeCache::NegativeCache(const Clock& clock, NegativeCacheOptions options)
    : clock_(clock), options_(options), names_(clock, options.capacity) {}

void NegativeCache::Add(const std::string& name) { Add(name, options_.ttl); }

void NegativeCache::Add(const std::string& name, Duration ttl) {
  if (ttl <= Duration::zero()) return;
  const std::int64_t until = clock_.UnixSeconds() + std::chrono::ceil<std::chrono::seconds>(ttl).count();
  std::lock_guard lock(mu_);
  names_.Put(name, until, ttl);
}

bool NegativeCache::Holds(const std::string& name) {
  std::lock_guard lock(mu_);
  return names_.Find(name) != nullptr;
}

void NegativeCache::Remove(const std::string& name) {
  std::lock_guard lock(mu_);
  names_.Erase(name);
}

std::vector<wire::NegativeName> NegativeCache::Published() {
  std::vector<wire::NegativeName> out;
  std::lock_guard lock(mu_);
  names_.ForEach([&](const std::string& name, const std::int64_t& until) {
    wire::NegativeName n;
    n.name = name;
    n.until = until;
    out.push_back(std::move(n));
  });
  return out;
}

}  // namespace orvexa::nss::agent
