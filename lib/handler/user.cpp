#include "lib/handler/user.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "lib/activity/activity.h"
#include "lib/db/stores.h"
#include "lib/handler/log.h"
#include "lib/handler/rename_worker.h"
#include "lib/handler/user_steps.h"
#include "lib/login_manager/login_manager.h"
#include "lib/user/user.h"

namespace orvexa::handler {

namespace {

// Account name pairs (current, directory word) that lower the privilege.
bool isPrivilegeLowering(const std::string& current, const std::string& word) {
  using namespace user::context;
  // Pairs not listed, such as general to sudo, give false, and applyUser then changes the
  // privilege without signing the user out for it.
  return (current == kPrivilegeAdministrator && word == kPrivilegeSudo) ||
         (current == kPrivilegeAdministrator && word == kPrivilegeGeneral) ||
         (current == kPrivilegeSudo && word == kPrivilegeGeneral) ||
         (current == kPrivilegeLocalAdmin && word == kPrivilegeGeneral);
}

}  // namespace

namespace detail {

bool LogoutOk(const Result<void>& r) { return r.has_value() || Is(r.error(), user::ErrorAlreadyLogout); }

bool RenameNow(const db::PendingRename& rename, const Deps& deps, activity::Recorder& activities) {
  if (Result<void> r = deps.accounts.ForceRename(rename.OldName, rename.NewName, kRenameConflictPattern,
                                                 kRenameMaxConflict);
      !r) {
    log.Error("Failed to rename user '{}' to '{}' ({})", rename.OldName, rename.NewName, r.error());
    return false;
  }
  activities.UserRenamed(rename.OldName, rename.NewName);
  db::VerifierChanges done;
  done.renames_done.push_back(rename.UserID);
  if (Result<void> r = deps.verifiers.Apply(done); !r) {
    // Kept pending: the next synchronization finds the account renamed.
    log.Error("fail to clear the pending rename of {} ({})", rename.NewName, r.error());
  }
  deps.managed.Drop(rename.OldName);  // known by its new name now
  return true;
}

void ApplyAccountSettings(const UserCtx& record, const std::string& account_name, const Deps& deps,
                          activity::Recorder& activities) {
  user::UserInterface& accounts = deps.accounts;
  const std::string& name = account_name;
  // A directory user without a local account only lives in the stores.
  Result<bool> found = accounts.IsExists(name);
  if (!found || !*found) return;
  deps.managed.Take(name);

  Result<std::string> current = accounts.GetPrivilege(name);
  if (!current) {
    log.Error("Failed to GetPrivilege for '{}' ({})", name, current.error());
    return;
  }
  if (isPrivilegeLowering(*current, record.Privilege)) {
    log.Info("{} privilege lower {} => {}", name, *current, record.Privilege);
    if (Result<void> r = accounts.Logout(name); !LogoutOk(r)) {
      log.Error("Failed to logout user {} ({})", name, r.error());
      return;
    }
  }

  UserCtx updated = record;
  updated.Username = name;
  Result<bool> enabled_before = accounts.GetEnabled(name);
  if (!enabled_before) return;
  Result<std::string> privilege_before = accounts.GetPrivilege(name);
  if (!privilege_before) return;
  const auto recordEnabledChange = [&](bool enabled_after) {
    if (*enabled_before == enabled_after) return;
    if (*enabled_before) {
      activities.UserDisabled(name);
    } else {
      activities.UserEnabled(name);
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
    activities.UserPrivilegeChanged(name, *privilege_before, updated.Privilege);
  }
}

}  // namespace detail

namespace {

using detail::LogoutOk;

// Runs the filed completions when the handler returns, last filed first.
class Completions {
 public:
  ~Completions() {
    // Runs on every way out of the scope, early returns included. Filed A, B, C, they run C, B, A.
    // A destructor is noexcept by default, so a completion that throws ends the process.
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }
  void File(std::function<void()> fn) { fns_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> fns_;
};

// A user the directory no longer knows or forbids on this PC, and the
// stored record that matched it.
struct GoneUser {
  std::string username;
  const UserCtx* match = nullptr;  // null: nothing stored
};

// One directory user of the answer and what its store rows were.
struct KnownUser {
  const protocol::UserInfo* info = nullptr;
  std::optional<UserCtx> old;                    // the stored record
  std::optional<db::PendingRename> pending;      // a rename still to do
  bool rename_new = false;                       // the answer made or changed the pending rename
  bool changed = false;                          // the password counts as changed
  bool stored = false;                           // the rows are (to be) in the stores
};

// Signs out and disables a gone user whose rows left the stores.
void signOutGoneUser(const GoneUser& gone, const Deps& deps, activity::Recorder& activities) {
  const std::string& username = gone.username;
  deps.managed.Drop(gone.match->Username);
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
    activities.UserSignedOut(username);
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
    activities.UserDisabled(username);
  }
}

// The random key store row the user should have, from the stored one.
db::RandomDbUserCtx randomRowOf(const protocol::UserInfo& info, bool pwDirty,
                                const db::RandomDbUserCtx* stored) {
  db::RandomDbUserCtx row;
  if (!pwDirty && stored != nullptr) {
    row = *stored;
    pwDirty = row.PwDirty;
  }
  row.UserID = info.UserID;
  row.Username = info.Username;
  row.FullName = info.DisplayName;
  row.PwDirty = pwDirty;
  row.HashType = info.HashType;
  row.HashMeta = info.HashMeta;
  return row;
}

// Whether a stored random key row already says what `row` says (the last
// sign-in time is the store's own).
bool sameRandomRow(const db::RandomDbUserCtx& row, const db::RandomDbUserCtx* stored) {
  if (stored == nullptr) return false;
  db::RandomDbUserCtx a = row;
  a.LastLogin = stored->LastLogin;
  return a == *stored;
}

// The store writes of one chunk of the answer, each store's in one
// transaction.
struct ChunkWrites {
  std::vector<db::RandomDbUserCtx> random_rows;
  std::vector<std::string> random_deletes;
  db::VerifierChanges verifier;
};

// Plans the rows of a directory user: only the rows that would change are
// written. Sets `user.changed` and the pending rename to record.
void planUser(KnownUser& user, const db::RandomDbUserCtx* stored_random, const Deps& deps,
              ChunkWrites& writes) {
  const protocol::UserInfo& info = *user.info;
  const std::string& name = info.Username;
  const std::optional<UserCtx>& old = user.old;
  // A new user's password counts as changed.
  user.changed = !old || old->SrpSalt != info.SrpSalt || old->SrpVerifier != info.SrpVerifier;
  if (old && user.changed) log.Info("{} password changed", name);

  db::RandomDbUserCtx row = randomRowOf(info, user.changed, stored_random);
  if (!sameRandomRow(row, stored_random)) writes.random_rows.push_back(std::move(row));
  UserCtx record = prepareCtxFromUserInfo(info);
  if (!old || *old != record) writes.verifier.upserts.push_back(std::move(record));

  // The local account keeps its name until the rename is done: a rename is
  // recorded as pending first, and cleared once the account has the name.
  if (!old && !user.pending) return;
  const std::string& account_name = user.pending ? user.pending->OldName : old->Username;
  if (!deps.accounts.SameUsername(account_name, name)) {
    db::PendingRename pending{info.UserID, account_name, name};
    user.rename_new = !user.pending || *user.pending != pending;
    if (user.rename_new) writes.verifier.renames.push_back(pending);
    user.pending = std::move(pending);
  } else if (user.pending) {
    writes.verifier.renames_done.push_back(info.UserID);  // renamed back in the directory
    user.pending.reset();
  }
}

}  // namespace

SyncState& ProcessSyncState() {
  // Built on the first call, which the language makes thread-safe, and shared by all Deps that
  // keep the default.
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
    // Stores keys rather than references into `list`, so the list may change afterwards;
    // `accounts` must outlive the set because Holds calls it.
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
  std::optional<db::RandomDbUserCtx> stored;
  if (!pwDirty) {
    Result<db::RandomDbUserCtx> row = randoms.GetUser(info.UserID, "");
    if (row) {
      stored = std::move(*row);
    } else if (!Is(row.error(), db::ErrorUserNotFound)) {
      log.Error("Failed to GetUser {}", row.error());
      return Fail(row.error());
    }
  }
  const db::RandomDbUserCtx row = randomRowOf(info, pwDirty, stored ? &*stored : nullptr);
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

  Result<std::vector<db::PendingRename>> pending = deps.verifiers.PendingRenames();
  if (!pending) {
    log.Error("Failed to List db users, {}", pending.error());
    return Fail(pending.error());
  }
  // A user whose rename waits is known by its account's old name meanwhile.
  std::unordered_map<std::string, const db::PendingRename*> pending_by_id;
  for (const db::PendingRename& p : *pending) pending_by_id.emplace(p.UserID, &p);
  const auto accountName = [&](const UserCtx& u) -> const std::string& {
    auto it = pending_by_id.find(u.UserID);
    return it == pending_by_id.end() ? u.Username : it->second->OldName;
  };
  if (locally && !pending->empty()) {
    log.Info("user '{}' waits for a rename, sync remotely", pending->front().OldName);
    locally = false;
  }

  Result<std::vector<UserCtx>> stored = deps.verifiers.ListUsers();
  if (!stored) {
    log.Error("Failed to List db users, {}", stored.error());
    return Fail(stored.error());
  }
  const NameSet local_names(local, users);
  std::vector<UserCtx> kept;
  for (UserCtx& u : *stored) {
    if (local_names.Holds(accountName(u))) {
      kept.push_back(std::move(u));
      continue;
    }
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
    deps.managed.Drop(accountName(u));
  }

  if (!locally) {
    websocket::conversation& c = deps.conv;
    protocol::GetUsers by_id;
    by_id.IDType = protocol::kIDTypeID;
    std::vector<std::string> stored_names;
    for (const UserCtx& u : kept) {
      by_id.Users.push_back(protocol::GetSingleUser{u.UserID, u.Version});
      stored_names.push_back(accountName(u));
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

  // The run's account changes are written together.
  user::HeldChanges changes(users);
  Result<void> result = Ok();
  for (UserCtx& u : kept) {
    u.Username = accountName(u);  // a rename that waits: the account keeps its old name
    result = users.Modify(u);
    if (!result) log.Error("Modify user {} failed {}", u.Username, result.error());
  }
  if (Result<void> r = changes.End(); !r) {
    log.Error("fail to write the account changes ({})", r.error());
    return r;
  }
  return result;
}

User::User(Deps deps) : deps_(std::move(deps)) {}

User::~User() = default;

RenameWorker& User::Renames() {
  if (!renames_) renames_ = std::make_unique<RenameWorker>(deps_);
  return *renames_;
}

void User::WaitForRenames() {
  if (renames_) renames_->WaitIdle();
}

namespace {

// One answer being applied: the users in chunks, each chunk's rows in one
// transaction per store before the account changes of its users.
class AnswerRun {
 public:
  AnswerRun(const Deps& deps, bool by_id, RenameWorker& renames)
      : deps_(deps), activities_(deps.activities.HoldingIn(held_)), by_id_(by_id), renames_(renames) {}

  // False when the agent stops before the users are all applied; the next
  // synchronization takes up the rest.
  bool Apply(std::vector<GoneUser>& gone, const std::vector<protocol::UserInfo>& users) {
    const std::size_t chunk = std::max<std::size_t>(deps_.chunk_size, 1);
    const std::size_t total = gone.size() + users.size();
    for (std::size_t begin = 0; begin < total; begin += chunk) {
      if (deps_.stop.Done()) return false;
      const std::size_t end = std::min(total, begin + chunk);
      std::vector<GoneUser*> gone_part;
      std::vector<const protocol::UserInfo*> user_part;
      for (std::size_t i = begin; i < end; ++i) {
        if (i < gone.size()) {
          gone_part.push_back(&gone[i]);
        } else {
          user_part.push_back(&users[i - gone.size()]);
        }
      }
      if (!ApplyChunk(gone_part, user_part)) return false;
    }
    return true;
  }

 private:
  // The account changes of a chunk are written together, and the
  // activities that tell of them after them.
  bool ApplyChunk(const std::vector<GoneUser*>& gone, const std::vector<const protocol::UserInfo*>& users) {
    user::HeldChanges changes(deps_.accounts);
    const bool whole = ApplyChunkHeld(gone, users);
    if (Result<void> r = changes.End(); !r) {
      log.Error("fail to write the account changes ({})", r.error());
      if (!held_.empty()) log.Error("{} activities of changes that were not written are dropped", held_.size());
      held_.clear();
    }
    deps_.activities.Keep(held_);
    return whole;
  }

  bool ApplyChunkHeld(const std::vector<GoneUser*>& gone, const std::vector<const protocol::UserInfo*>& users) {
    std::vector<KnownUser> known = ReadStored(users);
    LeaveOutLookups(known);
    const std::unordered_map<std::string, db::RandomDbUserCtx> randoms = ReadRandomRows(known);

    ChunkWrites writes;
    std::vector<const GoneUser*> removed;
    for (const GoneUser* g : gone) {
      if (g->match == nullptr || isExcludedName(g->username, deps_.accounts)) continue;
      log.Info("Remove account {} from db", g->username);
      writes.verifier.deletes.push_back(g->match->UserID);
      writes.random_deletes.push_back(g->match->UserID);
      removed.push_back(g);
    }
    for (KnownUser& u : known) {
      if (!u.stored) continue;  // the store could not be read
      const db::RandomDbUserCtx* stored_random = nullptr;
      if (auto it = randoms.find(u.info->UserID); it != randoms.end()) stored_random = &it->second;
      planUser(u, stored_random, deps_, writes);
    }
    const bool written = Write(writes, removed);
    if (!written) {
      for (KnownUser& u : known) u.stored = false;
      removed.clear();
    }

    for (const GoneUser* g : removed) {
      if (deps_.stop.Done()) return false;
      signOutGoneUser(*g, deps_, activities_);
    }
    for (const KnownUser& u : known) {
      if (deps_.stop.Done()) return false;
      if (u.stored) ApplyAccounts(u);
    }
    return true;
  }

  // The stored records of the chunk's users; a user whose record cannot be
  // read is left out (stored false) with a log line.
  std::vector<KnownUser> ReadStored(const std::vector<const protocol::UserInfo*>& users) {
    std::vector<KnownUser> known;
    std::vector<std::string> ids;
    for (const protocol::UserInfo* info : users) {
      if (!info->UserID.empty()) ids.push_back(info->UserID);
    }
    auto olds = deps_.verifiers.GetByUserIDs(ids);
    auto pendings = deps_.verifiers.PendingRenames();
    std::unordered_map<std::string, db::PendingRename> pending_by_id;
    if (pendings) {
      for (db::PendingRename& p : *pendings) pending_by_id.emplace(p.UserID, std::move(p));
    }
    for (const protocol::UserInfo* info : users) {
      KnownUser u;
      u.info = info;
      if (!olds || !pendings) {
        log.Error("Update account (GetByUsername) failed {}, {}", info->Username,
                  !olds ? olds.error() : pendings.error());
      } else if (!isExcludedName(info->Username, deps_.accounts)) {
        u.stored = true;
        if (auto it = olds->find(info->UserID); it != olds->end()) u.old = it->second;
        if (auto it = pending_by_id.find(info->UserID); it != pending_by_id.end() && u.old) u.pending = it->second;
      }
      known.push_back(std::move(u));
    }
    return known;
  }

  // A user that the stores do not hold yet and that only a look-up (the
  // name service module's) asked for, with no account of the PC under the
  // name, is handed to the waiting callers alone: nothing of it is stored or
  // applied (any local user can look a name up; only a sign-in keeps a
  // user's record here).
  void LeaveOutLookups(std::vector<KnownUser>& known) {
    for (KnownUser& u : known) {
      if (!u.stored || u.old || u.pending) continue;
      const std::string& name = u.info->Username;
      if (!deps_.logins.OnlyLookedUp(name)) continue;
      if (Result<bool> account = deps_.accounts.IsExists(name); account && *account) continue;
      log.Debug("the directory user '{}' was only looked up: not stored", name);
      u.stored = false;
    }
  }

  // The stored random key rows of the chunk's users; when they cannot be
  // read, none of the users is applied (stored false) and the failure is
  // logged.
  std::unordered_map<std::string, db::RandomDbUserCtx> ReadRandomRows(std::vector<KnownUser>& known) {
    std::vector<std::string> ids;
    for (const KnownUser& u : known) {
      if (u.stored) ids.push_back(u.info->UserID);
    }
    auto rows = deps_.randoms.GetUsers(ids);
    if (rows) return std::move(*rows);
    log.Error("Failed to GetUser {}", rows.error());
    log.Error("fail to insert into random db ({})", rows.error());
    for (KnownUser& u : known) u.stored = false;
    return std::unordered_map<std::string, db::RandomDbUserCtx>();
  }

  // The chunk's rows: the random key store first, then the verifier store.
  bool Write(const ChunkWrites& writes, const std::vector<const GoneUser*>& removed) {
    if (!writes.random_rows.empty() || !writes.random_deletes.empty()) {
      if (Result<void> r = deps_.randoms.Apply(writes.random_rows, writes.random_deletes); !r) {
        log.Error("Failed to InsertUser {}", r.error());
        log.Error("fail to insert into random db ({})", r.error());
        for (const GoneUser* g : removed) log.Error("RandomDb Delete failed {} {}", g->match->UserID, r.error());
        return false;
      }
    }
    if (Result<void> r = deps_.verifiers.Apply(writes.verifier); !r) {
      log.Error("fail to insert into verifier db ({})", r.error());
      for (const GoneUser* g : removed) log.Error("VerifierDb Delete failed {} {}", *g->match, r.error());
      return false;
    }
    return true;
  }

  // The account changes of one directory user whose rows are stored.
  void ApplyAccounts(const KnownUser& u) {
    const protocol::UserInfo& info = *u.info;
    const std::string& name = info.Username;
    std::string account = name;
    bool changed = u.changed;
    if (u.old) {
      const UserCtx& old = *u.old;
      log.Info("Check need logout for {}", old.Username);
      if (u.pending) {
        account = u.pending->OldName;
        // A rename waiting already is tried again by a synchronization
        // (an answer by id), not by the answer to a sign-in.
        if ((u.rename_new || by_id_) && TryRename(*u.pending, info)) account = name;
      } else if (old.Username != name) {
        deps_.managed.Drop(old.Username);  // the same account, its name in another letter case
      }
      if (info.UserStatus != user::context::kStatusActive) {
        log.Info("{} status not active", name);
        changed = true;
      }
      if (changed) {
        Result<void> r = deps_.accounts.Logout(account);
        if (!LogoutOk(r)) {
          log.Error("Failed to logout user {} ({})", account, r.error());
          return;
        }
        if (r) activities_.UserSignedOut(old.Username);
      }
    }
    // While the rename waits, the account under its old name follows the
    // directory all the same (a disabling or a demotion never waits).
    detail::ApplyAccountSettings(prepareCtxFromUserInfo(info), account, deps_, activities_);
  }

  // Signs the user out and renames the account when nothing of the user
  // runs any more; else the rename waits for that off this thread. True
  // when the account has its new name now.
  bool TryRename(const db::PendingRename& rename, const protocol::UserInfo& info) {
    if (renames_.Holds(rename.UserID)) return false;  // already waiting
    log.Info("User rename from {} to {}", rename.OldName, info.Username);
    if (Result<void> r = deps_.accounts.Logout(rename.OldName); !LogoutOk(r)) {
      log.Error("Failed to logout user {} ({})", rename.OldName, r.error());
      return false;
    }
    if (!deps_.accounts.WaitForNoProcesses(rename.OldName, Duration::zero(), nullptr)) {
      log.Info("The rename of '{}' to '{}' waits for the user's processes to end", rename.OldName, info.Username);
      renames_.Add(RenameJob{rename});
      return false;
    }
    return detail::RenameNow(rename, deps_, activities_);
  }

  const Deps& deps_;
  std::vector<activity::ActivityCtx> held_;
  activity::Recorder activities_;  // holds its records in held_
  const bool by_id_;
  RenameWorker& renames_;
};

// The stored users that the answer's missing and forbidden identifiers
// name; the last matching stored user wins.
std::vector<GoneUser> matchGoneUsers(const protocol::UserInfos& infos, const std::vector<UserCtx>& stored,
                                     user::UserInterface& accounts) {
  const bool by_id = infos.IDType == protocol::kIDTypeID;
  const bool by_name = infos.IDType == protocol::kIDTypeUsername;
  std::unordered_map<std::string, const UserCtx*> last_by_key;
  for (const UserCtx& u : stored) last_by_key[by_id ? u.UserID : accounts.NameKey(u.Username)] = &u;
  std::vector<GoneUser> gone;
  for (const std::vector<std::string>* list : {&infos.NotFound, &infos.Forbidden}) {
    for (const std::string& id : *list) {
      GoneUser g;
      g.username = by_name ? id : std::string();
      if (by_id || by_name) {
        auto it = last_by_key.find(by_id ? id : accounts.NameKey(id));
        if (it != last_by_key.end()) {
          g.match = it->second;
          g.username = it->second->Username;
        }
      }
      gone.push_back(std::move(g));
    }
  }
  return gone;
}

}  // namespace

void User::Handle(const std::string& data) {
  Result<protocol::UserInfos> infos = protocol::Unmarshal<protocol::UserInfos>(data);
  if (!infos) {
    log.Error("fail to parse user ({})", infos.error());
    return;
  }
  HandleUsers(std::move(*infos));
}

void User::HandleUsers(protocol::UserInfos answer) {
  const protocol::UserInfos* infos = &answer;
  std::vector<UserCtx> stored;
  if (!infos->NotFound.empty() || !infos->Forbidden.empty()) {
    Result<std::vector<UserCtx>> all = deps_.verifiers.ListUsers();
    if (!all) {
      log.Error("fail to ListUsers ({})", all.error());
      return;
    }
    stored = std::move(*all);
  }

  // Declared first, so they run last: after the managed accounts are
  // published, the account changes written and the activities kept.
  Completions completions;
  const user::managed::PublishAtEnd publish(deps_.managed);

  std::vector<GoneUser> gone = matchGoneUsers(*infos, stored, deps_.accounts);
  for (const GoneUser& g : gone) {
    completions.File([username = g.username, &logins = deps_.logins] {
      if (username.empty()) return;
      UserCtx ctx;
      ctx.Username = username;
      logins.Done(ctx, true);
    });
  }
  for (const protocol::UserInfo& info : infos->Users) {
    // The answer outlives the completions.
    completions.File([&info, &logins = deps_.logins] { logins.Done(prepareCtxFromUserInfo(info), false); });
  }

  // Identifiers that match no stored user change nothing: they take no
  // place in the answer's steps.
  std::erase_if(gone, [&](const GoneUser& g) { return g.match == nullptr || isExcludedName(g.username, deps_.accounts); });
  AnswerRun run(deps_, infos->IDType == protocol::kIDTypeID, Renames());
  if (!run.Apply(gone, infos->Users)) log.Info("the agent stops: the rest of the answer waits for the next synchronization");
}

}  // namespace orvexa::handler
