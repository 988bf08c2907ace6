#include "lib/base/listeners.h"

#include <utility>

namespace orvexa {

Listeners::Subscription& Listeners::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Listeners::Subscription::Reset() {
  if (owner_ == nullptr) return;
  owner_->Remove(id_);
  owner_ = nullptr;
}

Listeners::Subscription Listeners::Add(std::function<void()> fn) {
  std::lock_guard lock(m_);
  const std::uint64_t id = ++next_id_;
  fns_.emplace(id, std::move(fn));
  return Subscription(this, id);
}

void Listeners::Notify() {
  // Called under the lock, so that a subscription that ended never sees a
  // call that started before its end.
  std::lock_guard lock(m_);
  for (auto& [id, fn] : fns_) fn();
}

void Listeners::Remove(std::uint64_t id) {
  std::lock_guard lock(m_);
  fns_.erase(id);
}

}  // namespace orvexa
