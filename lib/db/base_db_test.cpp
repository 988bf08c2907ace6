#include "lib/db/base_db.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/db/testing/db_test_support.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::db {
namespace {

using orvexa::testing::TempDir;
using testing::RawExec;
using testing::RawQuery;

class TestDb : public baseDb {
 public:
  Result<void> Open(const std::string& path) {
    std::lock_guard lock(mu_);
    if (auto r = OpenLocked(path); !r) return r;
    return ExecLocked("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
  }
  Result<void> Exec(const std::string& sql) {
    std::lock_guard lock(mu_);
    return ExecLocked(sql);
  }
  // The first column of the first row.
  std::string Query(const std::string& sql) {
    std::lock_guard lock(mu_);
    auto stmt = PrepareLocked(sql);
    if (!stmt || !stmt->Step()) return "";
    auto v = stmt->ColumnText(0);
    return v ? *v : "";
  }
};

// ExecSql resets the statement after each call, so a filler just binds and runs.
const fillStmtFn<std::string> kInsertName = [](Stmt& s, const std::string& name) -> Result<void> {
  if (auto r = s.BindAll(name); !r) return r;
  return s.Exec();
};

class BaseDbTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db_.Open(path_)); }
  std::string Count() { return RawQuery(path_, "SELECT count(*) FROM t"); }

  // Declaration order matters: path_ is built from dir_, and destruction runs in reverse, so the
  // store goes before the directory object.
  TempDir dir_;
  std::string path_ = dir_ / "t.db";
  TestDb db_;
};

TEST_F(BaseDbTest, UnopenedStoreFails) {
  TestDb unopened;
  auto r = unopened.ExecSql<std::string>({"a"}, "INSERT INTO t (name) VALUES (?)", kInsertName);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "DB '' hasn't been initialized");
}

TEST_F(BaseDbTest, EmptyListCommits) {
  EXPECT_TRUE(db_.ExecSql<std::string>({}, "INSERT INTO t (name) VALUES (?)", kInsertName));
  EXPECT_EQ(Count(), "0");
}

TEST_F(BaseDbTest, ValuesAreBoundNotSpliced) {
  const std::string evil = "x'); DROP TABLE t; --";
  // The explicit length 3 keeps the NUL byte; built from the literal alone, the string would end
  // after "a".
  ASSERT_TRUE(db_.ExecSql<std::string>({evil, std::string("a\0b", 3)},
                                       "INSERT INTO t (name) VALUES (?)", kInsertName));
  EXPECT_EQ(Count(), "2");
  EXPECT_EQ(RawQuery(path_, "SELECT name FROM t WHERE id = 1"), evil);
  // SQLite's length() on text stops at the first NUL, so the cast to BLOB is needed to count all 3
  // bytes.
  EXPECT_EQ(RawQuery(path_, "SELECT length(CAST(name AS BLOB)) FROM t WHERE id = 2"), "3");
}

TEST_F(BaseDbTest, PrepareFailureNamesTheStatement) {
  // The prepare fails before BEGIN, so there is no transaction to roll back.
  auto r = db_.ExecSql<std::string>({"a"}, "INSERT INTO missing (name) VALUES (?)", kInsertName);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "failed to prepare statement: 'INSERT INTO missing (name) VALUES (?)' (no such table: "
            "missing)");
}

TEST_F(BaseDbTest, FirstFailingEntryRollsBackTheWholeList) {
  // This row is committed by its own call and must outlive the failures below, hence the count of
  // 1.
  ASSERT_TRUE(db_.ExecSql<std::string>({"kept"}, "INSERT INTO t (name) VALUES (?)", kInsertName));
  fillStmtFn<std::string> fill = [](Stmt& s, const std::string& name) -> Result<void> {
    if (name == "bad") return Fail("rejected");
    return kInsertName(s, name);
  };
  // "one" and "two" are already inserted when "bad" fails, and "four" is never reached.
  auto r = db_.ExecSql<std::string>({"one", "two", "bad", "four"},
                                    "INSERT INTO t (name) VALUES (?)", fill);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "fill statement failed, sql: 'INSERT INTO t (name) VALUES (?)', entry: bad (rejected)");
  EXPECT_EQ(Count(), "1");
  // A driver failure inside the list rolls back too.
  auto dup = db_.ExecSql<std::string>({"five", "six"}, "INSERT INTO t (id, name) VALUES (1, ?)",
                                      kInsertName);
  // Id 1 already belongs to "kept", so "five" fails on the primary key.
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().Text().find("UNIQUE constraint failed"), std::string::npos);
  EXPECT_EQ(Count(), "1");
}

TEST_F(BaseDbTest, FailedCommitIsReportedAndRolledBack) {
  // A deferred foreign key is checked at the commit, which then fails.
  ASSERT_TRUE(db_.Exec("PRAGMA foreign_keys = ON; CREATE TABLE parent (id INTEGER PRIMARY KEY); "
                       "CREATE TABLE child (name TEXT, parent INTEGER REFERENCES parent (id) "
                       "DEFERRABLE INITIALLY DEFERRED)"));
  auto r = db_.ExecSql<std::string>({"a", "b"}, "INSERT INTO child (name, parent) VALUES (?, 7)", kInsertName);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to end transaction (FOREIGN KEY constraint failed)");
  EXPECT_EQ(RawQuery(path_, "SELECT count(*) FROM child"), "0");
  // The store is usable again.
  EXPECT_TRUE(db_.ExecSql<std::string>({"c"}, "INSERT INTO t (name) VALUES (?)", kInsertName));
  EXPECT_EQ(Count(), "1");
}

// Kept in write-ahead-log mode with a full sync: a reader inside its own
// transaction does not stop a writer, and sees the state it began with.
TEST_F(BaseDbTest, AReaderNeverStopsAWriter) {
  EXPECT_EQ(RawQuery(path_, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(db_.Query("PRAGMA synchronous"), "2");  // FULL
  db_.SetBusyTimeout(std::chrono::milliseconds(50));
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_TRUE(db_.ExecSql<std::string>({"a", "b"}, "INSERT INTO t (name) VALUES (?)", kInsertName));
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  EXPECT_EQ(Count(), "2");
}

TEST_F(BaseDbTest, WaitsForAnotherWriterWithinTheBusyTimeout) {
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE; INSERT INTO t (name) VALUES ('w');", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  // The writer lets go after 200 ms, well inside the default wait of 5000 ms.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
  });
  auto r = db_.ExecSql<std::string>({"a"}, "INSERT INTO t (name) VALUES (?)", kInsertName);
  // Join before the close, as the thread uses writer, and before the assertion, which returns
  // early: destroying a joinable thread ends the process.
  release.join();
  sqlite3_close(writer);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Count(), "2");
}

}  // namespace
}  // namespace orvexa::db
