// The layer the three SQLite stores share: one database handle, prepared
// statements, and running a statement over a list of entries in one
// transaction.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "lib/logger/logger.h"
#include "lib/base/error.h"

namespace orvexa::db {

// A lookup found no row.
inline const Error ErrorUserNotFound = Error::Named("user not found");
// A query that must give a row gave none.
inline const Error ErrNoRows = Error::Named("sql: no rows in result set");

inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// The path that names the shared in-memory database.
inline constexpr const char* kSharedMemoryPath = "file::memory:?cache=shared";

// A prepared statement. Values are always bound as parameters.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* stmt, std::string sql) : db_(db), stmt_(stmt), sql_(std::move(sql)) {}
  ~Stmt();
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  const std::string& Sql() const { return sql_; }

  // Parameters count from 1.
  Result<void> BindText(int index, std::string_view text);
  Result<void> BindBlob(int index, std::string_view bytes);
  Result<void> BindInt(int index, std::int64_t value);

  // Binds the values in order from parameter 1: texts as text, integers and
  // booleans as integers.
  template <typename... Args>
  Result<void> BindAll(const Args&... args) {
    int index = 0;
    Result<void> r = Ok();
    ((r = r ? BindOne(++index, args) : r), ...);
    return r;
  }

  // Runs the statement to its end, then makes it ready for the next run.
  Result<void> Exec();
  // Steps once: true when a row is ready, false at the end.
  Result<bool> Step();
  // Makes the statement ready for another run, clearing its parameters.
  void Reset();

  // Columns of the current row, counted from 0. A NULL value fails.
  Result<std::string> ColumnText(int col) const;
  Result<std::string> ColumnBlob(int col) const;
  Result<std::int64_t> ColumnInt(int col) const;
  bool ColumnIsNull(int col) const;

 private:
  Result<void> BindOne(int index, std::string_view v) { return BindText(index, v); }
  Result<void> BindOne(int index, const std::string& v) { return BindText(index, v); }
  Result<void> BindOne(int index, const char* v) { return BindText(index, v); }
  Result<void> BindOne(int index, bool v) { return BindInt(index, v ? 1 : 0); }
  template <typename I>
    requires std::is_integral_v<I>
  Result<void> BindOne(int index, I v) {
    return BindInt(index, static_cast<std::int64_t>(v));
  }
  Error DriverError() const;
  Result<void> NullCheck(int col, const char* kind) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::string sql_;
};

// Binds one entry's values and executes the statement once.
template <typename T>
using fillStmtFn = std::function<Result<void>(Stmt&, const T&)>;

class baseDb {
 public:
  baseDb() = default;
  virtual ~baseDb();
  baseDb(const baseDb&) = delete;
  baseDb& operator=(const baseDb&) = delete;

  // The path the store was opened at (empty before).
  std::string Path() const;
  bool IsOpen() const;

  // Runs `prepare_sql` once per entry, in list order, in one transaction:
  // the first failing entry rolls back every entry of the call. An empty
  // list commits an empty transaction.
  template <typename T>
  Result<void> ExecSql(const std::vector<T>& entries, const std::string& prepare_sql,
                       const fillStmtFn<T>& fill) {
    std::lock_guard lock(mu_);
    if (db_ == nullptr) return Failf("DB '{}' hasn't been initialized", path_);
    auto stmt = PrepareLocked(prepare_sql);
    if (!stmt) {
      return Fail(WrapF(stmt.error(), "failed to prepare statement: '{}' ({})", prepare_sql,
                        stmt.error()));
    }
    return InTransactionLocked([&]() -> Result<void> {
      for (const T& entry : entries) {
        auto r = fill(*stmt, entry);
        stmt->Reset();
        if (!r) {
          return Fail(WrapF(r.error(), "fill statement failed, sql: '{}', entry: {} ({})",
                            prepare_sql, entry, r.error()));
        }
      }
      return Ok();
    });
  }

  // Runs `sql` (one parameter) for each of `keys` in one read transaction,
  // so that the rows are of one state and take one lock; `read` makes the
  // value of a row. The values of the keys that have a row, by key.
  template <typename Row, typename Read>
  Result<std::unordered_map<std::string, Row>> ReadByKeys(const std::string& sql,
                                                          const std::vector<std::string>& keys, Read read) {
    std::lock_guard lock(mu_);
    auto stmt = PrepareLocked(sql);
    if (!stmt) return Fail(stmt.error());
    std::unordered_map<std::string, Row> rows;
    Result<void> done = InTransactionLocked([&]() -> Result<void> {
      for (const std::string& key : keys) {
        Result<void> bound = stmt->BindAll(key);
        Result<bool> row = bound ? stmt->Step() : Result<bool>(Fail(bound.error()));
        Result<Row> value = row && *row ? read(*stmt) : Result<Row>(Fail(ErrorUserNotFound));
        stmt->Reset();
        if (!row) return Fail(row.error());
        if (!*row) continue;
        if (!value) return Fail(value.error());
        rows.insert_or_assign(key, std::move(*value));
      }
      return Ok();
    });
    if (!done) return Fail(done.error());
    return rows;
  }

  // Test hook: how long a statement waits for another connection's lock.
  void SetBusyTimeout(std::chrono::milliseconds timeout);

 protected:
  // Opens the database at `path`, replacing an earlier handle. A file is
  // kept in write-ahead-log mode with a full sync at every commit: a
  // committed transaction survives a power cut, and readers never wait for
  // a writer.
  Result<void> OpenLocked(const std::string& path);
  void CloseLocked();
  // Runs one or more statements without parameters.
  Result<void> ExecLocked(const std::string& sql);
  Result<Stmt> PrepareLocked(const std::string& sql);
  // Commits the open transaction. A failed commit is rolled back and returned.
  Result<void> CommitLocked();
  // Rolls the open transaction back; a failed rollback is only logged, as
  // the caller is already reporting the failure that led to it.
  void RollbackLocked();
  // Runs `body` in one transaction: committed when it succeeds, rolled back
  // (and its error returned) when it fails.
  template <typename Body>
  Result<void> InTransactionLocked(Body&& body) {
    if (auto b = ExecLocked("BEGIN"); !b) {
      return Fail(WrapF(b.error(), "failed to Begin: {}", b.error()));
    }
    if (Result<void> r = body(); !r) {
      RollbackLocked();
      return r;
    }
    return CommitLocked();
  }

  mutable std::recursive_mutex mu_;  // one operation at a time on the handle
  sqlite3* db_ = nullptr;
  std::string path_;
  std::chrono::milliseconds busy_timeout_ = kBusyTimeout;
};

}  // namespace orvexa::db
