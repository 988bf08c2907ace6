#include "lib/handler/user.h"

#include <functional>
#include <mutex>
#include <utility>

#include "lib/activity/activity.h"
#include "lib/db/stores.h"
#include "lib/handler/internal.h"
#include "lib/login_manager/login_manager.h"
#include "lib/user/user.h"

namespace orvexa::handler {

namespace detail {

logger::CLogger& Log() {
  static logger::CLogger& instance = logger::New("lib_handler");
  return instance;
}

}  // namespace detail

namespace {

logger::CLogger& log = detail::Log();

// Held for a whole SyncUser run, so that two runs (connection thread,
// message thread, periodic thread) neither interleave their store changes
// nor race on lastLocalUsernames.
std::mutex g_sync_mu;
// The filtered local account names the previous SyncUser saw.
std::vector<std::string> lastLocalUsernames;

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
void removeUser(const std::string& username, const UserCtx& stored) {
  log.Info("Remove account {} from db", username);
  if (Result<void> r = db::VerifierDb().Delete({stored}); !r) {
    log.Error("VerifierDb Delete failed {} {}", stored, r.error());
    return;
  }
  db::RandomDbUserCtx row;
  row.UserID = stored.UserID;
  if (Result<void> r = db::RandomDb().DeleteUser(row); !r) {
    log.Error("RandomDb Delete failed {} {}", stored.UserID, r.error());
    return;
  }
  Result<bool> found = user::IsExists(username);
  if (!found) {
    log.Error("user.IsExists {} {}", username, found.error());
    return;
  }
  if (!*found) return;
  Result<void> out = user::Logout(username);
  if (!out) {
    if (!Is(out.error(), user::ErrorAlreadyLogout)) {
      log.Error("user.Logout {} {}", username, out.error());
      return;
    }
  } else {
    activity::AddUserSignedOut(username);
  }
  Result<bool> enabled = user::GetEnabled(username);
  if (!enabled) {
    log.Error("user.GetEnabled {} {}", username, enabled.error());
    return;
  }
  if (!*enabled) return;
  if (Result<void> r = user::SetEnabled(username, false); !r) {
    log.Error("user.SetEnabled {} {}", username, r.error());
  } else {
    activity::AddUserDisabled(username);
  }
}

// Applies one directory user of the answer.
void applyUser(const protocol::UserInfo& info) {
  const std::string& name = info.Username;
  Result<UserCtx> old = db::VerifierDb().GetByUserID(info.UserID);
  if (!old && !Is(old.error(), db::ErrorUserNotFound)) {
    log.Error("Update account (GetByUsername) failed {}, {}", name, old.error());
    return;
  }
  if (isExcludedName(name)) return;

  // A new user's password counts as changed.
  bool changed = !old || old->SrpSalt != info.SrpSalt || old->SrpVerifier != info.SrpVerifier;
  if (old && changed) log.Info("{} password changed", name);
  if (Result<void> r = insertToRandomDb(info, changed); !r) {
    log.Error("fail to insert into random db ({})", r.error());
    return;
  }
  if (Result<void> r = insertToVerifierDb(info); !r) {
    log.Error("fail to insert into verifier db ({})", r.error());
    return;
  }
  if (old) {
    log.Info("Check need logout for {}", old->Username);
    if (!user::SameUsername(old->Username, name)) {
      log.Info("User rename from {} to {}", old->Username, name);
      if (Result<void> r = user::Logout(old->Username); !logoutOk(r)) {
        log.Error("Failed to logout user {} ({})", old->Username, r.error());
        return;
      }
      if (Result<void> r =
              user::ForceRename(old->Username, name, kRenameConflictPattern, kRenameMaxConflict);
          !r) {
        log.Error("Failed to rename user '{}' to '{}' ({})", old->Username, name, r.error());
        return;
      }
      activity::AddUserRenamed(old->Username, name);
    }
    if (info.UserStatus != user::context::kStatusActive) {
      log.Info("{} status not active", name);
      changed = true;
    }
    if (changed) {
      Result<void> r = user::Logout(name);
      if (!logoutOk(r)) {
        log.Error("Failed to logout user {} ({})", name, r.error());
        return;
      }
      if (r) activity::AddUserSignedOut(old->Username);
    }
  }

  // A directory user without a local account only lives in the stores.
  Result<bool> found = user::IsExists(name);
  if (!found || !*found) return;

  Result<std::string> current = user::GetPrivilege(name);
  if (!current) {
    log.Error("Failed to GetPrivilege for '{}' ({})", name, current.error());
    return;
  }
  if (isPrivilegeLowering(*current, info.Privilege)) {
    log.Info("{} privilege lower {} => {}", name, *current, info.Privilege);
    if (Result<void> r = user::Logout(name); !logoutOk(r)) {
      log.Error("Failed to logout user {} ({})", name, r.error());
      return;
    }
  }

  UserCtx updated = prepareCtxFromUserInfo(info);
  Result<bool> enabled_before = user::GetEnabled(name);
  if (!enabled_before) return;
  Result<std::string> privilege_before = user::GetPrivilege(name);
  if (!privilege_before) return;
  if (Result<void> r = user::Modify(updated); !r) {
    log.Error("Update account (Modify) failed {}, {}", name, r.error());
    return;
  }
  if (*enabled_before != updated.IsEnabled()) {
    if (*enabled_before) {
      activity::AddUserDisabled(name);
    } else {
      activity::AddUserEnabled(name);
    }
  }
  if (*privilege_before != updated.Privilege) {
    activity::AddUserPrivilegeChanged(name, *privilege_before, updated.Privilege);
  }
}

}  // namespace

bool exists(const std::string& target, const std::vector<std::string>& list) {
  for (const std::string& name : list) {
    if (user::SameUsername(name, target)) return true;
  }
  return false;
}

bool isExcludedName(const std::string& name) {
  return user::SameUsername(name, user::context::kGuestAccountName) ||
         user::SameUsername(name, user::context::kServiceAccountName);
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

Result<void> insertToRandomDb(const protocol::UserInfo& info, bool pwDirty) {
  db::RandomDbUserCtx row;
  if (!pwDirty) {
    Result<db::RandomDbUserCtx> stored = db::RandomDb().GetUser(info.UserID, "");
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
  if (Result<void> r = db::RandomDb().InsertUser({row}); !r) {
    log.Error("Failed to InsertUser {}", r.error());
    return r;
  }
  return Ok();
}

Result<void> insertToVerifierDb(const protocol::UserInfo& info) {
  return db::VerifierDb().Insert({prepareCtxFromUserInfo(info)});
}

Result<void> SyncUser(bool locally, websocket::conversation* conv) {
  std::lock_guard sync_lock(g_sync_mu);
  log.Info("Sync locally = {}", locally);

  Result<std::vector<std::string>> accounts = user::List();
  if (!accounts) {
    log.Error("Failed to List local usernames, {}", accounts.error());
    return Fail(accounts.error());
  }
  std::vector<std::string> local;
  for (std::string& name : *accounts) {
    if (!isExcludedName(name)) local.push_back(std::move(name));
  }

  if (locally) {
    for (const std::string& name : local) {
      if (!exists(name, lastLocalUsernames)) {
        log.Info("user '{}' is a new user, sync remotely", name);
        locally = false;
        break;
      }
    }
  }
  lastLocalUsernames = local;

  Result<std::vector<UserCtx>> stored = db::VerifierDb().ListUsers();
  if (!stored) {
    log.Error("Failed to List db users, {}", stored.error());
    return Fail(stored.error());
  }
  for (const UserCtx& u : *stored) {
    if (exists(u.Username, local)) continue;
    log.Debug("Remove account {} from db", u.Username);
    if (Result<void> r = db::VerifierDb().Delete({u}); !r) {
      log.Error("VerifierDb Delete failed {} {}", u, r.error());
      return r;
    }
    db::RandomDbUserCtx row;
    row.UserID = u.UserID;
    if (Result<void> r = db::RandomDb().DeleteUser(row); !r) {
      log.Error("RandomDb Delete failed {} {}", u.UserID, r.error());
      return r;
    }
  }

  stored = db::VerifierDb().ListUsers();
  if (!stored) {
    log.Error("Failed to List db users, {}", stored.error());
    return Fail(stored.error());
  }

  if (!locally) {
    websocket::conversation& c = conv != nullptr ? *conv : websocket::Conversation();
    protocol::GetUsers by_id;
    by_id.IDType = protocol::kIDTypeID;
    std::vector<std::string> stored_names;
    for (const UserCtx& u : *stored) {
      by_id.Users.push_back(protocol::GetSingleUser{u.UserID, u.Version});
      stored_names.push_back(u.Username);
    }
    protocol::GetUsers by_name;
    by_name.IDType = protocol::kIDTypeUsername;
    for (const std::string& name : local) {
      if (!exists(name, stored_names)) by_name.Users.push_back(protocol::GetSingleUser{name, 0});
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
    result = user::Modify(u);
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
  Result<std::vector<UserCtx>> stored = db::VerifierDb().ListUsers();
  if (!stored) {
    log.Error("fail to ListUsers ({})", stored.error());
    return;
  }

  // Declared after everything the completions read, so they run last.
  Completions completions;

  const bool by_id = infos->IDType == protocol::kIDTypeID;
  const bool by_name = infos->IDType == protocol::kIDTypeUsername;
  std::vector<const std::string*> gone;
  for (const std::string& id : infos->NotFound) gone.push_back(&id);
  for (const std::string& id : infos->Forbidden) gone.push_back(&id);
  for (const std::string* id : gone) {
    std::string username = by_name ? *id : std::string();
    const UserCtx* match = nullptr;
    for (const UserCtx& u : *stored) {
      if ((by_id && *id == u.UserID) || (by_name && user::SameUsername(*id, u.Username))) {
        match = &u;
        username = u.Username;
      }
    }
    completions.File([username] {
      if (username.empty()) return;
      UserCtx ctx;
      ctx.Username = username;
      login_manager::LoginManager().Done(ctx, true);
    });
    if (isExcludedName(username) || match == nullptr) continue;
    removeUser(username, *match);
  }

  for (const protocol::UserInfo& info : infos->Users) {
    completions.File([ctx = prepareCtxFromUserInfo(info)] {
      login_manager::LoginManager().Done(ctx, false);
    });
    applyUser(info);
  }
}

void ResetLastLocalUsernamesForTest() {
  std::lock_guard sync_lock(g_sync_mu);
  lastLocalUsernames.clear();
}

}  // namespace orvexa::handler
