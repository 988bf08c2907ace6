#include "lib/db/base_db.h"
#include "lib/db/log.h"

namespace orvexa::db {

namespace {

// With a handle, the message is that of the latest failed call on the connection, so it must be
// fetched before another call replaces it. `rc` serves only when there is no handle or no message.
Error SqliteError(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(msg != nullptr ? msg : sqlite3_errstr(rc));
}

}  // namespace

Stmt::~Stmt() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Stmt::Stmt(Stmt&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), sql_(std::move(other.sql_)) {
  // Leaves the source without a statement, so that only one of the two objects finalizes it.
  other.stmt_ = nullptr;
}

Error Stmt::DriverError() const { return SqliteError(db_, SQLITE_ERROR); }

Result<void> Stmt::BindText(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` may go away before the statement runs.
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK) {
    return Fail(DriverError());
  }
  return Ok();
}

Result<void> Stmt::BindBlob(int index, std::string_view bytes) {
  if (sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    return Fail(DriverError());
  }
  return Ok();
}

Result<void> Stmt::BindInt(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return Fail(DriverError());
  return Ok();
}

// True means a row is ready to read, false that the statement has finished.
Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(SqliteError(db_, rc));
}

Result<void> Stmt::Exec() {
  // Rows are stepped over and dropped, since a statement has taken full effect only once it is
  // done.
  while (true) {
    auto row = Step();
    if (!row) {
      // The error already holds its message, so the reset cannot disturb it.
      Reset();
      return Fail(row.error());
    }
    if (!*row) break;
  }
  Reset();
  return Ok();
}

void Stmt::Reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset alone keeps the bound values, which would otherwise carry over into the next
  // run.
  sqlite3_clear_bindings(stmt_);
}

bool Stmt::ColumnIsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Result<void> Stmt::NullCheck(int col, const char* kind) const {
  // SQLite's column functions turn NULL into 0 or a null pointer without an error, so it has to be
  // caught before the value is read.
  if (!ColumnIsNull(col)) return Ok();
  const char* name = sqlite3_column_name(stmt_, col);
  return Failf("Scan error on column index {}, name \"{}\": converting NULL to {} is unsupported",
               col, name != nullptr ? name : "", kind);
}

Result<std::string> Stmt::ColumnText(int col) const {
  if (auto r = NullCheck(col, "string"); !r) return Fail(r.error());
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The length is asked for after the text, because fetching the text may convert the value and
  // change its size.
  int n = sqlite3_column_bytes(stmt_, col);
  return std::string(p != nullptr ? p : "", static_cast<std::size_t>(n));
}

Result<std::string> Stmt::ColumnBlob(int col) const {
  if (auto r = NullCheck(col, "[]byte"); !r) return Fail(r.error());
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  // A blob of length zero comes back as a null pointer, which becomes an empty string here.
  return std::string(p != nullptr ? p : "", static_cast<std::size_t>(n));
}

Result<std::int64_t> Stmt::ColumnInt(int col) const {
  if (auto r = NullCheck(col, "int64"); !r) return Fail(r.error());
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

baseDb::~baseDb() {
  std::lock_guard lock(mu_);
  CloseLocked();
}

std::string baseDb::Path() const {
  std::lock_guard lock(mu_);
  return path_;
}

bool baseDb::IsOpen() const {
  std::lock_guard lock(mu_);
  return db_ != nullptr;
}

void baseDb::SetBusyTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu_);
  // Kept for later opens as well as applied to the connection that is open now.
  busy_timeout_ = timeout;
  if (db_ != nullptr) sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
}

Result<void> baseDb::OpenLocked(const std::string& path) {
  CloseLocked();
  path_ = path;
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                               SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error err = SqliteError(handle, rc);
    sqlite3_close_v2(handle);
    return Fail(err);
  }
  sqlite3_busy_timeout(handle, static_cast<int>(busy_timeout_.count()));
  db_ = handle;
  if (path == kSharedMemoryPath) return Ok();
  if (auto r = ExecLocked("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"); !r) {
    CloseLocked();
    return Fail(WrapF(r.error(), "unable to set the journal of '{}' ({})", path, r.error()));
  }
  return Ok();
}

void baseDb::CloseLocked() {
  if (db_ != nullptr) {
    // With statements still alive, sqlite3_close_v2 puts off the real close until the last one is
    // finalized.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Result<void> baseDb::ExecLocked(const std::string& sql) {
  if (db_ == nullptr) return Failf("DB '{}' hasn't been initialized", path_);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error err(msg != nullptr ? msg : sqlite3_errstr(rc));
    // The message was allocated by SQLite and is released with its own function, after Error has
    // been built from it.
    sqlite3_free(msg);
    return Fail(err);
  }
  return Ok();
}

Result<Stmt> baseDb::PrepareLocked(const std::string& sql) {
  if (db_ == nullptr) return Failf("DB '{}' hasn't been initialized", path_);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Error err = SqliteError(db_, rc);
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return Fail(err);
  }
  // SQL with nothing but blanks or comments prepares without an error yet gives no statement.
  if (stmt == nullptr) return Fail("empty statement");
  return Stmt(db_, stmt, sql);
}

Result<void> baseDb::CommitLocked() {
  auto r = ExecLocked("COMMIT");
  if (r) return Ok();
  log.Error("failed to end transaction ({})", r.error());
  // A failed COMMIT can leave the transaction open, for example when the database is busy, or
  // SQLite may have rolled it back already. Autocommit is 0 only while it is open, and a ROLLBACK
  // without a transaction would itself fail.
  if (sqlite3_get_autocommit(db_) == 0) RollbackLocked();
  return Fail(WrapF(r.error(), "failed to end transaction ({})", r.error()));
}

void baseDb::RollbackLocked() {
  // A failure is only logged, because the callers here are already returning the error that led to
  // the rollback.
  if (auto rb = ExecLocked("ROLLBACK"); !rb) log.Error("failed to end transaction ({})", rb.error());
}

}  // namespace orvexa::db
