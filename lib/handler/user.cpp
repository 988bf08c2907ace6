#include "lib/handler/user.h"

#include <functional>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "lib/activity/activity.h"
#include "lib/db/stores.h"
#include "lib/handler/log.h"
#include "lib/login_manager/login_manager.h"
#include "lib/user/user.h"

namespace orvexa::handler {

namespace {

// Account name pairs (current, directory word) that lower the privilege.
bool isPrivilegeLowering(const std::string& current, const std::string& word) {
  using namespace user::context;
  return (current == kPrivilegeAdministrator && word == kPrivilegeSudo) ||
         (current == kPrivilegeAdministrator && word == kPrivilegeGeneral) ||
         (current == kPrivilegeSudo && word == kPrivilegeGeneral) ||
         (current == kPrivilegeLocalAdmin && word == kPrivilegeGeneral);
}

// Success, or the sign-out found nothing to sign out.
bool logoutOk(const Result<void>& r) {
  return r.has_value() || Is(r.error(), user::ErrorAlreadyLogout);
}

// Runs the filed completions when the handler returns, last filed first.
class Completions {
 public:
  ~Completions() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }
  void File(std::function<void()> fn) { fns_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> fns_;
};

// Removes a user the directory no longer knows or forbids on this PC: its
// stored records, its session and its enabled state.
void removeUser(const std::string& username, const UserCtx& stored, const Deps& deps) {
  log.Info("Remove account {} from db", username);
  if (Result<void> r = deps.verifiers.Delete({stored}); !r) {
    log.Error("VerifierDb Delete failed {} {}", stored, r.error());
    return;
  }
  db::RandomDbUserCtx row;
  row.UserID = stored.UserID;
  if (Result<void> r = deps.randoms.DeleteUser(row); !r) {
    log.Error("RandomDb Delete failed {} {}", stored.UserID, r.error());
    return;
  }
  deps.managed.Drop(stored.Username);
  Result<bool> found = deps.accounts.IsExists(username);
  if (!found) {
    log.Error("user.IsExists {} {}", username, found.error());
    return;
  }
  if (!*found) return;
  Result<void> out = deps.accounts.Logout(username);
  if (!out) {
    if (!Is(out.error(), user::ErrorAlreadyLogout)) {
      log.Error("user.Logout {} {}", username, out.error());
      return;
    }
  } else {
    deps.activities.UserSignedOut(username);
  }
  Result<bool> enabled = deps.accounts.GetEnabled(username);
  if (!enabled) {
    log.Error("user.GetEnabled {} {}", username, enabled.error());
    return;
  }
  if (!*enabled) return;
  if (Result<void> r = deps.accounts.SetEnabled(username, false); !r) {
    log.Error("user.SetEnabled {} {}", username, r.error());
  } else {
    deps.activities.UserDisabled(username);
  }
}

// Applies one directory user of the answer.
void applyUser(const protocol::UserInfo& info, const Deps& deps) {
  user::UserInterface& accounts = deps.accounts;
  const std::string& name = info.Username;
  Result<UserCtx> old = deps.verifiers.GetByUserID(info.UserID);
  if (!old && !Is(old.error(), db::ErrorUserNotFound)) {
    log.Error("Update account (GetByUsername) failed {}, {}", name, old.error());
    return;
  }
  if (isExcludedName(name, accounts)) return;

  // A new user's password counts as changed.
  bool changed = !old || old->SrpSalt != info.SrpSalt || old->SrpVerifier != info.SrpVerifier;
  if (old && changed) log.Info("{} password changed", name);
  if (Result<void> r = insertToRandomDb(info, changed, deps.randoms); !r) {
    log.Error("fail to insert into random db ({})", r.error());
    return;
  }
  if (Result<void> r = insertToVerifierDb(info, deps.verifiers); !r) {
    log.Error("fail to insert into verifier db ({})", r.error());
    return;
  }
  if (old) {
    log.Info("Check need logout for {}", old->Username);
    if (!accounts.SameUsername(old->Username, name)) {
      log.Info("User rename from {} to {}", old->Username, name);
      if (Result<void> r = accounts.Logout(old->Username); !logoutOk(r)) {
        log.Error("Failed to logout user {} ({})", old->Username, r.error());
        return;
      }
      if (Result<void> r =
              accounts.ForceRename(old->Username, name, kRenameConflictPattern, kRenameMaxConflict);
          !r) {
        log.Error("Failed to rename user '{}' to '{}' ({})", old->Username, name, r.error());
        return;
      }
      deps.activities.UserRenamed(old->Username, name);
    }
    if (old->Username != name) deps.managed.Drop(old->Username);  // known by its new name now
    if (info.UserStatus != user::context::kStatusActive) {
      log.Info("{} status not active", name);
      changed = true;
    }
    if (changed) {
      Result<void> r = accounts.Logout(name);
      if (!logoutOk(r)) {
        log.Error("Failed to logout user {} ({})", name, r.error());
        return;
      }
      if (r) deps.activities.UserSignedOut(old->Username);
    }
  }

  // A directory user without a local account only lives in the stores.
  Result<bool> found = accounts.IsExists(name);
  if (!found || !*found) return;
  deps.managed.Take(name);

  Result<std::string> current = accounts.GetPrivilege(name);
  if (!current) {
    log.Error("Failed to GetPrivilege for '{}' ({})", name, current.error());
    return;
  }
  if (isPrivilegeLowering(*current, info.Privilege)) {
    log.Info("{} privilege lower {} => {}", name, *current, info.Privilege);
    if (Result<void> r = accounts.Logout(name); !logoutOk(r)) {
      log.Error("Failed to logout user {} ({})", name, r.error());
      return;
    }
  }

  UserCtx updated = prepareCtxFromUserInfo(info);
  Result<bool> enabled_before = accounts.GetEnabled(name);
  if (!enabled_before) return;
  Result<std::string> privilege_before = accounts.GetPrivilege(name);
  if (!privilege_before) return;
  const auto recordEnabledChange = [&](bool enabled_after) {
    if (*enabled_before == enabled_after) return;
    if (*enabled_before) {
      deps.activities.UserDisabled(name);
    } else {
      deps.activities.UserEnabled(name);
    }
  };
  if (Result<void> r = accounts.Modify(updated); !r) {
    log.Error("Update account (Modify) failed {}, {}", name, r.error());
    // A change that failed in part (a promotion without an administrators
    // group) may still have applied the enabled state: its activity follows
    // what the account is now.
    if (Result<bool> enabled_after = accounts.GetEnabled(name); enabled_after) recordEnabledChange(*enabled_after);
    return;
  }
  recordEnabledChange(updated.IsEnabled());
  if (*privilege_before != updated.Privilege) {
    deps.activities.UserPrivilegeChanged(name, *privilege_before, updated.Privilege);
  }
}

}  // namespace

SyncState& ProcessSyncState() {
  static SyncState state;
  return state;
}

// The names of `list` by their account key, for finding the same account in
// constant time (SameUsername on every pair would grow with the square of
// the number of accounts).
class NameSet {
 public:
  NameSet(const std::vector<std::string>& list, user::UserInterface& accounts) : accounts_(accounts) {
    keys_.reserve(list.size());
    for (const std::string& name : list) keys_.insert(accounts.NameKey(name));
  }
  bool Holds(const std::string& name) const { return keys_.count(accounts_.NameKey(name)) != 0; }

