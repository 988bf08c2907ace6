#include "lib/ipc/connection_slots.h"

namespace orvexa::ipc {

namespace {

bool CountedPerUser(uid_t real_uid) { return real_uid != 0; }

}  // namespace

Result<void> ConnectionSlots::Take(uid_t real_uid) {
  std::lock_guard l(lock_);
  if (open_ >= limits_.max_connections) {
    return Fail(Errorf("{} connections open, the most there may be", open_).WithCause(ErrNoSlot));
  }
  if (CountedPerUser(real_uid)) {
    const std::size_t users_share =
        limits_.max_connections > limits_.root_reserve ? limits_.max_connections - limits_.root_reserve : 0;
    if (open_by_users_ >= users_share) {
      return Fail(Errorf("{} connections of local users open, the most they may have together", open_by_users_)
                      .WithCause(ErrNoSlot));
    }
    auto it = per_user_.find(real_uid);
    const std::size_t mine = it == per_user_.end() ? 0 : it->second;
    if (mine >= limits_.max_per_user) {
      return Fail(Errorf("uid {} has {} connections open, the most one user may have", real_uid, mine)
                      .WithCause(ErrNoSlot));
    }
    ++per_user_[real_uid];
    ++open_by_users_;
  }
  ++open_;
  return Ok();
}

void ConnectionSlots::Release(uid_t real_uid) {
  std::lock_guard l(lock_);
  if (open_ > 0) --open_;
  if (!CountedPerUser(real_uid)) return;
  auto it = per_user_.find(real_uid);
  if (it == per_user_.end()) return;
  if (open_by_users_ > 0) --open_by_users_;
  if (--it->second == 0) per_user_.erase(it);
}

}  // namespace orvexa::ipc
