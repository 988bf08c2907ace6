#include "lib/db/verifier_db.h"

#include <fmt/format.h>

#include "lib/crypto/acl.h"
#include "lib/crypto/cert.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"

namespace orvexa::db {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS user_table ("
    "userid TEXT NOT NULL PRIMARY KEY, "
    "username TEXT COLLATE NOCASE NOT NULL UNIQUE, "
    "display_name TEXT COLLATE NOCASE NOT NULL, "
    "hash_type TEXT, "
    "hash_meta TEXT, "
    "srp_verifier TEXT NOT NULL, "
    "srp_salt TEXT NOT NULL, "
    "user_status TEXT NOT NULL, "
    "uid INTEGER, "
    "gid INTEGER, "
    "totp_key TEXT, "
    "privilege TEXT, "
    "version INTEGER); "
    "CREATE INDEX IF NOT EXISTS user_table_userid_idx ON user_table (userid); ";

constexpr const char* kPendingRenameSchema =
    "CREATE TABLE IF NOT EXISTS pending_rename ("
    "userid TEXT NOT NULL PRIMARY KEY, "
    "old_name TEXT NOT NULL, "
    "new_name TEXT NOT NULL);";

// Apart from user_table: the synchronization replaces those rows whole.
constexpr const char* kCodeStepSchema =
    "CREATE TABLE IF NOT EXISTS code_step ("
    "userid TEXT NOT NULL PRIMARY KEY, "
    "step INTEGER NOT NULL);";

// Insert and Get share this list. Its order must match the BindAll call in Insert and the column
// numbers in ReadUser, and its 13 names must match the 13 placeholders.
constexpr const char* kColumns =
    "userid, username, display_name, hash_type, hash_meta, srp_verifier, srp_salt, "
    "user_status, uid, gid, totp_key, privilege, version";

constexpr const char* kPendingColumns = "userid, old_name, new_name";

constexpr const char* kServiceAccount = "vantorixaccount";

// A NULL in any column fails the read, including the columns where the schema allows NULL. Insert
// binds a value for each of the 13 columns.
Result<UserCtx> ReadUser(const Stmt& s) {
  UserCtx u;
  // The pointers follow the column order, so entry i receives column i, from 0 to 7; the remaining
  // columns are read one by one below.
  std::string* texts[] = {&u.UserID,      &u.Username, &u.DisplayName, &u.HashType,
                          &u.HashMeta,    &u.SrpVerifier, &u.SrpSalt,  &u.UserStatus};
  for (int i = 0; i < 8; ++i) {
    auto v = s.ColumnText(i);
    if (!v) return Fail(v.error());
    *texts[i] = std::move(*v);
  }
  auto uid = s.ColumnInt(8);
  if (!uid) return Fail(uid.error());
  u.UID = *uid;
  auto gid = s.ColumnInt(9);
  if (!gid) return Fail(gid.error());
  u.GID = *gid;
  auto totp = s.ColumnText(10);
  if (!totp) return Fail(totp.error());
  u.TOTPKey = std::move(*totp);
  auto privilege = s.ColumnText(11);
  if (!privilege) return Fail(privilege.error());
  u.Privilege = std::move(*privilege);
  auto version = s.ColumnInt(12);
  if (!version) return Fail(version.error());
  u.Version = *version;
  return u;
}

Result<PendingRename> ReadPending(const Stmt& s) {
  PendingRename p;
  std::string* texts[] = {&p.UserID, &p.OldName, &p.NewName};
  for (int i = 0; i < 3; ++i) {
    auto v = s.ColumnText(i);
    if (!v) return Fail(v.error());
    *texts[i] = std::move(*v);
  }
  return p;
}

// Runs `stmt` once per text of `keys`, each bound as its one parameter.
Result<void> ExecEach(Stmt& stmt, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    Result<void> r = stmt.BindAll(key);
    if (r) r = stmt.Exec();
    if (!r) return r;
  }
  return Ok();
}

}  // namespace

Result<std::string> GetVerifierDbPath() { return utils::GetDataFolder(kVerifierDbFile); }

// The certificate comes first: when it cannot be added, the access list is left untouched.
Result<void> applyProxyPermissions(const std::string& path) {
  if (auto r = crypto::AddCert(path, kServiceAccount); !r) return r;
  return crypto::ApplyACL(path, false, true,
                          {crypto::GrantName(kServiceAccount,
                                             crypto::GENERIC_READ | crypto::GENERIC_WRITE,
                                             crypto::SUB_CONTAINERS_AND_OBJECTS_INHERIT)});
}

