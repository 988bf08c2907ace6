// The sign-in socket's connection slots: how many connections may be open at
// once, in all and per user, so that one local user cannot take the socket
// (or the agent's descriptors and threads) from the others.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <mutex>

#include "lib/base/error.h"

namespace orvexa::ipc {

inline constexpr std::size_t kDefaultMaxConnections = 64;
inline constexpr std::size_t kDefaultMaxPerUser = 4;
inline constexpr std::size_t kDefaultRootReserve = 16;

// The cause of a slot refused because a cap is reached.
inline const Error ErrNoSlot = Error::Named("no connection slot free");

struct SlotLimits {
  // Open connections in all.
  std::size_t max_connections = kDefaultMaxConnections;
  // Open connections of one real uid; root (real uid 0) is bounded only by
  // the total.
  std::size_t max_per_user = kDefaultMaxPerUser;
  // Slots of the total that only root's connections may take, so that the
  // programs of many local users together still leave root's sign-ins
  // (login, sshd, a display manager) a way in.
  std::size_t root_reserve = kDefaultRootReserve;
};

// Thread rules: any thread may take and release slots.
class ConnectionSlots {
 public:
  explicit ConnectionSlots(SlotLimits limits) : limits_(limits) {}

  // Takes a slot for a connection of `real_uid`; fails with ErrNoSlot, saying
  // which cap is reached, when none is free.
  [[nodiscard]] Result<void> Take(uid_t real_uid);
  // Gives back a slot that Take gave for `real_uid`.
  void Release(uid_t real_uid);

 private:
  const SlotLimits limits_;
  std::mutex lock_;
  std::size_t open_ = 0;
  std::size_t open_by_users_ = 0;  // of real uids other than root
  std::map<uid_t, std::size_t> per_user_;  // only real uids with an open connection
};

}  // namespace orvexa::ipc
