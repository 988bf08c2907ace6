#include "lib/nss/agent/connection_caps.h"

namespace orvexa::nss::agent {

bool ConnectionCaps::Take(uid_t real_uid) {
  std::lock_guard lock(mu_);
  if (open_ >= limits_.max_connections) return false;
  if (real_uid != 0) {
    const std::size_t users_room =
        limits_.max_connections > limits_.root_reserve ? limits_.max_connections - limits_.root_reserve : 0;
    if (open_by_users_ >= users_room) return false;
    std::size_t& mine = per_uid_[real_uid];
    if (mine >= limits_.max_per_uid) {
      if (mine == 0) per_uid_.erase(real_uid);
      return false;
    }
    ++mine;
    ++open_by_users_;
  }
  ++open_;
  return true;
}

void ConnectionCaps::Release(uid_t real_uid) {
  std::lock_guard lock(mu_);
  if (open_ > 0) --open_;
  if (real_uid == 0) return;
  if (open_by_users_ > 0) --open_by_users_;
  auto it = per_uid_.find(real_uid);
  if (it == per_uid_.end()) return;
  if (--it->second == 0) per_uid_.erase(it);
}

std::size_t ConnectionCaps::Open() {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace orvexa::nss::agent