Result<void> verifierDb::Init(const crypto::Protector* protector) {
  auto path = GetVerifierDbPath();
  if (!path) return Fail(WrapF(path.error(), "failed to init verifierDb ({})", path.error()));
  return InitWithPath(protector, *path);
}

Result<void> verifierDb::InitWithPath(const crypto::Protector* protector,
                                      const std::string& path) {
  (void)protector;
  std::lock_guard lock(mu_);
  const bool is_new = path != kSharedMemoryPath && !utils::IsDirExist(path);
  if (auto r = OpenLocked(path); !r) return r;
  if (auto r = ExecLocked(std::string(kSchema) + kPendingRenameSchema + kCodeStepSchema); !r) return r;
  if (!is_new) return Ok();
  CloseLocked();
  if (auto r = applyProxyPermissions(path); !r) return r;
  return OpenLocked(path);
}

// REPLACE removes any row that shares the userid, and also a row of another user whose username is
// equal ignoring case. A failing entry undoes the whole list.
Result<void> verifierDb::Insert(const std::vector<UserCtx>& users) {
  const std::string sql = fmt::format(
      "REPLACE INTO {} ({}) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)", kVerifierTable, kColumns);
  return ExecSql<UserCtx>(users, sql, [](Stmt& s, const UserCtx& u) -> Result<void> {
    if (auto r = s.BindAll(u.UserID, u.Username, u.DisplayName, u.HashType, u.HashMeta,
                           u.SrpVerifier, u.SrpSalt, u.UserStatus, u.UID, u.GID, u.TOTPKey,
                           u.Privilege, u.Version);
        !r) {
      return r;
    }
    return s.Exec();
  });
}

Result<void> verifierDb::Delete(const std::vector<UserCtx>& users) {
  VerifierChanges changes;
  for (const UserCtx& u : users) changes.deletes.push_back(u.UserID);
  if (changes.Empty() && !IsOpen()) return Failf("DB '{}' hasn't been initialized", Path());
  return Apply(changes);
}

Result<void> verifierDb::DeleteAll() {
  // A single statement needs no BEGIN, as SQLite runs it in a transaction of its own.
  std::lock_guard lock(mu_);
  return ExecLocked(fmt::format("DELETE FROM {}", kVerifierTable));
}

// An empty userid selects the whole table. An id that matches nothing gives an empty list, not an
// error.
Result<std::vector<UserCtx>> verifierDb::Get(const std::string& userid) {
  std::string sql = fmt::format("SELECT {} FROM {}", kColumns, kVerifierTable);
  if (!userid.empty()) sql += " WHERE userid = ?";
  std::lock_guard lock(mu_);
  auto stmt = PrepareLocked(sql);
  if (!stmt) return Fail(stmt.error());
  // The SQL has a parameter only when an id was given; binding without one would be out of range.
  if (!userid.empty()) {
    if (auto r = stmt->BindAll(userid); !r) return Fail(r.error());
  }
  std::vector<UserCtx> users;
  while (true) {
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    auto u = ReadUser(*stmt);
    // One unreadable row fails the whole call, and the users collected so far are dropped.
    if (!u) return Fail(u.error());
    users.push_back(std::move(*u));
  }
  return users;
}

Result<UserCtx> verifierDb::GetByUserID(const std::string& userid) {
  // An empty id names nobody (it would select every row).
  if (userid.empty()) return Fail(ErrorUserNotFound);
  auto users = Get(userid);
  if (!users) return Fail(users.error());
  // userid is the primary key, so the list holds one user or none.
  if (users->size() != 1) return Fail(ErrorUserNotFound);
  return std::move(users->front());
}

Result<std::vector<UserCtx>> verifierDb::ListUsers() { return Get(""); }

Result<std::unordered_map<std::string, UserCtx>> verifierDb::GetByUserIDs(
    const std::vector<std::string>& user_ids) {
  return ReadByKeys<UserCtx>(fmt::format("SELECT {} FROM {} WHERE userid = ?", kColumns, kVerifierTable),
                             user_ids, ReadUser);
}

