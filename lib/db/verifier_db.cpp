/*
 * Stores the users' sign-in verifier records in one SQLite table, on top of baseDb. Init or
 * InitWithPath opens the database and, for a new file, closes it again to set up access for the
 * service account before reopening it. Insert and Delete run a list of users through ExecSql in
 * one transaction. The reads all go through Get, which steps over the rows and converts each with
 * ReadUser.
 */
#include "lib/db/verifier_db.h"

#include <fmt/format.h>

#include "lib/crypto/acl.h"
#include "lib/crypto/cert.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"

namespace orvexa::db {

namespace {

// NOCASE on username makes its UNIQUE rule ignore ASCII case; userid stays case-sensitive. IF NOT
// EXISTS lets the schema run on each open.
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
    "CREATE INDEX IF NOT EXISTS user_table_userid_idx ON user_table (userid);";

// Insert and Get share this list. Its order must match the BindAll call in Insert and the column
// numbers in ReadUser, and its 13 names must match the 13 placeholders.
constexpr const char* kColumns =
    "userid, username, display_name, hash_type, hash_meta, srp_verifier, srp_salt, "
    "user_status, uid, gid, totp_key, privilege, version";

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
  // Has to be worked out before OpenLocked, which creates a missing file. The shared in-memory
  // database has no file, so it never counts as new and skips the permission step.
  const bool is_new = path != kSharedMemoryPath && !utils::IsDirExist(path);
  // There is no check for an open store here: a repeated call replaces the earlier handle.
  if (auto r = OpenLocked(path); !r) return r;
  if (auto r = ExecLocked(kSchema); !r) return r;
  if (!is_new) return Ok();
  // The handle is closed while the file's encryption and access list change, then opened anew. If
  // applying them fails, the store stays closed.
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

// Only UserID is read from each entry. An id without a row deletes nothing and does not fail the
// list.
Result<void> verifierDb::Delete(const std::vector<UserCtx>& users) {
  const std::string sql = fmt::format("DELETE FROM {} WHERE userid = ?", kVerifierTable);
  return ExecSql<UserCtx>(users, sql, [](Stmt& s, const UserCtx& u) -> Result<void> {
    if (auto r = s.BindAll(u.UserID); !r) return r;
    return s.Exec();
  });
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

}  // namespace orvexa::db
