// Cost of applying one "user" answer of 1,000 users, each with a local
// account in the table, beside the bare cost of the SQLite statements the
// handler runs for them (the same statements, in the same transactions, on
// stores of the same schema).
//
//   NewUsers:   1,000 users the stores do not know yet.
//   SaltChange: 1,000 stored users whose salt changed (each is signed out,
//               which records one activity).
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "lib/handler/testing/test_support.h"
#include "lib/handler/user.h"

namespace orvexa::handler {
namespace {

constexpr int kUsers = 1000;

std::string Name(int i) { return fmt::format("user{:04}", i); }
std::string Id(int i) { return fmt::format("id-{:04}", i); }

protocol::UserInfos AnswerWithSalt(const std::string& salt) {
  protocol::UserInfos infos;
  infos.IDType = "ID";
  for (int i = 0; i < kUsers; ++i) infos.Users.push_back(testing::Info(Id(i), Name(i), salt));
  return infos;
}

// A plain SQLite connection with the driver's busy time-out.
class Sql {
 public:
  explicit Sql(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      std::abort();
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Sql() { sqlite3_close_v2(db_); }

  void Exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      fmt::print(stderr, "{}: {}\n", sql, sqlite3_errmsg(db_));
      std::abort();
    }
  }

  // One statement, prepared for this call, over one entry in its own
  // transaction: what the stores' runner does for a list of one.
  template <class Bind>
  void InTransaction(const char* sql, Bind bind) {
    sqlite3_stmt* st = Prepare(sql);
    Exec("BEGIN");
    bind(st);
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    Exec("COMMIT");
    sqlite3_finalize(st);
  }

  // A query, prepared for this call, whose rows are read whole.
  template <class Bind>
  int Query(const char* sql, Bind bind) {
    sqlite3_stmt* st = Prepare(sql);
    bind(st);
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        benchmark::DoNotOptimize(sqlite3_column_text(st, c));
      }
      ++rows;
    }
    sqlite3_finalize(st);
    return rows;
  }

 private:
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
    return st;
  }
  sqlite3* db_ = nullptr;
};

