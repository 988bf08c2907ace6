#include "lib/db/random_db.h"

#include "lib/db/log.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"

namespace orvexa::db {

namespace {

// IF NOT EXISTS lets this run on each open. NOCASE makes name comparison and the UNIQUE rule
// ignore ASCII case, so "alice" and "ALICE" cannot both be stored; userid has no such collation
// and stays case-sensitive.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS user ("
    "userid TEXT NOT NULL PRIMARY KEY, "
    "username TEXT NOT NULL COLLATE NOCASE UNIQUE, "
    "fullname TEXT COLLATE NOCASE, "
    "pw_dirty INTEGER NOT NULL, "
    "hash_type TEXT NOT NULL, "
    "hash_meta TEXT NOT NULL, "
    "last_login INTEGER DEFAULT 0 NOT NULL); "
    "CREATE INDEX IF NOT EXISTS user_name_idx ON user (username, fullname); "
    "CREATE TABLE IF NOT EXISTS random ("
    "userid TEXT NOT NULL PRIMARY KEY, "
    "value BLOB NOT NULL, "
    "type INTEGER NOT NULL, "
    "algo TEXT NOT NULL);";

// Eight parameters fill seven columns, as the subselect needs the userid again. It reads the old
// row before REPLACE removes it: with 5 stored and 99 given, 5 stays; with no stored row, COALESCE
// falls through to the given value.
constexpr const char* kInsertUser =
    "REPLACE INTO user (userid, username, fullname, pw_dirty, hash_type, hash_meta, last_login) "
    "VALUES (?,?,?,?,?,?,COALESCE((SELECT last_login FROM user WHERE userid=?), ?))";
// ReadRow reads these columns by position, so a change of order has to be made in both places.
constexpr const char* kSelectUser =
    "SELECT userid, username, fullname, pw_dirty, hash_type, hash_meta, last_login FROM user";
constexpr const char* kKeyByMaster = "SELECT value FROM random WHERE type = ? LIMIT 1";
// The inner join skips keys whose userid has no user row. Both comparisons take NOCASE from their
// columns.
constexpr const char* kKeyByUser =
    "SELECT random.value FROM random INNER JOIN user ON random.userid = user.userid "
    "WHERE user.username = ? OR user.fullname = ? LIMIT 1";

// The statement must stand on a row, that is, Step has just returned true. The first column that
// cannot be read ends the conversion with its error.
Result<RandomDbUserCtx> ReadRow(const Stmt& s) {
  RandomDbUserCtx u;
  auto id = s.ColumnText(0);
  if (!id) return Fail(id.error());
  u.UserID = std::move(*id);
  auto name = s.ColumnText(1);
  if (!name) return Fail(name.error());
  u.Username = std::move(*name);
  if (!s.ColumnIsNull(2)) {  // the column allows NULL: read as empty
    auto full = s.ColumnText(2);
    if (!full) return Fail(full.error());
    u.FullName = std::move(*full);
  }
  auto dirty = s.ColumnInt(3);
  if (!dirty) return Fail(dirty.error());
  u.PwDirty = *dirty != 0;
  auto type = s.ColumnText(4);
  if (!type) return Fail(type.error());
  u.HashType = std::move(*type);
  auto meta = s.ColumnText(5);
  if (!meta) return Fail(meta.error());
  u.HashMeta = std::move(*meta);
  auto last = s.ColumnInt(6);
  if (!last) return Fail(last.error());
  u.LastLogin = *last;
  return u;
}

}  // namespace

Result<std::string> GetRandomDbPath() { return utils::GetDataFolder(kRandomDbFile); }

// The folder is looked up before the check for an open store, so a bad data folder fails here even
// when the store is open.
Result<void> randomDb::Init() {
  auto path = GetRandomDbPath();
  if (!path) return Fail(WrapF(path.error(), "failed to init randomeDb ({})", path.error()));
  return InitWithPath(*path);
}

Result<void> randomDb::InitWithPath(const std::string& path) {
  std::lock_guard lock(mu_);
  // An open store ignores the path given, even a different one. Holding the lock across the check
  // and the open keeps two callers from both opening.
  if (db_ != nullptr) return Ok();
  if (auto r = OpenLocked(path); !r) return r;
  // The handle stays set even when the schema fails: a later Init does
  // nothing.
  if (auto r = ExecLocked(kSchema); !r) return r;
  // Runs after the schema is written, when the file exists. A failure is logged and not returned,
  // so the store stays open.
  if (auto r = utils::SetFilePermForCredProvider(path, 0600); !r) {
    log.Error("Failed to change random db to proper permission");
  }
  return Ok();
}

Result<void> randomDb::InsertUser(const std::vector<RandomDbUserCtx>& users) {
  return ExecSql<RandomDbUserCtx>(
      users, kInsertUser, [](Stmt& s, const RandomDbUserCtx& u) -> Result<void> {
        // UserID is bound as parameter 1 for the column and as parameter 7 for the subselect;
        // LastLogin is parameter 8, the fallback.
        if (auto r = s.BindAll(u.UserID, u.Username, u.FullName, u.PwDirty, u.HashType,
                               u.HashMeta, u.UserID, u.LastLogin);
            !r) {
          return r;
        }
        return s.Exec();
      });
}

Result<void> randomDb::DeleteUser(const RandomDbUserCtx& user) { return Apply({}, {user.UserID}); }

Result<void> randomDb::Apply(const std::vector<RandomDbUserCtx>& upserts,
                             const std::vector<std::string>& deletes) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Failf("DB '{}' hasn't been initialized", path_);
  auto del_user = PrepareLocked("DELETE FROM user WHERE userid = ?");
  if (!del_user) return Fail(del_user.error());
  auto del_key = PrepareLocked("DELETE FROM random WHERE userid = ?");
  if (!del_key) return Fail(del_key.error());
  auto insert = PrepareLocked(kInsertUser);
  if (!insert) return Fail(insert.error());
  return InTransactionLocked([&]() -> Result<void> {
    for (const std::string& id : deletes) {
      for (Stmt* s : {&*del_user, &*del_key}) {
        auto r = s->BindAll(id);
        if (r) r = s->Exec();
        if (!r) return r;
      }
    }
    for (const RandomDbUserCtx& u : upserts) {
      auto r = insert->BindAll(u.UserID, u.Username, u.FullName, u.PwDirty, u.HashType, u.HashMeta,
                               u.UserID, u.LastLogin);
      if (r) r = insert->Exec();
      if (!r) {
        insert->Reset();
        return Fail(WrapF(r.error(), "fill statement failed, sql: '{}', entry: {} ({})", kInsertUser,
                          u, r.error()));
      }
    }
    return Ok();
  });
}

