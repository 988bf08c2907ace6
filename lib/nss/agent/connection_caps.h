// The look-up socket's own caps on open connections, in all and per peer
// (real uid), so that one local user cannot keep the others', and root's,
// look-ups out. Separate from the sign-in socket's.
//
// Thread rules: every member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <mutex>

namespace orvexa::nss::agent {

struct ConnectionLimits {
  // Open connections in all.
  std::size_t max_connections = 32;
  // Open connections of one real uid other than root's.
  std::size_t max_per_uid = 4;
  // Slots of the total that only root's connections may take (sshd, login
  // and the display manager look names up as root).
  std::size_t root_reserve = 8;
};

class ConnectionCaps {
 public:
  explicit ConnectionCaps(ConnectionLimits limits = {}) : limits_(limits) {}

  // Takes a slot for a connection of `real_uid`; false when a cap is reached.
  [[nodiscard]] bool Take(uid_t real_uid);
  // Gives back a slot that Take gave for `real_uid`.
  void Release(uid_t real_uid);
  std::size_t Open();

 private:
  const ConnectionLimits limits_;
  std::mutex mu_;
  std::size_t open_ = 0;
  std::size_t open_by_users_ = 0;  // of real uids other than root
  std::map<uid_t, std::size_t> per_uid_;
};

// A slot taken, given back when the object goes.
class ConnectionSlot {
 public:
  ConnectionSlot(ConnectionCaps& caps, uid_t uid) : caps_(&caps), uid_(uid) {}
  ~ConnectionSlot() {
    if (caps_ != nullptr) caps_->Release(uid_);
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept : caps_(other.caps_), uid_(other.uid_) { other.caps_ = nullptr; }
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  ConnectionCaps* caps_;
  uid_t uid_;
};

}  // namespace orvexa::nss::agent