Result<void> verifierDb::Apply(const VerifierChanges& changes) {
  if (changes.Empty()) return Ok();
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Failf("DB '{}' hasn't been initialized", path_);
  auto del = PrepareLocked(fmt::format("DELETE FROM {} WHERE userid = ?", kVerifierTable));
  if (!del) return Fail(del.error());
  auto del_pending = PrepareLocked(fmt::format("DELETE FROM {} WHERE userid = ?", kPendingRenameTable));
  if (!del_pending) return Fail(del_pending.error());
  auto del_step = PrepareLocked(fmt::format("DELETE FROM {} WHERE userid = ?", kCodeStepTable));
  if (!del_step) return Fail(del_step.error());
  const std::string insert_sql = fmt::format(
      "REPLACE INTO {} ({}) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)", kVerifierTable, kColumns);
  auto insert = PrepareLocked(insert_sql);
  if (!insert) return Fail(insert.error());
  auto pending = PrepareLocked(
      fmt::format("REPLACE INTO {} ({}) VALUES (?,?,?)", kPendingRenameTable, kPendingColumns));
  if (!pending) return Fail(pending.error());
  return InTransactionLocked([&]() -> Result<void> {
    if (auto r = ExecEach(*del, changes.deletes); !r) return r;
    if (auto r = ExecEach(*del_pending, changes.deletes); !r) return r;
    if (auto r = ExecEach(*del_step, changes.deletes); !r) return r;
    for (const UserCtx& u : changes.upserts) {
      Result<void> r = insert->BindAll(u.UserID, u.Username, u.DisplayName, u.HashType, u.HashMeta,
                                       u.SrpVerifier, u.SrpSalt, u.UserStatus, u.UID, u.GID, u.TOTPKey,
                                       u.Privilege, u.Version);
      if (r) r = insert->Exec();
      if (!r) {
        insert->Reset();
        return Fail(WrapF(r.error(), "fill statement failed, sql: '{}', entry: {} ({})", insert_sql, u,
                          r.error()));
      }
    }
    for (const PendingRename& p : changes.renames) {
      Result<void> r = pending->BindAll(p.UserID, p.OldName, p.NewName);
      if (r) r = pending->Exec();
      if (!r) return r;
    }
    return ExecEach(*del_pending, changes.renames_done);
  });
}

Result<std::vector<PendingRename>> verifierDb::PendingRenames() {
  const std::string sql =
      fmt::format("SELECT {} FROM {} ORDER BY rowid", kPendingColumns, kPendingRenameTable);
  std::lock_guard lock(mu_);
  auto stmt = PrepareLocked(sql);
  if (!stmt) return Fail(stmt.error());
  std::vector<PendingRename> out;
  while (true) {
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    auto p = ReadPending(*stmt);
    if (!p) return Fail(p.error());
    out.push_back(std::move(*p));
  }
}

Result<std::optional<PendingRename>> verifierDb::PendingRenameOf(const std::string& user_id) {
  auto all = PendingRenames();
  if (!all) return Fail(all.error());
  for (PendingRename& p : *all) {
    if (p.UserID == user_id) return std::optional<PendingRename>(std::move(p));
  }
  return std::optional<PendingRename>();
}

Result<std::int64_t> verifierDb::LastCodeStep(const std::string& user_id) {
  if (user_id.empty()) return Fail(ErrorUserNotFound);
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Failf("DB '{}' hasn't been initialized", path_);
  auto stmt = PrepareLocked(fmt::format("SELECT step FROM {} WHERE userid = ?", kCodeStepTable));
  if (!stmt) return Fail(stmt.error());
  if (auto r = stmt->BindAll(user_id); !r) return Fail(r.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::int64_t{0};
  return stmt->ColumnInt(0);
}

Result<bool> verifierDb::AdvanceCodeStep(const std::string& user_id, std::int64_t step) {
  if (user_id.empty()) return Fail(ErrorUserNotFound);
  // A user without a row stands at step 0.
  if (step <= 0) return false;
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Failf("DB '{}' hasn't been initialized", path_);
  // One statement, so one transaction: the comparison and the write see the
  // same row even when another connection advances the step at once.
  auto stmt = PrepareLocked(fmt::format(
      "INSERT INTO {0} (userid, step) VALUES (?, ?) "
      "ON CONFLICT (userid) DO UPDATE SET step = excluded.step WHERE excluded.step > {0}.step",
      kCodeStepTable));
  if (!stmt) return Fail(stmt.error());
  if (auto r = stmt->BindAll(user_id, step); !r) return Fail(r.error());
  if (auto r = stmt->Exec(); !r) return Fail(r.error());
  return sqlite3_changes(db_) == 1;
}

}  // namespace orvexa::db