 private:
  user::UserInterface& accounts_;
  std::unordered_set<std::string> keys_;
};

bool isExcludedName(const std::string& name, user::UserInterface& accounts) {
  return user::IsReservedName(accounts, name);
}

UserCtx prepareCtxFromUserInfo(const protocol::UserInfo& info) {
  UserCtx ctx;
  ctx.UserID = info.UserID;
  ctx.Username = info.Username;
  ctx.DisplayName = info.DisplayName;
  ctx.HashType = info.HashType;
  ctx.HashMeta = info.HashMeta;
  ctx.SrpVerifier = info.SrpVerifier;
  ctx.SrpSalt = info.SrpSalt;
  ctx.UserStatus = info.UserStatus;
  ctx.UID = info.UID;
  ctx.GID = info.GID;
  ctx.TOTPKey = info.TOTPKey;
  ctx.Privilege = info.Privilege;
  ctx.Version = info.Version;
  return ctx;
}

Result<void> insertToRandomDb(const protocol::UserInfo& info, bool pwDirty, db::randomDb& randoms) {
  db::RandomDbUserCtx row;
  if (!pwDirty) {
    Result<db::RandomDbUserCtx> stored = randoms.GetUser(info.UserID, "");
    if (stored) {
      row = std::move(*stored);
      pwDirty = row.PwDirty;
    } else if (!Is(stored.error(), db::ErrorUserNotFound)) {
      log.Error("Failed to GetUser {}", stored.error());
      return Fail(stored.error());
    }
  }
  row.UserID = info.UserID;
  row.Username = info.Username;
  row.FullName = info.DisplayName;
  row.PwDirty = pwDirty;
  row.HashType = info.HashType;
  row.HashMeta = info.HashMeta;
  if (Result<void> r = randoms.InsertUser({row}); !r) {
    log.Error("Failed to InsertUser {}", r.error());
    return r;
  }
  return Ok();
}

Result<void> insertToVerifierDb(const protocol::UserInfo& info, db::verifierDb& verifiers) {
  return verifiers.Insert({prepareCtxFromUserInfo(info)});
}

Result<void> SyncUser(bool locally, const Deps& deps) {
  std::lock_guard sync_lock(deps.sync.mu);
  const user::managed::PublishAtEnd publish(deps.managed);
  std::vector<std::string>& lastLocalUsernames = deps.sync.lastLocalUsernames;
  user::UserInterface& users = deps.accounts;
  log.Info("Sync locally = {}", locally);

  Result<std::vector<std::string>> accounts = users.List();
  if (!accounts) {
    log.Error("Failed to List local usernames, {}", accounts.error());
    return Fail(accounts.error());
  }
  std::vector<std::string> local;
  for (std::string& name : *accounts) {
    if (!isExcludedName(name, users)) local.push_back(std::move(name));
  }

  if (locally) {
    const NameSet last(lastLocalUsernames, users);
    for (const std::string& name : local) {
      if (!last.Holds(name)) {
        log.Info("user '{}' is a new user, sync remotely", name);
        locally = false;
        break;
      }
    }
  }
  lastLocalUsernames = local;

  Result<std::vector<UserCtx>> stored = deps.verifiers.ListUsers();
  if (!stored) {
    log.Error("Failed to List db users, {}", stored.error());
    return Fail(stored.error());
  }
  const NameSet local_names(local, users);
  for (const UserCtx& u : *stored) {
    if (local_names.Holds(u.Username)) continue;
    log.Debug("Remove account {} from db", u.Username);
    if (Result<void> r = deps.verifiers.Delete({u}); !r) {
      log.Error("VerifierDb Delete failed {} {}", u, r.error());
      return r;
    }
    db::RandomDbUserCtx row;
    row.UserID = u.UserID;
    if (Result<void> r = deps.randoms.DeleteUser(row); !r) {
      log.Error("RandomDb Delete failed {} {}", u.UserID, r.error());
      return r;
    }
    deps.managed.Drop(u.Username);
  }

  stored = deps.verifiers.ListUsers();
  if (!stored) {
    log.Error("Failed to List db users, {}", stored.error());
    return Fail(stored.error());
  }

  if (!locally) {
    websocket::conversation& c = deps.conv;
    protocol::GetUsers by_id;
    by_id.IDType = protocol::kIDTypeID;
    std::vector<std::string> stored_names;
    for (const UserCtx& u : *stored) {
      by_id.Users.push_back(protocol::GetSingleUser{u.UserID, u.Version});
      stored_names.push_back(u.Username);
    }
    protocol::GetUsers by_name;
    by_name.IDType = protocol::kIDTypeUsername;
    const NameSet stored_set(stored_names, users);
    for (const std::string& name : local) {
      if (!stored_set.Holds(name)) by_name.Users.push_back(protocol::GetSingleUser{name, 0});
    }
    for (const protocol::GetUsers* request : {&by_id, &by_name}) {
      if (request->Users.empty()) continue;
      if (Result<void> r = c.BufferResponse(protocol::kChannelUser, *request); !r) {
        log.Error("Failed to buffer response '{}'", r.error());
        return r;
      }
    }
    return Ok();
  }

  Result<void> result = Ok();
  for (const UserCtx& u : *stored) {
    result = users.Modify(u);
    if (!result) log.Error("Modify user {} failed {}", u.Username, result.error());
  }
  return result;
}

void User::Handle(const std::string& data) {
  Result<protocol::UserInfos> infos = protocol::Unmarshal<protocol::UserInfos>(data);
  if (!infos) {
    log.Error("fail to parse user ({})", infos.error());
    return;
  }
  Result<std::vector<UserCtx>> stored = deps_.verifiers.ListUsers();
  if (!stored) {
    log.Error("fail to ListUsers ({})", stored.error());
    return;
  }

  // Declared after everything the completions read, so they run last; the
  // managed accounts are published before the sign-ins complete.
  Completions completions;
  const user::managed::PublishAtEnd publish(deps_.managed);

  const bool by_id = infos->IDType == protocol::kIDTypeID;
  const bool by_name = infos->IDType == protocol::kIDTypeUsername;
  std::vector<const std::string*> gone;
  for (const std::string& id : infos->NotFound) gone.push_back(&id);
  for (const std::string& id : infos->Forbidden) gone.push_back(&id);
  for (const std::string* id : gone) {
    std::string username = by_name ? *id : std::string();
    const UserCtx* match = nullptr;
    for (const UserCtx& u : *stored) {
      if ((by_id && *id == u.UserID) || (by_name && deps_.accounts.SameUsername(*id, u.Username))) {
        match = &u;
        username = u.Username;
      }
    }
    completions.File([username, &logins = deps_.logins] {
      if (username.empty()) return;
      UserCtx ctx;
      ctx.Username = username;
      logins.Done(ctx, true);
    });
    if (isExcludedName(username, deps_.accounts) || match == nullptr) continue;
    removeUser(username, *match, deps_);
  }

  for (const protocol::UserInfo& info : infos->Users) {
    completions.File([ctx = prepareCtxFromUserInfo(info), &logins = deps_.logins] {
      logins.Done(ctx, false);
    });
    applyUser(info, deps_);
  }
}

}  // namespace orvexa::handler