Result<std::unordered_map<std::string, RandomDbUserCtx>> randomDb::GetUsers(
    const std::vector<std::string>& user_ids) {
  const std::string sql = std::string(kSelectUser) + " WHERE userid = ?";
  auto rows = ReadByKeys<RandomDbUserCtx>(sql, user_ids, ReadRow);
  if (!rows) return Fail(WrapF(rows.error(), "row error, sql: '{}' ({})", sql, rows.error()));
  return rows;
}

// A non-empty user_id wins and username is then ignored. The arguments are checked before the
// handle is used, so two empty strings give the same error on an unopened store.
Result<RandomDbUserCtx> randomDb::GetUser(const std::string& user_id,
                                          const std::string& username) {
  std::string sql = kSelectUser;
  // Points at one of the caller's strings, which outlive this call, so no copy is needed.
  const std::string* key = nullptr;
  if (!user_id.empty()) {
    sql += " WHERE userid = ?";
    key = &user_id;
  } else if (!username.empty()) {
    sql += " WHERE username = ?";  // the column compares without regard to case
    key = &username;
  } else {
    return Fail("need to specify userID or username");
  }
  std::lock_guard lock(mu_);
  auto stmt = PrepareLocked(sql);
  if (!stmt) return Fail(WrapF(stmt.error(), "row error, sql: '{}' ({})", sql, stmt.error()));
  if (auto b = stmt->BindAll(*key); !b) {
    return Fail(WrapF(b.error(), "row error, sql: '{}' ({})", sql, b.error()));
  }
  auto row = stmt->Step();
  if (!row) return Fail(WrapF(row.error(), "row error, sql: '{}' ({})", sql, row.error()));
  // Returned unwrapped, so a missing user is told apart from the "row error" failures.
  if (!*row) return Fail(ErrorUserNotFound);
  auto u = ReadRow(*stmt);
  if (!u) return Fail(WrapF(u.error(), "row error, sql: '{}' ({})", sql, u.error()));
  return u;
}

Result<std::vector<std::string>> randomDb::Usernames() {
  constexpr const char* kSql = "SELECT username FROM user ORDER BY username COLLATE BINARY";
  std::lock_guard lock(mu_);
  auto stmt = PrepareLocked(kSql);
  if (!stmt) return Fail(WrapF(stmt.error(), "row error, sql: '{}' ({})", kSql, stmt.error()));
  std::vector<std::string> names;
  while (true) {
    auto row = stmt->Step();
    if (!row) return Fail(WrapF(row.error(), "row error, sql: '{}' ({})", kSql, row.error()));
    if (!*row) return names;
    auto name = stmt->ColumnText(0);
    if (!name) return Fail(WrapF(name.error(), "row error, sql: '{}' ({})", kSql, name.error()));
    names.push_back(std::move(*name));
  }
}

// Texts take the first parameter numbers and integers follow: two texts and one integer become 1,
// 2 and 3. The SQL must therefore place its text parameters first.
Result<std::string> randomDb::QueryValue(const std::string& sql,
                                         const std::vector<std::string>& texts,
                                         const std::vector<std::int64_t>& ints) {
  std::lock_guard lock(mu_);
  auto stmt = PrepareLocked(sql);
  if (!stmt) return Fail(WrapF(stmt.error(), "row error, sql: '{}' ({})", sql, stmt.error()));
  int index = 0;
  Result<void> bound = Ok();
  for (const std::string& t : texts) {
    // After a failed bind the remaining values are skipped, which keeps the first error for the
    // check below.
    if (bound) bound = stmt->BindText(++index, t);
  }
  for (std::int64_t v : ints) {
    if (bound) bound = stmt->BindInt(++index, v);
  }
  if (!bound) return Fail(WrapF(bound.error(), "row error, sql: '{}' ({})", sql, bound.error()));
  auto row = stmt->Step();
  if (!row) return Fail(WrapF(row.error(), "row error, sql: '{}' ({})", sql, row.error()));
  // ErrNoRows is wrapped, so Is still recognises it while the text names the query.
  if (!*row) return Fail(WrapF(ErrNoRows, "failed to find key, sql '{}' ({})", sql, ErrNoRows));
  auto value = stmt->ColumnBlob(0);
  if (!value) return Fail(WrapF(value.error(), "row error, sql: '{}' ({})", sql, value.error()));
  return value;
}

Result<std::string> randomDb::RandomKeyByMaster() {
  return QueryValue(kKeyByMaster, {}, {EncMaster});
}

Result<std::string> randomDb::RandomKeyByUser(const std::string& username) {
  // The name is passed twice, once for each comparison in the query.
  return QueryValue(kKeyByUser, {username, username}, {});
}

}  // namespace orvexa::db
