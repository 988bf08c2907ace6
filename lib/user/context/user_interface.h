// The account layer: the operations through which the agent reads and
// changes the machine's local accounts. Every implementation behaves alike;
// the logic above it reaches the accounts only through this interface.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib/user/context/user_ctx.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/text.h"

namespace orvexa::user {

using context::UserCtx;

// Processes of the user still ran when a wait for their end gave up.
inline const Error ErrProcessesRemain = Error::Named("processes of the user still run");

class UserInterface {
 public:
  virtual ~UserInterface() = default;

  // Clears per-user settings when the agent gives the machine back.
  virtual Result<void> CleanupUserSetting(const std::string& username) = 0;
  // Makes a local account for the user; it starts enabled.
  virtual Result<void> Create(const UserCtx& user, const std::string& password) = 0;
  // Renames `from` to `to`, moving another account that holds `to` out of the
  // way under a candidate name made from `conflict_pattern` ("%s-%d").
  virtual Result<void> ForceRename(const std::string& from, const std::string& to,
                                   const std::string& conflict_pattern, int max_conflict) = 0;
  virtual Result<std::string> GetDisplayName(const std::string& username) = 0;
  virtual Result<bool> GetEnabled(const std::string& username) = 0;
  // "administrator" or "general".
  virtual Result<std::string> GetPrivilege(const std::string& username) = 0;
  virtual Result<bool> IsExists(const std::string& username) = 0;
  virtual Result<bool> IsUserInAdminGroup(const std::string& username) = 0;
  // Names of all local accounts, in enumeration order.
  virtual Result<std::vector<std::string>> List() = 0;
  // Makes sure the account's local password hash cannot sign it in. Ok(true)
  // when this call locked a usable hash (which can be given back later),
  // Ok(false) when there was nothing usable to lock: the hash is locked
  // already ("!..." or "*..."), empty, or the layer keeps no hashes.
  virtual Result<bool> LockLocalPassword(const std::string& username) = 0;
  // Ends the user's first session.
  virtual Result<void> Logout(const std::string& username) = 0;
  // Waits up to `timeout` until no process of the account runs (zero: only
  // looks); ErrProcessesRemain when some still do then, or when `stop` (may
  // be null) was cancelled first. Layers that run no processes of their
  // accounts answer at once.
  virtual Result<void> WaitForNoProcesses(const std::string& username, Duration timeout,
                                          const Context* stop) {
    (void)username, (void)timeout, (void)stop;
    return Ok();
  }
  // Applies full name, privilege and enabled state of the record.
  virtual Result<void> Modify(const UserCtx& ctx) = 0;
  virtual Result<void> Remove(const UserCtx& user) = 0;
  virtual Result<void> Rename(const std::string& from, const std::string& to) = 0;
  // Whether two names denote the same account.
  virtual bool SameUsername(const std::string& a, const std::string& b) = 0;
  // A key for finding names in sets and maps: equal for two names exactly
  // when SameUsername says they are the same account.
  virtual std::string NameKey(const std::string& name) = 0;
  virtual Result<void> SetDisplayName(const std::string& username,
                                      const std::string& fullname) = 0;
  virtual Result<void> SetEnabled(const std::string& username, bool enabled) = 0;
  virtual Result<void> SetPrivilege(const std::string& username,
                                    const std::string& privilege) = 0;

  // From BeginChanges to the matching EndChanges (they nest), a layer whose
  // every change rewrites its whole account database may hold the changes
  // this thread makes and write them at EndChanges as one; this thread's
  // reads meanwhile see them. Other layers apply each change at once.
  virtual void BeginChanges() {}
  virtual Result<void> EndChanges() { return Ok(); }
};

// Holds the account changes of a scope (BeginChanges); End writes them and
// says how that went, else the scope's end writes them and logs nothing.
class [[nodiscard]] HeldChanges {
 public:
  explicit HeldChanges(UserInterface& accounts) : accounts_(&accounts) { accounts_->BeginChanges(); }
  ~HeldChanges() { (void)End(); }
  HeldChanges(const HeldChanges&) = delete;
  HeldChanges& operator=(const HeldChanges&) = delete;
  [[nodiscard]] Result<void> End() {
    if (accounts_ == nullptr) return Ok();
    UserInterface* accounts = std::exchange(accounts_, nullptr);
    return accounts->EndChanges();
  }

 private:
  UserInterface* accounts_;
};

// Whether `name` is a reserved account ("guest" or the agent's own service
// account) in any letter case, which is never synchronized and never signed
// in, whichever backend keeps the accounts.
inline bool IsReservedName(const std::string& name) {
  return EqualFold(name, context::kGuestAccountName) || EqualFold(name, context::kServiceAccountName);
}
inline bool IsReservedName(UserInterface&, const std::string& name) { return IsReservedName(name); }

}  // namespace orvexa::user