void Text(sqlite3_stmt* st, int i, const std::string& v) {
  sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

constexpr const char* kSelectUser =
    "SELECT userid, username, display_name, hash_type, hash_meta, srp_verifier, srp_salt, "
    "user_status, uid, gid, totp_key, privilege, version FROM user_table WHERE userid = ?";
constexpr const char* kListUsers =
    "SELECT userid, username, display_name, hash_type, hash_meta, srp_verifier, srp_salt, "
    "user_status, uid, gid, totp_key, privilege, version FROM user_table";
constexpr const char* kReplaceUser =
    "REPLACE INTO user_table (userid, username, display_name, hash_type, hash_meta, "
    "srp_verifier, srp_salt, user_status, uid, gid, totp_key, privilege, version) VALUES "
    "(?,?,?,?,?,?,?,?,?,?,?,?,?)";
constexpr const char* kReplaceRandomUser =
    "REPLACE INTO user (userid, username, fullname, pw_dirty, hash_type, hash_meta, last_login) "
    "VALUES (?,?,?,?,?,?,COALESCE((SELECT last_login FROM user WHERE userid=?), ?))";
constexpr const char* kInsertActivity =
    "INSERT INTO activity_cache (level, log_time, actor, event, display_args) VALUES (?,?,?,?,?)";

// The three stores' schemas, on files of the bench's own.
struct BareStores {
  explicit BareStores(const std::string& folder)
      : verifier(folder + "/bare-verifier.db"),
        random(folder + "/bare-random.db"),
        activity(folder + "/bare-activity.db") {
    verifier.Exec(
        "CREATE TABLE IF NOT EXISTS user_table (userid TEXT NOT NULL PRIMARY KEY, username TEXT "
        "COLLATE NOCASE NOT NULL UNIQUE, display_name TEXT COLLATE NOCASE NOT NULL, hash_type "
        "TEXT, hash_meta TEXT, srp_verifier TEXT NOT NULL, srp_salt TEXT NOT NULL, user_status "
        "TEXT NOT NULL, uid INTEGER, gid INTEGER, totp_key TEXT, privilege TEXT, version "
        "INTEGER); CREATE INDEX IF NOT EXISTS user_table_userid_idx ON user_table(userid);");
    random.Exec(
        "CREATE TABLE IF NOT EXISTS user (userid TEXT NOT NULL PRIMARY KEY, username TEXT NOT "
        "NULL COLLATE NOCASE UNIQUE, fullname TEXT COLLATE NOCASE, pw_dirty INTEGER NOT NULL, "
        "hash_type TEXT NOT NULL, hash_meta TEXT NOT NULL, last_login INTEGER DEFAULT 0 NOT "
        "NULL); CREATE INDEX IF NOT EXISTS user_name_idx ON user(username, fullname); CREATE "
        "TABLE IF NOT EXISTS random (userid TEXT NOT NULL PRIMARY KEY, value BLOB NOT NULL, type "
        "INTEGER NOT NULL, algo TEXT NOT NULL);");
    activity.Exec(
        "CREATE TABLE IF NOT EXISTS activity_cache (id INTEGER PRIMARY KEY AUTOINCREMENT, level "
        "INTEGER NOT NULL, log_time TIMESTAMP NOT NULL, actor TEXT NOT NULL, event TEXT NOT NULL, "
        "display_args JSON NOT NULL)");
  }

  void Clear() {
    verifier.Exec("DELETE FROM user_table");
    random.Exec("DELETE FROM user");
    activity.Exec("DELETE FROM activity_cache");
  }

  // The statements the handler runs for one directory user.
  void Apply(const protocol::UserInfo& u, bool signed_out) {
    verifier.Query(kSelectUser, [&](sqlite3_stmt* st) { Text(st, 1, u.UserID); });
    random.InTransaction(kReplaceRandomUser, [&](sqlite3_stmt* st) {
      Text(st, 1, u.UserID);
      Text(st, 2, u.Username);
      Text(st, 3, u.DisplayName);
      sqlite3_bind_int(st, 4, 1);
      Text(st, 5, u.HashType);
      Text(st, 6, u.HashMeta);
      Text(st, 7, u.UserID);
      sqlite3_bind_int64(st, 8, 0);
    });
    verifier.InTransaction(kReplaceUser, [&](sqlite3_stmt* st) {
      Text(st, 1, u.UserID);
      Text(st, 2, u.Username);
      Text(st, 3, u.DisplayName);
      Text(st, 4, u.HashType);
      Text(st, 5, u.HashMeta);
      Text(st, 6, u.SrpVerifier);
      Text(st, 7, u.SrpSalt);
      Text(st, 8, u.UserStatus);
      sqlite3_bind_int64(st, 9, u.UID);
      sqlite3_bind_int64(st, 10, u.GID);
      Text(st, 11, u.TOTPKey);
      Text(st, 12, u.Privilege);
      sqlite3_bind_int64(st, 13, u.Version);
    });
    if (signed_out) {
      activity.InTransaction(kInsertActivity, [&](sqlite3_stmt* st) {
        sqlite3_bind_int(st, 1, 0);
        Text(st, 2, "2026-01-01 10:00:00.123456789+00:00");
        Text(st, 3, "system");
        Text(st, 4, "user_signed_out");
        Text(st, 5, "[\"" + u.Username + "\",\"PC1\"]");
      });
    }
  }

  Sql verifier;
  Sql random;
  Sql activity;
};

// The sandbox with 1,000 enabled local accounts in "Users".
class Bench {
 public:
  Bench() {
    std::vector<testing::Account> accounts;
    for (int i = 0; i < kUsers; ++i) accounts.push_back({Name(i)});
    env_.WriteTable(accounts, {});
    table_ = env_.TableText();
  }

  void ResetTable() {
    if (!utils::WriteFile(env_.TablePath(), table_)) std::abort();
  }

  // Empties the handler's stores and activity cache through connections of
  // the bench's own.
  void ClearStores() {
    const std::string folder = env_.Sandbox().DataFolder();
    Sql(folder + "/data/verifier.db").Exec("DELETE FROM user_table");
    Sql(folder + "/random.db").Exec("DELETE FROM user");
    Sql(folder + "/activity.db").Exec("DELETE FROM activity_cache");
  }

  testing::HandlerEnv& Env() { return env_; }

 private:
  testing::HandlerEnv env_;
  std::string table_;
};

void PerUser(benchmark::State& state) {
  state.counters["per_user"] = benchmark::Counter(
      kUsers, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_NewUsers_Handler(benchmark::State& state) {
  Bench bench;
  const std::string answer = testing::Answer(AnswerWithSalt("s1"));
  for (auto _ : state) {
    state.PauseTiming();
    bench.ClearStores();
    bench.ResetTable();
    state.ResumeTiming();
    User(bench.Env().MakeDeps()).Handle(answer);
  }
  if (bench.Env().StoredUsers().size() != kUsers) state.SkipWithError("users not stored");
  PerUser(state);
}

void BM_NewUsers_BareSql(benchmark::State& state) {
  orvexa::testing::TempDir dir;
  BareStores stores(dir.Path());
  const protocol::UserInfos answer = AnswerWithSalt("s1");
  for (auto _ : state) {
    state.PauseTiming();
    stores.Clear();
    state.ResumeTiming();
    stores.verifier.Query(kListUsers, [](sqlite3_stmt*) {});
    for (const protocol::UserInfo& u : answer.Users) stores.Apply(u, false);
  }
  PerUser(state);
}

void BM_SaltChange_Handler(benchmark::State& state) {
  Bench bench;
  User(bench.Env().MakeDeps()).Handle(testing::Answer(AnswerWithSalt("s0")));
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench.ResetTable();
    Sql(bench.Env().Sandbox().DataFolder() + "/activity.db").Exec("DELETE FROM activity_cache");
    const std::string answer = testing::Answer(AnswerWithSalt(fmt::format("s{}", ++round)));
    state.ResumeTiming();
    User(bench.Env().MakeDeps()).Handle(answer);
  }
  if (bench.Env().Activities().size() != kUsers) state.SkipWithError("users not signed out");
  PerUser(state);
}

void BM_SaltChange_BareSql(benchmark::State& state) {
  orvexa::testing::TempDir dir;
  BareStores stores(dir.Path());
  for (const protocol::UserInfo& u : AnswerWithSalt("s0").Users) stores.Apply(u, false);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    stores.activity.Exec("DELETE FROM activity_cache");
    const protocol::UserInfos answer = AnswerWithSalt(fmt::format("s{}", ++round));
    state.ResumeTiming();
    stores.verifier.Query(kListUsers, [](sqlite3_stmt*) {});
    for (const protocol::UserInfo& u : answer.Users) stores.Apply(u, true);
  }
  PerUser(state);
}

// The account-layer calls the handler makes for one known user whose salt
// changed (sign-out, existence, privilege and enabled reads, Modify), without
// any store: how much of the handler's time the account table takes.
void BM_SaltChange_AccountCallsOnly(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) {
    state.PauseTiming();
    bench.ResetTable();
    state.ResumeTiming();
    for (int i = 0; i < kUsers; ++i) {
      const UserCtx ctx = testing::Ctx(testing::Info(Id(i), Name(i), "s1"));
      benchmark::DoNotOptimize(user::Logout(ctx.Username));
      benchmark::DoNotOptimize(user::IsExists(ctx.Username));
      benchmark::DoNotOptimize(user::GetPrivilege(ctx.Username));
      benchmark::DoNotOptimize(user::GetEnabled(ctx.Username));
      benchmark::DoNotOptimize(user::GetPrivilege(ctx.Username));
      benchmark::DoNotOptimize(user::Modify(ctx));
    }
  }
  PerUser(state);
}

#define ORVEXA_USER_BENCH(fn) \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()
ORVEXA_USER_BENCH(BM_NewUsers_Handler);
ORVEXA_USER_BENCH(BM_NewUsers_BareSql);
ORVEXA_USER_BENCH(BM_SaltChange_Handler);
ORVEXA_USER_BENCH(BM_SaltChange_BareSql);
ORVEXA_USER_BENCH(BM_SaltChange_AccountCallsOnly);

}  // namespace
}  // namespace orvexa::handler

BENCHMARK_MAIN();
