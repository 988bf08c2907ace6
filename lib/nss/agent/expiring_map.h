// Names with a value that lasts for a time, at most a fixed number of them:
// adding one more drops the oldest addition. Time comes from a Clock.
//
// ExpiringMap is not thread-safe (its owner guards it); LockedExpiringMap
// is the same behind a mutex, with a time of its own for each addition: the
// negative and the positive caches of the look-up socket are made of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "lib/base/clock.h"
#include "lib/base/context.h"

namespace orvexa::nss::agent {

template <class V>
class ExpiringMap {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  ExpiringMap(const Clock& clock, std::size_t capacity) : clock_(clock), capacity_(capacity) {}

  // Adds `name` (or renews it, as the newest addition) for `ttl`.
  void Put(const std::string& name, V value, Duration ttl) {
    Erase(name);
    if (capacity_ == 0) return;
    while (order_.size() >= capacity_) DropOldest();
    order_.push_back(Entry{name, std::move(value), clock_.Monotonic() + ttl});
    index_[name] = std::prev(order_.end());
  }

  // The value of `name` while it lasts; an expired entry goes.
  const V* Find(const std::string& name) {
    auto it = index_.find(name);
    if (it == index_.end()) return nullptr;
    if (it->second->expiry <= clock_.Monotonic()) {
      order_.erase(it->second);
      index_.erase(it);
      return nullptr;
    }
    return &it->second->value;
  }

  void Erase(const std::string& name) {
    auto it = index_.find(name);
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
  }

  // Drops the expired entries, then calls `visit` for each other one, oldest
  // addition first.
  void ForEach(const std::function<void(const std::string& name, const V& value)>& visit) {
    const TimePoint now = clock_.Monotonic();
    for (auto it = order_.begin(); it != order_.end();) {
      if (it->expiry <= now) {
        index_.erase(it->name);
        it = order_.erase(it);
        continue;
      }
      visit(it->name, it->value);
      ++it;
    }
  }

  // Entries held, the expired ones not yet dropped included.
  std::size_t Size() const { return order_.size(); }

 private:
  struct Entry {
    std::string name;
    V value;
    TimePoint expiry;
  };
  void DropOldest() {
    index_.erase(order_.front().name);
    order_.pop_front();
  }

  const Clock& clock_;
  const std::size_t capacity_;
  std::list<Entry> order_;
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

struct ExpiringMapOptions {
  // How long an addition lasts unless told otherwise.
  Duration ttl = std::chrono::seconds(60);
  // Names held at most; one more drops the oldest addition.
  std::size_t capacity = 4096;
};

// Thread rules: every member may be called from any thread.
template <class V>
class LockedExpiringMap {
 public:
  explicit LockedExpiringMap(const Clock& clock = RealClock(), ExpiringMapOptions options = {})
      : ttl_(options.ttl), map_(clock, options.capacity) {}

  // Adds `name` (or renews it) for the default time, or for `ttl` (nothing
  // is held for a time of zero or less, and an older value of the name goes).
  void Put(const std::string& name, V value) { Put(name, std::move(value), ttl_); }
  void Put(const std::string& name, V value, Duration ttl) {
    std::lock_guard lock(mu_);
    if (ttl <= Duration::zero()) {
      map_.Erase(name);
      return;
    }
    map_.Put(name, std::move(value), ttl);
  }
  // A copy of the value of `name` while it lasts.
  std::optional<V> Find(const std::string& name) {
    std::lock_guard lock(mu_);
    const V* value = map_.Find(name);
    if (value == nullptr) return std::nullopt;
    return *value;
  }
  bool Holds(const std::string& name) {
    std::lock_guard lock(mu_);
    return map_.Find(name) != nullptr;
  }
  void Remove(const std::string& name) {
    std::lock_guard lock(mu_);
    map_.Erase(name);
  }

 private:
  const Duration ttl_;
  std::mutex mu_;
  ExpiringMap<V> map_;
};

}  // namespace orvexa::nss::agent
